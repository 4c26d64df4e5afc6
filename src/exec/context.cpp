#include "exec/context.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace exec {
namespace {

std::atomic<int> g_signal{0};
int g_pipe[2] = {-1, -1};

void onSignal(int sig) {
  int expected = 0;
  if (!g_signal.compare_exchange_strong(expected, sig)) {
    // A second signal ends the process at once, by the signal itself.
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  if (g_pipe[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] auto n = write(g_pipe[1], &b, 1);
  }
}

}  // namespace

Context Context::background() { return Context(); }

Context Context::withTimeout(std::chrono::nanoseconds timeout) {
  Context c;
  c.deadline_ = Clock::now() + timeout;
  return c;
}

Context Context::withTimeoutSeconds(std::int64_t seconds) {
  // Far below the nanosecond range of the clock (about 292 years from its epoch).
  constexpr std::int64_t kMaxSeconds = 100LL * 365 * 24 * 3600;
  // A negative count in nanoseconds overflows as readily as a positive one.
  if (seconds <= 0) return withTimeout(std::chrono::nanoseconds(0));
  return withTimeout(std::chrono::seconds(std::min(seconds, kMaxSeconds)));
}

Context Context::within(std::int64_t limitSeconds) const {
  Context bounded = withTimeoutSeconds(limitSeconds);
  bounded.cancelled_ = cancelled_;
  if (deadline_ && *deadline_ < *bounded.deadline_) bounded.deadline_ = deadline_;
  return bounded;
}

bool Context::done() const { return !err().empty(); }

bool Context::canceled() const { return cancelled_->load() || g_signal.load() != 0; }

std::string Context::err() const {
  if (canceled()) return "context canceled";
  if (deadline_ && Clock::now() >= *deadline_) return "context deadline exceeded";
  return {};
}

int Context::pollTimeoutMs() const {
  if (done()) return 0;
  if (!deadline_) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool pause(const Context& ctx, std::chrono::milliseconds wait) {
  const auto until = Context::Clock::now() + wait;
  while (!ctx.done()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - Context::Clock::now()).count();
    if (left <= 0) return true;
    const int bound = ctx.pollTimeoutMs();
    const int ms = static_cast<int>(std::min<std::int64_t>(left, bound < 0 ? INT_MAX : bound));
    struct pollfd fd{interruptFd(), POLLIN, 0};
    // A poll that cannot wait at all would spin: the wait is given up instead.
    if (::poll(&fd, fd.fd >= 0 ? 1 : 0, ms) < 0 && errno != EINTR) return !ctx.done();
  }
  return false;
}

void installInterruptHandlers() {
  if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a call blocked on something another user controls must return (EINTR) so the
  // run can stop.
  sa.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int interruptSignal() { return g_signal.load(); }

int interruptFd() { return g_pipe[0]; }

}  // namespace exec
