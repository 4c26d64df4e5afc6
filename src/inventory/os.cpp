/*
 * Builds one OSInfo record from a host description, files under a root, environment variables and
 * the output of command-line tools. collectOSInfo writes several fields more than once, and a
 * later write replaces an earlier one, so the order of its blocks decides which source wins. The
 * parse functions before it each handle one source's format. Only file reads and the default host
 * description follow the given root; gethostname, the environment and the tools describe the
 * running system whatever root is passed.
 */
#include "inventory/os.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "exec/runner.h"
#include "exec/text.h"
#include "exec/values.h"

namespace inventory {
namespace {

constexpr const char* kBatteryCapacity = "/sys/class/power_supply/BAT0/capacity";
constexpr const char* kBatteryStatus = "/sys/class/power_supply/BAT0/status";
constexpr const char* kBatteryHealth = "/sys/class/power_supply/BAT0/health";

std::string env(const char* name) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  // Unset and empty look the same to callers.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Returns a view into text, which must outlive it. "  812.50 3100.00" gives "812.50"; text of
// blanks only gives an empty view.
std::string_view firstField(std::string_view text) {
  static constexpr std::string_view kBlanks = " \t\n\r\v\f";
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_first_of(kBlanks, start);
  return text.substr(start, end == std::string_view::npos ? end : end - start);
}

std::string trimmed(std::string_view s) { return std::string(exec::trimSpace(s)); }

// Session identifiers are short names such as "3", "c2" or "self". Anything else, and above all
// a text beginning with "-", would reach loginctl as an option (-H runs it on another host).
bool isSessionId(std::string_view id) {
  // The explicit ASCII ranges keep the result independent of the locale. An empty id is refused
  // too, so an unset variable never leads to a loginctl run.
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  });
}

}  // namespace

OsReleaseNames parseOsRelease(std::string_view text) {
  OsReleaseNames names;
  for (std::string_view raw : exec::splitLines(text)) {
    std::string_view line = exec::trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first "=", so a value may contain more of them. The key is not trimmed
    // at its right end: "NAME =x" has the key "NAME " and matches nothing.
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // Only double quotes are stripped, every one of them at either end.
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // An empty value still counts as present: NAME="" stores an empty string, which then replaces
    // the host description's name in collectOSInfo.
    if (key == "NAME") names.name = std::string(value);
    if (key == "VERSION") names.version = std::string(value);
  }
  return names;
}

std::string parseXrandrCurrent(std::string_view output) {
  if (output.find("current") == std::string_view::npos) return {};
  std::string_view first = output.substr(0, output.find('\n'));
  if (first.find("current") == std::string_view::npos) return {};
  // "Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 8192 x 8192" is cut at the commas;
  // the second piece trims to "current 1920 x 1080", and removing eight characters leaves "1920 x
  // 1080".
  size_t pos = 0;
  while (pos <= first.size()) {
    size_t end = first.find(',', pos);
    if (end == std::string_view::npos) end = first.size();
    std::string_view piece = exec::trimSpace(first.substr(pos, end - pos));
    pos = end + 1;
    if (!piece.starts_with("current")) continue;
    if (piece.starts_with("current ")) piece.remove_prefix(8);
    return std::string(piece);
  }
  return {};
}

std::string parseXrandrPreferred(std::string_view output) {
  for (std::string_view line : exec::splitLines(output)) {
    // The marks may stand on different rates of the line: both "1920x1080 60.00*+" and "1920x1080
    // 60.00* 50.00+" give "1920x1080".
    if (line.find('*') != std::string_view::npos && line.find('+') != std::string_view::npos) {
      return trimmed(firstField(line));
    }
  }
  return {};
}

std::string parseWhoBoot(std::string_view output) {
  std::string text(output);
  static constexpr std::string_view kMarker = "system boot";
  // The search restarts from the beginning after each erase, and each pass shortens the text by 11
  // characters, so the loop ends.
  for (size_t pos; (pos = text.find(kMarker)) != std::string::npos;)
    text.erase(pos, kMarker.size());
  return trimmed(text);
}

std::string parseLoginctlType(std::string_view output) {
  std::string_view t = exec::trimSpace(output);
  if (t.starts_with("Type=")) t.remove_prefix(5);
  return std::string(t);
}

