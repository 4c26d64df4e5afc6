// Helpers a tool leaves in its process group do not outlive the call, whatever they did with its
// streams; the tool's own answer is kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "exec/runner.h"
#include "support/helpers.h"

namespace {

bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat) || stat.rfind(')') == std::string::npos) return false;
  char state = stat[stat.rfind(')') + 2];
  return state != 'Z' && state != 'X';
}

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
    while (running(helper) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running(helper));
    if (running(helper)) kill(helper, SIGKILL);
  }
}

}  // namespace
