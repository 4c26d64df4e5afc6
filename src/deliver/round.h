#pragma once
// One round of sends: what waits in the outbox oldest first, this run's document last, each under
// its own key, one retry budget and one deadline for the whole round.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "deliver/delivery.h"
#include "deliver/outbox.h"

namespace deliver {

// Sends one document under its key, with the retries of the configuration. The round's first
// POST is made whatever the deadline; with `bounded` set, the first attempt too waits for no
// deadline that has passed (no attempt then) and its time-out ends at the deadline.
using SendDocument =
    std::function<Delivery(const std::string& body, const std::string& key, bool bounded)>;

// A refusal that no resend can mend: a 4xx but 401, 403 (a stale token), 404, 405, 410 (the URL),
// 408 (a slow client), 413 (a proxy's size limit: the document is kept) and 429 (too many
// requests).
bool refusedForGood(const Attempt& a);

// What became of a document. Each word means one thing wherever it is used:
//   Delivered    the backend took it (2xx), and it left the outbox;
//   Dropped      the backend refused it for good, and it left the outbox (the copy remains);
//   Kept         not delivered, it waits in the outbox;
//   Undelivered  not delivered, and no outbox holds it;
//   NotSent      no attempt was made (dry run).
enum class Fate { NotSent, Delivered, Dropped, Kept, Undelivered };

// Why a round ended before the last document.
enum class RoundEnd {
  Done,           // every document was tried
  Stopped,        // an outcome worth waiting for (no answer, 5xx, 401...): the rest waits
  SecondRefusal,  // a second final refusal: the path refuses, not the documents
  Deadline,       // the run's deadline left no time for the next document
  Interrupted,
};

// This run's document: in the outbox under `name`, or (empty name) only in memory when the
// outbox could not keep it; sent last either way.
struct OwnDocument {
  std::string key;
  std::string name;
  const std::string* body = nullptr;
};

struct RoundOutcome {
  std::size_t delivered = 0;
  std::size_t dropped = 0;
  RoundEnd end = RoundEnd::Done;
  std::string stoppedAt;             // the key of the document that ended the round
  std::optional<Attempt> stoppedBy;  // its final attempt
  Fate own = Fate::Kept;             // this run's document (Kept while not attempted)
  std::optional<Attempt> ownLast;    // its final attempt, when it was attempted
};

// Sends the waiting documents of `outbox` (none when null), oldest first, then `own` when given:
// a 2xx removes one (an INFO line), the first final refusal of the round removes it with a WARN,
// a 413 keeps it with a WARN and goes on; any other outcome, a second final refusal or the
// deadline ends the round with the rest kept, so that a backend that is down costs one retry
// policy whatever the depth of the queue, and an intermediary that refuses everything costs one
// document. A file that fails the checks is left alone with a WARN. `own` gets no line here: its
// caller reports it. Stops at an interruption.
RoundOutcome sendRound(const Outbox* outbox, const SendDocument& send,
                       const OwnDocument* own = nullptr);

// "FAIL 503", or why no answer came.
std::string outcomeText(const std::optional<Attempt>& a);

}  // namespace deliver
