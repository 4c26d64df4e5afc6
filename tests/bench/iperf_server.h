#pragma once
// A one-test iperf3 server on 127.0.0.1 for integration tests.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace benchtest {

// A program started in the background, its output discarded, ended by its pid at the end.
class Background {
 public:
  explicit Background(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Background() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// "iperf3 -s -1 -B 127.0.0.1 -p PORT", ended by its pid (with `oneTest`, it also ends by itself
// after one test).
class IperfServer {
 public:
  explicit IperfServer(int port, bool oneTest = true)
      : port_(port), process_(args(port, oneTest)) {}

  // Waits until the server listens (read from /proc/net/tcp, so no connection is spent on
  // the one-test server).
  bool waitListening() const {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port_);
    for (int i = 0; i < 100 && process_.pid() > 0; ++i) {
      std::ifstream f("/proc/net/tcp");
      for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string sl, addr, rem, st;
        in >> sl >> addr >> rem >> st;
        if (addr == local && st == "0A") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static std::vector<std::string> args(int port, bool oneTest) {
    std::vector<std::string> out = {"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(port)};
    if (oneTest) out.push_back("-1");
    return out;
  }
  int port_;
  Background process_;
};

}  // namespace benchtest
