#pragma once
// Sending one document with the retries backend.http asks for: which outcomes are tried again,
// how long to wait before each new attempt, and the attempts themselves.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "exec/context.h"
#include "exec/result.h"

namespace deliver {

using Millis = std::chrono::milliseconds;

// The outcome of one POST: the status of the answer, or why none came.
struct Attempt {
  long status = 0;  // 0: no answer
  // Why no answer came: NoAnswer (worth a retry), Invalid (no request could be made) or
  // Interrupted, and the cause.
  exec::Error failure{.kind = exec::ErrorKind::NoAnswer, .errnum = 0, .text = {}};
  std::optional<std::chrono::seconds> retryAfter;  // what the answer's Retry-After asks for

  bool answered() const { return status != 0; }
  bool accepted() const { return status >= 200 && status <= 299; }
};

struct RetryPolicy {
  int retries = 0;                                   // attempts after the first
  Millis backoff{0};                                 // the wait before the second attempt
  Millis attemptTimeout = std::chrono::seconds(15);  // each attempt, the whole exchange
};

// backend.http: retries (0 or less: none), retry_backoff_s, timeout_s (0 or less: 15 s).
RetryPolicy retryPolicy(const config::Http& http);

// True for a blink of the backend: no answer (refused, reset, time-out), 5xx and 429. Never for
// a request that could not be made nor after an interruption.
bool worthRetrying(const Attempt& attempt);

// The longest wait before a new attempt.
inline constexpr Millis kMaxRetryWait = std::chrono::seconds(300);

// The wait before attempt `made` + 1 after `made` attempts: backoff × 2^(made-1) times `jitter`
// (0.8 to 1.2), at least what Retry-After asked for, at most kMaxRetryWait.
Millis retryWait(int made, Millis backoff, std::optional<std::chrono::seconds> retryAfter,
                 double jitter);

struct Delivery {
  Attempt last;  // the final attempt's outcome
  int attempts = 0;
  std::vector<Millis> waits;   // the waits made between attempts
  bool interrupted = false;    // the process was interrupted (during an attempt or a wait)
  bool cutByDeadline = false;  // a retry was due but the run's deadline left no time for it
};

// One attempt, with the time-out it may take.
using PostOnce = std::function<Attempt(Millis timeout)>;
// Called before each wait with the attempt number to come, the wait and the last outcome.
using OnRetry = std::function<void(int next, Millis wait, const Attempt& last)>;

// Makes the first attempt, then retries as the policy says while the outcome is worth it. A wait
// that would end past `deadline` is not made (nor its attempt), and a later attempt's time-out
// ends at the deadline; an interruption ends a wait at once. The first attempt is made whatever
// the deadline unless `firstBounded` is set: then it is bounded like the others (none at all,
// `attempts` 0, once the deadline has passed).
Delivery retrySend(const PostOnce& post, const RetryPolicy& policy, const exec::Context& deadline,
                   const OnRetry& onRetry = {}, bool firstBounded = false);

}  // namespace deliver
