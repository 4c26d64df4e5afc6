#include "exec/path_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "exec/console.h"
#include "exec/file.h"
#include "exec/text.h"

namespace exec {
namespace {

bool isExecutable(const std::string& path) {
  struct stat st{};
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
  struct stat st{};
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
  struct stat st{};
  if (::stat(real->c_str(), &st) != 0)
    return Result<std::string>::failure(sysError("stat", *real, errno));
  if (auto ok = checkOwnedUnshared(*real, st); !ok) return Result<std::string>::failure(ok.error());
  return real;
}

// What one PATH entry gives for `name`: the program to start, an empty text when it holds
// nothing usable, and in `why` the reason it was left aside, when it was.
std::string lookIn(const std::string& dir, const std::string& name, bool root, std::string& why) {
  if (root) {
    const DirVerdict& v = dirVerdict(dir);
    if (!v.exists) return {};
    if (!v.trusted) {
      why = v.trusted.error();
      return {};
    }
  }
  const std::string candidate = dir + "/" + name;
  struct stat st{};
  // Not there: one system call per entry, as for the shell.
  if (::lstat(candidate.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    if (!isExecutable(candidate)) return {};
    if (!root) return candidate;
    auto program = trustedProgram(candidate);
    if (program) return *program;
    why = program.error();
    return {};
  }
  // The program itself in a trusted directory: its own owner and mode are all that is left.
  if (!S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) return {};
  const Status program = root ? checkOwnedUnshared(candidate, st) : okStatus();
  if (program) return candidate;
  why = program.error();
  return {};
}

}  // namespace

std::string lookPath(const std::string& name, std::string* skipped) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return isExecutable(name) ? name : std::string();
  const char* env = std::getenv("PATH");
  const bool root = ::geteuid() == 0;
  for (std::string_view dir : split(env ? env : "", ':')) {
    // An empty or relative entry would be the working directory, which may be shared (/tmp):
    // a program planted there must not run as root. A missing directory holds nothing to run:
    // no warning for it.
    if (!dir.starts_with('/')) continue;
    std::string why;
    std::string program = lookIn(std::string(dir), name, root, why);
    if (!program.empty()) return program;
    if (skipped != nullptr && skipped->empty()) *skipped = why;
  }
  return {};
}

void warnSkippedOnce(const std::string& why) {
  static std::atomic<bool> warned{false};
  if (why.empty() || warned.exchange(true)) return;
  say("WARN: PATH : {} ; ignoré pour les outils (un autre utilisateur pourrait y changer un "
      "programme lancé en root)\n",
      why);
}

}  // namespace exec
