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

// "iperf3 -s -1 -B 127.0.0.1 -p PORT", ended by its pid (it also ends by itself after one test).
class IperfServer {
 public:
  explicit IperfServer(int port) : port_(port) {
    const std::string portText = std::to_string(port);
    std::vector<std::string> args = {"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", portText};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "iperf3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~IperfServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  IperfServer(const IperfServer&) = delete;
  IperfServer& operator=(const IperfServer&) = delete;

  // Waits until the server listens (read from /proc/net/tcp, so no connection is spent on
  // the one-test server).
  bool waitListening() const {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port_);
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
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
  int port_;
  pid_t pid_ = -1;
};

}  // namespace benchtest
