#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/context.h"
#include "exec/result.h"
#include "inventory/lsblk.h"
#include "inventory/smart.h"
#include "payload/records.h"
#include "platform/device_names.h"
#include "platform/mounts.h"
#include "platform/root.h"

namespace inventory {

// Device path -> record; the record's name equals its key.
using DeviceMap = std::map<std::string, payload::StorageDevice>;

// Mounted partitions with usage and physical disks with lsblk and SMART details. Gives an empty
// record when the mount list cannot be read; any later lost source only leaves fields at zero.
// The usage is read in a child process (platform::usages): a mount that never answers costs its
// figures and a few seconds, never the run.
// Reads /proc, /sys and /dev under `root` and drives through `smart`.
payload::StorageDetails collectStorageInfo(const exec::Context& ctx,
                                           const platform::Root& root = platform::Root::system(),
                                           const SmartOpener& smart = platform::openSmartDevice);

// Runs lsblk and merges its disks into `devices`; on a failure or a bad document, writes a trace
// line and leaves `devices` as it was.
void populateDevicesFromLsblk(const exec::Context& ctx, DeviceMap& devices);
// Records `entry` when it is a physical disk (a disk that is not hides its children too), then
// visits its children.
void addLsblkDevice(const LsblkDevice& entry, DeviceMap& devices);

// The parent disk of a partition path (/dev/nvme0n1p2 -> /dev/nvme0n1, /dev/sda1 -> /dev/sda)
// when that path exists under `root`; otherwise the input unchanged.
std::string deriveDeviceRoot(const std::string& device,
                             const platform::Root& root = platform::Root::system());
// True for a mount left out of the inventory: no device, pseudo or namespace file system, a
// system mount point, another user's FUSE mount, or an ignored device.
bool shouldSkipPartition(const platform::Mount& mount);
// The device-name rules live below, where the benchmark directory choice reaches them too.
using platform::isIgnoredDevice;
using platform::isPhysicalDevice;
// "ssd" for nvme and sd names (but "hdd" when /sys/block/<name>/queue/rotational reads 1),
// "hdd" for hd names, "disk" otherwise.
std::string guessDiskType(const std::string& path,
                          const platform::Root& root = platform::Root::system());
// Bytes to GB (2^30 bytes), unrounded.
double bytesToGB(std::int64_t bytes);

}  // namespace inventory
