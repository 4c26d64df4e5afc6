#pragma once
// Opening paths that another user may have prepared (a shared working directory, /tmp): never
// through a symbolic link, never blocking on a FIFO, and checked on the descriptor (fstat), not on
// the name. Every blocking step gives up once the process is interrupted.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/result.h"

namespace exec {

// Owns one descriptor; close() reports the outcome, the destructor closes silently.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now; gives close()'s result (0 when there was nothing to close).
  int close();

 private:
  int fd_ = -1;
};

// What an opened file must be before the client trusts its content or appends to it.
struct FileRules {
  // Larger files are refused; -1: no bound.
  std::int64_t maxBytes = -1;
  // Owners accepted besides the effective user and root (e.g. the owner of the directory that
  // holds the file).
  std::optional<uid_t> alsoOwner = std::nullopt;
  // Group or others may not write it (they could change it under the client).
  bool refuseSharedWrite = true;
  // Group or others may not read it (a file holding a secret).
  bool refuseSharedRead = false;
  // One name only: a hard link to a file of root's (which fs.protected_hardlinks=0 lets anyone
  // make) passes every owner and mode check.
  bool refuseHardLinks = true;
};

// Why an open of a prepared path did not give a usable file. The result's fault() carries the
// same as its kind (NotFound, IsDirectory, Refused, Other) with the errno: read that; the `why`
// parameters below remain for the callers that have not moved to it yet.
enum class OpenFailure {
  Missing,    // nothing at that name (or a missing directory on the way)
  Directory,  // a directory stands at that name
  Refused,    // a link, a FIFO or another non-regular file, a wrong owner, mode or size
  Error,      // any other failure of the system call
};

// Checks the open descriptor `fd` of `path` against `rules`: a regular file with one name, owned
// as allowed, with the right mode and size. The error names the path and the reason; `why` is
// set only on failure.
[[nodiscard]] Status checkFile(int fd, const std::string& path, const FileRules& rules,
                               OpenFailure* why = nullptr);

// In the three opens below, errors name `shown` when it is not empty (the full path of a name
// opened relative to a directory), else `path`.

// Opens an existing file for reading (O_NOFOLLOW | O_NONBLOCK), relative to `dirFd` when `path`
// is relative, and checks it. The error names the path and the reason (a link, a FIFO, ...);
// `why`, when given, receives its kind.
[[nodiscard]] Result<Fd> openForRead(const std::string& path, const FileRules& rules,
                                     int dirFd = -100 /* AT_FDCWD */, OpenFailure* why = nullptr,
                                     const std::string& shown = {});

// The whole content of a file opened and checked as openForRead does; more than
// rules.maxBytes (when bounded) is an error, even for a file that grows while it is read.
[[nodiscard]] Result<std::string> readChecked(const std::string& path, const FileRules& rules,
                                              int dirFd = -100 /* AT_FDCWD */,
                                              OpenFailure* why = nullptr,
                                              const std::string& shown = {});

// Opens `path` for appending: an existing file must pass the rules; a missing one is created
// (O_EXCL, `mode` before the umask). Never follows a link, never blocks on a FIFO.
[[nodiscard]] Result<Fd> openForAppend(const std::string& path, const FileRules& rules, mode_t mode,
                                       int dirFd = -100 /* AT_FDCWD */, OpenFailure* why = nullptr,
                                       const std::string& shown = {});

// Reads the rest of `fd`, at most `maxBytes` (-1: unbounded); more is an error (Refused in
// `why`, when given; a failed read is Error).
[[nodiscard]] Result<std::string> readAll(int fd, const std::string& path,
                                          std::int64_t maxBytes = -1, OpenFailure* why = nullptr);
// Writes all of `data`, resuming after short writes; stops with an error once interrupted. The
// failure's errnum is that of the write that failed (EPIPE: the reader went away).
[[nodiscard]] Status writeAll(int fd, std::string_view data, const std::string& path);

// A directory the client may write scratch files into: a real directory (not a link), owned by
// the effective user and writable by no one else. Opened with O_DIRECTORY | O_NOFOLLOW.
[[nodiscard]] Result<Fd> openPrivateDir(const std::string& path);

// Opens the directory `path` to read its entries (O_DIRECTORY | O_NOFOLLOW): a link at its last
// name is refused. `why` receives Missing when nothing stands there, Refused for a link or a
// non-directory, Error otherwise.
[[nodiscard]] Result<Fd> openDirectory(const std::string& path, OpenFailure* why = nullptr);
// The names in the directory open at `dirFd` (read through a descriptor of its own), "." and ".."
// left out, in byte order.
[[nodiscard]] Result<std::vector<std::string>> listDirectory(int dirFd, const std::string& path);

// Every directory from "/" down to `dir` (an absolute, clean path) is one that no other user can
// swap: owned by root or the effective user, and writable by group or others only when sticky
// (then its entry below must be ours, which the next step checks). A symbolic link on the way
// (/var/run -> /run) is followed when root or the effective user owns it, and its target is
// walked the same way from "/"; another user's link is refused. The error names the first
// directory that fails.
[[nodiscard]] Status checkTrustedPath(const std::string& dir);
// checkTrustedPath, creating each missing level (`mode` before the umask) once its parent has
// passed: nothing is created inside a directory another user controls.
[[nodiscard]] Status makeTrustedDirs(const std::string& dir, mode_t mode);

// A directory that passed the trusted walk: a descriptor on it (O_PATH, for the *at calls, walked
// into level by level without following a link of another user's) and its path without links.
struct TrustedDir {
  Fd fd;
  std::string path;
};
// checkTrustedPath (or makeTrustedDirs with `create`), giving the directory reached. `why`
// receives Refused for a level another user controls (or their link), Missing for a missing
// level when not creating, Error otherwise.
[[nodiscard]] Result<TrustedDir> openTrustedDir(const std::string& dir, bool create,
                                                mode_t mode = 0755, OpenFailure* why = nullptr);

// Creates a new file for writing (O_CREAT | O_EXCL | O_NOFOLLOW, `mode` before the umask),
// relative to `dirFd` when `path` is relative: whatever already stands at that name, a link or a
// FIFO included, is an error, never reused. The failure's kind is Exists when a name stands there
// (try another name) and its errnum the open's; errno is still left as the open left it.
[[nodiscard]] Result<Fd> createNew(const std::string& path, mode_t mode,
                                   int dirFd = -100 /* AT_FDCWD */);

// The whole content of a file that no other user prepares (/proc, /sys, a fixture tree): links
// are followed. The error names the path and the cause.
[[nodiscard]] Result<std::string> readFile(const std::string& path);

// True when `path` (links followed) is a directory.
bool isDirectory(const std::string& path);
// One mkdir (`mode` before the umask); a directory already there is fine, a missing parent is
// an error.
[[nodiscard]] Status makeDir(const std::string& dir, mode_t mode);
// mkdir -p: creates each missing level of `dir` (`mode` before the umask); existing directories
// are fine. The error names the first level that is not and cannot become a directory.
[[nodiscard]] Status makeDirs(const std::string& dir, mode_t mode);

// Lexical clean-up of a path: repeated separators, "." and ".." elements (".." above "/" stays
// at "/"), a trailing separator; "." for an empty result. Nothing is looked up.
std::string cleanPath(std::string_view path);
// `path` made absolute against the working directory, then cleaned; empty when the working
// directory cannot be read (errno as getcwd left it).
std::string absolutePath(const std::string& path);

// "open <path>: <strerror>", the error text of a failed system call.
std::string sysError(std::string_view op, const std::string& path, int err);

}  // namespace exec
