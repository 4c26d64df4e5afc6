#include "cmd/live_line.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "exec/console.h"
#include "exec/switches.h"

namespace cmd {
namespace {

// Columns the text takes: one per UTF-8 sequence (the lines hold no wide characters).
std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

bool redrawWanted(int fd) {
  if (exec::debug || isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

LiveLine::LiveLine(std::string line, std::int64_t expectedSeconds, bool atLeast, bool redraw)
    : line_(std::move(line)), expected_(expectedSeconds), atLeast_(atLeast) {
  if (line_.ends_with('\n')) line_.pop_back();
  // A frame wider than the terminal would wrap, and "\r" would no longer reach its start.
  winsize ws{};
  if (redraw && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 &&
      columns(exec::shownSafely(frame(99999))) >= ws.ws_col) {
    redraw = false;
  }
  if (!redraw) {
    exec::say("{}\n", line_);
    return;
  }
  // The ticker takes no signal: an interruption must reach the run's thread, whose blocking
  // calls end on it.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  ticker_ = std::thread([this] { tick(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

LiveLine::~LiveLine() {
  if (!ticker_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  wake_.notify_one();
  ticker_.join();
  exec::say("\r\x1b[K{}\n", line_);
}

std::string LiveLine::frame(std::int64_t elapsed) const {
  if (expected_ <= 0) return fmt::format("{} {} s", line_, elapsed);
  return fmt::format("{} {} s / {}{} s", line_, elapsed, expected_, atLeast_ ? "+" : "");
}

void LiveLine::tick() {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!done_) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    exec::say("\r{}\x1b[K", frame(elapsed));
    // Twice a second, so that the shown second never lags by a whole one.
    wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; });
  }
}

}  // namespace cmd
