#include "exec/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "exec/file.h"

namespace exec {
namespace {

int g_logFd = -1;
std::string g_logErr;
std::once_flag g_logOnce;
std::atomic<bool> g_logTried{false};
std::mutex g_logMu;

}  // namespace

Status ensureDebugLog() {
  std::call_once(g_logOnce, [] {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
      g_logErr = std::string("getwd: ") + std::strerror(errno);
      return;
    }
    // Opened relative to the working directory, not by the path getcwd gave (which names it).
    // It holds serial numbers and raw tool outputs: for the effective user alone.
    const std::string path = std::string(cwd) + (cwd[1] ? "/" : "") + "debug.log";
    auto fd = openForAppend("debug.log", FileRules{}, 0600, AT_FDCWD, nullptr, path);
    if (fd) {
      g_logFd = fd.value().release();
    } else if (fd.failedWith(ErrorKind::Refused)) {
      // One that another user may have prepared (a link, a FIFO, a file they can write) is left
      // alone: the trace goes to standard output only.
      say("WARN: debug.log non utilisé ({}), la trace ne va que sur la sortie standard\n",
          fd.error());
    } else {
      g_logErr = fd.error();
    }
    g_logTried = true;
  });
  if (!g_logErr.empty()) return Status::failure(g_logErr);
  return okStatus();
}

Status appendDebugLog(std::string_view message) {
  if (auto st = ensureDebugLog(); !st) return st;
  std::lock_guard lock(g_logMu);
  if (g_logFd < 0) return okStatus();  // refused, or closed by the driver's last clean-up
  return writeAll(g_logFd, message, "debug.log");
}

void closeDebugLog() {
  std::lock_guard lock(g_logMu);
  if (g_logFd >= 0) close(g_logFd);
  g_logFd = -1;
}

namespace {

void warnLogWrite(const std::string& error) {
  say("[WARN] impossible d'écrire dans debug.log: {}\n", error);
}

// The pieces of a trace line are formatted and escaped already.
void printPiece(std::string_view piece, bool end) {
  detail::writeFormatted(detail::Stream::Out, piece, end);
}

}  // namespace

DebugLineWriter::DebugLineWriter() : streaming_(g_logTried) {
  if (streaming_) {
    for (char c : std::string_view("[DEBUG] ")) put(c);
  }
}

void DebugLineWriter::flush() {
  const std::string_view piece(buf_, used_);
  used_ = 0;
  if (!streaming_) {
    whole_.append(piece);
    return;
  }
  printPiece(piece, false);
  if (!logError_.empty()) return;
  if (auto st = appendDebugLog(piece); !st) logError_ = st.error();
}

void DebugLineWriter::finish() {
  if (!streaming_) {
    flush();
    const std::string line = "[DEBUG] " + whole_ + "\n";
    printPiece(line, true);
    if (auto st = appendDebugLog(line); !st) warnLogWrite(st.error());
    return;
  }
  put('\n');
  flush();
  printPiece({}, true);
  if (!logError_.empty()) warnLogWrite(logError_);
}

}  // namespace exec
