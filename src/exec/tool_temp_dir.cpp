#include "exec/tool_temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "exec/file.h"

namespace exec {
namespace {

std::string g_dir;

std::string baseDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') {
    const std::string dir = cleanPath(tmp);
    if (checkTrustedPath(dir)) return dir;
  }
  return "/tmp";
}

}  // namespace

Status makeToolTempDir() {
  const std::string base = baseDir();
  std::string name = base + (base == "/" ? "" : "/") + "bench-client-tools.XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // mkdtemp: a new name, created 0700, never an existing directory or link.
  if (::mkdtemp(buf.data()) == nullptr) return Status::failure(sysError("mkdtemp", name, errno));
  g_dir = buf.data();
  return okStatus();
}

const std::string& toolTempDir() { return g_dir; }

void removeToolTempDir() {
  if (g_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  g_dir.clear();
}

}  // namespace exec
