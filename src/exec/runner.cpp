#include "exec/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include "exec/debug_log.h"
#include "exec/file.h"
#include "exec/reap.h"
#include "exec/switches.h"
#include "exec/text.h"
#include "exec/tool_temp_dir.h"

extern char** environ;

namespace exec {
namespace {

// After the tool itself has ended, how long a descendant may keep its pipes open before the
// runner stops reading and kills what is left of the group.
constexpr int kPipeGraceMs = 500;
// Each stream is kept in memory: a tool printing more than this (far beyond any report the
// program reads) is stopped, so that a flood can neither fill the memory nor keep the runner
// reading past the deadline.
constexpr std::size_t kMaxStreamBytes = 128u << 20;
// Without a pidfd the child's end is noticed by polling waitid this often.
constexpr int kNoPidfdPollMs = 50;

struct Pipe {
  Fd read, write;
  bool open() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    read.reset(p[0]);
    write.reset(p[1]);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    return true;
  }
};

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + signalText(WTERMSIG(status));
  return "unknown wait status " + std::to_string(status);
}

RunFailure fail(FailureKind kind, const std::string& cause, const std::string& stderrText,
                int code = 0, int errnum = 0) {
  RunFailure f;
  f.kind = kind;
  f.errnum = errnum;
  f.text = cause + ": " + stderrText;
  f.code = code;
  f.cause = cause;
  f.stderrLine = firstLine(stderrText);
  return f;
}

// The context's error, as the failure of a call it ended.
RunFailure failDone(const Context& ctx, const std::string& stderrText) {
  return fail(ctx.canceled() ? FailureKind::Interrupted : FailureKind::Deadline, ctx.err(),
              stderrText);
}

RunFailure failStatus(int status, const std::string& stderrText) {
  if (WIFEXITED(status)) {
    return fail(FailureKind::ExitStatus, exitText(status), stderrText, WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return fail(FailureKind::Signal, exitText(status), stderrText, WTERMSIG(status));
  }
  return fail(FailureKind::Other, exitText(status), stderrText);
}

// Reads what is available, up to just past the stream limit; false once the pipe reached end of
// file.
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      if (into.size() > kMaxStreamBytes) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? true : false;
  }
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// The bearer token stays with the client: a child's environment can be read by its user through
// /proc, and lands in core dumps and tools' logs; so does a configuration URL with its password.
constexpr std::string_view kSecretVariables[] = {"API_TOKEN", "API_TOKEN_FILE", "BENCH_CONFIG_URL"};

bool isSecret(std::string_view entry) {
  for (std::string_view name : kSecretVariables) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return true;
  }
  return false;
}

bool isTmpdir(std::string_view entry) { return entry.starts_with("TMPDIR="); }

// The client's environment without the secrets, for a child; TMPDIR names the run's private
// directory when there is one (`tmpdirEntry`, "TMPDIR=..."), so that no tool meets files another
// user left in a shared one (fio obeys $TMPDIR/fio-dump-status).
std::vector<char*> childEnvironment(std::string& tmpdirEntry) {
  std::vector<char*> env;
  const std::string& tmp = toolTempDir();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!isSecret(*e) && !(isTmpdir(*e) && !tmp.empty())) env.push_back(*e);
  }
  if (!tmp.empty()) {
    tmpdirEntry = "TMPDIR=" + tmp;
    env.push_back(tmpdirEntry.data());
  }
  env.push_back(nullptr);
  return env;
}

// The spawn's settings: standard input from /dev/null, the pipes on 1 and 2, a process group of
// its own, no signal blocked or ignored.
class SpawnSetup {
 public:
  SpawnSetup(int out, int err) {
    posix_spawn_file_actions_init(&fa_);
    posix_spawn_file_actions_addopen(&fa_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa_, out, 1);
    posix_spawn_file_actions_adddup2(&fa_, err, 2);
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
  }
  // Starts `program`; 0 or the error number.
  int spawn(pid_t& pid, const std::string& program, const std::string& name,
            const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string tmpdirEntry;
    std::vector<char*> envp = childEnvironment(tmpdirEntry);
    return posix_spawn(&pid, program.c_str(), &fa_, &attr_, argv.data(), envp.data());
  }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

RunFailure notFound(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return fail(FailureKind::NotFound,
                "fork/exec " + name + ": " + lowerFirst(std::strerror(ENOENT)), "");
  return fail(FailureKind::NotFound, "exec: \"" + name + "\": executable file not found in $PATH",
              "");
}

// What the wait has seen of a running tool.
struct Wait {
  int outFd, errFd;
  Fd pidfd;
  std::string stdoutText, stderrText;
  bool outOpen = true, errOpen = true, exited = false;
  std::chrono::steady_clock::time_point exitedAt;
  // Where the streams and the tool's end sit in this round's poll set; -1 when not there.
  int outIdx = -1, errIdx = -1, pidIdx = -1;

