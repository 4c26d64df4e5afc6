#include "exec/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace exec {
namespace {

int g_logFd = -1;
std::string g_logErr;
std::once_flag g_logOnce;
std::mutex g_logMu;

void printOut(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Status ensureDebugLog() {
  std::call_once(g_logOnce, [] {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
      g_logErr = std::string("getwd: ") + std::strerror(errno);
      return;
    }
    std::string path = std::string(cwd) + (cwd[1] ? "/" : "") + "debug.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      g_logErr = "open " + path + ": " + std::strerror(errno);
      return;
    }
    g_logFd = fd;
  });
  if (!g_logErr.empty()) return Status::failure(g_logErr);
  return okStatus();
}

Status appendDebugLog(const std::string& message) {
  if (auto st = ensureDebugLog(); !st) return st;
  std::lock_guard lock(g_logMu);
  if (g_logFd < 0) return okStatus();  // closed by the driver's last clean-up
  size_t done = 0;
  while (done < message.size()) {
    ssize_t n = write(g_logFd, message.data() + done, message.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::failure(std::string("write debug.log: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return okStatus();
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

}  // namespace exec
