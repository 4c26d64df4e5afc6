// One run at a time: a second run started while one holds the lock stops at once with status 75
// and the holder's process id; the lock goes with the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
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
    const std::string xdg = work / "xdg", lockFile = work / "lock", sig = work / "sig";
    for (const auto& d : {first, second, bin, xdg, sig}) std::filesystem::create_directories(d);
    chmod(sig.c_str(), 0777);  // the stand-in may run as nobody
    testsupport::writeFile(lockFile, "", 0600);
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
        "benchmarks: {cpu_sysbench: {enabled: true}}\n";
    testsupport::writeFile(first + "/config.yaml", config);
    testsupport::writeFile(second + "/config.yaml", "payload: {dir: \".\"}\n");
    std::vector<std::string> prefix;
    if (c.asNobody) {
      for (const auto& d : {first, second, xdg}) ASSERT_EQ(chown(d.c_str(), kNobody, kNobody), 0);
      chmod(xdg.c_str(), static_cast<mode_t>(c.xdgMode));
      prefix = {"setpriv", "--reuid=" + std::to_string(kNobody),
                "--regid=" + std::to_string(kNobody), "--clear-groups"};
    }
    auto run = [&](const std::string& cwd) {
      std::vector<std::string> argv = prefix;
      argv.push_back(testsupport::clientPath());
      argv.push_back("-dry-run=false");
      testsupport::ProcOptions opts{.cwd = cwd, .env = testsupport::noProxyEnv()};
      opts.env["PATH"] = bin + ":/usr/bin:/bin:/usr/sbin:/sbin";
      opts.env["GOMAXPROCS"] = "1";
      opts.env["XDG_RUNTIME_DIR"] = xdg;
      opts.lockFile = lockFile;
      return testsupport::runProcess(argv, opts);
    };
    ProcResult held;
    std::thread holder([&] { held = run(first); });
    waitFor(sig + "/holder");
    const std::string pid = testsupport::readFile(sig + "/holder");
    ProcResult refused = run(second);
    testsupport::writeFile(sig + "/release", "");
    holder.join();
    EXPECT_EQ(held.status, 0) << held.out << held.err;
    if (c.refused) {
      EXPECT_EQ(refused.status, 75) << refused.out;
      EXPECT_EQ(refused.out, "FATAL: une autre exécution est en cours (pid " +
                                 pid.substr(0, pid.find('\n')) + ")\n");
      EXPECT_FALSE(std::filesystem::exists(second + "/bench_payload_last.json"));
      // Once the first run has ended, the next one runs.
      EXPECT_EQ(run(second).status, 0);
    } else {
      EXPECT_EQ(refused.status, 0) << refused.out;
    }
  }
}

}  // namespace
