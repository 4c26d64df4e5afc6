// The started tool is owned until it is reaped: an exception on the way, a poll that fails and a
// context without a deadline all end with the tool's group gone and the call returned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>

#include "exec/runner.h"
#include "support/helpers.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BENCH_UNDER_ASAN 1
#endif

#ifndef BENCH_UNDER_ASAN
// Allocations of this size or more fail while it is not 0: out of memory where the runner
// drains a flood, not in the test's own small allocations. The sanitizers bring their own
// allocator, so the test is skipped there.
namespace {
std::atomic<std::size_t> g_failFrom{0};
}  // namespace

// The library's operator delete frees what malloc gave.
void* operator new(std::size_t size) {
  const std::size_t from = g_failFrom.load(std::memory_order_relaxed);
  if (from != 0 && size >= from) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
#endif

namespace {

using exec::Context;
using namespace std::chrono_literals;

// The pid a tool wrote into `path`, once it is there.
pid_t pidFrom(const std::string& path) {
  for (int i = 0; i < 500 && ::access(path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(10ms);
  std::string text;
  for (int i = 0; i < 100 && (text = testsupport::readFile(path)).find('\n') == std::string::npos;
       ++i)
    std::this_thread::sleep_for(10ms);
  return static_cast<pid_t>(std::atoi(text.c_str()));
}

void expectGone(pid_t pid, const char* what) {
  for (int i = 0; i < 300 && testsupport::alive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(testsupport::alive(pid)) << what << " " << pid << " outlived the call";
  if (testsupport::alive(pid)) kill(pid, SIGKILL);
}

TEST(OwnedTool, AnExceptionWhileDrainingStillEndsAndReapsTheGroup) {
#ifdef BENCH_UNDER_ASAN
  GTEST_SKIP() << "the sanitizers' allocator replaces the one that fails here";
#else
  testsupport::TempDir dir;
  const std::string tool = dir / "tool", helper = dir / "helper";
  g_failFrom = 16u << 20;
  bool threw = false;
  try {
    (void)exec::safeRun(Context::withTimeout(60s), "sh",
                        {"-c",
                         "echo $$ > \"$0\"; sleep 1000 & echo $! > \"$1\"; "
                         "head -c 33554432 /dev/zero; wait",
                         tool, helper});
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  g_failFrom = 0;
  ASSERT_TRUE(threw) << "the allocation failure did not reach the caller";
  const pid_t toolPid = pidFrom(tool), helperPid = pidFrom(helper);
  ASSERT_GT(toolPid, 0);
  ASSERT_GT(helperPid, 0);
  expectGone(helperPid, "the helper");
  // Reaped, not left a zombie: no longer a child of this process.
  EXPECT_EQ(waitpid(toolPid, nullptr, WNOHANG), -1);
#endif
}

// poll() refuses more descriptors than RLIMIT_NOFILE allows: lowered while the tool runs, the
// next wait fails as a real poll error would.
TEST(OwnedTool, APollFailureIsNamedAndTheToolEnded) {
#ifdef BENCH_UNDER_ASAN
  GTEST_SKIP() << "the sanitizers' checks open descriptors of their own, which the limit refuses";
#endif
  testsupport::TempDir dir;
  const std::string tool = dir / "tool", helper = dir / "helper";
  auto call = std::async(std::launch::async, [&] {
    return exec::safeRun(Context::withTimeout(60s), "sh",
                         {"-c",
                          "trap 'echo woken' USR1; echo $$ > \"$0\"; sleep 1000 & echo $! > "
                          "\"$1\"; while :; do sleep 0.05; done",
                          tool, helper});
  });
  const pid_t toolPid = pidFrom(tool), helperPid = pidFrom(helper);
  ASSERT_GT(toolPid, 0);
  ASSERT_GT(helperPid, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  kill(toolPid, SIGUSR1);
  const bool returned = call.wait_for(20s) == std::future_status::ready;
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(returned);
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.fault().kind, exec::FailureKind::Other);
  EXPECT_EQ(r.fault().cause, "poll: Invalid argument");
  expectGone(helperPid, "the helper");
  expectGone(toolPid, "the tool");
}

// A helper that SIGKILL cannot take away yet: a zombie traced by another process is visible to its
// tracer alone, so its parent (this process, a subreaper) cannot reap it. Without a deadline the
// sweep must still give up after a moment. The tracer is a child from before the call, which the
// sweep leaves alone.
TEST(OwnedTool, WithoutADeadlineWhatCannotBeReapedIsLeftAfterAMoment) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int toTracer[2], fromTracer[2];
  ASSERT_EQ(pipe(toTracer), 0);
  ASSERT_EQ(pipe(fromTracer), 0);
  const pid_t tracer = fork();
  if (tracer == 0) {
    alarm(60);  // never past the test, whatever the runner does
    pid_t target = 0;
    char ok = read(toTracer[0], &target, sizeof target) == sizeof target &&
                      ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0
                  ? '1'
                  : '0';
    [[maybe_unused]] auto n = write(fromTracer[1], &ok, 1);
    pause();
    _exit(0);
  }
  close(toTracer[0]);
  close(fromTracer[1]);
  testsupport::TempDir dir;
  const std::string helper = dir / "helper", go = dir / "go";
  auto call = std::async(std::launch::async, [&] {
    return exec::safeRun(Context::background(), "sh",
                         {"-c",
                          "sleep 1000 & echo $! > \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.02; "
                          "done; echo answer",
                          helper, go});
  });
  const pid_t helperPid = pidFrom(helper);
  [[maybe_unused]] auto n = write(toTracer[1], &helperPid, sizeof helperPid);
  char ok = '0';
  n = read(fromTracer[0], &ok, 1);
  close(toTracer[1]);
  close(fromTracer[0]);
  testsupport::writeFile(go, "");
  const auto start = std::chrono::steady_clock::now();
  const bool returned = call.wait_for(15s) == std::future_status::ready;
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  kill(tracer, SIGKILL);
  waitpid(tracer, nullptr, 0);
  // Detached by the tracer's end, the zombie is this process's to reap.
  waitpid(helperPid, nullptr, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(ok, '1') << "could not trace the helper";
  ASSERT_TRUE(returned) << "the sweep waited on without a deadline";
  auto r = call.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "answer\n");
  EXPECT_LT(took, 10.0);
}

}  // namespace
