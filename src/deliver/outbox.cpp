/*
 * Keeps documents that wait to be sent as files in one private directory, where the file name is
 * the only index: it carries the order and the key. Adding a document takes the number after the
 * highest one listed, writes a temporary file and renames it into place, so a listing never shows
 * a half-written document. Listing parses and sorts the names, and reading or describing an entry
 * opens it again under strict file rules. Bounding the queue describes what is listed, then
 * removes documents by age, by count and by total size, in that order. File operations on entries
 * go through the directory descriptor held since opening; the path serves for messages.
 */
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

namespace deliver {
namespace {

// These three apply where the configuration gives zero or a negative value: 20 documents, 64 MiB
// and 30 days.
constexpr std::size_t kDefaultLimit = 20;
constexpr std::int64_t kDefaultMaxBytes = std::int64_t{64} << 20;
constexpr std::int64_t kDefaultMaxAgeDays = 30;
// A document with every raw capture at its cap stays far below this.
constexpr std::int64_t kMaxDocumentBytes = 256 << 20;
// A temporary file this old belongs to no running write: a run cut short left it.
constexpr std::time_t kStaleTemporarySeconds = 3600;
// A temporary name is this prefix and the key without the suffix, so parseWaitingName refuses it
// and an unfinished write is never taken for a document.
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::string_view kSuffix = ".json";
// "20261221T180130.123456Z-" before the key, in names of the earlier version.
constexpr std::size_t kStampLength = 24;
// "0000000000000001-" before the key.
constexpr std::size_t kSequenceDigits = 16;
// The largest number that fits in kSequenceDigits digits.
constexpr std::uint64_t kLastSequence = 9'999'999'999'999'999;
constexpr std::size_t kKeyLength = 36;
// The top-level key as the writer lays it out (two spaces of indent): a nested key or a text
// holding those bytes cannot match, a quote inside a text being escaped.
constexpr std::string_view kCollectedAtKey = "\n  \"collected_at\": \"";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// Accepts the 8-4-4-4-12 layout in lower case only; an upper-case digit makes the whole name
// unknown to the queue.
bool isKey(std::string_view k) {
  if (k.size() != kKeyLength) return false;
  for (std::size_t i = 0; i < k.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? k[i] != '-' : !isHex(k[i])) return false;
  }
  return true;
}

// The caller must have checked that these positions exist and hold digits, as nothing is tested
// here.
int digitsAt(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// "20261221T180130.123456Z-": the time of a name of the earlier version, in RFC 3339.
std::optional<std::string> stampOf(std::string_view name) {
  // The name must hold at least kStampLength characters, which parseWaitingName ensures by its
  // length test. Here '0' stands for any digit and the other characters for themselves.
  for (std::size_t i = 0; i < kStampLength; ++i) {
    const char expected = i == 8 ? 'T' : i == 15 ? '.' : i == 22 ? 'Z' : i == 23 ? '-' : '0';
    if (expected == '0' ? !isDigit(name[i]) : name[i] != expected) return std::nullopt;
  }
  std::string t =
      fmt::format("{}-{}-{}T{}:{}:{}Z", name.substr(0, 4), name.substr(4, 2), name.substr(6, 2),
                  name.substr(9, 2), name.substr(11, 2), name.substr(13, 2));
  // The shape alone would let month 13 through. The fraction is dropped:
  // "20261221T180130.123456Z-" gives "2026-12-21T18:01:30Z".
  if (!parseUtcSeconds(t)) return std::nullopt;
  return t;
}

std::optional<std::uint64_t> sequenceOf(std::string_view name) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kSequenceDigits; ++i) {
    if (!isDigit(name[i])) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  // Zero is refused because a sequence of 0 marks a name that carries a stamp instead. Sixteen
  // digits cannot overflow 64 bits.
  if (name[kSequenceDigits] != '-' || v == 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Waiting> parseWaitingName(std::string_view name) {
  if (!name.ends_with(kSuffix)) return std::nullopt;
  // For a name shorter than key and suffix this subtraction wraps around, which is defined for
  // unsigned values; the size test just below rejects the name before the result is used. Valid
  // names are 24 + 36 + 5 = 65 or 17 + 36 + 5 = 58 characters long.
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

// Stamped names go first, since they have no number and predate the numbered ones. Among
// themselves they compare by name, which is also time order because the stamp has a fixed width.
// Equal numbers fall back to the name too, so the order stays the same from one listing to the
// next.
bool sendsBefore(const Waiting& a, const Waiting& b) {
  if ((a.sequence == 0) != (b.sequence == 0)) return a.sequence == 0;
  if (a.sequence != b.sequence) return a.sequence < b.sequence;
  return a.name < b.name;
}

std::optional<std::time_t> parseUtcSeconds(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (t.size() != 20) return std::nullopt;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char expected = i == 4 || i == 7     ? '-'
                          : i == 10            ? 'T'
                          : i == 13 || i == 16 ? ':'
                          : i == 19            ? 'Z'
                                               : '0';
    if (expected == '0' ? !isDigit(t[i]) : t[i] != expected) return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0, hence the two subtractions.
  struct tm tm{};
  tm.tm_year = digitsAt(t, 0, 4) - 1900;
  tm.tm_mon = digitsAt(t, 5, 2) - 1;
  tm.tm_mday = digitsAt(t, 8, 2);
  tm.tm_hour = digitsAt(t, 11, 2);
  tm.tm_min = digitsAt(t, 14, 2);
  tm.tm_sec = digitsAt(t, 17, 2);
  // timegm normalises its argument in place, so the fields as read are kept for the comparison. An
  // hour of 24 or a second of 60 is carried over as well and therefore refused.
  const struct tm asked = tm;
  const std::time_t v = timegm(&tm);
  // timegm carries 2027-02-30 over into March: such a date is not one.
  if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon || tm.tm_hour != asked.tm_hour ||
      tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec) {
    return std::nullopt;
  }
  return v;
}

std::string utcSeconds(std::time_t t) {
  struct tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::string> collectedAtOf(std::string_view doc) {
  // The last match is taken. The value must be exactly 20 characters followed by the closing
  // quote, so a time with a fraction or an offset gives nothing and the caller falls back to
  // another time.
  const std::size_t at = doc.rfind(kCollectedAtKey);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view value = doc.substr(at + kCollectedAtKey.size()).substr(0, 21);
  if (value.size() != 21 || value[20] != '"' || !parseUtcSeconds(value.substr(0, 20))) {
    return std::nullopt;
  }
  return std::string(value.substr(0, 20));
}

// Sixteen random bytes written as a version 4 UUID; the key becomes part of the file name, so it
// must keep the form isKey accepts.
std::string newIdempotencyKey() {
  std::array<std::uint8_t, 16> b{};
  exec::randomBytes(b.data(), b.size());
  return exec::uuidV4Text(b);
}

OutboxLimits outboxLimits(const config::Outbox& outbox) {
  return {
      .maxDocuments =
          outbox.max_documents > 0 ? static_cast<std::size_t>(outbox.max_documents) : kDefaultLimit,
      .maxBytes = outbox.max_bytes > 0 ? outbox.max_bytes : kDefaultMaxBytes,
      .maxAgeDays = outbox.max_age_days > 0 ? outbox.max_age_days : kDefaultMaxAgeDays,
  };
}

exec::Result<Outbox> Outbox::open(const std::string& dir, bool create, bool* missing) {
  using R = exec::Result<Outbox>;
  // Cleared first, so that true afterwards means one thing only: the directory did not exist and
  // creation was not asked for. Other failures leave it false.
  if (missing) *missing = false;
  const std::string base = exec::absolutePath(dir.empty() ? "." : dir);
  if (base.empty()) return R::failure("getwd: " + std::string(std::strerror(errno)));
  // The root is handled apart to avoid a path starting with two slashes.
  const std::string path = base == "/" ? "/outbox" : base + "/outbox";
  // Each level is checked before the next is made or entered: nothing is created inside a
  // directory another user controls, and no link is followed.
  if (create) {
    if (auto st = exec::makeTrustedDirs(base, 0755); !st) return R::failure(st.error());
    if (auto st = exec::makeTrustedDirs(path, 0700); !st) return R::failure(st.error());
  } else {
    exec::OpenFailure why = exec::OpenFailure::Error;
    auto walked = exec::openTrustedDir(path, /*create=*/false, 0700, &why);
    if (!walked) {
      if (why == exec::OpenFailure::Missing && missing) *missing = true;
      return R::failure(walked.error());
    }
  }
  auto fd = exec::openPrivateDir(path);
  if (!fd) return R::failure(fd.error());
  struct stat st{};
  // An existing directory may be open to others: 0755 & 077 is 055, not zero, so it is narrowed to
  // 0700. A failure here does not stop the opening.
  if (fstat(fd->get(), &st) == 0 && (st.st_mode & 077) != 0) (void)fchmod(fd->get(), 0700);
  return R::success(Outbox(std::move(fd).value(), path));
}

// Besides listing, this clears out stale temporary files. An unreadable directory gives a warning
// and an empty list, and `report` controls only the warning about unexpected files, which are left
// in place.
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
      // The link itself is examined, not its target. A younger temporary file may belong to a
      // write in progress and stays.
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
  // Opened relative to the held directory, with the rules checked at each reading and not only
  // when the document was added.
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
  // The same descriptor serves for the times and the content, so both describe one file even if
  // the name is replaced meanwhile.
  if (fstat(fd->get(), &st) != 0) return R::failure(exec::sysError("fstat", shown, errno));
  auto body = exec::readAll(fd->get(), shown, kMaxDocumentBytes);
  if (!body) return R::failure(body.error());
  QueuedDocument q{.waiting = w, .bytes = static_cast<std::int64_t>(body->size()), .path = shown};
  // A document of the earlier version carries no time of measurement: its name's time, else the
  // time the file was written.
  if (auto at = collectedAtOf(body.value())) {
    q.collectedAt = *at;
  } else if (!w.stampTime.empty()) {
    q.collectedAt = w.stampTime;
  } else {
    q.collectedAt = utcSeconds(st.st_mtime);
  }
  return R::success(std::move(q));
}

// `key` must have the form isKey accepts, otherwise list() would pass over the file once written.
// The order of steps matters: the content is flushed before the rename, so the final name cannot
// outlive a power cut with missing content, and the directory is flushed last to make the name
// itself durable. The first step that fails skips the rest.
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
  const std::string shown = pathOf(w);
  auto created = exec::createNew(temporary, 0600, dir_.get());
  if (!created) return R::failure(exec::sysError("open", path_ + "/" + temporary, errno));
  exec::Fd fd = std::move(created).value();
  std::string error;
  if (auto st = exec::writeAll(fd.get(), body, shown); !st) {
    error = st.error();
  } else if (fsync(fd.get()) != 0) {
    error = exec::sysError("fsync", shown, errno);
  } else if (fd.close() != 0) {
    // Closed explicitly because some file systems report a write error only at this point.
    error = exec::sysError("close", shown, errno);
  } else if (renameat(dir_.get(), temporary.c_str(), dir_.get(), w.name.c_str()) != 0) {
    error = exec::sysError("rename", shown, errno);
  } else if (fsync(dir_.get()) != 0) {
    // The name could still vanish in a power cut: not a document kept.
    error = exec::sysError("fsync", path_, errno);
    (void)unlinkat(dir_.get(), w.name.c_str(), 0);
  }
  // After a rename that succeeded the temporary name is already gone, and the unlink simply finds
  // nothing.
  if (!error.empty()) {
    (void)unlinkat(dir_.get(), temporary.c_str(), 0);
    return R::failure(error);
  }
  return R::success(std::move(w));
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

// The files go first, then one warning names the whole batch; an empty batch prints nothing.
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
    // The name is tested first, so `drop` is not called for the kept document. It runs once for
    // each other document, in order, which the callers need because their functions keep running
    // totals.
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

// Each pass works on what the previous one left in `docs`, so documents dropped for age no longer
// weigh on the count or the size. The document named by `keep` counts towards both limits but is
// never dropped, so the queue can stay above a limit because of it.
void boundOutbox(const Outbox& outbox, const OutboxLimits& limits, std::time_t now,
                 const std::string& keep) {
  std::vector<QueuedDocument> docs;
  for (const Waiting& w : outbox.list(/*report=*/false)) {
    // A file that fails the checks is not ours to judge: it stays, unsent and uncounted.
    if (auto d = outbox.describe(w)) docs.push_back(std::move(d).value());
  }
  // Capping the days keeps the product far from overflow; 30 days give 2,592,000 seconds.
  const std::int64_t maxAge = std::min<std::int64_t>(limits.maxAgeDays, 1'000'000) * 86400;
  dropAll(outbox,
          takeOldest(docs, keep,
                     [&](const QueuedDocument& d) {
                       const auto at = parseUtcSeconds(d.collectedAt);
                       // A document exactly at the limit stays, and so does one whose time cannot
                       // be parsed.
                       return at && now - *at > maxAge;
                     }),
          fmt::format("file d'attente : mesurés il y a plus de {} jours", limits.maxAgeDays));
  std::size_t count = docs.size();
  dropAll(outbox,
          takeOldest(docs, keep,
                     [&](const QueuedDocument&) {
                       // With 22 documents and a limit of 20, the first two calls bring the count
                       // to 21 and 20 and drop the two oldest; later calls keep the rest.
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
                       // With sizes 60, 30 and 30 and a limit of 100, the total of 120 drops the
                       // first and falls to 60, so the other two stay.
                       if (bytes <= limits.maxBytes) return false;
                       bytes -= d.bytes;
                       return true;
                     }),
          fmt::format("file d'attente au-delà de {} octets, les plus anciens", limits.maxBytes));
}

}  // namespace deliver
