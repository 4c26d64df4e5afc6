/*
 * Turns the mount table into a list of network shares, each with its size when `df` gives one. A
 * table line is kept only when its lower-cased type is a listed network type. Each kept share then
 * gets its own `df` run, one after another, unless it is another user's FUSE mount. A total of
 * zero is the signal for unknown sizes, passed from the parser up to the record.
 */
#include "inventory/shares.h"

#include <unistd.h>

#include <algorithm>

#include "exec/runner.h"
#include "exec/text.h"
#include "exec/values.h"
#include "platform/mounts.h"

namespace inventory {
namespace {

constexpr std::string_view kNetworkFsTypes[] = {
    "nfs",       "nfs4",       "cifs",       "smbfs",  "fuse.cifs",     "fuse.smbfs",
    "afp",       "afpfs",      "fuse.afpfs", "sshfs",  "fuse.sshfs",    "ftpfs",
    "curlftpfs", "fuse.ftpfs", "davfs",      "davfs2", "fuse.webdavfs",
};

// How long one share's df may take.
constexpr std::int64_t kDfBoundS = 10;

}  // namespace

bool isNetworkFsType(std::string_view type) {
  return std::find(std::begin(kNetworkFsTypes), std::end(kNetworkFsTypes), type) !=
         std::end(kNetworkFsTypes);
}

double kbToGB(std::int64_t kb) { return static_cast<double>(kb) / 1048576.0; }

// Counts on the column order source, total, used, available: `srv:/data 2097152 1048576 1048576
// 50% /mnt` gives 2, 1 and 1 GB. A second line holding only a long source name has one field and
// gives zeros.
DfStats parseDfOutput(std::string_view output) {
  std::vector<std::string_view> lines = exec::splitLines(output);
  if (lines.size() < 2) return {};
  std::vector<std::string_view> f = exec::fields(lines[1]);
  if (f.size() < 5) return {};
  return {.totalGB = kbToGB(exec::atoi(f[1])),
          .usedGB = kbToGB(exec::atoi(f[2])),
          .freeGB = kbToGB(exec::atoi(f[3]))};
}

DfStats dfStats(const exec::Context& ctx, const std::string& mountPoint) {
  // `-k` fixes the unit at 1024-byte blocks, which `kbToGB` relies on.
  auto out = exec::safeRun(ctx, "df", {"-k", mountPoint});
  if (!out) return {};
  return parseDfOutput(*out);
}

std::vector<payload::NetworkShare> collectNetworkShares(const exec::Context& ctx,
                                                        const platform::Root& root) {
  std::vector<payload::NetworkShare> shares;
  auto table = root.readFile(platform::kProcMounts);
  if (!table) return shares;
  for (std::string_view raw : exec::splitLines(*table)) {
    auto line = platform::parseMountsLine(raw);
    if (!line || line->fields < 6) continue;
    // The type list is lower case and compared exactly, so `NFS4` matches only after this step.
    const std::string type = exec::lowerASCII(line->fs_type);
    if (!isNetworkFsType(type)) continue;
    // Source, mount point and options stay as the table writes them (\040 undecoded).
    payload::NetworkShare share{.protocol = type,
                                .source = std::string(line->source),
                                .mount_point = std::string(line->mount_point),
                                .fs_type = type,
                                .options = std::string(line->options),
                                .total_gb = std::nullopt,
                                .used_gb = std::nullopt,
                                .free_gb = std::nullopt};
    // Another user's FUSE daemon may never answer: nothing of the client asks it anything.
    // Any other share gets a bounded df, so that a dead server costs its figures only.
    DfStats st = platform::isOtherUsersFuse(type, line->options, ::geteuid())
                     ? DfStats{}
                     : dfStats(ctx.within(kDfBoundS), share.mount_point);
    // A zero total means df was not asked or gave nothing usable, so all three sizes stay null.
    // With a known total, a zero used or free figure is left null too.
    if (st.totalGB > 0) {
      share.total_gb = st.totalGB;
      if (st.usedGB != 0) share.used_gb = st.usedGB;
      if (st.freeGB != 0) share.free_gb = st.freeGB;
    }
    shares.push_back(std::move(share));
  }
  return shares;
}

}  // namespace inventory
