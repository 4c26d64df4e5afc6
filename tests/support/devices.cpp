/*
 * Finds or creates device nodes and binds image files to loop devices. A node is looked for at its
 * usual path first, then made in the caller's directory, with a tmpfs mounted over it if its file
 * system forbids devices. Attaching a loop device builds on this: it needs a node for the control
 * device and one for the loop device the kernel offers, whose number is read from sysfs. Failures
 * come back as an empty path with a reason in `why`.
 */
#include "support/devices.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace testsupport {

DeviceNodes::~DeviceNodes() {
  // A lazy unmount succeeds even while a node in the tmpfs is still open, where a plain one would
  // fail as busy.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

std::string DeviceNodes::node(const std::string& path, mode_t type, dev_t device,
                              std::string* why) {
  struct stat st{};
  // Type and number must both match, since block and character devices are numbered separately.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_rdev == device) {
    return path;
  }
  struct statvfs fs{};
  if (::statvfs(dir_.c_str(), &fs) != 0) {
    *why = "statvfs " + dir_ + ": " + strerror(errno);
    return {};
  }
  // Once the tmpfs is mounted, statvfs describes that one; the mounted_ test keeps a second from
  // being stacked on it.
  if ((fs.f_flag & ST_NODEV) != 0 && !mounted_) {
    if (!mayMount_) {
      *why =
          "the test's directory lies on a file system mounted nodev, and no tmpfs may be "
          "mounted there";
      return {};
    }
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=64k") != 0) {
      *why = std::string("mounting a tmpfs for device nodes: ") + strerror(errno);
      return {};
    }
    mounted_ = true;
  }
  const std::string made = dir_ + "/" + std::filesystem::path(path).filename().string();
  // A node made by an earlier call is reused without comparing its number, so within one directory
  // a file name must stand for one device.
  if (::mknod(made.c_str(), type | 0600, device) != 0 && errno != EEXIST) {
    *why = "mknod " + made + ": " + strerror(errno);
    return {};
  }
  return made;
}

std::string attachLoop(DeviceNodes& nodes, const std::string& image, int* fd, std::string* why) {
  const std::string control = nodes.node("/dev/loop-control", S_IFCHR, makedev(10, 237), why);
  if (control.empty()) return {};
  const int ctl = ::open(control.c_str(), O_RDWR | O_CLOEXEC);
  if (ctl < 0) {
    *why = "open " + control + ": " + strerror(errno);
    return {};
  }
  const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) {
    *why = "open " + image + ": " + strerror(errno);
    ::close(ctl);
    return {};
  }
  std::string path;
  // Another process may take the free device between the two calls: then the next one.
  for (int attempt = 0; attempt < 8 && path.empty(); ++attempt) {
    // The kernel adds a loop device when none is free, so the sysfs entry is read only after this
    // call. An answer of 3 leads to "loop3" and /sys/class/block/loop3.
    const int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
    if (n < 0) {
      *why = std::string("LOOP_CTL_GET_FREE: ") + strerror(errno);
      break;
    }
    const std::string name = "loop" + std::to_string(n);
    const std::string node =
        nodes.node("/dev/" + name, S_IFBLK, sysfsDevice("/sys/class/block/" + name), why);
    if (node.empty()) break;
    const int loop = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
      *why = "open " + node + ": " + strerror(errno);
      break;
    }
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backing);
    // Autoclear frees the device at its last close, which is why the open descriptor is handed to
    // the caller instead of being closed here.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
      path = node;
      *fd = loop;
    } else {
      // Saved at once, because the calls below may change errno before it is compared with EBUSY.
      const int err = errno;
      *why = "LOOP_CONFIGURE " + node + ": " + strerror(err);
      ::close(loop);
      if (err != EBUSY) break;
    }
  }
  ::close(backing);
  ::close(ctl);
  // A lost race in an earlier attempt leaves its message behind even when a later attempt
  // succeeds.
  if (!path.empty()) why->clear();
  return path;
}

dev_t sysfsDevice(const std::string& sysDir) {
  std::ifstream in(sysDir + "/dev");
  unsigned major = 0, minor = 0;
  char colon = 0;
  // The file holds text such as "7:3", which becomes major 7 and minor 3.
  if (!(in >> major >> colon >> minor) || colon != ':') return 0;
  return makedev(major, minor);
}

std::string nodeFriendlyBase() {
  for (const char* base : {"/tmp", "/var/tmp"}) {
    struct statvfs fs{};
    if (::statvfs(base, &fs) == 0 && (fs.f_flag & ST_NODEV) == 0) return base;
  }
  return "/tmp";
}

std::string firstDisk() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/block", ec)) {
    const std::string name = e.path().filename().string();
    bool virtualDevice = false;
    for (const char* prefix : {"loop", "ram", "zram", "dm-", "md", "nbd", "sr"}) {
      virtualDevice = virtualDevice || name.starts_with(prefix);
    }
    if (!virtualDevice) names.push_back(name);
  }
  // Directory order is unspecified; sorting makes the choice repeatable, with "nvme0n1" before
  // "sda".
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : names.front();
}

}  // namespace testsupport
