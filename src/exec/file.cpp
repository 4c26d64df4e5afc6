/*
 * Opens, reads, writes and creates files and directories, and refuses those another user could
 * have prepared or could change. The checked opens do not follow a link in the last name and judge
 * the file through its descriptor, so what was checked is what is then used. A trusted directory
 * is reached by a walk from "/" that checks each level on the way; its descriptor can then serve
 * as the `dirFd` of the file functions. Failures come back as a Result or Status, and where a
 * caller passes `why`, the kind of failure is also stored there.
 */
#include "exec/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "exec/context.h"

namespace exec {
namespace {

using FdResult = Result<Fd>;

std::string refused(const std::string& path, std::string_view why) {
  return "open " + path + ": " + std::string(why);
}

// `why` is optional: a caller that does not need the kind passes null.
void note(OpenFailure* why, OpenFailure kind) {
  if (why != nullptr) *why = kind;
}

constexpr ErrorKind kindOf(OpenFailure f) {
  switch (f) {
    case OpenFailure::Missing:
      return ErrorKind::NotFound;
    case OpenFailure::Directory:
      return ErrorKind::IsDirectory;
    case OpenFailure::Refused:
      return ErrorKind::Refused;
    case OpenFailure::Error:
      // Error shares the return below the switch with values outside the enumeration, so the
      // function gives a kind for whatever it is passed.
      break;
  }
  return ErrorKind::Other;
}

// The error of a failed open or check, its kind both in the Error and, for the callers that
// still pass one, in `why`.
Error failed(OpenFailure* why, OpenFailure kind, std::string text, int err = 0) {
  note(why, kind);
  return Error{.kind = kindOf(kind), .errnum = err, .text = std::move(text)};
}

// The reason for a failed open with O_NOFOLLOW: ELOOP there means the name is a link, ENXIO a
// FIFO that nobody reads.
Error openError(const std::string& path, int err, OpenFailure* why) {
  // A FIFO answers ENXIO to a write-only open alone; a non-blocking read open of one succeeds, and
  // checkFile then refuses it by its type.
  if (err == ELOOP || err == ENXIO) {
    return failed(
        why, OpenFailure::Refused,
        refused(path, err == ELOOP ? "symbolic link refused" : "a FIFO, not a regular file"), err);
  }
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist: it
  // counts as missing, like ENOENT. EISDIR comes from opening a directory for writing; opened for
  // reading, a directory gets as far as checkFile.
  return failed(why,
                err == ENOENT || err == ENOTDIR ? OpenFailure::Missing
                : err == EISDIR                 ? OpenFailure::Directory
                                                : OpenFailure::Error,
                sysError("open", path, err), err);
}

std::string_view kindName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Tells an EINTR that must end the run from one that only calls for a retry.
bool interrupted() { return interruptSignal() != 0; }

}  // namespace

// Closes the held descriptor before taking the new one, so it must not be given the one it already
// holds: that would be closed and then kept.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Gives the result of close to callers that need it, 0 when nothing was held. The descriptor is
// forgotten even on an error, because Linux has freed the number by then and a second close could
// hit a file opened since.
int Fd::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

// The error number is an argument because building the text could change errno before strerror
// reads it. With "open", "/a" and ENOENT the result is "open /a: No such file or directory".
std::string sysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Applies the rules in a fixed order and reports the first one broken. It looks at the open
// descriptor, so renaming or replacing the path meanwhile cannot change what is judged.
Status checkFile(int fd, const std::string& path, const FileRules& rules, OpenFailure* why) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return Status::failure(failed(why, OpenFailure::Error, sysError("stat", path, errno), errno));
  }
  auto refuse = [&](std::string_view reason) {
    return Status::failure(
        failed(why, S_ISDIR(st.st_mode) ? OpenFailure::Directory : OpenFailure::Refused,
               refused(path, reason)));
  };
  if (!S_ISREG(st.st_mode)) {
    return refuse(std::string(kindName(st.st_mode)) + ", not a regular file");
  }
  // A count of 0 is refused too: the file was unlinked between the open and this check.
  if (rules.refuseHardLinks && st.st_nlink != 1) {
    return refuse("hard link refused (" + std::to_string(st.st_nlink) + " names)");
  }
  const uid_t me = ::geteuid();
  // The effective user and root are accepted whatever the rules say; `alsoOwner` adds one more.
  // Run as uid 1000, a file of uid 33 is refused unless `alsoOwner` is 33.
  if (st.st_uid != me && st.st_uid != 0 && !(rules.alsoOwner && st.st_uid == *rules.alsoOwner)) {
    return refuse("owned by another user (uid " + std::to_string(st.st_uid) + ")");
  }
  // Either bit is enough: 0664 and 0646 are refused, 0644 passes.
  if (rules.refuseSharedWrite && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse("writable by group or others");
  }
  if (rules.refuseSharedRead && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return refuse("readable by group or others");
  }
  // A negative bound means no limit, and a file of exactly `maxBytes` passes. The size may still
  // grow afterwards, which is why readAll counts again.
  if (rules.maxBytes >= 0 && st.st_size > rules.maxBytes) {
    return refuse("larger than " + std::to_string(rules.maxBytes) + " bytes");
  }
  return okStatus();
}