  bool running() const { return outOpen || errOpen || !exited; }
  bool flooded() const {
    return stdoutText.size() > kMaxStreamBytes || stderrText.size() > kMaxStreamBytes;
  }
  bool pipesOutstayed() const {
    return exited && (outOpen || errOpen) && msSince(exitedAt) >= kPipeGraceMs;
  }
};

int fillPollSet(Wait& w, pollfd (&fds)[4]) {
  int n = 0;
  w.outIdx = w.errIdx = w.pidIdx = -1;
  if (w.outOpen) fds[w.outIdx = n++] = {w.outFd, POLLIN, 0};
  if (w.errOpen) fds[w.errIdx = n++] = {w.errFd, POLLIN, 0};
  if (!w.exited && w.pidfd.get() >= 0) fds[w.pidIdx = n++] = {w.pidfd.get(), POLLIN, 0};
  if (interruptFd() >= 0) fds[n++] = {interruptFd(), POLLIN, 0};
  return n;
}

// As long as the deadline asks; shorter only to notice the tool's end without a pidfd, or to
// give up on pipes a descendant holds past the grace.
int pollTimeout(const Context& ctx, const Wait& w) {
  int timeout = ctx.pollTimeoutMs();
  auto capAt = [&](int limit) {
    if (timeout < 0 || timeout > limit) timeout = limit;
  };
  if (!w.exited && w.pidfd.get() < 0) capAt(kNoPidfdPollMs);
  if (w.exited) capAt(std::max(0, kPipeGraceMs - msSince(w.exitedAt)));
  return timeout;
}

// The tool's end is noticed without reaping it: until it is reaped, its process id (also its
// group's id) cannot be reused, so killing the group never reaches a stranger.
void noticeExit(Wait& w, pid_t pid, int options) {
  if (w.exited) return;
  siginfo_t info{};
  int r;
  do r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options);
  while (r < 0 && errno == EINTR);
  if (r == 0 && info.si_pid == pid) {
    w.exited = true;
    w.exitedAt = std::chrono::steady_clock::now();
  }
}

// Reads the streams and notices the tool's end until both are done, the pipes outstay the
// grace, the tool floods, ctx is done or poll fails: the failure that ends the call, or nothing.
std::optional<RunResult> waitForTool(const Context& ctx, Wait& w, OwnedTool& tool) {
  while (w.running()) {
    pollfd fds[4];
    const int n = fillPollSet(w, fds);
    const int pr = poll(fds, static_cast<nfds_t>(n), pollTimeout(ctx, w));
    if (pr < 0 && errno != EINTR) {
      const int e = errno;
      (void)tool.finish();
      return fail(FailureKind::Other, std::string("poll: ") + std::strerror(e), w.stderrText, 0, e);
    }
    if (ctx.done()) {
      (void)tool.finish();
      return failDone(ctx, w.stderrText);
    }
    if (w.outIdx >= 0 && fds[w.outIdx].revents) w.outOpen = drain(w.outFd, w.stdoutText);
    if (w.errIdx >= 0 && fds[w.errIdx].revents) w.errOpen = drain(w.errFd, w.stderrText);
    if (w.flooded()) {
      (void)tool.finish();
      w.stderrText.resize(std::min(w.stderrText.size(), kMaxStreamBytes));
      return fail(FailureKind::Other,
                  "output larger than " + std::to_string(kMaxStreamBytes) + " bytes", w.stderrText);
    }
    noticeExit(w, tool.pid(), w.pidIdx >= 0 && fds[w.pidIdx].revents ? 0 : WNOHANG);
    if (w.pipesOutstayed()) break;
  }
  return std::nullopt;
}

// The call's outcome once the tool and what it left are gone.
RunResult outcome(const Context& ctx, const std::optional<int>& status, Wait& w) {
  if (!status) {
    // Left in the kernel past the deadline, or reaped by someone else.
    if (ctx.done()) return failDone(ctx, w.stderrText);
    return fail(FailureKind::Other, "wait: " + std::string(std::strerror(ECHILD)), w.stderrText);
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
    RunFailure failed = failStatus(*status, w.stderrText);
    failed.output = std::move(w.stdoutText);
    return failed;
  }
  if (!WIFEXITED(*status)) return failStatus(*status, w.stderrText);
  return std::move(w.stdoutText);
}

}  // namespace

std::string signalText(int sig) {
  const char* s = strsignal(sig);
  return lowerFirst(s ? s : std::to_string(sig));
}

RunResult safeRun(const Context& ctx, const std::string& name,
                  const std::vector<std::string>& args) {
  if (debug) debugf("Exec: {} {}", name, listText(args));
  if (dryRun) return std::string("DRY RUN OUTPUT");
  if (ctx.done()) return failDone(ctx, "");

  std::string skipped;
  const std::string program = lookPath(name, &skipped);
  warnSkippedOnce(skipped);
  if (program.empty()) return notFound(name);

  Pipe out, err;
  if (!out.open() || !err.open())
    return fail(FailureKind::Other, std::string("pipe: ") + std::strerror(errno), "", 0, errno);
  ChildrenBefore before = childrenBefore();
  pid_t pid = -1;
  const int rc = SpawnSetup(out.write.get(), err.write.get()).spawn(pid, program, name, args);
  out.write.reset();
  err.write.reset();
  if (rc != 0) {
    return fail(rc == ENOENT ? FailureKind::NotFound : FailureKind::Other,
                "fork/exec " + program + ": " + lowerFirst(std::strerror(rc)), "", 0, rc);
  }
  // From here on the tool is owned: whatever leaves this scope, an exception included, ends and
  // reaps it and what it left. Declared before what is read from it, which is freed first.
  OwnedTool tool(ctx, name, pid, std::move(before));
  Wait w{.outFd = out.read.get(), .errFd = err.read.get(), .pidfd = Fd(openPidfd(pid))};
  if (auto failed = waitForTool(ctx, w, tool)) return std::move(*failed);
  // Whatever of the group outlived the tool goes with it, whether it still holds the pipes or
  // let go of them; then the tool is reaped.
  const std::optional<int> status = tool.finish();
  return outcome(ctx, status, w);
}

}  // namespace exec
