#include "bench/bench_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "config/config.h"
#include "exec/file.h"
#include "exec/text.h"
#include "exec/values.h"
#include "platform/device_names.h"
#include "platform/mounts.h"

namespace bench {

const std::set<std::string, std::less<>> mountPseudoTypes = {
    "tmpfs",   "overlay",    "squashfs", "ramfs",   "devtmpfs", "cgroup",
    "cgroup2", "securityfs", "tracefs",  "fusectl", "debugfs",  "devpts",
};

namespace {

constexpr mode_t kDirMode = 0755;

// Scratch files go into the "bench-client" directory and fio reopens them by name: an existing
// one is used only when it is a real directory of ours that no one else can write, below
// directories no one else can swap.
bool isPrivateDir(const std::string& hostPath) {
  return exec::checkTrustedPath(hostPath).ok() && exec::openPrivateDir(hostPath).ok();
}

// "bench-client" (a host path) inside an existing directory, made if missing.
bool makeBenchDir(const std::string& hostPath) {
  return exec::makeDir(hostPath, kDirMode).ok() && isPrivateDir(hostPath);
}

// The path under `root` of the host path `host`; empty when it lies outside the root.
std::string seenPath(const platform::Root& root, const std::string& host) {
  const std::string& top = root.dir();
  if (top == "/" || top.empty()) return host;
  const std::string prefix = cleanPath(top);
  if (host == prefix) return "/";
  if (host.starts_with(prefix + "/")) return host.substr(prefix.size());
  return {};
}

}  // namespace

std::optional<std::string> benchDirIn(const platform::Root& root, const std::string& base,
                                      bool* fresh) {
  *fresh = false;
  // Nothing is made in a base another user could swap or write.
  if (!exec::checkTrustedPath(root.path(base)).ok()) return std::nullopt;
  std::string dir = cleanPath(base + "/" + kBenchDirName);
  if (makeBenchDir(root.path(dir))) return dir;
  // Another user took the name: a new directory of our own beside it, never their choice of
  // another place.
  std::string made = root.path(dir) + "." + std::string(kFreshSuffix);
  if (::mkdtemp(made.data()) == nullptr) return std::nullopt;
  *fresh = true;
  return dir + made.substr(made.size() - kFreshSuffix.size() - 1);
}

namespace {

// The absolute, cleaned form of `path`; empty when the working directory cannot be found.
}  // namespace

bool isPseudoMountType(std::string_view fsType) {
  return mountPseudoTypes.contains(exec::lowerASCII(fsType));
}

bool isPhysicalMount(const mountEntry& entry) {
  return !isPseudoMountType(entry.FSName) && !entry.Source.empty() &&
         platform::isPhysicalDevice(entry.Source);
}

std::string decodeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size();) {
    if (field.substr(i, 4) == "\\040") {
      out += ' ';
      i += 4;
    } else {
      out += field[i++];
    }
  }
  return out;
}

std::vector<mountEntry> parseMountTable(std::string_view text) {
  std::vector<mountEntry> table;
  for (std::string_view raw : exec::splitLines(text)) {
    auto line = platform::parseMountsLine(raw);
    if (!line) continue;
    // Another user's FUSE mount is no disk of the machine (its source is hers to choose), and
    // nothing may be made there.
    if (platform::isOtherUsersFuse(line->fs_type, line->options, ::geteuid())) continue;
    table.push_back({.MountPoint = decodeMountField(line->mount_point),
                     .FSName = std::string(line->fs_type),
                     .Source = decodeMountField(line->source)});
  }
  // Stable, so a file system mounted over another at the same place keeps the table's order.
  std::stable_sort(table.begin(), table.end(), [](const mountEntry& a, const mountEntry& b) {
    return a.MountPoint.size() > b.MountPoint.size();
  });
  return table;
}

std::vector<mountEntry> parseProcMounts(const platform::Root& root) {
  auto text = root.readFile(platform::kProcMounts);
  if (!text.ok()) return {};
  return parseMountTable(text.value());
}

std::vector<mountEntry> parseProcMounts() { return parseProcMounts(platform::Root::system()); }

std::string tmpDirBase() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