FdResult openForRead(const std::string& path, const FileRules& rules, int dirFd, OpenFailure* why,
                     const std::string& shown) {
  // `shown` changes the messages only; the open itself uses `path`, relative to `dirFd` unless
  // absolute.
  const std::string& name = shown.empty() ? path : shown;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before checkFile could refuse it;
  // O_NOCTTY keeps a terminal from becoming the controlling one. O_NOFOLLOW covers the last name
  // only: links in the directories before it are followed.
  Fd fd(::openat(dirFd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return openError(name, errno, why);
  if (auto st = checkFile(fd.get(), name, rules, why); !st) return st.fault();
  return FdResult::success(std::move(fd));
}

Result<std::string> readChecked(const std::string& path, const FileRules& rules, int dirFd,
                                OpenFailure* why, const std::string& shown) {
  auto fd = openForRead(path, rules, dirFd, why, shown);
  if (!fd) return fd.fault();
  // The bound is given again because the check in openForRead saw the size at one moment only.
  return readAll(fd->get(), shown.empty() ? path : shown, rules.maxBytes, why);
}

FdResult openForAppend(const std::string& path, const FileRules& rules, mode_t mode, int dirFd,
                       OpenFailure* why, const std::string& shown) {
  const std::string& name = shown.empty() ? path : shown;
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // Two tries: a file that appears between the two opens is taken as an existing one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Tried without O_CREAT first, so that a file already there is recognised as such and goes
    // through checkFile.
    Fd fd(::openat(dirFd, path.c_str(), kFlags));
    if (fd.valid()) {
      if (auto st = checkFile(fd.get(), name, rules, why); !st) return st.fault();
      return FdResult::success(std::move(fd));
    }
    if (errno != ENOENT) return openError(name, errno, why);
    // O_EXCL ensures that a success here means a new file, made by this call, so it needs no
    // checkFile. `fd` is empty at this point: reset closes nothing and errno is still that of
    // openat.
    fd.reset(::openat(dirFd, path.c_str(), kFlags | O_CREAT | O_EXCL, mode));
    if (fd.valid()) return FdResult::success(std::move(fd));
    if (errno != EEXIST) return openError(name, errno, why);
  }
  // Reached when, both times, the file was absent at the first open and present at the second.
  return failed(why, OpenFailure::Error, sysError("open", name, EEXIST), EEXIST);
}

// Reads from the current offset to the end and leaves the descriptor open. On an error, what was
// read so far is dropped.
Result<std::string> readAll(int fd, const std::string& path, std::int64_t maxBytes,
                            OpenFailure* why) {
  using R = Result<std::string>;
  auto error = [&](OpenFailure kind, std::string text, int err = 0) {
    return R::failure(failed(why, kind, std::move(text), err));
  };
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      // An EINTR without a recorded interruption is retried; after SIGINT, SIGTERM or SIGHUP the
      // read is given up so that the run can stop.
      if (interrupted()) return error(OpenFailure::Error, sysError("read", path, EINTR), EINTR);
      continue;
    }
    if (n < 0) return error(OpenFailure::Error, sysError("read", path, errno), errno);
    if (n == 0) break;
    // Tested before the append, so `data` stays within the bound: with a limit of 100 and 90 bytes
    // held, a read of 20 is refused, a read of 10 accepted.
    if (maxBytes >= 0 && static_cast<std::int64_t>(data.size()) + n > maxBytes) {
      // A file that grew past the bound while it was read.
      return error(OpenFailure::Refused,
                   refused(path, "larger than " + std::to_string(maxBytes) + " bytes"));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return R::success(std::move(data));
}

// Repeats until all is written, as write may take only a part: after 4 of 10 bytes the next call
// gets the other 6. A failure can therefore leave the beginning of `data` in the file. Empty data
// succeeds without a write.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  auto fail = [&](int err) {
    return Status::failure(base::errnoError(err, sysError("write", path, err)));
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      if (interrupted()) return fail(EINTR);
      continue;
    }
    if (n < 0) return fail(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return okStatus();
}

