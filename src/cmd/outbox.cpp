/*
 * Stores unsent documents as files in one directory and sends them again later. An Outbox holds
 * that directory open and works on names relative to its descriptor; the path text serves messages
 * and callers. The file name is the whole index: the time in front gives the order, and the key
 * behind it is the one the document is resent under. add() puts a document in, and flushOutbox()
 * walks the list, reads each file, passes it to the caller's send function and then removes it,
 * keeps it or stops. bound() relies on the same order to drop from the front.
 */
#include "cmd/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "exec/console.h"
#include "exec/context.h"
#include "exec/debug_log.h"

namespace cmd {
namespace {

constexpr std::size_t kDefaultLimit = 20;
// A document with every raw capture at its cap stays far below this.
constexpr std::int64_t kMaxDocumentBytes = 256 << 20;
// A temporary file this old belongs to no running write: a run cut short left it.
constexpr std::time_t kStaleTemporarySeconds = 3600;
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::string_view kSuffix = ".json";
// "20261221T180130.123456Z-" before the key.
constexpr std::size_t kStampLength = 24;
constexpr std::size_t kKeyLength = 36;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// Accepts the lower-case form that newIdempotencyKey() writes. The version and variant digits are
// not checked, and an upper-case digit makes the name an unexpected file for list().
bool isKey(std::string_view k) {
  if (k.size() != kKeyLength) return false;
  for (std::size_t i = 0; i < k.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? k[i] != '-' : !isHex(k[i])) return false;
  }
  return true;
}

// The key of a well-formed outbox name, or nothing.
std::optional<std::string> keyOf(std::string_view name) {
  // 24 + 36 + 5 = 65 characters exactly. With the length settled first, the indexing and substr
  // below stay in range.
  if (name.size() != kStampLength + kKeyLength + kSuffix.size() || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kStampLength; ++i) {
    // '0' stands for any digit, so the shape is checked and not the calendar: month 99 would pass.
    const char expected = i == 8 ? 'T' : i == 15 ? '.' : i == 22 ? 'Z' : i == 23 ? '-' : '0';
    if (expected == '0' ? !isDigit(name[i]) : name[i] != expected) return std::nullopt;
  }
  std::string_view key = name.substr(kStampLength, kKeyLength);
  if (!isKey(key)) return std::nullopt;
  return std::string(key);
}

// The current UTC time to the microsecond, in a form that sorts as it runs.
std::string stamp() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  gmtime_r(&ts.tv_sec, &tm);
  // Fixed widths and zero padding make byte order equal time order, which the sort in list()
  // depends on. The division cuts nanoseconds to microseconds: 123456789 gives 123456.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:06}Z-", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
}

// closedir also closes the descriptor that fdopendir took over, so list() must not close it again.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

std::string newIdempotencyKey() {
  unsigned char b[16] = {};
  exec::randomBytes(b, sizeof b);
  // The masks keep the random low bits and force the high ones: 0xab becomes 0x4b here, and 0xff
  // becomes 0xbf on the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10
  std::string out;
  for (std::size_t i = 0; i < sizeof b; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where isKey()
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::size_t outboxLimit(const config::Outbox& outbox) {
  // The sign is tested before the cast, as a negative number would turn into a huge limit.
  return outbox.max_documents > 0 ? static_cast<std::size_t>(outbox.max_documents) : kDefaultLimit;
}

exec::Result<Outbox> Outbox::open(const std::string& dir) {
  using R = exec::Result<Outbox>;
  const std::string base = exec::absolutePath(dir.empty() ? "." : dir);
  if (base.empty()) return R::failure("getwd: " + std::string(std::strerror(errno)));
  // The root is a case of its own, so that the path does not start with two slashes.
  const std::string path = base == "/" ? "/outbox" : base + "/outbox";
  // Each level is checked before the next is made or entered: nothing is created inside a
  // directory another user controls, and no link is followed.
  if (auto st = exec::makeTrustedDirs(base, 0755); !st) return R::failure(st.error());
  if (auto st = exec::makeTrustedDirs(path, 0700); !st) return R::failure(st.error());
  auto fd = exec::openPrivateDir(path);
  if (!fd) return R::failure(fd.error());
  struct stat st {};
  // A directory left from before may have a wider mode: 0750 & 077 gives 050, so it is narrowed to
  // 0700. This is best effort, and a failure does not stop the open.
  if (fstat(fd->get(), &st) == 0 && (st.st_mode & 077) != 0) (void)fchmod(fd->get(), 0700);
  return R::success(Outbox(std::move(fd).value(), path));
}

std::vector<Waiting> Outbox::list(bool report) const {
  std::vector<Waiting> out;
  // readdir moves the offset of its descriptor: a descriptor of its own.
  const int fd = openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    exec::say("WARN: impossible de lire {} : {}\n", path_, exec::sysError("open", path_, errno));
    return out;
  }
  // Once fdopendir succeeds the stream owns the descriptor; when it fails the descriptor is still
  // ours and has to be closed by hand.
  std::unique_ptr<DIR, DirCloser> d(fdopendir(fd));
  if (!d) {
    ::close(fd);
    return out;
  }
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (auto key = keyOf(name)) {
      out.push_back({.name = name, .key = *key});
      continue;
    }
    struct stat st {};
    // A recent temporary may belong to an add() still running in another process, so it is left in
    // place without a warning. Its age must exceed 3600 seconds, and a link is judged by its own
    // time, not its target's.
    if (name.starts_with(kTemporaryPrefix)) {
      if (fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          now - st.st_mtime > kStaleTemporarySeconds) {
        (void)unlinkat(dir_.get(), name.c_str(), 0);
      }
      continue;
    }
    if (report) {
      exec::say("WARN: fichier inattendu laissé dans la file d'attente : {}/{}\n", path_, name);
    }
  }
  // readdir gives names in no useful order. Both flushOutbox() and bound() take the front of this
  // list as the oldest.
  std::sort(out.begin(), out.end(),
            [](const Waiting& a, const Waiting& b) { return a.name < b.name; });
  return out;
}

