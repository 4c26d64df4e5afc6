#include "exec/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "exec/console.h"
#include "exec/debug_log.h"
#include "exec/file.h"
#include "exec/switches.h"
#include "exec/text.h"
#include "exec/tool_temp_dir.h"
#include "exec/values.h"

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
// A killed process takes a moment to go (unmapping a large memory takes a while): reaping goes on
// that long even once the deadline has passed or the run was interrupted.
constexpr int kReapGraceMs = 1000;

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

bool isExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A writable spot anywhere on the way to a program lets its owner choose what runs as root: a
// PATH directory and a program's own directory (links resolved) must pass checkTrustedPath and be
// writable by no one else even when sticky; the program must be root's (or the effective user's)
// and writable by no one else.
Status checkOwnedUnshared(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return Status::failure(path + ": owned by another user (uid " + std::to_string(st.st_uid) +
                           ")");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Status::failure(path + ": writable by group or others");
  return okStatus();
}

Result<std::string> resolved(const std::string& path) {
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr)
    return Result<std::string>::failure(sysError("realpath", path, errno));
  return Result<std::string>::success(real);
}

// Walked as written, not resolved first: the tool is started through this very path, so a link on
// the way stands for its target only when root or the effective user owns it.
Status checkTrustedDirNow(const std::string& dir) {
  auto walked = openTrustedDir(dir, /*create=*/false);
  if (!walked) return Status::failure(walked.error());
  struct stat st {};
  if (::fstat(walked->fd.get(), &st) != 0)
    return Status::failure(sysError("stat", walked->path, errno));
  return checkOwnedUnshared(walked->path, st);
}

// The verdict on a directory holds for the process: only root (or the effective user) could change
// a trusted one, and walking every level again at each tool call costs some hundred system calls.
// A missing directory holds nothing to run and is passed over without a verdict.
struct DirVerdict {
  bool exists = false;
  Status trusted = okStatus();
};

const DirVerdict& dirVerdict(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, DirVerdict> verdicts;
  std::lock_guard lock(mu);
  auto it = verdicts.find(dir);
  if (it == verdicts.end()) {
    DirVerdict v;
    v.exists = isDirectory(dir);
    v.trusted = v.exists ? checkTrustedDirNow(dir) : okStatus();
    it = verdicts.emplace(dir, std::move(v)).first;
  }
  return it->second;
}

Status checkTrustedDir(const std::string& dir) {
  const DirVerdict& v = dirVerdict(dir);
  return v.exists ? v.trusted : checkTrustedDirNow(dir);
}

// A program that is a link: the file it resolves to, which is what is then started, so that no
// link on the way (another user's included) is followed again after the check.
Result<std::string> trustedProgram(const std::string& program) {
  auto real = resolved(program);
  if (!real) return real;
  const std::string dir = real->substr(0, std::max<std::size_t>(1, real->rfind('/')));
  if (auto st = checkTrustedDir(dir); !st) return Result<std::string>::failure(st.error());
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0)
    return Result<std::string>::failure(sysError("stat", *real, errno));
  if (auto ok = checkOwnedUnshared(*real, st); !ok) return Result<std::string>::failure(ok.error());
  return real;
}

