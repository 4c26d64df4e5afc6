#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/context.h"
#include "exec/result.h"
#include "payload/records.h"
#include "platform/host.h"
#include "platform/root.h"

namespace inventory {

// The operating-system record, each field layered from the weakest source to the strongest
// (host description, os-release, uname, systemd-detect-virt, ...). Never fails: a failing source
// leaves the earlier value in place.
// Files are read under `root`; the host description is read there too unless one is handed in.
payload::OSInfo collectOSInfo(
    const exec::Context& ctx, const platform::Root& root = platform::Root::system(),
    const std::optional<exec::Result<platform::HostDescription>>& host = std::nullopt);

// NAME and VERSION from os-release text: the last line of each key wins; absent when missing.
struct OsReleaseNames {
  std::optional<std::string> name{};
  std::optional<std::string> version{};
};
OsReleaseNames parseOsRelease(std::string_view text);

// The "current W x H" piece of the first line of `xrandr` output; empty when there is none.
std::string parseXrandrCurrent(std::string_view output);
// The mode of the first line marked both "*" and "+" in `xrandr --current` output; empty when
// there is none.
std::string parseXrandrPreferred(std::string_view output);
// `who -b` output without "system boot", trimmed.
std::string parseWhoBoot(std::string_view output);
// `loginctl show-session ID -p Type` output, trimmed, without a leading "Type=".
std::string parseLoginctlType(std::string_view output);

// The whole file, trimmed, read as a decimal integer; absent when unreadable or not an integer.
std::optional<std::int64_t> parseBatteryInt(const platform::Root& root, std::string_view path);
// The whole file, trimmed; empty when unreadable.
std::string parseBatteryString(const platform::Root& root, std::string_view path);

}  // namespace inventory
