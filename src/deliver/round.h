#pragma once
// One round of sends from the outbox: oldest first, each document under its own key, one retry
// budget for the whole round.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "deliver/delivery.h"
#include "deliver/outbox.h"

namespace deliver {

// Sends one document under its key, with the retries of the configuration.
using SendDocument = std::function<Delivery(const std::string& body, const std::string& key)>;

// A refusal that no resend can mend: a 4xx but 401, 403 (a stale token), 404, 405, 410 (the URL),
// 408 (a slow client) and 429 (too many requests).
bool refusedForGood(const Attempt& a);

// What became of one document in a round.
enum class Fate { NotAttempted, Delivered, Refused, Kept };

struct RoundOutcome {
  std::size_t delivered = 0;
  std::size_t refused = 0;
  // The attempts of one document ended on an outcome worth retrying, or the process was
  // interrupted: the round stopped there, the rest waiting.
  bool stopped = false;
  Fate own = Fate::NotAttempted;   // the document named `own`
  std::optional<Attempt> ownLast;  // its final attempt, when it was attempted
  std::string stoppedAt;           // the key of the document whose attempts stopped the round
  std::optional<Attempt> stoppedBy;
};

// Sends the waiting documents, oldest first: a 2xx removes one (an INFO line), a final refusal
// removes it with a WARN, and any other outcome stops the round, so that a backend that is down
// costs one retry policy whatever the depth of the queue. A file that fails the checks is left
// alone with a WARN. The document named `own` (this run's) gets no line here: its caller reports
// it. Stops at an interruption.
RoundOutcome sendRound(const Outbox& outbox, const SendDocument& send, const std::string& own = {});

}  // namespace deliver
