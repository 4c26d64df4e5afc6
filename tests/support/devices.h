#pragma once
// Device nodes for tests that need one the place does not offer: a container's /dev holds only a
// few nodes (no /dev/fuse, no loop devices, no disks) and its /tmp is mounted nodev, yet root there
// may still make a node of a device the kernel has and open it.
#include <sys/types.h>

#include <string>

namespace testsupport {

// Nodes made on demand in `dir`, an empty directory of the test's own: right there where its file
// system allows device nodes, otherwise in a tmpfs mounted (without nodev) on it when `mayMount`
// (the caller's mount namespace is private: that tmpfs is not meant to be seen).
class DeviceNodes {
 public:
  explicit DeviceNodes(std::string dir, bool mayMount = true)
      : dir_(std::move(dir)), mayMount_(mayMount) {}
  ~DeviceNodes();
  DeviceNodes(const DeviceNodes&) = delete;
  DeviceNodes& operator=(const DeviceNodes&) = delete;

  // `path` when it is already that device (type S_IFCHR or S_IFBLK), otherwise a node of the
  // device under dir; empty, with `why`, where none can be made.
  std::string node(const std::string& path, mode_t type, dev_t device, std::string* why);

 private:
  std::string dir_;
  bool mayMount_;
  bool mounted_ = false;
};

// A free loop device bound to `image` (read-write), through the machine's nodes or nodes made in
// `nodes`; it lets go of the image by itself once nothing holds it open or mounted. Gives the
// device's path and an open descriptor of it in `fd` (the caller closes it once it has mounted
// the device), or an empty path with `why`.
std::string attachLoop(DeviceNodes& nodes, const std::string& image, int* fd, std::string* why);

// The device number in a block device's sysfs directory ("/sys/class/block/loop3"), or 0.
dev_t sysfsDevice(const std::string& sysDir);

// A directory for a test's own files where device nodes work (/tmp, or /var/tmp where /tmp is
// mounted nodev, as in a container), so that no tmpfs need be mounted for them.
std::string nodeFriendlyBase();

// The machine's first disk (sysfs name, "vda", "sda", "nvme0n1"), leaving out loop, RAM, zram and
// device-mapper devices; empty when it has none.
std::string firstDisk();

}  // namespace testsupport
