#pragma once
// Shared by the disk benchmark tests: real tmpfs mounts, the debug trace, and listing scratch
// files.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_dir.h"
#include "config/config.h"
#include "config/scoped_config.h"
#include "exec/context.h"
#include "exec/switches.h"
#include "support/helpers.h"

namespace bench {
inline void PrintTo(const mountEntry& m, std::ostream* os) {
  *os << "{" << m.MountPoint << " | " << m.FSName << " | " << m.Source << "}";
}
}  // namespace bench

namespace disktest {

// A tmpfs mounted under a fresh temporary directory, unmounted at the end of scope. The first
// mount moves the test process into a private mount namespace, so nothing shows outside it and a
// crashed test leaves no mount behind. Needs root (CAP_SYS_ADMIN).
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& options) : path_(base_ / "mnt") {
    static const bool isolated = [] {
      return ::unshare(CLONE_NEWNS) == 0 &&
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    (void)isolated;
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  testsupport::TempDir base_;
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

// Turns the debug trace on and collects what it prints. debug.log goes to a scratch directory.
class TraceCapture {
 public:
  TraceCapture() {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) cwd_ = buf;
    if (::chdir(logDir_.path().c_str()) != 0) ADD_FAILURE() << "chdir " << logDir_.path();
    exec::debug = true;
    testing::internal::CaptureStdout();
  }
  ~TraceCapture() { finish(); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  // The trace lines printed so far; ends the capture.
  std::vector<std::string> finish() {
    if (!active_) return lines_;
    active_ = false;
    std::string out = testing::internal::GetCapturedStdout();
    exec::debug = false;
    if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "chdir " << cwd_;
    for (std::size_t pos = 0; pos < out.size();) {
      std::size_t nl = out.find('\n', pos);
      if (nl == std::string::npos) nl = out.size();
      lines_.push_back(out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines_;
  }

 private:
  testsupport::TempDir logDir_;
  std::string cwd_;
  bool active_ = true;
  std::vector<std::string> lines_;
};

// The configuration of a test, restored after it: it starts from the current one.
struct ConfigReset : config::ScopedConfig {
  ConfigReset() : config::ScopedConfig(config::cfg) {}
};

// The names of the entries in `dir`, sorted; empty when it cannot be listed.
inline std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Cancels `ctx` from a watcher thread as soon as `condition` holds, to stop a run midway.
class CancelWhen {
 public:
  CancelWhen(const exec::Context& ctx, std::function<bool()> condition)
      : thread_([this, ctx, condition = std::move(condition)] {
          while (!stop_.load()) {
            if (condition()) {
              ctx.cancel();
              fired_ = true;
              return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~CancelWhen() {
    stop_ = true;
    thread_.join();
  }
  CancelWhen(const CancelWhen&) = delete;
  CancelWhen& operator=(const CancelWhen&) = delete;
  bool fired() const { return fired_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

inline int countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace disktest
