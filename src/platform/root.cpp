/*
 * Answers file queries by putting a directory prefix before each absolute path. The queries all go
 * through path(), which relies on the constructor having trimmed dir_. Only readFileOnce keeps
 * state, which copies of a Root share.
 */
#include "platform/root.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "exec/file.h"

namespace platform {

Root::Root(std::string dir) : dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

const Root& Root::system() {
  static const Root root("/");
  return root;
}

std::string Root::path(std::string_view abs) const {
  if (dir_ == "/") return std::string(abs);
  std::string p = dir_;
  // Under "/fix", "proc/stat" gives "/fix/proc/stat".
  if (abs.empty() || abs[0] != '/') p += '/';
  p += abs;
  return p;
}

exec::Result<std::string> Root::readFile(std::string_view abs) const {
  return exec::readFile(path(abs));
}

exec::Result<std::string> Root::readFileOnce(std::string_view abs) const {
  // Held during the read too, so simultaneous first callers cause one read.
  std::lock_guard lock(kept_->mu);
  auto it = kept_->texts.find(abs);
  // A failed read is kept as well and never retried.
  if (it == kept_->texts.end()) it = kept_->texts.emplace(std::string(abs), readFile(abs)).first;
  return it->second;
}

bool Root::exists(std::string_view abs) const {
  struct stat st{};
  // stat follows links: a dangling one counts as absent.
  return stat(path(abs).c_str(), &st) == 0;
}

bool Root::isDirectory(std::string_view abs) const { return exec::isDirectory(path(abs)); }

std::vector<std::string> Root::listDir(std::string_view abs) const {
  std::vector<std::string> names;
  DIR* d = opendir(path(abs).c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Root::readLink(std::string_view abs) const {
  char buf[4096];
  ssize_t n = readlink(path(abs).c_str(), buf, sizeof buf);
  // readlink writes no terminator, so n sets the length; targets beyond 4096 bytes are cut.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace platform
