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
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// mkdir -p with mode 0755 (before the umask); an existing directory is fine.
bool makeDirs(const std::string& dir, std::string& error) {
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "mkdir " + partial + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "mkdir " + dir + ": " + std::strerror(ENOTDIR);
    return false;
  }
  return true;
}

// Joins and cleans like a path join: "." + "f" is "f", trailing slashes go.
std::string joinPath(const std::string& dir, const std::string& file) {
  std::string p = std::filesystem::path(dir + "/" + file).lexically_normal().string();
  return p;
}

}  // namespace

std::string persistPayload(const std::string& body) {
  const auto& cfg = config::cfg;
  std::string dir = cfg.payload.dir;
  if (dir.empty()) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) {
      dir = cwd;
    } else {
      warn(std::string("WARN: impossible de déterminer le dossier d'exécution : getwd: ") +
           std::strerror(errno) + "\n");
      const char* tmp = std::getenv("TMPDIR");
      dir = tmp && *tmp ? tmp : "/tmp";
    }
  }
  std::string error;
  if (!makeDirs(dir, error)) {
    warn("WARN: impossible de créer " + dir + " : " + error + "\n");
    return {};
  }
  std::string prefix = cfg.payload.prefix;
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
  if (close(fd) != 0) {
    warn("WARN: impossible d'écrire " + path + " : close " + path + ": " + std::strerror(errno) +
         "\n");
    return {};
  }
  exec::debugf("Payload sauvegardé au format JSON dans {} ({} octets)", path, done);
  return path;
}

}  // namespace cmd
