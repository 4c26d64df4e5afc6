#include "bench/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "bench/bench_dir.h"
#include "bench/tool_output.h"
#include "config/config.h"
#include "exec/debug_log.h"
#include "exec/file.h"
#include "exec/runner.h"
#include "exec/values.h"

namespace bench {
namespace {

using nlohmann::json;

payload::DiskResult fallbackRow(const DirectDiskMetrics& direct) {
  return {.read_mb_s = direct.ReadMBs,
          .write_mb_s = direct.WriteMBs,
          .score = exec::averagePositive({direct.ReadMBs, direct.WriteMBs})};
}

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Removes the fio scratch file when the benchmark returns, whichever way; failures are ignored.
class ScratchFile {
 public:
  explicit ScratchFile(std::string path) : path_(std::move(path)) {}
  ~ScratchFile() { ::unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// "bench-" + one or more ASCII digits + ".fio", the names runFio gives its scratch files.
bool isFioScratchName(std::string_view name) {
  constexpr std::string_view kPrefix = "bench-", kSuffix = ".fio";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view digits = name.substr(kPrefix.size());
  if (digits.size() < kSuffix.size()) return false;
  digits.remove_suffix(kSuffix.size());
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A directory of ours that only we can enter: a fresh benchmark directory (mode 0700).
bool isOwnPrivateDir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// "bench-client." + six characters: the names benchDirIn gives fresh directories.
bool isFreshDirName(std::string_view name) {
  const std::string prefix = std::string(kBenchDirName) + ".";
  return name.size() == prefix.size() + kFreshSuffix.size() && name.starts_with(prefix);
}

// The names the direct test and fio give their scratch files.
bool isScratchName(std::string_view name) {
  if (isFioScratchName(name)) return true;
  const auto& plan = directTestPlan();
  return std::any_of(plan.begin(), plan.end(), [&](const DirectTest& t) { return t.name == name; });
}

// Until the benchmark returns: a fresh directory is removed (its scratch files are gone by then).
class FreshDir {
 public:
  explicit FreshDir(const BenchDir& target) : path_(target.fresh ? target.dir : "") {}
  ~FreshDir() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  FreshDir(const FreshDir&) = delete;
  FreshDir& operator=(const FreshDir&) = delete;

 private:
  std::string path_;
};

}  // namespace

void removeStaleFreshDirs(const std::string& base, std::chrono::system_clock::time_point now) {
  // The base passed the trusted walk when the fresh directory was made beside it: walked again
  // here, so that no level on the way can have become a link.
  auto trusted = exec::openTrustedDir(base, /*create=*/false);
  if (!trusted) return;
  exec::Fd baseFd(::openat(trusted->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!baseFd.valid()) return;
  DIR* d = ::fdopendir(baseFd.release());
  if (d == nullptr) return;
  const auto cutoff =
      std::chrono::floor<std::chrono::seconds>(now - std::chrono::hours(1)).time_since_epoch();
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (!isFreshDirName(e->d_name)) continue;
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !isOwnPrivateDir(st) ||
        st.st_mtim.tv_sec >= cutoff.count())
      continue;
    exec::Fd sub(::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid() || ::fstat(sub.get(), &st) != 0 || !isOwnPrivateDir(st)) continue;
    if (DIR* inner = ::fdopendir(sub.release())) {
      const int innerFd = ::dirfd(inner);
      while (const dirent* f = ::readdir(inner)) {
        struct stat fst{};
        if (isScratchName(f->d_name) &&
            ::fstatat(innerFd, f->d_name, &fst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(fst.st_mode))
          ::unlinkat(innerFd, f->d_name, 0);
      }
      ::closedir(inner);
    }
    // Anything else inside keeps the directory.
    ::unlinkat(fd, e->d_name, AT_REMOVEDIR);
  }
  ::closedir(d);
}

void removeStaleFioScratch(const std::string& dir, std::chrono::system_clock::time_point now) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Compared as (seconds, nanoseconds): a far-future file time does not fit in nanoseconds.
  const auto cutoff = (now - std::chrono::hours(1)).time_since_epoch();
  const auto cutoffSec = std::chrono::floor<std::chrono::seconds>(cutoff);
  const long long cutoffNsec = std::chrono::nanoseconds(cutoff - cutoffSec).count();
  // Names are looked at relative to the directory opened, never through a symbolic link.
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (!isFioScratchName(e->d_name)) continue;
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const long long sec = st.st_mtim.tv_sec;
    if (sec < cutoffSec.count() || (sec == cutoffSec.count() && st.st_mtim.tv_nsec < cutoffNsec))
      ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

double convertBW(const json* node) {
  if (node == nullptr || !node->is_number()) return 0;
  return reportFigure(node->get<double>()) / 1024;
}

std::string fioFileName(std::string_view path) {
  // fio splits a file name at ':' into several files; "\:" is its escape for a literal one.
  std::string out;
  for (char c : path) {
    if (c == ':') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> fioArgs(const std::string& path) {
  return {"--name=bench",
          "--ioengine=libaio",
          "--rw=randrw",
          "--bs=4k",
          "--direct=1",
          "--size=500M",
          "--numjobs=1",
          "--runtime=" + std::to_string(kFioRuntimeSeconds),
          "--time_based",
          "--output-format=json",
          "--filename=" + fioFileName(path)};
}

payload::DiskResult applyFioReport(const std::string& text, const DirectDiskMetrics& direct,
                                   Shortfall* why) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    noteUnreadable(why, "", "fio");
    return fallbackRow(direct);
  }

  double read = direct.ReadMBs;
  double write = direct.WriteMBs;
  double iopsRead = 0, iopsWrite = 0, latency = 0;
  const json* jobs = doc.is_object() ? member(doc, "jobs") : nullptr;
  if (jobs != nullptr && jobs->is_array() && !jobs->empty() && jobs->front().is_object()) {
    const json& job = jobs->front();
    if (const json* r = member(job, "read"); r != nullptr && r->is_object()) {
      read = exec::maxFloat(convertBW(member(*r, "bw")), read);
      iopsRead = reportFigure(exec::convertFloat(member(*r, "iops")));
      if (const json* clat = member(*r, "clat_ns"); clat != nullptr && clat->is_object()) {
        latency = reportFigure(exec::convertFloat(member(*clat, "mean"))) / 1000000;
      }
    }
    if (const json* w = member(job, "write"); w != nullptr && w->is_object()) {
      write = exec::maxFloat(convertBW(member(*w, "bw")), write);
      iopsWrite = reportFigure(exec::convertFloat(member(*w, "iops")));
    }
  } else {
    noteUnreadable(why, "", "fio");
  }
  payload::DiskResult res{.read_mb_s = exec::round2(read),
                          .write_mb_s = exec::round2(write),
                          .iops_read = exec::round2(iopsRead),
                          .iops_write = exec::round2(iopsWrite),
                          .latency_ms = exec::round2(latency),
                          .score = exec::round2(exec::averagePositive({read, write}))};
  exec::debugf("[3/6] Bench disque final -> read={:.2f} MB/s write={:.2f} MB/s score={:.2f}",
               res.read_mb_s, res.write_mb_s, res.score);
  return res;
}

payload::DiskResult runFio(const exec::Context& ctx, const std::string& dir,
                           const DirectDiskMetrics& direct, Shortfall* why) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  ScratchFile scratch(
      cleanPath(dir + "/" +
                fmt::format("bench-{}.fio",
                            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())));
  auto out = exec::safeRun(ctx, "fio", fioArgs(scratch.path()));
  if (!out.ok()) {
    noteToolFailure(why, "", "fio", out.fault());
    return fallbackRow(direct);
  }
  return applyFioReport(out.value(), direct, why);
}

payload::DiskResult runDiskBench(const exec::Context& ctx, Shortfall* why) {
  return runDiskBench(ctx, config::cfg.benchmarks.disk_fio, config::cfg.runtime.temp_dir, why);
}

payload::DiskResult runDiskBench(const exec::Context& ctx, const config::BenchTool& tool,
                                 const std::string& tempDir, Shortfall* why) {
  if (!tool.enabled) return {};
  BenchDir target = chooseBenchDir(tempDir);
  exec::debugf("[3/6] Bench disque cible : {} (mount={} fstype={} source={})", target.dir,
               target.mount.MountPoint, target.mount.FSName, target.mount.Source);
  if (!target.usable) {
    // Another user owns or can write it: no scratch file may go there.
    exec::debugf("[3/6] Bench disque : {} refusé (pas un dossier privé), aucun fichier écrit",
                 target.dir);
    noteNoPrivateDir(why, target.refused);
    return {};
  }
  FreshDir removeAtEnd(target);
  const auto now = std::chrono::system_clock::now();
  // What runs killed before us left: scratch files in "bench-client", and their fresh
  // directories when that name is another user's.
  removeStaleFioScratch(target.dir, now);
  if (target.fresh) removeStaleFreshDirs(cleanPath(target.dir + "/.."), now);
  DirectDiskMetrics direct = runDirectDiskTests(ctx, target.dir, target.mount);
  if (why != nullptr && direct.ReadMBs <= 0 && direct.WriteMBs <= 0) {
    why->note(ctx.done() ? "délai" : "échec",
              ctx.done() ? "délai d'exécution dépassé pendant le test direct"
                         : "test direct sans débit dans " + target.dir);
  }
  return runFio(ctx, target.dir, direct, why);
}

}  // namespace bench
