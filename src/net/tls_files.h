#pragma once
// The files of a Transport: read under the checks of files that carry trust (the CA, the
// certificate) or a secret (the key), and loaded with OpenSSL so that a file the TLS handshake
// would refuse is told before anything is collected or sent.
#include <string>

#include "exec/result.h"
#include "net/http_client.h"

namespace net {

// PEM bytes of the configured files, empty where none is configured.
struct TlsFiles {
  std::string ca;
  std::string cert;
  std::string key;
};

// Reads the configured files, each a regular file with one name, not a symbolic link, owned by
// the effective user or root, that group and others cannot write, of at most 1 MiB; the key also
// one that group and others cannot read. Fails naming the setting and the file's fault.
[[nodiscard]] exec::Result<TlsFiles> readTlsFiles(const Transport& transport);

// For -check-config and stage 1: readTlsFiles and checkProxy (http_client.h), then the CA file
// holds at least one certificate, the certificate loads, the key loads without a passphrase (none
// is ever asked for) and is the certificate's; client_cert and client_key are set together. Fails
// with the first fault, naming its setting.
[[nodiscard]] exec::Status checkTransport(const Transport& transport);

}  // namespace net
