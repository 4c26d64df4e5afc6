/*
 * Runs a caller-supplied post function until its outcome is not worth retrying, the retries run
 * out, the deadline leaves no room or a signal arrives. The policy comes from the HTTP settings,
 * with out-of-range values bounded first. Each retry computes its wait from the attempts made so
 * far, checks it against the deadline and only then sleeps and posts again.
 */
#include "deliver/delivery.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "exec/file.h"
#include "exec/random.h"

namespace deliver {
namespace {

using Clock = exec::Context::Clock;

// Seconds from the configuration as milliseconds, 0 for zero, negative or absurd values.
Millis secondsToMillis(double seconds) {
  // The negated test also sends NaN to 0, and the cap below keeps llround within range.
  if (!(seconds > 0)) return Millis{0};
  const double ms = std::min(seconds * 1000.0, 1e12);
  return Millis(static_cast<Millis::rep>(std::llround(ms)));
}

// Machines of a fleet that failed together do not come back all at once.
double jitterFactor() {
  return 0.8 + 0.4 * (static_cast<double>(exec::randomUint32()) / 4294967296.0);
}

}  // namespace

RetryPolicy retryPolicy(const config::Http& http) {
  RetryPolicy p;
  // More attempts than this would only stretch a run that the deadline ends anyway.
  p.retries = static_cast<int>(std::clamp<std::int64_t>(http.retries, 0, 1000));
  p.backoff = secondsToMillis(http.retry_backoff_s);
  if (Millis timeout = secondsToMillis(http.timeout_s); timeout > Millis{0}) {
    p.attemptTimeout = timeout;
  }
  return p;
}

bool worthRetrying(const Attempt& a) {
  if (!a.answered()) return a.failure == net::HttpFailure::NoAnswer;
  return a.status >= 500 || a.status == 429;
}

Millis retryWait(int made, Millis backoff, std::optional<std::chrono::seconds> retryAfter,
                 double jitter) {
  // With made 3, backoff 500 ms and jitter 1.0 this gives 500 × 4 = 2000 ms; a Retry-After of 5 s
  // raises it to 5000 ms. The cap comes last, so it also cuts a longer Retry-After.
  const int doublings = std::clamp(made - 1, 0, 30);
  double ms = static_cast<double>(backoff.count()) * std::ldexp(1.0, doublings) * jitter;
  ms = std::min(ms, static_cast<double>(kMaxRetryWait.count()));
  Millis wait(static_cast<Millis::rep>(std::llround(ms)));
  if (retryAfter) wait = std::max(wait, Millis(*retryAfter));
  return std::min(wait, kMaxRetryWait);
}

Delivery retrySend(const PostOnce& post, const RetryPolicy& policy, const exec::Context& deadline,
                   const OnRetry& onRetry) {
  Delivery d;
  d.last = post(policy.attemptTimeout);
  d.attempts = 1;
  while (d.attempts <= policy.retries && worthRetrying(d.last)) {
    const Millis wait = retryWait(d.attempts, policy.backoff, d.last.retryAfter, jitterFactor());
    const auto end = deadline.deadline();
    if (exec::interruptSignal() != 0) break;
    if (deadline.done() || (end && Clock::now() + wait >= *end)) {
      d.cutByDeadline = true;
      break;
    }
    if (onRetry) onRetry(d.attempts + 1, wait, d.last);
    d.waits.push_back(wait);
    // The background context is enough: a wait reaching the deadline was refused above.
    if (!exec::pause(exec::Context::background(), wait)) break;
    Millis timeout = policy.attemptTimeout;
    // Rounding up keeps a last fraction of a millisecond as 1 ms instead of 0, which would count
    // as no time left.
    if (end) timeout = std::min(timeout, std::chrono::ceil<Millis>(*end - Clock::now()));
    if (timeout <= Millis{0}) {
      d.cutByDeadline = true;
      break;
    }
    d.last = post(timeout);
    ++d.attempts;
  }
  d.interrupted = exec::interruptSignal() != 0;
  return d;
}

}  // namespace deliver
