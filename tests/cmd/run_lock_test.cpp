// One run at a time: a second run started while one holds the lock stops at once with status 75
// and the holder's process id as the kernel gives it; the lock goes with the run, and a lock file
// that another user could open or hold is not used.
#include "cmd/run_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::ProcResult;
using testsupport::TempDir;

constexpr int kNobody = 65534;

struct Scenario {
  const char* name;
  bool asNobody;  // the runs' user: root (lock in /run) or nobody (lock in XDG_RUNTIME_DIR)
  int xdgMode;    // of nobody's XDG_RUNTIME_DIR
  bool refused;   // the second run is refused
};

void waitFor(const std::string& path) {
  for (int i = 0; i < 600 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The holder is the process the kernel names, not the number in the file.
TEST(RunLock, HolderIsTheOneTheKernelNames) {
  TempDir dir;
  chmod(dir.path().c_str(), 0700);
  const std::string file = dir / "bench-client.lock";
  testsupport::writeFile(file, "1\n", 0600);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(file.c_str(), O_RDWR);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    char c = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    cmd::RunLock busy = cmd::acquireRunLock(dir.path());
    EXPECT_TRUE(busy.busy);
    EXPECT_EQ(busy.holder, child);
    EXPECT_FALSE(busy.fd.valid());
  }
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  cmd::RunLock mine = cmd::acquireRunLock(dir.path());
  EXPECT_FALSE(mine.busy);
  EXPECT_TRUE(mine.fd.valid());
  EXPECT_EQ(testsupport::readFile(file), std::to_string(getpid()) + "\n");
}

// A file group or others can open, a second name or a link: no lock (and no refusal either).
TEST(RunLock, LockFileOthersCouldReachIsNotUsed) {
  const struct {
    const char* name;
    const char* reason;
  } kCases[] = {
      {"readable by others", "readable by group or others"},
      {"hard link", "hard link refused (2 names)"},
      {"symbolic link", "symbolic link refused"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    chmod(dir.path().c_str(), 0700);
    const std::string file = dir / "bench-client.lock", other = dir / "other";
    testsupport::writeFile(other, "", 0600);
    if (std::string(c.name) == "readable by others") testsupport::writeFile(file, "", 0644);
    if (std::string(c.name) == "hard link") {
      ASSERT_EQ(link(other.c_str(), file.c_str()), 0);
    }
    if (std::string(c.name) == "symbolic link") std::filesystem::create_symlink(other, file);
    testing::internal::CaptureStdout();
    cmd::RunLock lock = cmd::acquireRunLock(dir.path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(lock.busy);
    EXPECT_FALSE(lock.fd.valid());
    EXPECT_EQ(out, "WARN: verrou " + file + " inutilisable (open " + file + ": " + c.reason +
                       "), exécution sans verrou\n");
  }
}

TEST(RunLock, SecondRunIsRefusedWhileTheFirstHoldsTheLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the lock of a root run lives in /run";
  const Scenario kCases[] = {
      {"root", false, 0, true},
      {"another user, private XDG_RUNTIME_DIR", true, 0700, true},
      {"another user, XDG_RUNTIME_DIR others can write: no lock", true, 0777, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    chmod(work.path().c_str(), 0755);
    const std::string first = work / "first", second = work / "second", bin = work / "bin";
    const std::string xdg = work / "xdg", lockDir = work / "lock", sig = work / "sig";
    for (const auto& d : {first, second, bin, xdg, sig, lockDir})
      std::filesystem::create_directories(d);
    chmod(lockDir.c_str(), 0700);
    chmod(sig.c_str(), 0777);  // the stand-in may run as nobody
    // The first run's sysbench notes its caller (the client) and waits to be released.
    testsupport::writeScript(bin + "/sysbench", "echo $PPID > '" + sig + "/pid'; mv '" + sig +
                                                    "/pid' '" + sig +
                                                    "/holder'\n"
                                                    "while [ ! -e '" +
                                                    sig +
                                                    "/release' ]; do sleep 0.05; done\n"
                                                    "echo 'events per second: 10'");
    const std::string config =
        "runtime: {max_total_runtime_s: 60}\npayload: {dir: \".\"}\n"
        "benchmarks: {cpu_sysbench: {enabled: true}}\n" +
        testsupport::unreachableBackend();
    testsupport::writeFile(first + "/config.yaml", config);
    testsupport::writeFile(second + "/config.yaml",
                           "payload: {dir: \".\"}\n" + testsupport::unreachableBackend());
    std::vector<std::string> prefix;
    if (c.asNobody) {
      for (const auto& d : {first, second, xdg}) ASSERT_EQ(chown(d.c_str(), kNobody, kNobody), 0);
      chmod(xdg.c_str(), static_cast<mode_t>(c.xdgMode));
      prefix = {"setpriv", "--reuid=" + std::to_string(kNobody),
                "--regid=" + std::to_string(kNobody), "--clear-groups"};
    }
    auto run = [&](const std::string& cwd, const std::vector<std::string>& more = {}) {
      std::vector<std::string> argv = prefix;
      argv.push_back(testsupport::clientPath());
      argv.push_back("-dry-run=false");
      argv.insert(argv.end(), more.begin(), more.end());
      testsupport::ProcOptions opts{.cwd = cwd, .env = testsupport::noProxyEnv()};
      opts.env["PATH"] = bin + ":/usr/bin:/bin:/usr/sbin:/sbin";
      opts.env["GOMAXPROCS"] = "1";
      opts.env["XDG_RUNTIME_DIR"] = xdg;
      opts.lockDir = lockDir;
      return testsupport::runProcess(argv, opts);
    };
    ProcResult held;
    std::thread holder([&] { held = run(first); });
    waitFor(sig + "/holder");
    const std::string pid = testsupport::readFile(sig + "/holder");
    ProcResult refused = run(second);
    // A send meeting the run is told at notice: the run sends the outbox itself.
    ProcResult send = run(second, {"-send-queued"});
    testsupport::writeFile(sig + "/release", "");
    holder.join();
    EXPECT_EQ(held.status, 0) << held.out << held.err;
    if (c.refused) {
      EXPECT_EQ(refused.status, 75) << refused.out;
      EXPECT_EQ(refused.out, "FATAL: une autre exécution est en cours (pid " +
                                 pid.substr(0, pid.find('\n')) + ")\n");
      EXPECT_FALSE(std::filesystem::exists(second + "/bench_payload_last.json"));
      EXPECT_EQ(send.status, 75) << send.out;
      EXPECT_EQ(send.out, "NOTICE: une exécution est en cours (pid " +
                              pid.substr(0, pid.find('\n')) +
                              ") : elle envoie la file d'attente\n");
      // Once the first run has ended, the next one runs.
      EXPECT_EQ(run(second).status, 0);
    } else {
      EXPECT_EQ(refused.status, 0) << refused.out;
    }
  }
}

}  // namespace