// One line per run: the first PATH directory or program left aside.
void warnSkipped(const std::string& why) {
  static std::atomic<bool> warned{false};
  if (why.empty() || warned.exchange(true)) return;
  say("WARN: PATH : {} ; ignoré pour les outils (un autre utilisateur pourrait y changer un "
      "programme lancé en root)\n",
      why);
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct IdleWork {
  std::mutex mu;
  std::function<void()> work;
};

IdleWork& idleWork() {
  static IdleWork w;
  return w;
}

bool idleWorkPending() {
  IdleWork& w = idleWork();
  std::lock_guard lock(w.mu);
  return static_cast<bool>(w.work);
}

void runIdleWork() {
  std::function<void()> work;
  {
    IdleWork& w = idleWork();
    std::lock_guard lock(w.mu);
    work.swap(w.work);
  }
  if (work) work();
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + signalText(WTERMSIG(status));
  return "unknown wait status " + std::to_string(status);
}

RunResult fail(FailureKind kind, const std::string& cause, const std::string& stderrText,
               int code = 0) {
  return RunResult(
      Result<std::string>::failure(cause + ": " + stderrText),
      {.kind = kind, .code = code, .cause = cause, .stderrLine = firstLine(stderrText)});
}

// The context's error, as the failure of a call it ended.
RunResult failDone(const Context& ctx, const std::string& stderrText) {
  return fail(ctx.canceled() ? FailureKind::Interrupted : FailureKind::Deadline, ctx.err(),
              stderrText);
}

RunResult failStatus(int status, const std::string& stderrText) {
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
// /proc, and lands in core dumps and tools' logs.
constexpr std::string_view kSecretVariables[] = {"API_TOKEN", "API_TOKEN_FILE"};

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

std::string pidList(const std::vector<pid_t>& pids) {
  std::vector<std::string> texts;
  for (pid_t p : pids) texts.push_back(std::to_string(p));
  return listText(texts);
}

// Whether this process has any child at all, reaped or not: the usual answer, none, costs one
// system call.
bool hasChildren() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The processes whose parent is this one, from each of its threads' "children" list: the cost
// follows the client's own threads and children, never the processes of the machine. Kernels
// built without those lists give none.
std::vector<pid_t> ownChildren() {
  std::vector<pid_t> children;
  if (!hasChildren()) return children;
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
  if (tasks == nullptr) return children;
  while (const dirent* e = readdir(tasks.get())) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    auto list = readFile(std::string("/proc/self/task/") + e->d_name + "/children");
    if (!list) continue;
    for (std::string_view field : fields(*list)) {
      if (auto pid = parseInt(field); pid && *pid > 0) children.push_back(static_cast<pid_t>(*pid));
    }
  }
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  return children;
}

// A tool's helpers that left its process group for a session of their own (fio's job processes
// do) are not reached by killing the group. The client is a child subreaper (main), so they are
// handed to it when the tool ends: whatever child appeared during this call is killed, with its
// own group, and reaped. Children that were there before the call are left alone.
bool isSubreaper() {
  int subreaper = 0;
  return prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0;
}

int msSince(std::chrono::steady_clock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

// Kills what is left of the tool's group and reaps the tool, then (in a subreaper) kills and
// reaps every process handed over during the call, pass after pass, since a killed helper hands
// over its own children in turn. Never blocks: once ctx is done (and the killed have had
// kReapGraceMs to go), whatever SIGKILL has not ended yet (a process stuck in the kernel) is left
// to be reparented when the client exits, with one trace line. Gives the tool's wait status, or
// nothing when the tool itself could not be reaped.
std::optional<int> endAll(const Context& ctx, const std::string& name, pid_t pid,
                          const std::vector<pid_t>& before, bool subreaper) {
  kill(-pid, SIGKILL);
  const auto start = std::chrono::steady_clock::now();
  std::optional<int> status;
  bool toolGone = false;
  std::vector<pid_t> killed;
  for (int sleepMs = 1;; sleepMs = std::min(2 * sleepMs, 50)) {
    bool reaped = false;
    if (!toolGone) {
      int st = 0;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) status = st;
      toolGone = r == pid || (r < 0 && errno == ECHILD);
      reaped = toolGone;
    }
    std::vector<pid_t> left;
    if (subreaper) {
      for (pid_t child : ownChildren()) {
        if (child == pid || std::binary_search(before.begin(), before.end(), child)) continue;
        if (std::find(killed.begin(), killed.end(), child) == killed.end()) {
          killed.push_back(child);
          kill(-child, SIGKILL);  // its group, when it leads one
          kill(child, SIGKILL);
        }
        if (waitpid(child, nullptr, WNOHANG) == child) {
          reaped = true;
        } else {
          left.push_back(child);
        }
      }
    }
    if (!toolGone) left.insert(left.begin(), pid);
    if (!reaped && left.empty()) return status;
    if (ctx.done() && msSince(start) >= kReapGraceMs) {
      if (!left.empty()) {
        debugf("{} : processus toujours là après SIGKILL, laissés : {}", name, pidList(left));
      }
      return status;
    }
    // A pass that reaped something looks again at once: the reaped may have handed over children.
    if (reaped) {
      sleepMs = 1;
      continue;
    }
    int timeout = sleepMs;
    if (!ctx.done()) {
      const int toDeadline = ctx.pollTimeoutMs();
      if (toDeadline >= 0) timeout = std::min(timeout, toDeadline);
    }
    // Once interrupted the interruption descriptor stays readable: it would end no sleep.
    pollfd wake{ctx.done() ? -1 : interruptFd(), POLLIN, 0};
    poll(&wake, 1, timeout);
  }
}

}  // namespace

