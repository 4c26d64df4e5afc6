/*
 * Writes the document to a file with a fixed name, so each run replaces the copy of the run
 * before. The directory comes from the configuration, else the working directory, else TMPDIR or
 * /tmp, and its missing levels are created first. Settings are read from the global config::cfg,
 * which must be loaded before the call. Failures become a warning on standard output and an empty
 * path, so the caller can carry on.
 */
#include "cmd/persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/config.h"
#include "exec/debug_log.h"

namespace cmd {
namespace {

void warn(const std::string& line) {
  // Flushed at once, so the line keeps its place among other output when standard output is a pipe
  // or a file.
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

bool isDirectory(const std::string& path) {
  // stat follows links, so a link to a directory counts as one.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0755 (before the umask); existing levels are fine.
bool makeDirs(const std::string& dir, std::string& error) {
  size_t pos = 0;
  while (pos <= dir.size()) {
    // Each turn takes a longer prefix: "/var/lib/x" gives "", "/var", "/var/lib" and "/var/lib/x".
    // The empty one, from the leading slash, is skipped.
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    const std::string partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty() || isDirectory(partial)) continue;
    if (mkdir(partial.c_str(), 0755) != 0) {
      if (errno == EEXIST && isDirectory(partial)) continue;  // made meanwhile
      // An existing level that is not a directory.
      error = "mkdir " + partial + ": " + std::strerror(errno == EEXIST ? ENOTDIR : errno);
      return false;
    }
  }
  return true;
}

// Joins and cleans like a path join: "." + "f" is "f", trailing slashes go.
std::string joinPath(const std::string& dir, const std::string& file) {
  return std::filesystem::path(dir + "/" + file).lexically_normal().string();
}

}  // namespace

std::string persistPayload(const std::string& body) {
  const auto& cfg = config::cfg;
  std::string dir = cfg.payload.dir;
  if (dir.empty()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) {
      dir = cwd.string();
    } else {
      warn("WARN: impossible de déterminer le dossier d'exécution : getwd: " + ec.message() + "\n");
      const char* tmp = std::getenv("TMPDIR");
      // An empty TMPDIR counts as unset.
      dir = tmp && *tmp ? tmp : "/tmp";
    }
  }
  std::string error;
  if (!makeDirs(dir, error)) {
    warn("WARN: impossible de créer " + dir + " : " + error + "\n");
    return {};
  }
  std::string prefix = cfg.payload.prefix;
  // The payload's own prefix wins, then the one under logging, then the built-in text.
  if (prefix.empty()) prefix = cfg.logging.payload_filename_prefix;
  if (prefix.empty()) prefix = "bench_payload_";
  std::string path = joinPath(dir, prefix + "last.json");

  // A new copy is not executable or world-writable; an existing file keeps its mode.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    warn("WARN: impossible d'écrire " + path + " : open " + path + ": " + std::strerror(errno) +
         "\n");
    return {};
  }
  size_t done = 0;
  while (done < body.size()) {
    // write may take less than asked: if 4096 of 10000 bytes go, the next turn starts at byte
    // 4096. A call interrupted by a signal is simply repeated.
    ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      warn("WARN: impossible d'écrire " + path + " : write " + path + ": " + std::strerror(errno) +
           "\n");
      close(fd);
      return {};
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the path is not given until this
  // succeeds.
  if (close(fd) != 0) {
    warn("WARN: impossible d'écrire " + path + " : close " + path + ": " + std::strerror(errno) +
         "\n");
    return {};
  }
  exec::debugf("Payload sauvegardé au format JSON dans {} ({} octets)", path, done);
  return path;
}

}  // namespace cmd
