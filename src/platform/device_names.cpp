/*
 * Judges a device by the prefix of its name, trimmed and in lower case, so "/dev/SDA" counts as
 * "/dev/sda".
 */
#include "platform/device_names.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "exec/text.h"
#include "exec/values.h"

namespace platform {
namespace {

// Compared with the part after "/dev/", unlike the ignored prefixes, which are held against the
// full path.
constexpr std::array<std::string_view, 8> kPhysicalPrefixes = {"sd",     "hd",  "vd",     "nvme",
                                                               "mmcblk", "xvd", "mapper", "dm-"};
constexpr std::array<std::string_view, 7> kIgnoredPrefixes = {
    "/dev/loop", "/dev/ram", "/dev/fd", "/dev/sr", "/dev/mapper", "/dev/nbd", "none"};

bool startsWithAny(std::string_view s, const auto& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

}  // namespace

bool isPhysicalDevice(const std::string& device) {
  std::string_view d = exec::trimSpace(device);
  if (d.empty() || !d.starts_with("/dev/")) return false;
  return startsWithAny(exec::lowerASCII(d.substr(5)), kPhysicalPrefixes);
}

// Independent of isPhysicalDevice: "/dev/mapper/root" gives true in both, so the order in which a
// caller asks matters.
bool isIgnoredDevice(const std::string& device) {
  return startsWithAny(exec::lowerASCII(exec::trimSpace(device)), kIgnoredPrefixes);
}

}  // namespace platform
