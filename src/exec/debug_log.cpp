#include "exec/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "exec/console.h"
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
    OpenFailure why = OpenFailure::Error;
    // Opened relative to the working directory, not by the path getcwd gave (which names it).
    // It holds serial numbers and raw tool outputs: for the effective user alone.
    const std::string path = std::string(cwd) + (cwd[1] ? "/" : "") + "debug.log";
    auto fd = openForAppend("debug.log", FileRules{}, 0600, AT_FDCWD, &why, path);
    if (fd) {
      g_logFd = fd.value().release();
    } else if (why == OpenFailure::Refused) {
      // One that another user may have prepared (a link, a FIFO, a file they can write) is left
      // alone: the trace goes to standard output only.
      printOut("WARN: debug.log non utilisé (" + fd.error() +
               "), la trace ne va que sur la sortie standard\n");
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

void debugLine(const std::string& message) {
  std::string line = "[DEBUG] " + message + "\n";
  printOut(line);
  if (auto st = appendDebugLog(line); !st)
    printOut("[WARN] impossible d'écrire dans debug.log: " + st.error() + "\n");
}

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
  printOut(piece);
  if (!logError_.empty()) return;
  if (auto st = appendDebugLog(piece); !st) logError_ = st.error();
}

void DebugLineWriter::finish() {
  if (!streaming_) {
    flush();
    debugLine(whole_);
    return;
  }
  put('\n');
  flush();
  if (!logError_.empty())
    printOut("[WARN] impossible d'écrire dans debug.log: " + logError_ + "\n");
}

}  // namespace exec