std::string listText(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ' ';
    s += items[i];
  }
  return s + "]";
}

std::string lookPath(const std::string& name, std::string* skipped) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return isExecutable(name) ? name : std::string();
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  const bool root = ::geteuid() == 0;
  auto skip = [&](const std::string& why) {
    if (skipped != nullptr && skipped->empty()) *skipped = why;
  };
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    // An empty or relative entry would be the working directory, which may be shared (/tmp):
    // a program planted there must not run as root. A missing directory holds nothing to run:
    // no warning for it.
    if (dir.starts_with('/')) {
      std::string candidate = dir + "/" + name;
      const DirVerdict* v = root ? &dirVerdict(dir) : nullptr;
      struct stat st {};
      if (v != nullptr && !v->exists) {
        // passed over
      } else if (v != nullptr && !v->trusted) {
        skip(v->trusted.error());
      } else if (::lstat(candidate.c_str(), &st) != 0) {
        // not there: one system call per entry, as for the shell
      } else if (!S_ISLNK(st.st_mode)) {
        // The program itself in a trusted directory: its own owner and mode are all that is left.
        if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
          Status program = root ? checkOwnedUnshared(candidate, st) : okStatus();
          if (program) return candidate;
          skip(program.error());
        }
      } else if (isExecutable(candidate)) {
        if (!root) return candidate;
        auto program = trustedProgram(candidate);
        if (program) return *program;
        skip(program.error());
      }
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

void setIdleWork(std::function<void()> work) {
  IdleWork& w = idleWork();
  std::lock_guard lock(w.mu);
  w.work = std::move(work);
}

std::string signalText(int sig) {
  const char* s = strsignal(sig);
  return lowerFirst(s ? s : std::to_string(sig));
}

