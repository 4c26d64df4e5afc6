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
#include <fstream>
#include <string_view>

#include "exec/debug_log.h"
#include "exec/file.h"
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

Status checkTrustedDir(const std::string& dir) {
  auto real = resolved(dir);
  if (!real) return Status::failure(real.error());
  if (auto st = checkTrustedPath(*real); !st) return st;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return Status::failure(sysError("stat", *real, errno));
  return checkOwnedUnshared(*real, st);
}

Status checkTrustedProgram(const std::string& program) {
  auto real = resolved(program);
  if (!real) return Status::failure(real.error());
  const std::string dir = real->substr(0, std::max<std::size_t>(1, real->rfind('/')));
  if (auto st = checkTrustedDir(dir); !st) return st;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return Status::failure(sysError("stat", *real, errno));
  return checkOwnedUnshared(*real, st);
}

// One line per run: the first PATH directory or program left aside.
void warnSkipped(const std::string& why) {
  static std::atomic<bool> warned{false};
  if (why.empty() || warned.exchange(true)) return;
  const std::string line = "WARN: PATH : " + shownSafely(why) +
                           " ; ignoré pour les outils (un autre utilisateur pourrait y changer un "
                           "programme lancé en root)\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* s = strsignal(WTERMSIG(status));
    return "signal: " + lowerFirst(s ? s : std::to_string(WTERMSIG(status)));
  }
  return "unknown wait status " + std::to_string(status);
}

Result<std::string> fail(const std::string& cause, const std::string& stderrText) {
  return Result<std::string>::failure(cause + ": " + stderrText);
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

// The processes whose parent is this one.
std::vector<pid_t> ownChildren() {
  std::vector<pid_t> children;
  DIR* d = opendir("/proc");
  if (d == nullptr) return children;
  const pid_t me = getpid();
  while (const dirent* e = readdir(d)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == me) {
      children.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
  }
  closedir(d);
  std::sort(children.begin(), children.end());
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

void endAdopted(const std::vector<pid_t>& before) {
  if (!isSubreaper()) return;
  // An adopted process's own children are handed over in turn when it dies.
  for (int round = 0; round < 8; ++round) {
    bool found = false;
    for (pid_t child : ownChildren()) {
      if (std::binary_search(before.begin(), before.end(), child)) continue;
      found = true;
      kill(-child, SIGKILL);  // its group, when it leads one
      kill(child, SIGKILL);
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (!found) return;
  }
}

int msSince(std::chrono::steady_clock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
          .count());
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
    if (dir.starts_with('/') && isDirectory(dir)) {
      std::string candidate = dir + "/" + name;
      if (Status trusted = root ? checkTrustedDir(dir) : okStatus(); !trusted) {
        skip(trusted.error());
      } else if (isExecutable(candidate)) {
        Status program = root ? checkTrustedProgram(candidate) : okStatus();
        if (program) return candidate;
        skip(program.error());
      }
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

Result<std::string> safeRun(const Context& ctx, const std::string& name,
                            const std::vector<std::string>& args) {
  if (debug) debugf("Exec: {} {}", name, listText(args));
  if (dryRun) return Result<std::string>::success("DRY RUN OUTPUT");
  if (ctx.done()) return fail(ctx.err(), "");

  std::string skipped;
  std::string program = lookPath(name, &skipped);
  warnSkipped(skipped);
  if (program.empty()) {
    if (name.find('/') != std::string::npos)
      return fail("fork/exec " + name + ": " + lowerFirst(std::strerror(ENOENT)), "");
    return fail("exec: \"" + name + "\": executable file not found in $PATH", "");
  }

  Pipe out, err;
  if (!out.open() || !err.open()) return fail(std::string("pipe: ") + std::strerror(errno), "");
  const std::vector<pid_t> childrenBefore = isSubreaper() ? ownChildren() : std::vector<pid_t>{};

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
  if (rc != 0) return fail("fork/exec " + program + ": " + lowerFirst(std::strerror(rc)), "");

  Fd pidfd(openPidfd(pid));
  std::string stdoutText, stderrText;
  bool outOpen = true, errOpen = true, exited = false;
  int status = 0;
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
  auto finish = [&] {
    kill(-pid, SIGKILL);
    pid_t r;
    do r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    endAdopted(childrenBefore);
    return r == pid;
  };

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
    int pr = poll(fds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) break;

    if (ctx.done()) {
      finish();
      return fail(ctx.err(), stderrText);
    }
    if (outIdx >= 0 && fds[outIdx].revents) outOpen = drain(out.read.get(), stdoutText);
    if (errIdx >= 0 && fds[errIdx].revents) errOpen = drain(err.read.get(), stderrText);
    if (stdoutText.size() > kMaxStreamBytes || stderrText.size() > kMaxStreamBytes) {
      finish();
      stderrText.resize(std::min(stderrText.size(), kMaxStreamBytes));
      return fail("output larger than " + std::to_string(kMaxStreamBytes) + " bytes", stderrText);
    }
    if (!exited) noticeExit(pidIdx >= 0 && fds[pidIdx].revents ? 0 : WNOHANG);
    if (exited && (outOpen || errOpen) && msSince(exitedAt) >= kPipeGraceMs) break;
  }
  if (!finish()) return fail("wait: " + std::string(std::strerror(errno)), stderrText);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(exitText(status), stderrText);
  return Result<std::string>::success(std::move(stdoutText));
}

}  // namespace exec
