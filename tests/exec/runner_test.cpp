/*
 * Runs real commands through safeRun and checks what comes back: standard output as the value on
 * success, or an error text and a fault holding kind, code, one line of standard error and the
 * output. Later tests cover which PATH entry lookPath picks, the temporary directory tools get,
 * and Context deadlines. The dry-run switch, PATH, the tool directory and the interruption
 * handlers belong to the whole process, so a test that touches them restores them or works in a
 * forked child. Common Unix tools must be in PATH, and the LookPath tests skip unless run as root.
 */
#include "exec/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "exec/switches.h"
#include "exec/tool_temp_dir.h"
#include "support/helpers.h"

namespace {

using exec::Context;
using exec::safeRun;
using namespace std::chrono_literals;

// The steady clock keeps the time bounds below valid when the wall clock is adjusted.
double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(SafeRun, ReturnsStandardOutputUnchangedAndDropsStandardError) {
  // The outer blanks and the missing final newline would show any trimming; "warn" in the value
  // would show the two streams being mixed.
  auto r = safeRun(Context::withTimeout(10s), "sh", {"-c", "printf ' a\\nb '; echo warn >&2"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), " a\nb ");
}

TEST(SafeRun, FailuresCarryCauseKindAndStandardError) {
  using exec::FailureKind;
  // The error text is the cause, ": " and the raw standard error, while stderrLine is its first
  // line with text, trimmed: "\n  boom: no such test \nmore\n" gives "boom: no such test". The
  // code is the exit status or the signal number, and 0 when no tool was started.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string wantError;
    FailureKind kind;
    int code;
    std::string stderrLine;
    std::string output = "";
  } kCases[] = {
      // The printed result is not the call's value when the tool fails, but the failure keeps it
      // (iperf3 -J reports its errors there).
      {"sh",
       {"-c", "echo result; printf '\\n  boom: no such test \\nmore\\n' >&2; exit 1"},
       "exit status 1: \n  boom: no such test \nmore\n",
       FailureKind::ExitStatus,
       1,
       "boom: no such test",
       "result\n"},
      {"sh", {"-c", "exit 3"}, "exit status 3: ", FailureKind::ExitStatus, 3, ""},
      {"sh", {"-c", "kill -9 $$"}, "signal: killed: ", FailureKind::Signal, SIGKILL, ""},
      {"no-such-tool-xyz",
       {},
       "exec: \"no-such-tool-xyz\": executable file not found in $PATH: ",
       FailureKind::NotFound,
       0,
       ""},
      {"/no/such/path",
       {},
       "fork/exec /no/such/path: no such file or directory: ",
       FailureKind::NotFound,
       0,
       ""},
  };
  for (const auto& c : kCases) {
    // back() is undefined on an empty vector, and the cases for missing tools pass no arguments.
    SCOPED_TRACE(c.name + (c.args.empty() ? "" : " " + c.args.back()));
    auto r = safeRun(Context::withTimeout(10s), c.name, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.wantError);
    EXPECT_EQ(r.fault().kind, c.kind);
    EXPECT_EQ(r.fault().code, c.code);
    EXPECT_EQ(r.fault().stderrLine, c.stderrLine);
    EXPECT_EQ(r.fault().output, c.output);
  }
  // A success can be asked for its error too and gives the empty text.
  auto ok = safeRun(Context::withTimeout(10s), "true", {});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.error().empty());
}

