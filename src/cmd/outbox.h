#pragma once
// The outbox: documents the backend did not take, kept in <payload dir>/outbox/ (a directory of
// the client's own, 0700) until a later run delivers them. One 0600 file per document, holding it
// byte for byte, named <UTC time>-<idempotency key>.json so that the oldest sorts first.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/delivery.h"
#include "config/config.h"
#include "exec/file.h"
#include "exec/result.h"

namespace cmd {

// A random UUID, version 4 (RFC 9562), in its 36-character text form.
std::string newIdempotencyKey();

struct Waiting {
  std::string name;  // the file's name in the outbox
  std::string key;   // the document's idempotency key, from the name
};

class Outbox {
 public:
  // Opens <dir>/outbox, creating it (and `dir`) through levels no other user controls; `dir`
  // empty is the working directory. The error names the directory and the cause.
  [[nodiscard]] static exec::Result<Outbox> open(const std::string& dir);

  const std::string& path() const { return path_; }
  // The documents waiting, oldest first. Other entries are left alone, unsent (with a WARN line
  // when `report` is set).
  std::vector<Waiting> list(bool report = true) const;
  // The document, after the checks on its file (a regular 0600 file of ours, one link, bounded).
  [[nodiscard]] exec::Result<std::string> read(const Waiting& w) const;
  // Keeps `body` under `key`: written under a temporary name, then renamed, so that a run cut
  // short never leaves half a document to be sent. Gives the file's path.
  [[nodiscard]] exec::Result<std::string> add(const std::string& body,
                                              const std::string& key) const;
  void remove(const Waiting& w) const;
  // Drops the oldest documents beyond `max`; gives how many went.
  std::size_t bound(std::size_t max) const;

 private:
  Outbox(exec::Fd dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  exec::Fd dir_;
  std::string path_;
};

// backend.outbox.max_documents, with its default for 0 or less.
std::size_t outboxLimit(const config::Outbox& outbox);

// Sends one document under its key, with the retries of the configuration.
using SendDocument = std::function<Delivery(const std::string& body, const std::string& key)>;

// Sends the waiting documents, oldest first, each under its own key: a 2xx removes it (one INFO
// line), a refusal that no resend can mend (a 4xx but 401, 403, 408 and 429) drops it with a
// WARN, and any other outcome stops the round, the rest waiting for a later run. A file that
// fails the checks is left alone with a WARN. Stops at an interruption.
void flushOutbox(const Outbox& outbox, const SendDocument& send);

// Drops the oldest documents beyond `max`, with one WARN line.
void boundOutbox(const Outbox& outbox, std::size_t max);

}  // namespace cmd
