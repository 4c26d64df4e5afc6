#include "net/tls_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "exec/file.h"

namespace net {
namespace {

// A CA bundle of the whole system store is about 200 KiB; a certificate chain or a key a few.
constexpr std::int64_t kMaxTlsFileBytes = 1 << 20;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

using Bio = std::unique_ptr<BIO, BioDeleter>;

Bio memoryBio(const std::string& pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// A key under a passphrase is refused, never asked for on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

// The setting's name and the file, before the fault.
std::string fault(std::string_view key, const std::string& path, std::string_view what) {
  return fmt::format("backend.http.{} : {} : {}", key, path, what);
}

exec::Result<std::string> readOne(std::string_view key, const std::string& path, bool secret) {
  auto text = exec::readChecked(
      path, {.maxBytes = kMaxTlsFileBytes, .refuseSharedWrite = true, .refuseSharedRead = secret});
  if (!text)
    return exec::Result<std::string>::failure(
        fmt::format("backend.http.{} : {}", key, text.error()));
  return text;
}

std::size_t certificateCount(const std::string& pem) {
  Bio bio = memoryBio(pem);
  std::size_t n = 0;
  while (bio) {
    std::unique_ptr<X509, X509Deleter> x(
        PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    if (!x) break;
    ++n;
  }
  return n;
}

// The loads of the files read, in the order an operator fixes them.
exec::Status checkPEM(const Transport& t, const TlsFiles& files) {
  if (!t.caFile.empty() && certificateCount(files.ca) == 0) {
    return exec::Status::failure(fault("ca_file", t.caFile, "aucun certificat PEM"));
  }
  if (t.clientCert.empty()) return exec::okStatus();
  Bio certBio = memoryBio(files.cert);
  std::unique_ptr<X509, X509Deleter> cert(
      certBio ? PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!cert)
    return exec::Status::failure(fault("client_cert", t.clientCert, "aucun certificat PEM"));
  Bio keyBio = memoryBio(files.key);
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key) {
    return exec::Status::failure(
        fault("client_key", t.clientKey, "aucune clé privée PEM lisible sans phrase secrète"));
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return exec::Status::failure(
        fault("client_key", t.clientKey, "ne correspond pas au certificat " + t.clientCert));
  }
  return exec::okStatus();
}

}  // namespace

exec::Result<TlsFiles> readTlsFiles(const Transport& t) {
  using R = exec::Result<TlsFiles>;
  TlsFiles files;
  const struct {
    std::string_view key;
    const std::string& path;
    std::string& out;
    bool secret;
  } kFiles[] = {
      {.key = "ca_file", .path = t.caFile, .out = files.ca, .secret = false},
      {.key = "client_cert", .path = t.clientCert, .out = files.cert, .secret = false},
      {.key = "client_key", .path = t.clientKey, .out = files.key, .secret = true},
  };
  for (const auto& f : kFiles) {
    if (f.path.empty()) continue;
    auto text = readOne(f.key, f.path, f.secret);
    if (!text) return R::failure(text.error());
    f.out = std::move(text).value();
  }
  return R::success(std::move(files));
}

exec::Status checkTransport(const Transport& t) {
  if (auto st = checkProxy(t.proxy); !st) return st;
  if (t.clientCert.empty() != t.clientKey.empty()) {
    return exec::Status::failure(
        "backend.http.client_cert et backend.http.client_key vont ensemble : indiquez les deux");
  }
  auto files = readTlsFiles(t);
  if (!files) return exec::Status::failure(files.error());
  exec::Status st = checkPEM(t, files.value());
  ERR_clear_error();  // the failed reads' queue is not libcurl's to find later
  return st;
}

}  // namespace net