std::optional<std::int64_t> parseBatteryInt(const platform::Root& root, std::string_view path) {
  auto text = root.readFile(path);
  if (!text) return std::nullopt;
  // The trim removes the newline that ends a sysfs value: "87\n" is read as 87.
  return exec::parseInt(exec::trimSpace(*text));
}

std::string parseBatteryString(const platform::Root& root, std::string_view path) {
  auto text = root.readFile(path);
  return text ? trimmed(*text) : std::string();
}

payload::OSInfo collectOSInfo(const exec::Context& ctx, const platform::Root& root,
                              const std::optional<exec::Result<platform::HostDescription>>& given) {
  // A description that was handed in is used even when it is a failure; root is then not consulted
  // for another.
  const exec::Result<platform::HostDescription> host =
      given ? *given : platform::hostDescription(root);
  payload::OSInfo info;
  if (host) {
    info.name = host->platform;
    info.version = host->platformVersion;
    info.kernel_version = host->kernelVersion;
    info.architecture = host->kernelArch;
    info.hostname = host->hostname;
    info.virtualization_type = host->virtualizationSystem;
    // With both parts known the text joins them, as in "kvm-guest"; without a role the system
    // stands alone.
    if (!host->virtualizationSystem.empty() && !host->virtualizationRole.empty()) {
      info.virtualization_type = host->virtualizationSystem + "-" + host->virtualizationRole;
    }
    info.uptime_seconds = static_cast<double>(host->uptimeSeconds);
  }

  char hostname[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even if it is cut short.
  if (gethostname(hostname, sizeof hostname - 1) == 0) info.hostname = hostname;

  if (auto rel = root.readFile(platform::kOsRelease)) {
    OsReleaseNames names = parseOsRelease(*rel);
    if (names.name) info.name = *names.name;
    if (names.version) info.version = *names.version;
  }

  if (auto out = exec::safeRun(ctx, "uname", {"-r"})) info.kernel_version = trimmed(*out);
  if (auto out = exec::safeRun(ctx, "uname", {"-m"})) info.architecture = trimmed(*out);
  if (auto out = exec::safeRun(ctx, "systemd-detect-virt", {})) {
    // Blank output keeps the earlier value. Otherwise the tool's text replaces the joined form, so
    // "kvm-guest" can become "kvm".
    if (std::string v = trimmed(*out); !v.empty()) info.virtualization_type = v;
  }

  info.session_type = env("XDG_SESSION_TYPE");
  // loginctl is asked only when the environment gives no session type and the id passes the check
  // that keeps options out of its arguments.
  if (std::string id = env("XDG_SESSION_ID"); info.session_type.empty() && isSessionId(id)) {
    if (auto out = exec::safeRun(ctx, "loginctl", {"show-session", id, "-p", "Type"})) {
      info.session_type = parseLoginctlType(*out);
    }
  }
  // This copy must follow the loginctl fallback, or the display server would miss a type found
  // there.
  info.display_server = info.session_type;
  info.desktop_environment = env("XDG_CURRENT_DESKTOP");

  if (auto out = exec::safeRun(ctx, "xrandr", {})) {
    if (std::string r = parseXrandrCurrent(*out); !r.empty()) info.screen_resolution = r;
  }
  if (auto out = exec::safeRun(ctx, "xrandr", {"--current"})) {
    // The marked mode is only a fallback for when the first run gave no current size.
    if (info.screen_resolution.empty()) info.screen_resolution = parseXrandrPreferred(*out);
  }
  if (auto out = exec::safeRun(ctx, "who", {"-b"})) info.last_boot_time = parseWhoBoot(*out);

  if (auto up = root.readFile(platform::kProcUptime)) {
    // The uptime from the host description stays unless this first field parses as a number.
    if (auto v = exec::parseReal(firstField(*up))) info.uptime_seconds = *v;
  }

  // No earlier source sets the battery fields, so unreadable files leave the percentage absent and
  // both texts empty.
  info.battery_percentage = parseBatteryInt(root, kBatteryCapacity);
  info.battery_status = parseBatteryString(root, kBatteryStatus);
  info.battery_health = parseBatteryString(root, kBatteryHealth);
  return info;
}

}  // namespace inventory
