#include "inventory/storage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "exec/values.h"

namespace inventory {
namespace {

constexpr std::array<std::string_view, 8> kPhysicalPrefixes = {"sd",     "hd",  "vd",     "nvme",
                                                               "mmcblk", "xvd", "mapper", "dm-"};
constexpr std::array<std::string_view, 7> kIgnoredPrefixes = {
    "/dev/loop", "/dev/ram", "/dev/fd", "/dev/sr", "/dev/mapper", "/dev/nbd", "none"};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool startsWithAny(std::string_view s, auto const& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

}  // namespace

bool isPhysicalDevice(const std::string& device) {
  std::string_view d = exec::trimSpace(device);
  if (d.empty() || !d.starts_with("/dev/")) return false;
  return startsWithAny(lower(d.substr(5)), kPhysicalPrefixes);
}

bool isIgnoredDevice(const std::string& device) {
  return startsWithAny(lower(exec::trimSpace(device)), kIgnoredPrefixes);
}

// Placeholder until this source is implemented.
payload::StorageDetails collectStorageInfo(const exec::Context& ctx) {
  (void)ctx;
  return {};
}

}  // namespace inventory
