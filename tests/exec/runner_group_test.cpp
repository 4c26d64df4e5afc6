// Helpers a tool leaves in its process group do not outlive the call, whatever they did with its
// streams; the tool's own answer is kept. In a child subreaper, neither do helpers in sessions of
// their own, while children the process had before the call are left alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "exec/runner.h"
#include "support/helpers.h"

namespace {

TEST(RunnerGroup, LeftoverHelpersAreKilled) {
  const struct {
    const char* name;
    const char* helper;
  } kCases[] = {
      {"keeps the streams", "sleep 1000 &"},
      {"let go of the streams", "(exec >/dev/null 2>&1; exec sleep 1000) &"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto r = exec::safeRun(
        exec::Context::withTimeout(std::chrono::seconds(30)), "sh",
        {"-c", std::string(c.helper) + "\necho $! > " + (dir / "pid") + "\necho answer"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "answer\n");
    const pid_t helper = std::stoi(testsupport::readFile(dir / "pid"));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (testsupport::alive(helper) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(testsupport::alive(helper));
    if (testsupport::alive(helper)) kill(helper, SIGKILL);
  }
}

TEST(RunnerGroup, InASubreaperHelpersInSessionsOfTheirOwnGoButEarlierChildrenStay) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  pid_t earlier = -1;
  char sleepName[] = "sleep", forever[] = "1000";
  char* argv[] = {sleepName, forever, nullptr};
  ASSERT_EQ(posix_spawnp(&earlier, "sleep", nullptr, nullptr, argv, environ), 0);
  testsupport::TempDir dir;
  auto r = exec::safeRun(
      exec::Context::withTimeout(std::chrono::seconds(30)), "sh",
      {"-c", "for i in 1 2 3; do setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $! >> " +
                 (dir / "pids") + "; done\necho answer"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "answer\n");
  // Reaped within the call: no longer there at all, not even as zombies.
  std::istringstream pids(testsupport::readFile(dir / "pids"));
  int helpers = 0;
  for (pid_t helper; pids >> helper; ++helpers) {
    const pid_t still = waitpid(helper, nullptr, WNOHANG);
    EXPECT_EQ(still, -1) << helper;
    if (still == 0) {  // still ours, alive
      kill(helper, SIGKILL);
      waitpid(helper, nullptr, 0);
    }
  }
  EXPECT_EQ(helpers, 3);
  EXPECT_TRUE(testsupport::alive(earlier));
  kill(earlier, SIGKILL);
  waitpid(earlier, nullptr, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