// O_EXCL makes any existing name an EEXIST error, a dangling link included, so there is no earlier
// file to check.
FdResult createNew(const std::string& path, mode_t mode, int dirFd) {
  Fd fd(::openat(dirFd, path.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) {
    const int err = errno;
    auto error = FdResult::failure(base::errnoError(err, sysError("open", path, err)));
    // Building the error may change errno; it is put back for callers that read it after the
    // failure.
    errno = err;
    return error;
  }
  return FdResult::success(std::move(fd));
}

// Follows links and applies no FileRules, unlike readChecked.
Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Result<std::string>::failure(sysError("open", path, errno));
  return readAll(fd.get(), path);
}

// stat follows links, so a link to a directory counts as one; any failure to look counts as no.
bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status makeDir(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return okStatus();
  if (errno == EEXIST && isDirectory(dir)) return okStatus();  // there already, or made meanwhile
  // EEXIST here is something that is not a directory.
  return Status::failure(sysError("mkdir", dir, errno == EEXIST ? ENOTDIR : errno));
}

// Makes each missing prefix in turn: "/a/b/c" gives "/a", "/a/b", "/a/b/c". Links are followed and
// owners are not checked; makeTrustedDirs is the strict counterpart. Levels made before a failure
// remain.
Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Status::failure("mkdir: empty path");
  if (isDirectory(dir)) return okStatus();
  for (std::size_t pos = 0; pos <= dir.size();) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    const std::string partial = dir.substr(0, next);
    pos = next + 1;
    // The leading "/" gives an empty prefix; doubled or trailing slashes give a prefix such as
    // "a/", which already exists by then.
    if (partial.empty() || isDirectory(partial)) continue;
    if (auto made = makeDir(partial, mode); !made) return made;
  }
  return okStatus();
}

// Works on the text alone, so the path need not exist. An empty result means that the working
// directory could not be found, or that its path is too long for the buffer.
std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return cleanPath(std::string(buf) + "/" + path);
}

// Resolves ".", ".." and repeated slashes without looking at the disk: "a/./b/../c" becomes "a/c"
// and "a/.." becomes ".". Where "a" is a link, the kernel may take "a/.." to another directory
// than this does.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(i, slash - i);
    i = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes the name before it. With none to remove, a rooted path drops it ("/../x" is
      // "/x") and a relative one keeps it ("../../x" is unchanged).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

FdResult openDirectory(const std::string& path, OpenFailure* why) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.valid()) return FdResult::success(std::move(fd));
  // Kept now because the lstat below may overwrite errno.
  const int err = errno;
  struct stat st{};
  if (err == ENOENT) return failed(why, OpenFailure::Missing, sysError("open", path, err), err);
  // O_DIRECTORY | O_NOFOLLOW on a link answers ENOTDIR or ELOOP.
  if (err == ELOOP || err == ENOTDIR) {
    // Only chooses the wording; both cases are Refused.
    const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    return failed(why, OpenFailure::Refused,
                  refused(path, link ? "symbolic link refused" : "not a directory"), err);
  }
  return failed(why, OpenFailure::Error, sysError("open", path, err), err);
}

