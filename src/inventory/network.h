#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/context.h"
#include "exec/result.h"
#include "payload/records.h"
#include "platform/interfaces.h"

namespace inventory {

// The physical wired and wireless interfaces with their speed, driver, wake-on-LAN and network
// name. Never fails: a failed listing gives no interface list at all (null).
payload::NetworkDetails collectNetworkInfo(const exec::Context& ctx);
// The same over a given listing (tests hand one in).
payload::NetworkDetails collectNetworkInfo(
    const exec::Context& ctx, const exec::Result<std::vector<platform::InterfaceInfo>>& listing);

// True when one of the flag names is "loopback", in any letter case.
bool isLoopbackInterface(const platform::InterfaceInfo& iface);
// True when the lower-cased name begins with a virtual prefix (lo, br-, docker, veth, ...).
bool isVirtualInterface(std::string_view name);
// "ethernet" for en*/eth*, "wifi" for wl*, "unknown" otherwise; case-sensitive.
std::string guessNetworkType(std::string_view name);

struct InterfaceStats {
  std::optional<std::int64_t> speedMbps{};
  std::string driver{};
  bool wakeOnLan = false;
};
// Speed and wake-on-LAN from `ethtool NAME`, the driver from `ethtool -i NAME`; a failing run
// leaves its fields absent, empty or false.
InterfaceStats getInterfaceStats(const exec::Context& ctx, const std::string& name);

// Speed in Mb/s and wake-on state from `ethtool NAME` output: the last usable "Speed:" line and
// the last line beginning with "Wake-on:" win.
struct EthtoolSettings {
  std::optional<std::int64_t> speedMbps{};
  bool wakeOnLan = false;
};
EthtoolSettings parseEthtoolSettings(std::string_view output);
// The driver name from `ethtool -i NAME` output; empty without a "driver:" line.
std::string parseEthtoolDriver(std::string_view output);
// Mb/s from one trimmed "Speed: 1000Mb/s" line; absent for "Unknown!", other units or garbage.
std::optional<std::int64_t> parseSpeedValue(std::string_view line);
// True when the value after the first colon holds "g" (magic packet), in any letter case.
bool parseWakeOnValue(std::string_view line);

// The network name from `iwgetid NAME -r`, else from the "SSID:" line of `iw NAME link`; empty
// when neither tells.
std::string getWirelessSSID(const exec::Context& ctx, const std::string& name);
// The text after the first "SSID:" line of `iw NAME link` output, trimmed; empty without one.
std::string parseIwLinkSSID(std::string_view output);

}  // namespace inventory