exec::Result<std::string> Outbox::read(const Waiting& w) const {
  using R = exec::Result<std::string>;
  const std::string shown = path_ + "/" + w.name;
  // The name is resolved from the open directory, not from the path shown in errors. The size cap
  // is passed again to readAll, which works on the descriptor after the open.
  auto fd = exec::openForRead(
      w.name, {.maxBytes = kMaxDocumentBytes, .refuseSharedWrite = true, .refuseSharedRead = true},
      dir_.get());
  // The open's rules also refuse a second name (a hard link), whose owner could change what the
  // client sends.
  if (!fd) return R::failure(shown + " : " + fd.error());
  return exec::readAll(fd->get(), shown, kMaxDocumentBytes);
}

exec::Result<std::string> Outbox::add(const std::string& body, const std::string& key) const {
  using R = exec::Result<std::string>;
  const std::string name = stamp() + key + std::string(kSuffix);
  // The prefix keeps keyOf() from matching, so list() cannot offer a half-written file for
  // sending.
  const std::string temporary = std::string(kTemporaryPrefix) + key;
  const std::string shown = path_ + "/" + name;
  auto created = exec::createNew(temporary, 0600, dir_.get());
  if (!created) return R::failure(exec::sysError("open", path_ + "/" + temporary, errno));
  exec::Fd fd = std::move(created).value();
  std::string error;
  // Each step runs only if the one before succeeded. The data is flushed and the file closed
  // before the rename, so the final name does not appear ahead of its contents.
  if (auto st = exec::writeAll(fd.get(), body, shown); !st) {
    error = st.error();
  } else if (fsync(fd.get()) != 0) {
    error = exec::sysError("fsync", shown, errno);
  } else if (fd.close() != 0) {
    error = exec::sysError("close", shown, errno);
  } else if (renameat(dir_.get(), temporary.c_str(), dir_.get(), name.c_str()) != 0) {
    error = exec::sysError("rename", shown, errno);
  }
  // Whichever step failed, the document still has its temporary name, so that is the one to
  // unlink.
  if (!error.empty()) {
    (void)unlinkat(dir_.get(), temporary.c_str(), 0);
    return R::failure(error);
  }
  (void)fsync(dir_.get());  // the new name outlives a power cut
  return R::success(shown);
}

// A failed unlink is not reported; the file then shows up again in the next list().
void Outbox::remove(const Waiting& w) const { (void)unlinkat(dir_.get(), w.name.c_str(), 0); }

std::size_t Outbox::bound(std::size_t max) const {
  const std::vector<Waiting> waiting = list(/*report=*/false);
  // This return also protects the unsigned subtraction below from wrapping. With 23 waiting and a
  // max of 20, drop is 3 and entries 0 to 2 go.
  if (waiting.size() <= max) return 0;
  const std::size_t drop = waiting.size() - max;
  for (std::size_t i = 0; i < drop; ++i) remove(waiting[i]);
  return drop;
}

namespace {

// Refusals that say nothing against the document itself: a stale token (401, 403), a slow
// client (408), too many requests (429).
bool refusedForGood(const Attempt& a) {
  return a.status >= 400 && a.status <= 499 && a.status != 401 && a.status != 403 &&
         a.status != 408 && a.status != 429;
}

}  // namespace

void flushOutbox(const Outbox& outbox, const SendDocument& send) {
  // The list is taken once, before the first send, so a document added during the round waits for
  // the next one.
  for (const Waiting& w : outbox.list()) {
    if (exec::interruptSignal() != 0) return;
    auto doc = outbox.read(w);
    if (!doc) {
      exec::say("WARN: Payload en attente ignoré : {}\n", doc.error());
      continue;
    }
    // The file goes only after the answer. If the run dies in between, the document is sent again
    // under the same key, by which a backend honouring such keys can recognise the repeat.
    const Delivery d = send(doc.value(), w.key);
    if (d.last.accepted()) {
      outbox.remove(w);
      exec::say("INFO: Payload en attente envoyé : {}\n", w.name);
    } else if (refusedForGood(d.last)) {
      outbox.remove(w);
      exec::say("WARN: Payload en attente refusé par le backend (FAIL {}), supprimé : {}\n",
                d.last.status, w.name);
    } else {
      // A 401, a 429 or a 503 ends up here. Such answers concern the token or the backend rather
      // than this document, so the following ones are not tried.
      exec::debugf("Envoi des payloads en attente interrompu à {} : le backend n'en prend pas",
                   w.name);
      return;
    }
  }
}

void boundOutbox(const Outbox& outbox, std::size_t max) {
  if (const std::size_t dropped = outbox.bound(max); dropped > 0) {
    exec::say(
        "WARN: file d'attente pleine ({} au plus) : {} payload(s) les plus anciens supprimés\n",
        max, dropped);
  }
}

}  // namespace cmd
