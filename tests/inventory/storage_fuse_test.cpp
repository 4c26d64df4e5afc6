// The storage inventory beside real FUSE mounts whose daemons never answer STATFS: another user's
// (left out, never asked) and root's (asked in a child, which is abandoned). Runs in a private
// mount namespace of a child process, as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "exec/context.h"
#include "inventory/fuse_daemon.h"
#include "inventory/storage.h"
#include "payload/json_writer.h"
#include "platform/mounts.h"
#include "support/devices.h"
#include "support/helpers.h"
#include "support/namespaces.h"

namespace {

using testsupport::TempDir;

constexpr uid_t kNobody = 65534;
// The silent daemons end by themselves after this long: a client that blocks on them is then
// released, and the test sees how long it waited.
constexpr int kDaemonLifetimeS = 40;

void writeAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// In the child's private mount namespace: /dev/fuse, or a node of it where the place has none (a
// container).
std::string fuseDevice(testsupport::DeviceNodes& nodes,
                       const std::function<void(const std::string&)>& fail) {
  std::string why;
  std::string device = nodes.node("/dev/fuse", S_IFCHR, makedev(10, 229), &why);
  if (device.empty()) fail(why);
  return device;
}

// In the child: mounts the three file systems, collects, and writes "skip <why>" or
// "<elapsed ms>\n<storage JSON>" on `out`.
[[noreturn]] void collectBesideFuse(int out, const TempDir& work) {
  auto fail = [&](const std::string& why) {
    writeAll(out, "skip " + why);
    ::_exit(0);
  };
  if (std::string why = testsupport::privateMountNamespace(); !why.empty()) fail(why);
  testsupport::DeviceNodes nodes(work / "dev");
  const std::string device = fuseDevice(nodes, fail);
  std::vector<pid_t> daemons;
  const struct {
    const char* dir;
    const char* source;
    uid_t owner;
    bool answers;
  } kMounts[] = {
      {"silent-root", "/dev/sdy1", 0, false},
      {"answering-root", "/dev/sdx1", 0, true},
      {"silent-other", "/dev/sdz1", kNobody, false},
  };
  for (const auto& m : kMounts) {
    std::string why;
    const pid_t pid = fusetest::mountFuse({.mountPoint = work / m.dir,
                                           .source = m.source,
                                           .owner = m.owner,
                                           .answerStatfs = m.answers,
                                           .lifetimeSeconds = kDaemonLifetimeS,
                                           .device = device},
                                          &why);
    if (pid < 0) fail(why);
    daemons.push_back(pid);
  }
  // The mount table as this namespace sees it, where the collector reads process 1's.
  testsupport::writeFile(work / "root/proc/1/mountinfo",
                         testsupport::readFile("/proc/self/mountinfo"));
  testsupport::writeScript(work / "bin/lsblk", "exit 1");
  ::setenv("PATH", (work / "bin").c_str(), 1);

  const auto start = std::chrono::steady_clock::now();
  payload::StorageDetails details = inventory::collectStorageInfo(
      exec::Context::withTimeout(std::chrono::seconds(120)), platform::Root(work / "root"),
      [](const std::string&) {
        return exec::Result<platform::SmartHandle>::failure("unknown drive type");
      });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  writeAll(out, std::to_string(ms) + "\n" + payload::JsonWriter::write(details).value_or("null"));
  for (pid_t pid : daemons) fusetest::stopDaemon(pid);
  ::_exit(0);
}

// Everything the child wrote, waiting at most `seconds`.
std::string readAll(int fd, int seconds) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return text;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Runs `body` in a child process, which it ends, and gives what it wrote on the descriptor it was
// handed, waiting `seconds` at most; where no child can be had, why (which the tests fail on).
std::string inChild(const std::function<void(int)>& body, int seconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe2 failed: ") + strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork failed: ") + strerror(errno);
  if (child == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said = readAll(fds[0], seconds);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return said;
}

// Why a FUSE file system cannot be mounted here, before trying; empty when it may be.
std::string fuseUnavailable() {
  if (::geteuid() != 0) return "mounting a FUSE file system here needs root";
  // A container has no /dev/fuse, but its kernel may have FUSE: the test then makes the node.
  if (::access("/dev/fuse", F_OK) != 0 && ::access("/sys/module/fuse", F_OK) != 0)
    return "this kernel has no FUSE (no /dev/fuse, no /sys/module/fuse)";
  return {};
}

TEST(StorageBesideFuse, SilentDaemonsHoldNeitherTheRunNorItsInventory) {
  if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir work;
  for (const char* dir : {"silent-root", "answering-root", "silent-other", "dev"}) {
    std::filesystem::create_directories(work / dir);
  }
  const std::string said =
      inChild([&](int out) { collectBesideFuse(out, work); }, kDaemonLifetimeS + 30);
  if (said.starts_with("skip ")) GTEST_SKIP() << "cannot mount FUSE here: " << said.substr(5);

  const std::size_t newline = said.find('\n');
  ASSERT_NE(newline, std::string::npos) << said;
  const long ms = std::stol(said.substr(0, newline));
  // One silent path costs its answer time and the grace for its child, not the daemon's life.
  EXPECT_LT(ms, platform::kUsageAnswerMs + 8000) << "the inventory waited on a silent FUSE mount";
  EXPECT_GE(ms, platform::kUsageAnswerMs) << "root's silent mount was not asked at all";

  const nlohmann::json storage = nlohmann::json::parse(said.substr(newline + 1));
  std::map<std::string, nlohmann::json> byPoint;
  for (const auto& p : storage["partitions"]) byPoint[p["mount_point"]] = p;
  EXPECT_FALSE(byPoint.contains(work / "silent-other")) << "another user's FUSE mount listed";
  ASSERT_TRUE(byPoint.contains(work / "silent-root"));
  EXPECT_EQ(byPoint[work / "silent-root"]["total_gb"], 0);
  EXPECT_TRUE(byPoint[work / "silent-root"]["used_gb"].is_null());
  ASSERT_TRUE(byPoint.contains(work / "answering-root"));
  EXPECT_EQ(byPoint[work / "answering-root"]["total_gb"], 1);
  EXPECT_EQ(byPoint[work / "answering-root"]["used_gb"], 0.25);
  for (const auto& d : storage["devices"]) EXPECT_NE(d["name"], "/dev/sdz1");
}

// The same beside the whole program, which reads process 1's mount table: in a PID namespace of
// its own, where the test's child is process 1 with a /proc of its own. The run ends by its
// deadline, and so does its lock.
[[noreturn]] void runBesideFuse(int out, const TempDir& work, int deadline) {
  auto fail = [&](const std::string& why) {
    writeAll(out, "skip " + why);
    ::_exit(0);
  };
  if (std::string why = testsupport::privateMountNamespace(); !why.empty()) fail(why);
  if (::unshare(CLONE_NEWPID) != 0) fail(std::string("unshare(CLONE_NEWPID): ") + strerror(errno));
  const pid_t init = ::fork();
  if (init < 0) fail(std::string("fork: ") + strerror(errno));
  if (init > 0) {
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(0);
  }
  testsupport::DeviceNodes nodes(work / "dev");
  const std::string device = fuseDevice(nodes, fail);
  // Process 1 of the new namespace from here on.
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    fail(std::string("mounting /proc: ") + strerror(errno));
  }
  // A lock directory of this namespace's own, where the client takes root's lock.
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    fail(std::string("mounting /run: ") + strerror(errno));
  }
  std::vector<pid_t> daemons;
  for (const auto& [dir, owner] : {std::pair{"silent-root", uid_t{0}}, {"silent-other", kNobody}}) {
    std::string why;
    const pid_t pid = fusetest::mountFuse({.mountPoint = work / dir,
                                           .source = "/dev/sdz1",
                                           .owner = owner,
                                           .answerStatfs = false,
                                           .lifetimeSeconds = kDaemonLifetimeS,
                                           .device = device},
                                          &why);
    if (pid < 0) fail(why);
    daemons.push_back(pid);
  }
  testsupport::writeFile(work / "run/config.yaml",
                         "runtime:\n  max_total_runtime_s: " + std::to_string(deadline) +
                             "\n  temp_dir: \"" + (work / "run") +
                             "\"\n"
                             "payload:\n  dir: \".\"\n"
                             "benchmarks:\n"
                             "  cpu_sysbench: {enabled: false}\n"
                             "  memory_sysbench: {enabled: false}\n"
                             "  disk_fio: {enabled: false}\n"
                             "  network_iperf3: {enabled: false}\n" +
                             testsupport::unreachableBackend());
  testsupport::ProcOptions opts{
      .cwd = work / "run", .timeoutSeconds = kDaemonLifetimeS + 20.0, .machineLock = true};
  const testsupport::ProcResult run = testsupport::runClient({"-config", "config.yaml"}, opts);
  // Whoever holds the lock now (nobody, once the run has ended).
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const int lock = ::open("/run/bench-client/bench-client.lock", O_RDWR | O_CLOEXEC);
  const char* state = lock < 0                              ? "absent"
                      : ::fcntl(lock, F_GETLK, &probe) != 0 ? "unknown"
                      : probe.l_type != F_UNLCK             ? "held"
                                                            : "free";
  writeAll(out, std::to_string(static_cast<long>(run.seconds * 1000)) + " " +
                    std::to_string(run.status) + " " + state + "\n" + run.out);
  for (pid_t pid : daemons) fusetest::stopDaemon(pid);
  ::_exit(0);
}

TEST(StorageBesideFuse, WholeRunAndItsLockEndByTheDeadline) {
  if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kDeadline = 15;
  TempDir work;
  for (const char* dir : {"silent-root", "silent-other", "run", "dev"}) {
    std::filesystem::create_directories(work / dir);
  }
  const std::string said =
      inChild([&](int out) { runBesideFuse(out, work, kDeadline); }, kDaemonLifetimeS + 40);
  if (said.starts_with("skip ")) GTEST_SKIP() << "cannot mount FUSE here: " << said.substr(5);

  std::istringstream in(said);
  long ms = 0;
  int status = -1;
  std::string lock;
  in >> ms >> status >> lock;
  EXPECT_LT(ms, (kDeadline + 5) * 1000) << "the run waited on a silent FUSE mount\n" << said;
  EXPECT_EQ(lock, "free");
  EXPECT_NE(status, 75) << said;
  EXPECT_NE(said.find("[2/6]"), std::string::npos) << said;
}

}  // namespace
