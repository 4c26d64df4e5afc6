#pragma once
// Choice of the disk benchmark's scratch directory: a directory on a physical disk, found from the
// kernel's mount table, three candidate bases and the physical device-name rule.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exec/file.h"
#include "platform/root.h"

namespace bench {

// One mount-table line; all three texts empty stands for "no mount".
struct mountEntry {
  std::string MountPoint;  // decoded
  std::string FSName;      // as written in the table
  std::string Source;      // decoded
  bool empty() const { return MountPoint.empty() && FSName.empty() && Source.empty(); }
  bool operator==(const mountEntry&) const = default;
};

// File-system types that never count as a disk (compared in lower case).
extern const std::set<std::string, std::less<>> mountPseudoTypes;

// The benchmark directory and the mount it lies on (the entry may be empty).
struct BenchDir {
  std::string dir;
  mountEntry mount;
  // False when `dir` could not be made a directory the client alone can write: nothing may be
  // written there.
  bool usable = true;
  // A new "bench-client.XXXXXX" made for this run (another user holds "bench-client"): the disk
  // benchmark removes it when it ends.
  bool fresh = false;
  // The "bench-client" directories tried and not used (another user's, shared, or impossible to
  // make), in the order tried, each once: what the operator has to fix when none was usable.
  std::vector<std::string> refused;
};

// The name of the benchmark directory, and the six random characters of a fresh one after it
// ("bench-client.XXXXXX").
inline constexpr const char* kBenchDirName = "bench-client";
inline constexpr std::string_view kFreshSuffix = "XXXXXX";

// True when the lower-case form of `fsType` is in mountPseudoTypes.
bool isPseudoMountType(std::string_view fsType);
// True for a mount on a physical disk: not a pseudo type, a non-empty Source that
// platform::isPhysicalDevice accepts.
bool isPhysicalMount(const mountEntry& entry);
// Replaces every "\040" with a space; no other escape is decoded.
std::string decodeMountField(std::string_view field);

// The mount table in `text` (the /proc/mounts format), longest mount point first; entries of equal
// length keep the table's order. Lines with fewer than three fields, and other users' FUSE
// mounts, are skipped.
std::vector<mountEntry> parseMountTable(std::string_view text);
// The mount table read from /proc/mounts under `root`; empty when it cannot be read.
std::vector<mountEntry> parseProcMounts(const platform::Root& root);
std::vector<mountEntry> parseProcMounts();

// The entry with the longest mount point covering the lexically cleaned `path` (the mount point
// itself or a path below it; "/" covers everything), the last in table order among equals (the
// mount on top, the one the path reaches); else the empty one.
mountEntry findMountForPath(const std::string& path, const std::vector<mountEntry>& table);

// Lexical clean-up of a path: repeated separators, "." and ".." elements, a trailing separator.
using exec::cleanPath;

// The candidate bases in order: runtime.temp_dir, "/var/tmp", then $TMPDIR or "/tmp".
std::vector<std::string> benchDirCandidates();
// The same with runtime.temp_dir given.
std::vector<std::string> benchDirCandidates(const std::string& tempDir);
// $TMPDIR, or "/tmp" when it is unset or empty.
std::string tmpDirBase();

// "bench-client" in `base` (a path under `root` on a trusted walk), made if missing; when that
// name is not a private directory of ours (another user made it, or a link), a fresh
// "bench-client.XXXXXX" (mode 0700, mkdtemp) beside it, with `fresh` set. Empty when neither can
// be had.
std::optional<std::string> benchDirIn(const platform::Root& root, const std::string& base,
                                      bool* fresh);

// Picks "bench-client" under the first candidate on a physical mount, else under the longest
// physical mount point, else under `fallbackBase` (created if possible; `usable` says whether it
// could be). The entry reported then is the first non-physical mount met, or the empty one. A
// "bench-client" directory counts only when it is a real directory owned by the effective user,
// writable by no one else, below directories no other user can swap; when another user holds
// that name, a fresh directory of ours beside it is taken instead (BenchDir::fresh); a candidate
// below a directory another user controls is skipped. Paths are those seen under `root`, where the
// directories are created. Never fails.
BenchDir chooseBenchDirFrom(const platform::Root& root, const std::vector<mountEntry>& table,
                            const std::vector<std::string>& candidates,
                            const std::string& fallbackBase);
// chooseBenchDirFrom with the system's mount table, benchDirCandidates(tempDir) and tmpDirBase().
BenchDir chooseBenchDir(const std::string& tempDir);

}  // namespace bench