Result<std::vector<std::string>> listDirectory(int dirFd, const std::string& path) {
  using R = Result<std::vector<std::string>>;
  // readdir moves the offset of its descriptor: a descriptor of its own.
  Fd own(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return R::failure(sysError("open", path, errno));
  DIR* d = ::fdopendir(own.get());
  if (d == nullptr) return R::failure(sysError("opendir", path, errno));
  // The stream owns the descriptor from here and closedir closes it; keeping it in `own` as well
  // would close it twice. After a failed fdopendir it is still `own` that holds it.
  own.release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call, since storing a name may also set it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return R::failure(sysError("readdir", path, err));
  // readdir promises no order; sorting by bytes makes the result repeatable.
  std::sort(names.begin(), names.end());
  return R::success(std::move(names));
}

FdResult openPrivateDir(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // O_DIRECTORY | O_NOFOLLOW on a link answers ENOTDIR or ELOOP.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return FdResult::failure(refused(path, "symbolic link refused"));
    }
    return FdResult::failure(sysError("open", path, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return FdResult::failure(sysError("stat", path, errno));
  // Stricter than checkLevel: a directory of root is refused unless the process runs as root, and
  // a sticky bit does not excuse shared write. The directories above it are not examined.
  if (st.st_uid != ::geteuid()) {
    return FdResult::failure(
        refused(path, "owned by another user (uid " + std::to_string(st.st_uid) + ")"));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return FdResult::failure(refused(path, "writable by group or others"));
  }
  return FdResult::success(std::move(fd));
}

namespace {

// Symbolic links followed in one walk, as the kernel's own bound (ELOOP).
constexpr int kMaxLinks = 40;

// A level of the walk: a real directory, owned by root or `me`, not writable by group or others
// unless sticky.
Status checkLevel(const struct stat& st, const std::string& name, uid_t me, OpenFailure* why) {
  std::string reason;
  if (!S_ISDIR(st.st_mode)) {
    // Not a directory is an Error here, while a wrong owner or mode is Refused.
    note(why, OpenFailure::Error);
    return Status::failure(refused(name, "not a directory"));
  }
  // Root's /tmp with mode 1777 passes, because the sticky bit stops others from renaming or
  // removing entries they do not own; the same directory with 0777 is refused.
  if (st.st_uid != me && st.st_uid != 0) {
    reason = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    reason = "writable by group or others";
  }
  if (reason.empty()) return okStatus();
  note(why, OpenFailure::Refused);
  return Status::failure(refused(name, reason));
}

// Empty elements vanish: "/a//b/" gives "a" and "b", and "/" gives none. "." and ".." are kept for
// the caller to deal with.
std::vector<std::string> pathElements(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) out.emplace_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// O_PATH needs no read permission on the level, but the descriptor serves only for fstat and as
// the base of the *at calls; to read the directory, open "." below it as listDirectory does.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One walk of walkTrusted: what is left to walk and how.
struct Walk {
  // followLink replaces these, which makes an index into the old list meaningless.
  std::vector<std::string> elems;
  bool create;
  mode_t mode;
  OpenFailure* why;
  uid_t me = ::geteuid();
  // Counts over all restarts of one walkTrusted, which is what ends a loop of links.
  int links = 0;
};

// The level `elem` below `dir` ("name" in messages), made first when missing and the walk
// creates; its lstat in `st`.
Status statLevel(int dir, const std::string& elem, const std::string& name, Walk& w,
                 struct stat& st) {
  int rc = ::fstatat(dir, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0 && errno == ENOENT && w.create) {
    // EEXIST means that someone made the name meanwhile; the second look and the later checks
    // decide whether it is acceptable.
    if (::mkdirat(dir, elem.c_str(), w.mode) != 0 && errno != EEXIST) {
      return Status::failure(sysError("mkdir", name, errno));
    }
    rc = ::fstatat(dir, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  }
  if (rc == 0) return okStatus();
  note(w.why, errno == ENOENT ? OpenFailure::Missing : OpenFailure::Error);
  return Status::failure(sysError("stat", name, errno));
}

// A link at level i stands in for its target only when no other user could have put it there:
// the walk's elements become the target's, followed by the rest.
Status followLink(int dir, std::size_t i, const std::string& walked, const std::string& name,
                  const struct stat& st, Walk& w) {
  char target[4096];
  const ssize_t n = (st.st_uid != w.me && st.st_uid != 0) || w.links >= kMaxLinks
                        ? -1
                        : ::readlinkat(dir, w.elems[i].c_str(), target, sizeof target);
  // readlinkat cuts a long target without saying so; a full buffer may be such a cut, so it is
  // refused rather than walked.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) {
    note(w.why, OpenFailure::Refused);
    return Status::failure(refused(name, "symbolic link refused"));
  }
  ++w.links;
  std::string next(target, static_cast<std::size_t>(n));
  // A relative target starts from the directory that holds the link. With "/var" walked, a link
  // "run" to "../run" and "app" still to come, the text is "/var/../run/app", which cleanPath
  // turns into "/run/app".
  if (next.front() != '/') next = (walked.empty() ? "/" : walked) + "/" + next;
  for (std::size_t k = i + 1; k < w.elems.size(); ++k) next += "/" + w.elems[k];
  w.elems = pathElements(cleanPath(next));
  return okStatus();
}

// The directory `elem` below `dir`, opened and checked: the checks go to what was opened, as the
// name may have changed since it was looked at.
FdResult descend(int dir, const std::string& elem, const std::string& name, Walk& w) {
  // If a link has replaced the directory since statLevel looked, O_NOFOLLOW makes this open fail.
  Fd sub(::openat(dir, elem.c_str(), kDirFlags));
  if (!sub.valid()) {
    return FdResult::failure(errno == ENOTDIR || errno == ELOOP ? refused(name, "not a directory")
                                                                : sysError("open", name, errno));
  }
  struct stat st{};
  if (::fstat(sub.get(), &st) != 0) return FdResult::failure(sysError("stat", name, errno));
  if (auto ok = checkLevel(st, name, w.me, w.why); !ok) return FdResult::failure(ok.error());
  return FdResult::success(std::move(sub));
}

FdResult openCheckedRoot(Walk& w) {
  Fd root(::open("/", kDirFlags));
  struct stat st{};
  if (!root.valid() || ::fstat(root.get(), &st) != 0)
    return FdResult::failure(sysError("open", "/", errno));
  // "/" must pass too, since the lookups below all start from it.
  if (auto ok = checkLevel(st, "/", w.me, w.why); !ok) return FdResult::failure(ok.error());
  return FdResult::success(std::move(root));
}

// One walk from "/" down: the directory, or nothing when a trusted link sent the walk back to "/"
// with new elements.
Result<std::optional<TrustedDir>> walkOnce(Walk& w) {
  using R = Result<std::optional<TrustedDir>>;
  auto root = openCheckedRoot(w);
  if (!root) return R::failure(root.error());
  Fd cur = std::move(root.value());
  std::string walked;
  for (std::size_t i = 0; i < w.elems.size(); ++i) {
    const std::string name = walked + "/" + w.elems[i];
    struct stat st{};
    if (auto ok = statLevel(cur.get(), w.elems[i], name, w, st); !ok) return R::failure(ok.error());
    if (S_ISLNK(st.st_mode)) {
      if (auto ok = followLink(cur.get(), i, walked, name, st, w); !ok)
        return R::failure(ok.error());
      // The elements have changed, so `i`, `cur` and `walked` no longer match them: the walk must
      // stop here and begin again.
      return R::success(std::nullopt);
    }
    auto sub = descend(cur.get(), w.elems[i], name, w);
    if (!sub) return R::failure(sub.error());
    // The next lookup starts from this checked descriptor, so renaming a directory above it cannot
    // divert the walk.
    cur = std::move(sub.value());
    walked = name;
  }
  // The path has its links resolved, so it can differ from the one asked for. With no elements the
  // loop does not run and the result is "/".
  return R::success(TrustedDir{.fd = std::move(cur), .path = walked.empty() ? "/" : walked});
}

// Walks `dir` from "/" down, one openat per level on the descriptor of the level above, checking
// each as checkTrustedPath says; with `create`, a missing level is made (mode `mode`) once its
// parent has passed, then checked like the others. A trusted link restarts the walk at "/" with
// its target in place of the walked part.
Result<TrustedDir> walkTrusted(const std::string& dir, bool create, mode_t mode, OpenFailure* why) {
  using R = Result<TrustedDir>;
  // Set first, so that failures which note nothing more precise still leave a kind. It stays set
  // on success: `why` has a meaning only after a failure.
  note(why, OpenFailure::Error);
  if (dir.empty() || dir.front() != '/') return R::failure("not an absolute path: " + dir);
  Walk w{.elems = pathElements(dir), .create = create, .mode = mode, .why = why};
  for (const auto& e : w.elems)
    if (e == "." || e == "..") return R::failure("not a clean path: " + dir);
  // Each restart has used up one of the kMaxLinks links, so there are at most 41 walks. A restart
  // checks every level again from "/".
  for (;;) {
    auto walked = walkOnce(w);
    if (!walked) return R::failure(walked.error());
    if (walked.value()) return R::success(std::move(*walked.value()));
  }
}

}  // namespace

// Makes nothing, so the mode is unused. The descriptor is dropped, so the answer holds for the
// moment of the walk; openTrustedDir keeps the directory open instead.
Status checkTrustedPath(const std::string& dir) {
  auto walked = walkTrusted(dir, false, 0, nullptr);
  return walked ? okStatus() : Status::failure(walked.error());
}

// Existing levels keep their mode. New ones must pass checkLevel as well: 0775 is refused if the
// umask leaves the group write bit, but passes under umask 022 as 0755.
Status makeTrustedDirs(const std::string& dir, mode_t mode) {
  auto walked = walkTrusted(dir, true, mode, nullptr);
  return walked ? okStatus() : Status::failure(walked.error());
}

Result<TrustedDir> openTrustedDir(const std::string& dir, bool create, mode_t mode,
                                  OpenFailure* why) {
  return walkTrusted(dir, create, mode, why);
}

}  // namespace exec
