#pragma once
// The run's deadline context: one cancellation token passed to every collector, benchmark and
// command. It is also done once the process has been interrupted by SIGINT, SIGTERM or SIGHUP.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace exec {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context with no deadline; only cancel() or an interruption ends it.
  static Context background();
  // A context whose deadline is `timeout` from now; zero or negative is already done.
  static Context withTimeout(std::chrono::nanoseconds timeout);
  // The same for a number of seconds from the configuration: zero or negative, however large, is
  // already done; any positive value gives a deadline in the future (saturated at a century).
  static Context withTimeoutSeconds(std::int64_t seconds);

  // This context (the same cancellation), with a deadline at most `limit` seconds from now: a
  // bound for one command within the run's.
  Context within(std::int64_t limitSeconds) const;

  bool done() const;
  // Done by cancel() or an interruption rather than by the deadline.
  bool canceled() const;
  // "context deadline exceeded", "context canceled", or empty while not done.
  std::string err() const;
  // Milliseconds until the deadline for poll(): -1 without a deadline, 0 when done.
  int pollTimeoutMs() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  void cancel() const { cancelled_->store(true); }

 private:
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// Waits `wait`, woken early by an interruption: true when the whole wait passed, false when `ctx`
// (an interruption included) was done first.
bool pause(const Context& ctx, std::chrono::milliseconds wait);

// SIGINT, SIGTERM and SIGHUP (a dropped terminal session): the first one marks the process
// interrupted (every context becomes done, a running command is killed); the second ends the
// process at once.
void installInterruptHandlers();
// The signal number of the interruption, 0 when none.
int interruptSignal();
// A descriptor that becomes readable once the process is interrupted (for poll()).
int interruptFd();

}  // namespace exec
