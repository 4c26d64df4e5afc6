/*
 * Turns a list of network interfaces into payload records, adding details from ethtool, iwgetid
 * and iw. collectNetworkInfo filters the listing by flags and name, sorts what is left into wired
 * and wireless by name prefix, and then queries the tools for each interface it keeps. The parse
 * functions work on captured text alone and run nothing. A tool run that gives no output object
 * leaves its fields at their defaults, so the interface is still reported.
 */
#include "inventory/network.h"

#include <algorithm>
#include <cctype>

#include "exec/runner.h"
#include "exec/text.h"
#include "exec/values.h"

namespace inventory {
namespace {

// Compared with the lower-cased name, in this order.
constexpr std::string_view kVirtualPrefixes[] = {
    "lo",   "br-",     "docker", "veth", "virbr",    "vmnet",
    "vmbr", "vboxnet", "tap",    "tun",  "zerotier", "wg",
};

// Calls f on each line of `text` split at "\n", trimmed.
template <typename F>
void forEachTrimmedLine(std::string_view text, F&& f) {
  size_t pos = 0;
  // The <= makes empty text yield one empty line, and "a\n" yield "a" and then an empty line.
  // After the last piece pos is size + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    f(exec::trimSpace(text.substr(pos, end - pos)));
    pos = end + 1;
  }
}

// The rest of the first trimmed line that begins with `prefix`, trimmed; empty without one.
std::string firstLineValue(std::string_view text, std::string_view prefix) {
  std::string value;
  // The walk cannot be stopped early, so this flag makes later matches be skipped. Testing value
  // instead would not do: a first "driver:" line with nothing after it must win with an empty
  // result.
  bool found = false;
  forEachTrimmedLine(text, [&](std::string_view line) {
    if (found || !line.starts_with(prefix)) return;
    found = true;
    value = std::string(exec::trimSpace(line.substr(prefix.size())));
  });
  return value;
}

}  // namespace

bool isLoopbackInterface(const platform::InterfaceInfo& iface) {
  return std::any_of(iface.flags.begin(), iface.flags.end(),
                     [](const std::string& f) { return exec::lowerASCII(f) == "loopback"; });
}

bool isVirtualInterface(std::string_view name) {
  std::string n = exec::lowerASCII(name);
  // These are prefix matches, so "lo" covers any name that starts with those letters, and
  // "Docker0" matches once lower-cased.
  return std::any_of(std::begin(kVirtualPrefixes), std::end(kVirtualPrefixes),
                     [&](std::string_view p) { return n.starts_with(p); });
}

std::string guessNetworkType(std::string_view name) {
  if (name.starts_with("en") || name.starts_with("eth")) return "ethernet";
  if (name.starts_with("wl")) return "wifi";
  return "unknown";
}

std::optional<std::int64_t> parseSpeedValue(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view v = exec::trimSpace(line.substr(colon + 1));
  // For "Speed: 1000Mb/s" the text after the colon trims to "1000Mb/s", and dropping four
  // characters leaves "1000". The unit is matched case-sensitively, and a value without a unit
  // goes to parseInt as it is.
  if (v.ends_with("Mb/s")) v = exec::trimSpace(v.substr(0, v.size() - 4));
  if (v.empty() || exec::lowerASCII(v) == "unknown!") return std::nullopt;
  return exec::parseInt(v);
}

bool parseWakeOnValue(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // "Wake-on: pumbg" contains g and gives true; "Wake-on: d" gives false.
  return exec::lowerASCII(exec::trimSpace(line.substr(colon + 1))).find('g') != std::string::npos;
}

EthtoolSettings parseEthtoolSettings(std::string_view output) {
  EthtoolSettings s;
  forEachTrimmedLine(output, [&](std::string_view line) {
    if (line.starts_with("Speed:")) {
      // An unusable value does not clear a speed found on an earlier line.
      if (auto v = parseSpeedValue(line)) s.speedMbps = v;
    } else if (line.starts_with("Wake-on:")) {
      // The "Supports Wake-on:" line of ethtool begins with another word, so it does not get here;
      // only the current setting counts, not the capability.
      s.wakeOnLan = parseWakeOnValue(line);
    }
  });
  return s;
}

std::string parseEthtoolDriver(std::string_view output) {
  return firstLineValue(output, "driver:");
}

std::string parseIwLinkSSID(std::string_view output) { return firstLineValue(output, "SSID:"); }

InterfaceStats getInterfaceStats(const exec::Context& ctx, const std::string& name) {
  InterfaceStats stats;
  // The two runs are independent: the driver can be known when the speed is not, and the other way
  // round.
  if (auto out = exec::safeRun(ctx, "ethtool", {name})) {
    EthtoolSettings s = parseEthtoolSettings(*out);
    stats.speedMbps = s.speedMbps;
    stats.wakeOnLan = s.wakeOnLan;
  }
  if (auto out = exec::safeRun(ctx, "ethtool", {"-i", name})) {
    stats.driver = parseEthtoolDriver(*out);
  }
  return stats;
}

std::string getWirelessSSID(const exec::Context& ctx, const std::string& name) {
  if (auto out = exec::safeRun(ctx, "iwgetid", {name, "-r"})) {
    std::string_view ssid = exec::trimSpace(*out);
    // The view points into the output held by out, so it is copied before out goes out of scope.
    // Blank output falls through to iw.
    if (!ssid.empty()) return std::string(ssid);
  }
  if (auto out = exec::safeRun(ctx, "iw", {name, "link"})) return parseIwLinkSSID(*out);
  return {};
}

payload::NetworkDetails collectNetworkInfo(
    const exec::Context& ctx, const exec::Result<std::vector<platform::InterfaceInfo>>& listing) {
  payload::NetworkDetails details;
  if (!listing) return details;
  std::vector<payload::NetworkInterface> kept;
  for (const auto& iface : *listing) {
    if (isLoopbackInterface(iface) || isVirtualInterface(iface.name)) continue;
    std::string type = guessNetworkType(iface.name);
    // An interface of "unknown" type is dropped here, before any tool is run for it.
    if (type != "ethernet" && type != "wifi") continue;
    payload::NetworkInterface rec;
    rec.name = iface.name;
    rec.type = type;
    rec.mac = iface.hardwareAddr;
    for (const auto& addr : iface.addrs) {
      std::string_view ip = std::string_view(addr).substr(0, addr.find('/'));
      if (!ip.empty()) {
        rec.ip = std::string(ip);
        break;
      }
    }
    InterfaceStats stats = getInterfaceStats(ctx, iface.name);
    if (stats.speedMbps) rec.speed_mbps = stats.speedMbps;
    rec.driver = stats.driver;
    rec.wake_on_lan = stats.wakeOnLan;
    if (type == "wifi") {
      // The ssid field stays unset, rather than empty, when neither tool names a network.
      if (std::string ssid = getWirelessSSID(ctx, iface.name); !ssid.empty()) rec.ssid = ssid;
    }
    kept.push_back(std::move(rec));
  }
  // The payload writes null, not [], when no interface qualifies.
  if (!kept.empty()) details.interfaces = std::move(kept);
  return details;
}

payload::NetworkDetails collectNetworkInfo(const exec::Context& ctx) {
  return collectNetworkInfo(ctx, platform::listInterfaces());
}

}  // namespace inventory