std::vector<std::string> benchDirCandidates() {
  return benchDirCandidates(config::cfg.runtime.temp_dir);
}

std::vector<std::string> benchDirCandidates(const std::string& tempDir) {
  return {tempDir, "/var/tmp", tmpDirBase()};
}

BenchDir chooseBenchDirFrom(const platform::Root& root, const std::vector<mountEntry>& table,
                            const std::vector<std::string>& candidates,
                            const std::string& fallbackBase) {
  mountEntry fallback;
  bool fresh = false;
  std::vector<std::string> refused;
  auto refuse = [&](const std::string& dir) {
    if (std::find(refused.begin(), refused.end(), dir) == refused.end()) refused.push_back(dir);
  };
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    std::string abs = exec::absolutePath(candidate);
    if (abs.empty()) continue;
    // Its missing levels are made only below directories no other user controls; a link of
    // root's on the way (/var/run) counts as its target, whose mount is the one measured.
    auto made = exec::openTrustedDir(root.path(abs), /*create=*/true, kDirMode);
    if (!made) {
      refuse(cleanPath(abs + "/" + kBenchDirName));
      continue;
    }
    const std::string base = seenPath(root, made->path);
    if (base.empty()) continue;
    mountEntry m = findMountForPath(base, table);
    if (m.MountPoint.empty()) continue;
    if (isPhysicalMount(m)) {
      if (auto dir = benchDirIn(root, base, &fresh))
        return {.dir = *dir, .mount = m, .fresh = fresh, .refused = refused};
      refuse(cleanPath(base + "/" + kBenchDirName));
      continue;
    }
    if (fallback.empty()) fallback = m;
  }
  for (const auto& m : table) {
    if (m.MountPoint.empty() || isPseudoMountType(m.FSName)) continue;
    if (!m.Source.empty() && platform::isPhysicalDevice(m.Source)) {
      const std::string base = cleanPath(m.MountPoint);
      if (auto dir = benchDirIn(root, base, &fresh))
        return {.dir = *dir, .mount = m, .fresh = fresh, .refused = refused};
      refuse(cleanPath(base + "/" + kBenchDirName));
      continue;
    }
    if (fallback.empty()) fallback = m;
  }
  std::string dir = cleanPath(fallbackBase + "/" + kBenchDirName);
  const std::string host = root.path(exec::absolutePath(dir));
  // makeTrustedDirs has checked every level on the way.
  if (exec::makeTrustedDirs(host, kDirMode).ok() && exec::openPrivateDir(host).ok())
    return {.dir = dir, .mount = fallback, .refused = refused};
  const std::string absBase = exec::absolutePath(fallbackBase);
  if (auto made = absBase.empty() ? std::nullopt : benchDirIn(root, absBase, &fresh); made && fresh)
    return {.dir = *made, .mount = fallback, .fresh = true, .refused = refused};
  refuse(dir);
  return {.dir = dir, .mount = fallback, .usable = false, .refused = refused};
}

BenchDir chooseBenchDir(const std::string& tempDir) {
  const platform::Root& root = platform::Root::system();
  return chooseBenchDirFrom(root, parseProcMounts(root), benchDirCandidates(tempDir), tmpDirBase());
}

mountEntry findMountForPath(const std::string& path, const std::vector<mountEntry>& table) {
  const std::string clean = cleanPath(path);
  const mountEntry* best = nullptr;
  long bestLen = -1;
  for (const auto& m : table) {
    if (m.MountPoint.empty()) continue;
    // A mount point covers a path at a "/" boundary only: /tmp is not the mount of /tmp2/x.
    const bool covers = m.MountPoint == "/" || clean == m.MountPoint ||
                        (clean.starts_with(m.MountPoint) && clean[m.MountPoint.size()] == '/');
    if (!covers) continue;
    const long len = static_cast<long>(m.MountPoint.size());
    // Of two mounts on one point the later hides the earlier: the last in table order is the
    // one the path reaches.
    if (len >= bestLen) {
      best = &m;
      bestLen = len;
    }
  }
  return best != nullptr ? *best : mountEntry{};
}

}  // namespace bench
