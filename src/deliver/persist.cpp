#include "deliver/persist.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/config.h"
#include "exec/console.h"
#include "exec/debug_log.h"
#include "exec/file.h"
#include "exec/random.h"

namespace deliver {
namespace {

using exec::sysError;

// The copy holds serial numbers and raw tool outputs: for the effective user alone.
constexpr mode_t kCopyMode = 0600;

// Joins and cleans like a path join: "." + "f" is "f", trailing slashes go. The same rule as the
// outbox's, so that one payload.dir names one directory for both.
std::string joinPath(const std::string& dir, const std::string& file) {
  return exec::cleanPath(dir + "/" + file);
}

std::string randomSuffix() {
  unsigned char bytes[8] = {};
  exec::randomBytes(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Writes all of `body`; `path` only names the file in the error.
bool writeAll(int fd, const std::string& body, const std::string& path, std::string& error) {
  auto st = exec::writeAll(fd, body, path);
  if (!st) error = st.error();
  return st.ok();
}

// `name` in the directory `dirFd`; `path` names the file in messages.
struct Target {
  int dirFd;
  std::string name;
  std::string path;
};

bool writeInPlace(const Target& t, const std::string& body, std::string& error) {
  // A new copy is private (created exclusively); an existing file keeps its mode, and must be a
  // regular file of ours with one name (checked before it is truncated). Appending to the emptied
  // file writes from its start.
  auto opened = exec::openForAppend(t.name, exec::FileRules{}, kCopyMode, t.dirFd, nullptr, t.path);
  if (!opened) {
    error = opened.error();
    return false;
  }
  exec::Fd fd = std::move(opened).value();
  if (ftruncate(fd.get(), 0) != 0) {
    error = sysError("truncate", t.path, errno);
    return false;
  }
  bool ok = writeAll(fd.get(), body, t.path, error);
  if (fd.close() != 0 && ok) {
    error = sysError("close", t.path, errno);
    ok = false;
  }
  return ok;
}

// The new copy is written beside the old one and renamed over it, so a failed write (a full
// disk) leaves the earlier copy whole and no truncated document. It takes the earlier copy's mode
// without group or other write and without execute bits, and stays the client's own: a copy left
// by another user (the directory may be shared) must not hand them the new one, nor let them
// write it. A symbolic link at that name is replaced, never followed. A directory that takes no
// new file gets the copy rewritten in place.
bool replaceFile(const Target& t, const std::string& body, std::string& error) {
  if (t.name.find('/') != std::string::npos) {
    // A prefix holding "/" would reach a directory no one checked.
    error = "open " + t.path + ": the prefix is a file name, not a path";
    return false;
  }
  struct stat old{};
  const bool exists = fstatat(t.dirFd, t.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(old.st_mode)) {
    error = sysError("open", t.path, EISDIR);
    return false;
  }
  // An unpredictable name, made afresh: nothing another user prepared is reused.
  std::string tmp;
  exec::Fd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    tmp = t.name + ".tmp-" + randomSuffix();
    auto created = exec::createNew(tmp, kCopyMode, t.dirFd);
    if (created) fd = std::move(created).value();
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid() && (errno == EACCES || errno == EPERM)) return writeInPlace(t, body, error);
  if (!fd.valid()) {
    error = sysError("open", t.path, errno);
    return false;
  }
  // Only our own earlier copy hands its mode on: a file another user planted there, 0644, would
  // otherwise give them the new document to read.
  if (exists && S_ISREG(old.st_mode) && old.st_uid == geteuid()) {
    (void)fchmod(fd.get(), old.st_mode & 0666 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
  }
  bool ok = writeAll(fd.get(), body, t.path, error);
  if (ok && fsync(fd.get()) != 0) {
    error = sysError("fsync", t.path, errno);
    ok = false;
  }
  if (fd.close() != 0 && ok) {
    error = sysError("close", t.path, errno);
    ok = false;
  }
  if (ok && renameat(t.dirFd, tmp.c_str(), t.dirFd, t.name.c_str()) != 0) {
    error = sysError("rename", t.path, errno);
    ok = false;
  }
  if (!ok) unlinkat(t.dirFd, tmp.c_str(), 0);
  return ok;
}

}  // namespace

std::string persistPayload(const std::string& body, const config::PayloadSection& payload,
                           const config::Logging& logging) {
  std::string dir = payload.dir;
  if (dir.empty()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) {
      dir = cwd.string();
    } else {
      exec::say("WARN: impossible de déterminer le dossier d'exécution : getwd: {}\n",
                ec.message());
      const char* tmp = std::getenv("TMPDIR");
      dir = tmp && *tmp ? tmp : "/tmp";
    }
  }
  // Created and checked level by level: another user's link or directory on the way would
  // receive root's copy.
  const std::string abs = exec::absolutePath(dir);
  exec::OpenFailure why = exec::OpenFailure::Error;
  auto opened =
      abs.empty()
          ? exec::Result<exec::TrustedDir>::failure("getwd: " + std::string(std::strerror(ENOENT)))
          : exec::openTrustedDir(abs, /*create=*/true, 0755, &why);
  if (!opened && why == exec::OpenFailure::Refused) {
    exec::say("WARN: dossier {} refusé ({}), copie non enregistrée\n", dir, opened.error());
    return {};
  }
  if (!opened) {
    exec::say("WARN: impossible de créer {} : {}\n", dir, opened.error());
    return {};
  }
  std::string error;
  std::string prefix = payload.prefix;
  if (prefix.empty()) prefix = logging.payload_filename_prefix;
  if (prefix.empty()) prefix = "bench_payload_";
  std::string path = joinPath(dir, prefix + "last.json");

  if (!replaceFile({.dirFd = opened->fd.get(), .name = prefix + "last.json", .path = path}, body,
                   error)) {
    exec::say("WARN: impossible d'écrire {} : {}\n", path, error);
    return {};
  }
  exec::debugf("Payload sauvegardé au format JSON dans {} ({} octets)", path, body.size());
  return path;
}

}  // namespace deliver
