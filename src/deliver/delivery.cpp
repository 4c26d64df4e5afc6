#include "deliver/delivery.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include "exec/file.h"

namespace deliver {
namespace {

using Clock = exec::Context::Clock;

// Seconds from the configuration as milliseconds, 0 for zero, negative or absurd values.
Millis secondsToMillis(double seconds) {
  if (!(seconds > 0)) return Millis{0};
  const double ms = std::min(seconds * 1000.0, 1e12);
  return Millis(static_cast<Millis::rep>(std::llround(ms)));
}

// Machines of a fleet that failed together do not come back all at once.
double jitterFactor() {
  unsigned char b[4] = {};
  exec::randomBytes(b, sizeof b);
  const std::uint32_t r = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                          std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  return 0.8 + 0.4 * (static_cast<double>(r) / 4294967296.0);
}

// Sleeps `wait`; false when the process was interrupted meanwhile.
bool pause(Millis wait) {
  const auto until = Clock::now() + wait;
  for (;;) {
    if (exec::interruptSignal() != 0) return false;
    const auto left = std::chrono::ceil<Millis>(until - Clock::now()).count();
    if (left <= 0) return true;
    struct pollfd fd{exec::interruptFd(), POLLIN, 0};
    const int n =
        ::poll(&fd, fd.fd >= 0 ? 1 : 0, static_cast<int>(std::min<Millis::rep>(left, 60'000)));
    if (n < 0 && errno != EINTR) return exec::interruptSignal() == 0;
  }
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
    if (!pause(wait)) break;
    Millis timeout = policy.attemptTimeout;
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
