#pragma once
// The outbox: documents not yet delivered, kept in <payload dir>/outbox/ (a directory of the
// client's own, 0700) until the backend takes them. One 0600 file per document, holding it byte
// for byte, named <sequence>-<idempotency key>.json: the sequence comes from the names already
// there, not from the clock, so a clock stepped back cannot reorder them. Names of the earlier
// version, <UTC time>-<key>.json, are still read and sort before every numbered one.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "exec/file.h"
#include "exec/result.h"

namespace deliver {

// A random UUID, version 4 (RFC 9562), in its 36-character text form.
std::string newIdempotencyKey();

struct Waiting {
  std::string name;            // the file's name in the outbox
  std::string key;             // the document's idempotency key, from the name
  std::uint64_t sequence = 0;  // 0 for a name of the earlier version
  std::string stampTime;       // that name's UTC time in RFC 3339 (empty for a numbered name)
};

// The parts of a well-formed outbox name, or nothing for any other name.
std::optional<Waiting> parseWaitingName(std::string_view name);
// Oldest first: names of the earlier version by their time, then numbered names by number.
bool sendsBefore(const Waiting& a, const Waiting& b);

// What -list-queued and the bounds know of a waiting document.
struct QueuedDocument {
  Waiting waiting;
  std::string collectedAt;  // the time of measurement, RFC 3339 (from the document, else the name
                            // of the earlier version, else the file's mtime)
  // When it was queued: the time in a name of the earlier version, else the file's mtime (the
  // write ahead's). The age bound counts from here: a clock that was wrong when the document was
  // measured does not make it old once the clock is right.
  std::string queuedAt;
  std::int64_t bytes = 0;
  std::string path;
};

// The outbox of payload.dir `dir` (empty: the working directory), as an absolute path; empty when
// the working directory cannot be read.
std::string outboxPath(const std::string& dir);

class Outbox {
 public:
  // Opens <dir>/outbox, creating it (and `dir`) through levels no other user controls; `dir`
  // empty is the working directory. A group or other bit on it is taken away. The error names
  // the directory and the cause.
  [[nodiscard]] static exec::Result<Outbox> open(const std::string& dir);
  // The outbox as it stands, nothing created: nothing (no error) when it is missing. With
  // `lookOnly` nothing is changed at all (no mode tightened, no stale temporary file removed).
  [[nodiscard]] static exec::Result<std::optional<Outbox>> openExisting(const std::string& dir,
                                                                        bool lookOnly);

  const std::string& path() const { return path_; }
  // The documents waiting, oldest first. Other entries are left alone, unsent (with a WARN line
  // when `report` is set).
  std::vector<Waiting> list(bool report = true) const;
  // The document, after the checks on its file (a regular 0600 file of ours, one link, bounded).
  [[nodiscard]] exec::Result<std::string> read(const Waiting& w) const;
  // The document's time of measurement, size and path, after the same checks.
  [[nodiscard]] exec::Result<QueuedDocument> describe(const Waiting& w) const;
  // Keeps `body` under `key`, after every waiting document: written under a temporary name,
  // fsynced, renamed, and the directory fsynced, so that once this returns a power cut or a kill
  // loses nothing, and a run cut short never leaves half a document to be sent.
  [[nodiscard]] exec::Result<Waiting> add(const std::string& body, const std::string& key) const;
  // Removes the document and makes the removal durable.
  void remove(const Waiting& w) const;
  std::string pathOf(const Waiting& w) const { return path_ + "/" + w.name; }

 private:
  Outbox(exec::Fd dir, std::string path, bool lookOnly)
      : dir_(std::move(dir)), path_(std::move(path)), lookOnly_(lookOnly) {}
  static exec::Result<Outbox> openDir(const std::string& path, bool lookOnly);
  // The body into `fd` (named `temporary`), fsynced, renamed to its name, the directory fsynced.
  exec::Status writeAhead(exec::Fd fd, const std::string& temporary, const Waiting& w,
                          const std::string& body) const;
  exec::Fd dir_;
  std::string path_;
  bool lookOnly_ = false;
};

// The bounds of backend.outbox, the defaults of config::Outbox for 0.
struct OutboxLimits {
  std::size_t maxDocuments = config::Outbox::kDefaultMaxDocuments;
  std::int64_t maxBytes = config::Outbox::kDefaultMaxBytes;
  std::int64_t maxAgeDays = config::Outbox::kDefaultMaxAgeDays;
};
OutboxLimits outboxLimits(const config::Outbox& outbox);

// Drops what the bounds exclude, oldest first: documents queued more than maxAgeDays before
// `now`, then the oldest beyond maxDocuments, then the oldest while the whole passes maxBytes.
// The document named `keep` (this run's) is never dropped. One WARN line per bound that dropped
// something, naming each document's key and time of measurement.
void boundOutbox(const Outbox& outbox, const OutboxLimits& limits, std::time_t now,
                 const std::string& keep = {});

}  // namespace deliver
