#include "deliver/outbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exec/console.h"
#include "exec/context.h"
#include "exec/debug_log.h"
#include "exec/random.h"
#include "exec/text.h"
#include "exec/uuid.h"
#include "payload/time_text.h"

namespace deliver {
namespace {

using payload::collectedAtOf;
using payload::parseUtcSeconds;
using payload::utcSeconds;

// A document with every raw capture at its cap stays far below this.
constexpr std::int64_t kMaxDocumentBytes = 256 << 20;
// A temporary file this old belongs to no running write: a run cut short left it.
constexpr std::time_t kStaleTemporarySeconds = 3600;
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::string_view kSuffix = ".json";
// "20261221T180130.123456Z-" before the key, in names of the earlier version.
constexpr std::size_t kStampLength = 24;
// "0000000000000001-" before the key.
constexpr std::size_t kSequenceDigits = 16;
constexpr std::uint64_t kLastSequence = 9'999'999'999'999'999;
constexpr std::size_t kKeyLength = 36;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

bool isKey(std::string_view k) {
  if (k.size() != kKeyLength) return false;
  for (std::size_t i = 0; i < k.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? k[i] != '-' : !isHex(k[i])) return false;
  }
  return true;
}

// "20261221T180130.123456Z-": the time of a name of the earlier version, in RFC 3339.
std::optional<std::string> stampOf(std::string_view name) {
  for (std::size_t i = 0; i < kStampLength; ++i) {
    const char expected = i == 8 ? 'T' : i == 15 ? '.' : i == 22 ? 'Z' : i == 23 ? '-' : '0';
    if (expected == '0' ? !isDigit(name[i]) : name[i] != expected) return std::nullopt;
  }
  std::string t =
      fmt::format("{}-{}-{}T{}:{}:{}Z", name.substr(0, 4), name.substr(4, 2), name.substr(6, 2),
                  name.substr(9, 2), name.substr(11, 2), name.substr(13, 2));
  if (!parseUtcSeconds(t)) return std::nullopt;
  return t;
}

std::optional<std::uint64_t> sequenceOf(std::string_view name) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kSequenceDigits; ++i) {
    if (!isDigit(name[i])) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  if (name[kSequenceDigits] != '-' || v == 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Waiting> parseWaitingName(std::string_view name) {
  if (!name.ends_with(kSuffix)) return std::nullopt;
  const std::size_t prefix = name.size() - kKeyLength - kSuffix.size();
  if (name.size() < kKeyLength + kSuffix.size() ||
      (prefix != kStampLength && prefix != kSequenceDigits + 1)) {
    return std::nullopt;
  }
  const std::string_view key = name.substr(prefix, kKeyLength);
  if (!isKey(key)) return std::nullopt;
  Waiting w{.name = std::string(name), .key = std::string(key)};
  if (prefix == kStampLength) {
    auto stamp = stampOf(name);
    if (!stamp) return std::nullopt;
    w.stampTime = *stamp;
    return w;
  }
  auto seq = sequenceOf(name);
  if (!seq) return std::nullopt;
  w.sequence = *seq;
  return w;
}

bool sendsBefore(const Waiting& a, const Waiting& b) {
  if ((a.sequence == 0) != (b.sequence == 0)) return a.sequence == 0;
  if (a.sequence != b.sequence) return a.sequence < b.sequence;
  return a.name < b.name;
}

std::string newIdempotencyKey() {
  std::array<std::uint8_t, 16> b{};
  exec::randomBytes(b.data(), b.size());
  return exec::uuidV4Text(b);
}

OutboxLimits outboxLimits(const config::Outbox& outbox) {
  const OutboxLimits defaults;
  return {
      .maxDocuments = outbox.max_documents > 0 ? static_cast<std::size_t>(outbox.max_documents)
                                               : defaults.maxDocuments,
      .maxBytes = outbox.max_bytes > 0 ? outbox.max_bytes : defaults.maxBytes,
      .maxAgeDays = outbox.max_age_days > 0 ? outbox.max_age_days : defaults.maxAgeDays,
  };
}

std::string outboxPath(const std::string& dir) {
  const std::string base = exec::absolutePath(dir.empty() ? "." : dir);
  if (base.empty()) return {};
  return base == "/" ? "/outbox" : base + "/outbox";
}

namespace {

std::string noWorkingDirectory() { return "getwd: " + std::string(std::strerror(errno)); }

}  // namespace

exec::Result<Outbox> Outbox::openDir(const std::string& path, bool lookOnly) {
  using R = exec::Result<Outbox>;
  auto fd = exec::openPrivateDir(path);
  if (!fd) return R::failure(fd.error());
  struct stat st{};
  if (!lookOnly && fstat(fd->get(), &st) == 0 && (st.st_mode & 077) != 0) {
    (void)fchmod(fd->get(), 0700);
  }
  return R::success(Outbox(std::move(fd).value(), path, lookOnly));
}

exec::Result<Outbox> Outbox::open(const std::string& dir) {
  using R = exec::Result<Outbox>;
  const std::string path = outboxPath(dir);
  if (path.empty()) return R::failure(noWorkingDirectory());
  // Each level is checked before the next is made or entered: nothing is created inside a
  // directory another user controls, and no link is followed.
  const std::string base = path.substr(0, path.size() - std::string_view("/outbox").size());
  if (auto st = exec::makeTrustedDirs(base.empty() ? "/" : base, 0755); !st) {
    return R::failure(st.error());
  }
  if (auto st = exec::makeTrustedDirs(path, 0700); !st) return R::failure(st.error());
  return openDir(path, /*lookOnly=*/false);
}

exec::Result<std::optional<Outbox>> Outbox::openExisting(const std::string& dir, bool lookOnly) {
  using R = exec::Result<std::optional<Outbox>>;
  const std::string path = outboxPath(dir);
  if (path.empty()) return R::failure(noWorkingDirectory());
  exec::OpenFailure why = exec::OpenFailure::Error;
  auto walked = exec::openTrustedDir(path, /*create=*/false, 0700, &why);
  if (!walked) {
    if (why == exec::OpenFailure::Missing) return R::success(std::nullopt);
    return R::failure(walked.error());
  }
  auto opened = openDir(path, lookOnly);
  if (!opened) return R::failure(opened.error());
  return R::success(std::move(opened).value());
}

std::vector<Waiting> Outbox::list(bool report) const {
  std::vector<Waiting> out;
  auto names = exec::listDirectory(dir_.get(), path_);
  if (!names) {
    exec::say("WARN: impossible de lire {} : {}\n", path_, names.error());
    return out;
  }
  const std::time_t now = std::time(nullptr);
  for (const std::string& name : names.value()) {
    if (auto w = parseWaitingName(name)) {
      out.push_back(std::move(*w));
      continue;
    }
    struct stat st{};
    if (name.starts_with(kTemporaryPrefix)) {
      if (!lookOnly_ && fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          now - st.st_mtime > kStaleTemporarySeconds) {
        (void)unlinkat(dir_.get(), name.c_str(), 0);
      }
      continue;
    }
    if (report) {
      exec::say("WARN: fichier inattendu laissé dans la file d'attente : {}/{}\n", path_, name);
    }
  }
  std::sort(out.begin(), out.end(), sendsBefore);
  return out;
}

namespace {

// A waiting document is a private regular file of ours with one name (a hard link's owner could
// change what the client sends), and bounded.
constexpr exec::FileRules kDocumentRules{
    .maxBytes = kMaxDocumentBytes, .refuseSharedWrite = true, .refuseSharedRead = true};

}  // namespace

exec::Result<std::string> Outbox::read(const Waiting& w) const {
  using R = exec::Result<std::string>;
  const std::string shown = pathOf(w);
  auto fd = exec::openForRead(w.name, kDocumentRules, dir_.get());
  if (!fd) return R::failure(shown + " : " + fd.error());
  return exec::readAll(fd->get(), shown, kMaxDocumentBytes);
}

exec::Result<QueuedDocument> Outbox::describe(const Waiting& w) const {
  using R = exec::Result<QueuedDocument>;
  const std::string shown = pathOf(w);
  auto fd = exec::openForRead(w.name, kDocumentRules, dir_.get());
  if (!fd) return R::failure(shown + " : " + fd.error());
  struct stat st{};
  if (fstat(fd->get(), &st) != 0) return exec::lastCallError("fstat", shown);
  auto body = exec::readAll(fd->get(), shown, kMaxDocumentBytes);
  if (!body) return R::failure(body.error());
  QueuedDocument q{.waiting = w,
                   .queuedAt = w.stampTime.empty() ? utcSeconds(st.st_mtime) : w.stampTime,
                   .bytes = static_cast<std::int64_t>(body->size()),
                   .path = shown};
  // A document of the earlier version carries no time of measurement: the time it was queued.
  q.collectedAt = collectedAtOf(body.value()).value_or(q.queuedAt);
  return R::success(std::move(q));
}

exec::Result<Waiting> Outbox::add(const std::string& body, const std::string& key) const {
  using R = exec::Result<Waiting>;
  std::uint64_t last = 0;
  for (const Waiting& w : list(/*report=*/false)) last = std::max(last, w.sequence);
  // A seventeenth digit would make a name no listing reads: the document would never be sent.
  if (last >= kLastSequence) return R::failure(path_ + " : plus de numéro de file d'attente libre");
  Waiting w{.name = fmt::format("{:0{}}-{}{}", last + 1, kSequenceDigits, key, kSuffix),
            .key = key,
            .sequence = last + 1};
  const std::string temporary = std::string(kTemporaryPrefix) + key;
  auto created = exec::createNew(temporary, 0600, dir_.get());
  if (!created) {
    const int err = created.fault().errnum;
    return base::errnoError(err, exec::sysError("open", path_ + "/" + temporary, err));
  }
  if (auto st = writeAhead(std::move(created).value(), temporary, w, body); !st) {
    (void)unlinkat(dir_.get(), temporary.c_str(), 0);
    return std::move(st).fault();
  }
  return R::success(std::move(w));
}

exec::Status Outbox::writeAhead(exec::Fd fd, const std::string& temporary, const Waiting& w,
                                const std::string& body) const {
  const std::string shown = pathOf(w);
  if (auto st = exec::writeAll(fd.get(), body, shown); !st) return st;
  if (fsync(fd.get()) != 0) return exec::lastCallError("fsync", shown);
  if (fd.close() != 0) return exec::lastCallError("close", shown);
  if (renameat(dir_.get(), temporary.c_str(), dir_.get(), w.name.c_str()) != 0) {
    return exec::lastCallError("rename", shown);
  }
  if (fsync(dir_.get()) != 0) {
    // The name could still vanish in a power cut: not a document kept.
    exec::Error e = exec::lastCallError("fsync", path_);
    (void)unlinkat(dir_.get(), w.name.c_str(), 0);
    return e;
  }
  return exec::okStatus();
}

void Outbox::remove(const Waiting& w) const {
  // Durable too: a delivered document that came back after a power cut would be sent again.
  if (unlinkat(dir_.get(), w.name.c_str(), 0) == 0) (void)fsync(dir_.get());
}

namespace {

std::string namesOf(const std::vector<QueuedDocument>& docs) {
  std::string out;
  for (const auto& d : docs) {
    if (!out.empty()) out += ", ";
    out += d.waiting.key + " (" + d.collectedAt + ")";
  }
  return out;
}

void dropAll(const Outbox& outbox, const std::vector<QueuedDocument>& docs,
             const std::string& why) {
  if (docs.empty()) return;
  for (const auto& d : docs) outbox.remove(d.waiting);
  exec::say("WARN: {} : {} payload(s) supprimé(s) : {}\n", why, docs.size(), namesOf(docs));
}

// Takes out of `docs` (oldest first) what `drop` selects, never `keep`.
template <typename F>
std::vector<QueuedDocument> takeOldest(std::vector<QueuedDocument>& docs, const std::string& keep,
                                       F drop) {
  std::vector<QueuedDocument> taken;
  for (auto it = docs.begin(); it != docs.end();) {
    if (it->waiting.name != keep && drop(*it)) {
      taken.push_back(std::move(*it));
      it = docs.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

}  // namespace

void boundOutbox(const Outbox& outbox, const OutboxLimits& limits, std::time_t now,
                 const std::string& keep) {
  std::vector<QueuedDocument> docs;
  for (const Waiting& w : outbox.list(/*report=*/false)) {
    // A file that fails the checks is not ours to judge: it stays, unsent and uncounted.
    if (auto d = outbox.describe(w)) docs.push_back(std::move(d).value());
  }
  const std::int64_t maxAge = std::min<std::int64_t>(limits.maxAgeDays, 1'000'000) * 86400;
  dropAll(outbox,
          takeOldest(docs, keep,
                     [&](const QueuedDocument& d) {
                       const auto at = parseUtcSeconds(d.queuedAt);
                       return at && now - *at > maxAge;
                     }),
          fmt::format("file d'attente : en attente depuis plus de {} jours", limits.maxAgeDays));
  std::size_t count = docs.size();
  dropAll(outbox,
          takeOldest(docs, keep,
                     [&](const QueuedDocument&) {
                       if (count <= limits.maxDocuments) return false;
                       --count;
                       return true;
                     }),
          fmt::format("file d'attente pleine ({} au plus), les plus anciens", limits.maxDocuments));
  std::int64_t bytes = 0;
  for (const auto& d : docs) bytes += d.bytes;
  dropAll(outbox,
          takeOldest(docs, keep,
                     [&](const QueuedDocument& d) {
                       if (bytes <= limits.maxBytes) return false;
                       bytes -= d.bytes;
                       return true;
                     }),
          fmt::format("file d'attente au-delà de {} octets, les plus anciens", limits.maxBytes));
}

}  // namespace deliver
