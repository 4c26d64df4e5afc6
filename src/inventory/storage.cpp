/*
 * Builds the storage inventory in layers, from the mount table down to the drives. Mounts that
 * pass the filter become partition records, and those that lead to a physical disk also create an
 * entry in a map keyed by device path. lsblk then completes or adds entries, and SMART annotation
 * runs last on each of them. Both sources spell a disk's path the same way, so a disk with several
 * partitions is one record.
 */
#include "inventory/storage.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "exec/debug_log.h"
#include "exec/runner.h"
#include "exec/text.h"
#include "exec/values.h"

namespace inventory {
namespace {

constexpr std::array<std::string_view, 10> kPseudoFSTypes = {
    "tmpfs",   "sysfs",  "proc",       "devtmpfs", "cgroup",
    "cgroup2", "devpts", "securityfs", "squashfs", "overlay"};
constexpr std::array<std::string_view, 4> kSystemMountPrefixes = {"/run/docker", "/sys", "/proc",
                                                                  "/dev"};

bool startsWithAny(std::string_view s, auto const& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

// The usage of each mount, asked of a child all at once; an empty mount point is not asked.
std::vector<std::optional<platform::Usage>> usagesOf(
    const exec::Context& ctx, const std::vector<const platform::Mount*>& ms) {
  std::vector<std::string> points;
  for (const platform::Mount* m : ms) {
    if (!m->mount_point.empty()) points.push_back(m->mount_point);
  }
  std::vector<exec::Result<platform::Usage>> answers = platform::usages(ctx, points);
  std::vector<std::optional<platform::Usage>> out;
  // Answers are matched to points by position, so `next` advances only for a mount that was asked,
  // while `out` gets one entry per mount. Mount points a, empty, b give answers[0], nothing,
  // answers[1].
  std::size_t next = 0;
  for (const platform::Mount* m : ms) {
    if (m->mount_point.empty()) {
      out.emplace_back();
      continue;
    }
    const exec::Result<platform::Usage>& u = answers[next++];
    if (!u && u.fault().kind == exec::ErrorKind::Deadline) {
      exec::debugf("Taille de {} non lue : {}", m->mount_point, u.error());
    }
    out.push_back(u ? std::optional(*u) : std::nullopt);
  }
  return out;
}

// An unread usage counts as 0 bytes: the partition is still listed, with a total of 0 and null
// used and free figures.
std::int64_t usageTotal(const std::optional<platform::Usage>& u) {
  return u ? static_cast<std::int64_t>(u->total) : 0;
}

}  // namespace

double bytesToGB(std::int64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

std::string guessDiskType(const std::string& path, const platform::Root& root) {
  std::string p = exec::lowerASCII(path);
  if (p.find("nvme") == std::string::npos && p.find("sd") == std::string::npos) {
    return p.find("hd") != std::string::npos ? "hdd" : "disk";
  }
  // The name alone cannot tell a spinning sd disk from a solid-state one; the kernel can.
  std::string name = path.substr(path.rfind('/') + 1);
  auto rotational = root.readFile("/sys/block/" + name + "/queue/rotational");
  // For `/dev/sda` the flag comes from /sys/block/sda/queue/rotational. An unreadable flag, or any
  // text other than 1, leaves the answer at "ssd".
  if (!name.empty() && rotational && exec::trimSpace(*rotational) == "1") return "hdd";
  return "ssd";
}

std::string deriveDeviceRoot(const std::string& device, const platform::Root& root) {
  if (device.empty() || !device.starts_with("/dev/")) return device;
  size_t p = device.rfind('p');
  size_t s = device.rfind('/');
  // The `p` must lie in the last path component and be followed by a number. `/dev/loop0` passes
  // both tests, so the existence check decides: without a `/dev/loo`, the cut is refused.
  if (p != std::string::npos && p > s && exec::parseInt(std::string_view(device).substr(p + 1)) &&
      root.exists(device.substr(0, p))) {
    return device.substr(0, p);
  }
  // Names without a `p` separator lose their trailing digits, as `/dev/sda1` does. A whole disk
  // such as `/dev/nvme0n1` would become `/dev/nvme0n`; as that does not exist, the input is
  // returned.
  size_t end = device.find_last_not_of("0123456789");
  std::string stripped = end == std::string::npos ? std::string() : device.substr(0, end + 1);
  if (!stripped.empty() && stripped != device && root.exists(stripped)) return stripped;
  return device;
}

bool shouldSkipPartition(const platform::Mount& mount) {
  if (mount.device.empty()) return true;
  std::string fs = exec::lowerASCII(mount.fs_type);
  if (std::find(kPseudoFSTypes.begin(), kPseudoFSTypes.end(), fs) != kPseudoFSTypes.end()) {
    return true;
  }
  if (fs.find("nsfs") != std::string::npos) return true;
  if (startsWithAny(mount.mount_point, kSystemMountPrefixes)) return true;
  // Another user's FUSE mount is not the machine's storage, whatever source it names (a
  // /dev/sdz1 of its choice would become a disk), and its daemon may never answer.
  if (platform::isOtherUsersFuse(mount.fs_type, mount.super_options, ::geteuid())) return true;
  return isIgnoredDevice(mount.device);
}

void addLsblkDevice(const LsblkDevice& entry, DeviceMap& devices) {
  if (entry.type == "disk") {
    std::string path = "/dev/" + entry.name;
    if (!isPhysicalDevice(path) || isIgnoredDevice(path)) return;
    // A disk already found through its mounts keeps its record and type; one that only lsblk knows
    // starts with just its name, and no type is set here. Empty lsblk fields leave earlier values
    // alone.
    auto [it, inserted] = devices.try_emplace(path);
    payload::StorageDevice& d = it->second;
    if (inserted) d.name = path;
    if (!entry.tran.empty()) d.interface = exec::lowerASCII(entry.tran);
    if (!entry.vendor.empty()) d.vendor = entry.vendor;
    if (!entry.model.empty()) d.model = entry.model;
    if (!entry.serial.empty()) d.serial = entry.serial;
    // The whole disk's size replaces a file-system size: 500107862016 bytes gives about 465.76 GB.
    // An unparsable or non-positive size keeps what was there.
    if (auto size = exec::parseInt(entry.size); size && *size > 0) d.capacity_gb = bytesToGB(*size);
  }
  for (const LsblkDevice& child : entry.children) addLsblkDevice(child, devices);
}

void populateDevicesFromLsblk(const exec::Context& ctx, DeviceMap& devices) {
  // `-b` asks for sizes in plain bytes, which `addLsblkDevice` parses as an integer.
  auto out =
      exec::safeRun(ctx, "lsblk", {"-J", "-b", "-o", "NAME,TYPE,TRAN,VENDOR,MODEL,SERIAL,SIZE"});
  if (!out) {
    exec::debugf("lsblk JSON échoue: {}", out.error());
    return;
  }
  auto entries = parseLsblkOutput(*out);
  if (!entries) {
    exec::debugf("lsblk JSON parse échoue: {}", entries.error());
    return;
  }
  for (const LsblkDevice& entry : *entries) addLsblkDevice(entry, devices);
}

payload::StorageDetails collectStorageInfo(const exec::Context& ctx, const platform::Root& root,
                                           const SmartOpener& smart) {
  payload::StorageDetails details;
  auto mounts = platform::readMounts(root);
  if (!mounts) return details;

  // Points into `mounts`, which must stay alive and unchanged; `usage[i]` belongs to `kept[i]`.
  std::vector<const platform::Mount*> kept;
  for (const platform::Mount& m : *mounts) {
    if (!shouldSkipPartition(m)) kept.push_back(&m);
  }
  const std::vector<std::optional<platform::Usage>> usage = usagesOf(ctx, kept);

  DeviceMap devices;
  std::vector<payload::PartitionInfo> partitions;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const platform::Mount& m = *kept[i];
    const std::optional<platform::Usage>& u = usage[i];
    partitions.push_back(payload::PartitionInfo{
        .name = m.device,
        .mount_point = m.mount_point,
        .fs_type = m.fs_type,
        .total_gb = bytesToGB(usageTotal(u)),
        .used_gb = u ? std::optional(bytesToGB(static_cast<std::int64_t>(u->used))) : std::nullopt,
        .free_gb = u ? std::optional(bytesToGB(static_cast<std::int64_t>(u->free))) : std::nullopt,
    });
    std::string key = deriveDeviceRoot(m.device, root);
    if (!isPhysicalDevice(key)) continue;
    auto [it, inserted] = devices.try_emplace(key);
    if (inserted) {
      it->second.name = key;
      it->second.type = guessDiskType(key, root);
    }
    // Provisional: each readable partition overwrites the previous one's figure, until lsblk
    // supplies the disk's own size.
    if (u) it->second.capacity_gb = bytesToGB(usageTotal(u));
  }

  // lsblk runs after the mounts so that its size wins, and before SMART because the annotation
  // sets the vendor only when it is still empty.
  populateDevicesFromLsblk(ctx, devices);
  for (auto& [path, device] : devices) annotateSmartDevice(&device, smart);

  // The map is ordered by the paths' bytes, which is the order of the list.
  if (!devices.empty()) {
    details.devices.emplace();
    for (auto& [path, device] : devices) details.devices->push_back(device);
  }
  if (!partitions.empty()) details.partitions = std::move(partitions);
  return details;
}

}  // namespace inventory
