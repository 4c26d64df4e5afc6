#pragma once
// Host information: the mount list of the system and file-system usage.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/context.h"
#include "exec/result.h"
#include "platform/root.h"

namespace platform {

// The kernel's mount table in the classic form: network shares and the benchmark directory read it.
inline constexpr std::string_view kProcMounts = "/proc/mounts";

// One mount as the inventory sees it.
struct Mount {
  // The mounted source, rewritten for display: "none" or the mount's root for a source without
  // a leading "/", the earlier mount point for a further mount of a listed block device,
  // /dev/mapper links resolved, /dev/root and a list of devices ("/dev/sdc1:/dev/sdc2")
  // replaced by the kernel name of the mount's device number.
  std::string device;
  std::string mount_point;  // octal escapes decoded
  std::string fs_type;
  std::vector<std::string> options;  // per-mount options, plus "bind" for a further mount
  std::string super_options;         // the file system's own options (a FUSE mount's user_id=)
};

// True for a FUSE mount (fuse, fuseblk, fuse.<subtype>) that neither root nor `self` made: another
// user's program answers for it, and may never answer. `options` is the comma-separated text that
// carries user_id= (mountinfo's super options, the options of /proc/mounts); a FUSE mount without
// one counts as another user's.
bool isOtherUsersFuse(std::string_view fsType, std::string_view options, uid_t self);

// Every mount of process 1 (of this process when process 1's table cannot be read), pseudo file
// systems included. Reads /proc and /sys through `root`. Fails when no table can be read or a
// line of it is malformed.
[[nodiscard]] exec::Result<std::vector<Mount>> readMounts(const Root& root = Root::system());

// The same from mountinfo text; `root` serves the /dev/mapper links and /sys/dev/block names.
[[nodiscard]] exec::Result<std::vector<Mount>> parseMountinfo(std::string_view text,
                                                              const Root& root);

// One line of /proc/mounts, its fields as the table writes them (escapes not decoded).
struct MountsLine {
  std::string_view source;
  std::string_view mount_point;
  std::string_view fs_type;
  std::string_view options;  // empty on a line of three fields
  std::size_t fields = 0;    // blank-separated fields on the line (6 on a whole one)
};

// Splits one /proc/mounts line (surrounding white space trimmed) at runs of blanks; nullopt for a
// blank line or one with fewer than three fields.
std::optional<MountsLine> parseMountsLine(std::string_view line);

// Replaces each backslash and three octal digits (the kernel's escape for space, tab, newline
// and backslash) by the byte it stands for; anything else is kept as is.
std::string decodeOctalEscapes(std::string_view text);

// File-system usage in bytes, all in units of f_bsize.
struct Usage {
  std::uint64_t total = 0;  // f_blocks
  std::uint64_t free = 0;   // f_bavail: what an unprivileged user may still write
  std::uint64_t used = 0;   // f_blocks - f_bfree
};

// How long one path's statfs may take before it counts as never answering.
inline constexpr int kUsageAnswerMs = 5000;

// statfs of each real path (not under any Root: a mount point is a place in this system), in
// order, one result per path. The calls run in a child process, so that a file system that never
// answers (another user's FUSE daemon, a dead network server) holds only that child: a path
// without an answer within kUsageAnswerMs, or by ctx's deadline or an interruption, fails with
// kind Deadline and the child is abandoned (killed, left to the kernel when it cannot die); the
// next paths go to a new child. A path that cannot be examined fails naming it and the cause.
[[nodiscard]] std::vector<exec::Result<Usage>> usages(const exec::Context& ctx,
                                                      const std::vector<std::string>& paths);

}  // namespace platform