TEST(SafeRun, ArgumentsAreNotInterpretedByAShell) {
  // printf repeats its format for each further argument, so three arguments give three fields
  // ended by "|". A shell in between would have expanded $HOME, split "a b" and run id.
  auto r = safeRun(Context::withTimeout(10s), "printf", {"%s|", "$HOME", "a b", "`id`;"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "$HOME|a b|`id`;|");
}

TEST(SafeRun, StandardInputIsTheNullDevice) {
  // cat without arguments copies its input until the end, which the null device reports at once.
  // With an inherited terminal it would wait for typing until the deadline.
  auto r = safeRun(Context::withTimeout(10s), "cat", {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "");
}

TEST(SafeRun, ExpiredDeadlineStartsNothing) {
  testsupport::TempDir dir;
  // A timeout of zero has run out before the call begins, so touch must not get as far as creating
  // the marker checked below.
  auto r = safeRun(Context::withTimeout(0s), "touch", {dir / "marker"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "context deadline exceeded: ");
  EXPECT_EQ(r.fault().kind, exec::FailureKind::Deadline);
  EXPECT_NE(access((dir / "marker").c_str(), F_OK), 0);
}

// The shell waits for its sleep, which inherited the output pipe. Killing the shell alone would
// leave that pipe open for 30 s, so a return within 2 s of a 1 s deadline shows that the reader
// was not held up.
TEST(SafeRun, DeadlineKillsTheGroupEvenWhenAGrandchildHoldsThePipe) {
  testsupport::TempDir dir;
  std::string pidFile = dir / "grandchild.pid";
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps stdout open long after the deadline.
  auto r = safeRun(Context::withTimeout(1s), "sh",
                   {"-c", "sleep 30 & echo $! > " + pidFile + "; echo partial; wait"});
  double took = secondsSince(start);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("context deadline exceeded")) << r.error();
  EXPECT_LT(took, 2.0);
  pid_t grandchild = std::atoi(testsupport::readFile(pidFile).c_str());
  ASSERT_GT(grandchild, 0);
  // Leaves the killed process, orphaned by the shell's end, a moment to disappear from the process
  // table.
  usleep(100 * 1000);
  EXPECT_FALSE(testsupport::alive(grandchild)) << "grandchild still alive";
}

TEST(SafeRun, ToolWhoseChildKeepsTheOutputOpenStillReturns) {
  testsupport::TempDir dir;
  std::string pidFile = dir / "bg.pid";
  auto start = std::chrono::steady_clock::now();
  auto r = safeRun(Context::withTimeout(60s), "sh",
                   {"-c", "sleep 30 & echo $! > " + pidFile + "; echo done"});
  // The shell exits at once while sleep holds the pipe. Waiting for end of file would take 30 s,
  // so 5 s tells the tool's exit apart from the pipe's end.
  EXPECT_LT(secondsSince(start), 5.0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "done\n");
  pid_t bg = std::atoi(testsupport::readFile(pidFile).c_str());
  usleep(100 * 1000);
  EXPECT_FALSE(testsupport::alive(bg)) << "background child left running";
}

TEST(SafeRun, DryRunStartsNothing) {
  testsupport::TempDir dir;
  exec::dryRun = true;
  auto r = safeRun(Context::withTimeout(10s), "touch", {dir / "marker"});
  // Even a tool that does not exist succeeds in a dry run.
  auto missing = safeRun(Context::withTimeout(10s), "no-such-tool-xyz", {});
  // Reset before the first ASSERT, which returns from the test on failure and would leave later
  // tests in dry-run mode.
  exec::dryRun = false;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "DRY RUN OUTPUT");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value(), "DRY RUN OUTPUT");
  EXPECT_NE(access((dir / "marker").c_str(), F_OK), 0);
}