RunResult safeRun(const Context& ctx, const std::string& name,
                  const std::vector<std::string>& args) {
  if (debug) debugf("Exec: {} {}", name, listText(args));
  if (dryRun) return RunResult(Result<std::string>::success("DRY RUN OUTPUT"), {});
  if (ctx.done()) return failDone(ctx, "");

  std::string skipped;
  std::string program = lookPath(name, &skipped);
  warnSkipped(skipped);
  if (program.empty()) {
    if (name.find('/') != std::string::npos)
      return fail(FailureKind::NotFound,
                  "fork/exec " + name + ": " + lowerFirst(std::strerror(ENOENT)), "");
    return fail(FailureKind::NotFound, "exec: \"" + name + "\": executable file not found in $PATH",
                "");
  }

  Pipe out, err;
  if (!out.open() || !err.open())
    return fail(FailureKind::Other, std::string("pipe: ") + std::strerror(errno), "");
  const bool subreaper = isSubreaper();
  const std::vector<pid_t> childrenBefore = subreaper ? ownChildren() : std::vector<pid_t>{};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.write.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  std::string tmpdirEntry;
  std::vector<char*> envp = childEnvironment(tmpdirEntry);
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out.write.reset();
  err.write.reset();
  if (rc != 0) {
    return fail(rc == ENOENT ? FailureKind::NotFound : FailureKind::Other,
                "fork/exec " + program + ": " + lowerFirst(std::strerror(rc)), "");
  }

  Fd pidfd(openPidfd(pid));
  std::string stdoutText, stderrText;
  bool outOpen = true, errOpen = true, exited = false;
  std::chrono::steady_clock::time_point exitedAt;

  // The tool's end is noticed without reaping it: until it is reaped, its process id (also its
  // group's id) cannot be reused, so killing the group never reaches a stranger.
  auto noticeExit = [&](int options) {
    if (exited) return;
    siginfo_t info{};
    int r;
    do r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options);
    while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == pid) {
      exited = true;
      exitedAt = std::chrono::steady_clock::now();
    }
  };
  // Whatever of the group outlived the tool goes with it, whether it still holds the pipes or
  // let go of them; then the tool is reaped.
  auto finish = [&] { return endAll(ctx, name, pid, childrenBefore, subreaper); };

  bool idle = idleWorkPending();
  while (outOpen || errOpen || !exited) {
    pollfd fds[4];
    int n = 0, outIdx = -1, errIdx = -1, pidIdx = -1;
    if (outOpen) fds[outIdx = n++] = {out.read.get(), POLLIN, 0};
    if (errOpen) fds[errIdx = n++] = {err.read.get(), POLLIN, 0};
    if (!exited && pidfd.get() >= 0) fds[pidIdx = n++] = {pidfd.get(), POLLIN, 0};
    if (interruptFd() >= 0) fds[n++] = {interruptFd(), POLLIN, 0};

    int timeout = ctx.pollTimeoutMs();
    // Without a pidfd the child's end is noticed by polling waitid.
    if (!exited && pidfd.get() < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
    if (exited) {
      int grace = std::max(0, kPipeGraceMs - msSince(exitedAt));
      if (timeout < 0 || timeout > grace) timeout = grace;
    }
    if (idle && !exited && (timeout < 0 || timeout > kIdleAfterMs)) timeout = kIdleAfterMs;
    int pr = poll(fds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) break;
    // Still running with nothing to read: the client has time for the waiting work.
    if (idle && pr == 0 && !exited) {
      idle = false;
      runIdleWork();
    }

    if (ctx.done()) {
      (void)finish();
      return failDone(ctx, stderrText);
    }
    if (outIdx >= 0 && fds[outIdx].revents) outOpen = drain(out.read.get(), stdoutText);
    if (errIdx >= 0 && fds[errIdx].revents) errOpen = drain(err.read.get(), stderrText);
    if (stdoutText.size() > kMaxStreamBytes || stderrText.size() > kMaxStreamBytes) {
      (void)finish();
      stderrText.resize(std::min(stderrText.size(), kMaxStreamBytes));
      return fail(FailureKind::Other,
                  "output larger than " + std::to_string(kMaxStreamBytes) + " bytes", stderrText);
    }
    if (!exited) noticeExit(pidIdx >= 0 && fds[pidIdx].revents ? 0 : WNOHANG);
    if (exited && (outOpen || errOpen) && msSince(exitedAt) >= kPipeGraceMs) break;
  }
  const std::optional<int> status = finish();
  if (!status) {
    // Left in the kernel past the deadline, or reaped by someone else.
    if (ctx.done()) return failDone(ctx, stderrText);
    return fail(FailureKind::Other, "wait: " + std::string(std::strerror(ECHILD)), stderrText);
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return failStatus(*status, stderrText);
  return RunResult(Result<std::string>::success(std::move(stdoutText)), {});
}

}  // namespace exec
