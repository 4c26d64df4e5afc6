#pragma once
// The host description: names and figures of the running system, read from uname(2) and from
// files under a Root.
#include <cstdint>
#include <string>
#include <string_view>

#include "exec/result.h"
#include "platform/root.h"

namespace platform {

// Read by the host description and by the OS collector.
inline constexpr std::string_view kOsRelease = "/etc/os-release";
inline constexpr std::string_view kProcUptime = "/proc/uptime";

struct HostDescription {
  std::string hostname{};
  std::uint64_t uptimeSeconds = 0;
  std::string platform{};              // os-release ID, e.g. "debian"
  std::string platformVersion{};       // os-release VERSION_ID, or the more precise version file
  std::string kernelVersion{};         // uname release
  std::string kernelArch{};            // uname machine
  std::string virtualizationSystem{};  // e.g. "kvm", "docker"; empty when none was detected
  std::string virtualizationRole{};    // "guest" or empty
};

struct Virtualization {
  std::string system{};
  std::string role{};
};

// Gives the host description. Kernel and host name come from uname(2) (which fails only when the
// kernel refuses it: the error); everything else is read under `root` and stays empty or 0 when
// its file is missing.
exec::Result<HostDescription> hostDescription(const Root& root = Root::system());

// Gives ID and the most precise version from os-release text and the distribution's own version
// file text (empty when there is none). The version file wins only when it refines VERSION_ID
// ("12" -> "12.11"), or when VERSION_ID is missing and the file holds a version number.
struct PlatformName {
  std::string id{};
  std::string version{};
};
PlatformName parsePlatform(std::string_view osRelease, std::string_view versionFile);

// The version file a distribution keeps beside os-release ("/etc/debian_version" for Debian);
// empty for distributions without one.
std::string distributionVersionFile(std::string_view id);

// Whole seconds from the first field of /proc/uptime text; 0 when it does not read as a number.
std::uint64_t parseUptimeSeconds(std::string_view procUptime);

// Guest detection: container markers first (/.dockerenv, /run/.containerenv, container= in
// process 1's environment), then a known DMI product or vendor name, then the hypervisor CPU flag
// alone (role "guest", system unknown). Gives empty texts when nothing points to a guest.
Virtualization detectVirtualization(const Root& root = Root::system());

}  // namespace platform