TEST(SafeRun, LargeOutputIsCapturedWhole) {
  // Far more than a pipe holds, so the output must be read while head runs, or head would block on
  // a full pipe. The zero bytes must count as data, not end the text.
  auto r = safeRun(Context::withTimeout(30s), "head", {"-c", "20000000", "/dev/zero"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().size(), 20000000u);
}

// The interruption handlers are process-wide, so this runs in a forked child.
TEST(SafeRun, InterruptionKillsTheRunningChildAndLaterCommandsFail) {
  // Carries the child's findings back, since an EXPECT failing in the child would not mark the
  // parent's test as failed.
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFd[0]);
    exec::installInterruptHandlers();
    auto ctx = Context::withTimeout(60s);
    auto start = std::chrono::steady_clock::now();
    auto first = safeRun(ctx, "sleep", {"30"});
    double took = secondsSince(start);
    // The same context still has most of its 60 s left, so this failure comes from the
    // interruption and not from the deadline.
    auto second = safeRun(ctx, "true", {});
    const bool kinds = first.fault().kind == exec::FailureKind::Interrupted &&
                       second.fault().kind == exec::FailureKind::Interrupted;
    // A good report looks like "0.300000|context canceled: |context canceled: |15|interrupted",
    // where 15 is SIGTERM.
    std::string report = std::to_string(took) + "|" + first.error() + "|" + second.error() + "|" +
                         std::to_string(exec::interruptSignal()) + (kinds ? "|interrupted" : "");
    [[maybe_unused]] auto n = write(pipeFd[1], report.data(), report.size());
    // Leaves without returning into the test framework, which would go on running tests in the
    // child.
    _exit(0);
  }
  // While the parent holds a write end open, the read loop below would not see end of file.
  close(pipeFd[1]);
  // Time for the child to install its handlers and start sleep; a SIGTERM before that would end
  // the child by default, without a report.
  usleep(300 * 1000);
  kill(pid, SIGTERM);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = read(pipeFd[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Must come before std::stod, which throws on an empty report.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  double took = std::stod(report.substr(0, report.find('|')));
  EXPECT_LT(took, 2.0) << report;
  EXPECT_NE(report.find("|context canceled: |context canceled: |15|interrupted"), std::string::npos)
      << report;
}

// ---------------------------------------------------------------------------------------------
// What a tool finds: the programs it may run as root, its temporary directory, its time bound.

class PathSetting {
 public:
  // Sets PATH for one scope. The old value is copied before setenv, which may invalidate the
  // pointer from getenv, and the destructor puts it back even when an ASSERT leaves the test
  // early.
  explicit PathSetting(const std::string& path) {
    const char* old = std::getenv("PATH");
    if (old != nullptr) old_ = old;
    setenv("PATH", path.c_str(), 1);
  }
  ~PathSetting() { setenv("PATH", old_.c_str(), 1); }
  PathSetting(const PathSetting&) = delete;
  PathSetting& operator=(const PathSetting&) = delete;

 private:
  std::string old_;
};

TEST(LookPath, AsRootSkipsWhatAnotherUserCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "the rule applies to root's runs";
  constexpr uid_t kNobody = 65534;
  const struct {
    const char* name;
    // Prepares <d>/bin/tool-xyz (a script, 0755, in a 0755 directory) further.
    std::function<void(const std::string& d)> prepare;
    std::string wantSkipped;                  // after "<d>"; empty: the tool is found
    std::string wantFound = "/bin/tool-xyz";  // after "<d>": the path that is started
  } kCases[] = {
      {"trusted", [](const std::string&) {}, ""},
      {"directory of another user",
       [](const std::string& d) { ASSERT_EQ(chown((d + "/bin").c_str(), kNobody, kNobody), 0); },
       "/bin: owned by another user (uid 65534)"},
      {"directory others can write",
       [](const std::string& d) { ASSERT_EQ(chmod((d + "/bin").c_str(), 0777), 0); },
       "/bin: writable by group or others"},
      {"sticky directory others can write",
       [](const std::string& d) { ASSERT_EQ(chmod((d + "/bin").c_str(), 01777), 0); },
       "/bin: writable by group or others"},
      {"tool of another user",
       [](const std::string& d) {
         // The directory stays root's, so the refusal must come from the file's own owner.
         ASSERT_EQ(chown((d + "/bin/tool-xyz").c_str(), kNobody, kNobody), 0);
       },
       "/bin/tool-xyz: owned by another user (uid 65534)"},
      {"tool the group can write",
       [](const std::string& d) { ASSERT_EQ(chmod((d + "/bin/tool-xyz").c_str(), 0775), 0); },
       "/bin/tool-xyz: writable by group or others"},
      {"link to a tool in a directory others can write",
       [](const std::string& d) {
         ASSERT_EQ(mkdir((d + "/open").c_str(), 0755), 0);
         // mkdir's mode is reduced by the umask; chmod sets exactly 0777.
         ASSERT_EQ(chmod((d + "/open").c_str(), 0777), 0);
         ASSERT_EQ(rename((d + "/bin/tool-xyz").c_str(), (d + "/open/tool-xyz").c_str()), 0);
         // The PATH directory itself passes here, so the check has to reach the directory the link
         // leads to, and the message names that one.
         ASSERT_EQ(symlink((d + "/open/tool-xyz").c_str(), (d + "/bin/tool-xyz").c_str()), 0);
       },
       "/open: writable by group or others"},
      // The tool is started through the PATH entry: another user could repoint a link of theirs
      // on the way after the check.
      {"PATH entry that is another user's link to a trusted directory",
       [](const std::string& d) {
         ASSERT_EQ(rename((d + "/bin").c_str(), (d + "/real").c_str()), 0);
         ASSERT_EQ(symlink("real", (d + "/bin").c_str()), 0);
         // lchown changes the link itself, where chown would follow it and give away the real
         // directory.
         ASSERT_EQ(lchown((d + "/bin").c_str(), kNobody, kNobody), 0);
       },
       "/bin: symbolic link refused"},
      {"root's link to a tool through another user's link",
       [](const std::string& d) {
         ASSERT_EQ(mkdir((d + "/real").c_str(), 0755), 0);
         ASSERT_EQ(rename((d + "/bin/tool-xyz").c_str(), (d + "/real/tool-xyz").c_str()), 0);
         ASSERT_EQ(symlink("real", (d + "/hop").c_str()), 0);
         ASSERT_EQ(lchown((d + "/hop").c_str(), kNobody, kNobody), 0);
         // The chain is bin/tool-xyz to hop/tool-xyz to real/tool-xyz, with hop owned by the other
         // user. The expected result is the resolved path, so starting the tool does not pass
         // through hop again.
         ASSERT_EQ(symlink((d + "/hop/tool-xyz").c_str(), (d + "/bin/tool-xyz").c_str()), 0);
       },
       "", "/real/tool-xyz"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string d = dir.path();
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/bin").c_str(), 0755), 0);
    testsupport::writeScript(d + "/bin/tool-xyz", "echo ran");
    // A failing ASSERT in here returns from the lambda alone: the test is marked failed, but the
    // case goes on.
    c.prepare(d);
    PathSetting path(d + "/bin:/usr/bin:/bin");
    std::string skipped;
    const std::string found = exec::lookPath("tool-xyz", &skipped);
    if (c.wantSkipped.empty()) {
      EXPECT_EQ(found, d + c.wantFound);
      EXPECT_EQ(skipped, "");
    } else {
      EXPECT_EQ(found, "");
      // The text before the path names the operation, as in "open <d>/shared: ..." in the next
      // test, so the end alone is compared.
      EXPECT_TRUE(skipped.ends_with(d + c.wantSkipped)) << skipped;
    }
  }
}

// A missing directory is passed over silently; the first one refused is named.
TEST(LookPath, ASkippedEntryLeavesTheNextTrustedOne) {
  if (geteuid() != 0) GTEST_SKIP() << "the rule applies to root's runs";
  testsupport::TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  for (const char* sub : {"/shared", "/good"}) {
    ASSERT_EQ(mkdir((d + sub).c_str(), 0755), 0);
    // Each script prints its own directory, so the output tells which of the two ran.
    testsupport::writeScript(d + sub + "/tool-xyz", std::string("echo ") + sub);
  }
  ASSERT_EQ(chmod((d + "/shared").c_str(), 0777), 0);
  PathSetting path(d + "/missing:" + d + "/shared:" + d + "/good");
  std::string skipped;
  EXPECT_EQ(exec::lookPath("tool-xyz", &skipped), d + "/good/tool-xyz");
  EXPECT_EQ(skipped, "open " + d + "/shared: writable by group or others");
  // safeRun has to make the same choice as lookPath, passing over the refused entry.
  auto r = safeRun(Context::withTimeout(10s), "tool-xyz", {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "/good\n");
}

TEST(SafeRun, ToolsGetTheRunsPrivateTemporaryDirectory) {
  testsupport::TempDir outside;
  testsupport::writeFile(outside / "kept", "not the tool's\n");
  ASSERT_TRUE(exec::makeToolTempDir());
  // A copy, needed after removal, when toolTempDir() gives the empty text.
  const std::string tmp = exec::toolTempDir();
  struct stat st{};
  // lstat does not follow links, so a link to a directory would fail the check below.
  ASSERT_EQ(lstat(tmp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  // What the tool leaves there goes with the directory; a link out of it is not followed.
  auto r = safeRun(Context::withTimeout(10s), "sh",
                   {"-c",
                    "printf %s \"$TMPDIR\"; mkdir \"$TMPDIR/sub\"; touch \"$TMPDIR/sub/f\"; "
                    "ln -s \"$0\" \"$TMPDIR/sub/out\"",
                    outside.path()});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), tmp);
  exec::removeToolTempDir();
  EXPECT_NE(access(tmp.c_str(), F_OK), 0) << "left behind: " << tmp;
  EXPECT_EQ(exec::toolTempDir(), "");
  // The link sub/out leads to this directory, passed to the script as $0; a removal that followed
  // it would have deleted the file.
  EXPECT_EQ(testsupport::readFile(outside / "kept"), "not the tool's\n");
}

TEST(Context, WithinBoundsOneCommandInsideTheRunsDeadline) {
  const Context run = Context::withTimeout(60s);
  // The bound is in seconds: sleep is cut off after 1 of its 30 s, while the run's own 60 s go on.
  auto r = safeRun(run.within(1), "sleep", {"30"});
  EXPECT_EQ(r.error(), "context deadline exceeded: ");
  EXPECT_FALSE(run.done());
  // The run's end still ends the bounded command, and an earlier deadline of the run wins.
  const Context bounded = run.within(1000);
  // The cancel comes after bounded was derived, so the two must share the state rather than hold a
  // snapshot.
  run.cancel();
  EXPECT_EQ(bounded.err(), "context canceled");
  EXPECT_TRUE(Context::withTimeout(0s).within(1000).done());
}

}  // namespace
