#pragma once
// A running step's line kept alive on a terminal: redrawn every half second with the elapsed and
// the expected seconds, then replaced by the line as it stands. Anywhere else (a pipe, a file,
// the journal, TERM=dumb, under -debug whose trace lines would cut into it) the line is printed
// once, at the start, exactly as without it.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace cmd {

// Whether lines can be redrawn on `fd`: a terminal, TERM not "dumb", no trace lines (-debug).
bool redrawWanted(int fd);

class LiveLine {
 public:
  // `line` ends in "\n"; `expectedSeconds` 0 when unknown, and shown as "N+ s" when `atLeast`.
  LiveLine(std::string line, std::int64_t expectedSeconds, bool atLeast, bool redraw);
  ~LiveLine();  // the redraws end; the line as it stands replaces the last one
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;

  // The redrawn text after `elapsed` seconds, without the line end: "<line> 7 s / 20 s".
  std::string frame(std::int64_t elapsed) const;

 private:
  void tick();

  std::string line_;
  std::int64_t expected_;
  bool atLeast_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread ticker_;
};

}  // namespace cmd
