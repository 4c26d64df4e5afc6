/*
 * Builds the description of the running host from uname(2) and a handful of small text files read
 * under a Root, together with the parsers for those files. hostDescription drives the rest:
 * os-release yields the ID, the ID picks a version file, and parsePlatform merges the two version
 * texts. Guest detection then tries its sources in a fixed order and stops at the first hit. Only
 * a failing uname is an error; a file that cannot be read leaves its fields at their defaults.
 */
#include "platform/host.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "exec/values.h"
#include "platform/cpuinfo.h"

namespace platform {
namespace {

constexpr const char* kProc1Environ = "/proc/1/environ";
constexpr const char* kDockerEnv = "/.dockerenv";
constexpr const char* kContainerEnv = "/run/.containerenv";
constexpr const char* kDmiProductName = "/sys/class/dmi/id/product_name";
constexpr const char* kDmiSysVendor = "/sys/class/dmi/id/sys_vendor";

// Shell-style os-release value: one pair of matching surrounding quotes goes.
std::string unquote(std::string_view v) {
  // The length check has to come first: front() and back() need a non-empty text, and a lone quote
  // would otherwise count as its own partner. Escapes inside the quotes stay as written.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

// Reads through to the end instead of stopping at the first hit, so the last assignment of a
// repeated key wins, as it would in a shell. The whole text before '=' must equal the key, so "ID"
// matches neither "VERSION_ID=" nor "ID_LIKE=". A missing key and an empty value both give an
// empty text.
std::string osReleaseValue(std::string_view text, std::string_view key) {
  std::string value;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = exec::trimSpace(text.substr(pos, end - pos));
    // After the last line this becomes size() + 1, which ends the loop before substr could get a
    // start beyond the text.
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    value = unquote(exec::trimSpace(line.substr(eq + 1)));
  }
  return value;
}

// The first run of digits and dots that begins with a digit ("Rocky Linux release 9.3 (Blue
// Onyx)" -> "9.3"); empty when the text holds no digit.
std::string firstVersionToken(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
  size_t j = i;
  while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) ++j;
  // Without a digit both i and j equal size(), where substr gives an empty text and does not
  // throw.
  std::string token(text.substr(i, j - i));
  while (!token.empty() && token.back() == '.') token.pop_back();
  return token;
}

// Matches only where blanks or the ends of the text surround the word; a hit inside a longer word
// is stepped over. The word must not be empty, since the search advances by its length.
bool hasWord(std::string_view line, std::string_view word) {
  size_t pos = 0;
  while ((pos = line.find(word, pos)) != std::string_view::npos) {
    bool startOk = pos == 0 || line[pos - 1] == ' ' || line[pos - 1] == '\t';
    size_t end = pos + word.size();
    bool endOk = end == line.size() || line[end] == ' ' || line[end] == '\t' || line[end] == '\n';
    if (startOk && endOk) return true;
    pos = end;
  }
  return false;
}

bool cpuHasHypervisorFlag(const Root& root) {
  auto info = root.readFileOnce(kProcCpuinfo);
  if (!info) return false;
  std::string_view text = *info;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // x86 calls the line "flags", arm64 "Features".
    if ((line.starts_with("flags") || line.starts_with("Features")) &&
        line.find(':') != std::string_view::npos) {
      // The first such line answers for all processors; later ones are not looked at.
      return hasWord(line.substr(line.find(':') + 1), "hypervisor");
    }
  }
  return false;
}

// The fragment is looked for as a case-sensitive substring; system is the name then reported.
struct DmiName {
  const char* fragment;
  const char* system;
};
// Matched in order against the DMI product name, then the system vendor.
constexpr DmiName kDmiNames[] = {
    {.fragment = "KVM", .system = "kvm"},
    {.fragment = "QEMU", .system = "qemu"},
    {.fragment = "VirtualBox", .system = "vbox"},
    {.fragment = "VMware", .system = "vmware"},
    {.fragment = "HVM domU", .system = "xen"},
    {.fragment = "Xen", .system = "xen"},
    {.fragment = "Parallels", .system = "parallels"},
    {.fragment = "Bochs", .system = "bochs"},
    {.fragment = "Microsoft Corporation", .system = "hyperv"},
};

// The files form the outer loop, so a match in the product name beats one in the vendor. A product
// name holding "KVM" gives "kvm" even when the vendor is "QEMU".
std::string dmiSystem(const Root& root) {
  for (const char* file : {kDmiProductName, kDmiSysVendor}) {
    auto text = root.readFile(file);
    if (!text) continue;
    for (const auto& n : kDmiNames) {
      if (text->find(n.fragment) != std::string::npos) return n.system;
    }
  }
  return {};
}

std::string containerFromEnviron(const Root& root) {
  auto env = root.readFile(kProc1Environ);
  if (!env) return {};
  std::string_view text = *env;
  size_t pos = 0;
  while (pos < text.size()) {
    // Entries of a process environment are separated by NUL bytes, not by newlines.
    size_t end = text.find('\0', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(pos, end - pos);
    pos = end + 1;
    // "container=" is 10 characters long, so an entry with an empty value is passed over and the
    // scan goes on.
    if (entry.starts_with("container=") && entry.size() > 10) {
      return std::string(entry.substr(10));
    }
  }
  return {};
}

}  // namespace

PlatformName parsePlatform(std::string_view osRelease, std::string_view versionFile) {
  PlatformName p{.id = osReleaseValue(osRelease, "ID"),
                 .version = osReleaseValue(osRelease, "VERSION_ID")};
  std::string precise = firstVersionToken(versionFile);
  // The added dot makes the match end at a whole version component: "12" is refined by "12.11",
  // but "1" is not.
  if (!precise.empty() && (p.version.empty() || precise.starts_with(p.version + "."))) {
    p.version = precise;
  }
  return p;
}

std::string distributionVersionFile(std::string_view id) {
  struct Entry {
    const char* id;
    const char* file;
  };
  static constexpr Entry kFiles[] = {
      {.id = "debian", .file = "/etc/debian_version"},
      {.id = "raspbian", .file = "/etc/debian_version"},
      {.id = "alpine", .file = "/etc/alpine-release"},
      {.id = "centos", .file = "/etc/centos-release"},
      {.id = "fedora", .file = "/etc/fedora-release"},
      {.id = "rhel", .file = "/etc/redhat-release"},
      {.id = "rocky", .file = "/etc/redhat-release"},
      {.id = "almalinux", .file = "/etc/redhat-release"},
  };
  // Ids are compared exactly, including case; an unlisted one falls through to the empty text.
  for (const auto& e : kFiles) {
    if (id == e.id) return e.file;
  }
  return {};
}

std::uint64_t parseUptimeSeconds(std::string_view procUptime) {
  std::string_view t = exec::trimSpace(procUptime);
  // Only the first field is parsed: "350.99 1200.10" gives 350.99. If no blank follows,
  // find_first_of gives npos and substr takes the whole text.
  auto v = exec::parseReal(t.substr(0, t.find_first_of(" \t\n")));
  if (!v || *v < 0) return 0;
  if (*v >= 18446744073709551616.0) return 0;  // 2^64: no whole number of seconds fits
  // The cast drops the fraction, 350.99 becoming 350. The range checks must stay ahead of it,
  // because converting a double that does not fit the target type is undefined.
  return static_cast<std::uint64_t>(*v);
}

// Container markers are tested before the DMI names, so a container inside a virtual machine is
// reported as the container.
Virtualization detectVirtualization(const Root& root) {
  if (root.exists(kDockerEnv)) return {.system = "docker", .role = "guest"};
  if (root.exists(kContainerEnv)) return {.system = "podman", .role = "guest"};
  if (std::string c = containerFromEnviron(root); !c.empty()) return {.system = c, .role = "guest"};
  std::string system = dmiSystem(root);
  if (!system.empty()) return {.system = system, .role = "guest"};
  if (cpuHasHypervisorFlag(root)) return {.system = "", .role = "guest"};
  return {};
}

exec::Result<HostDescription> hostDescription(const Root& root) {
  struct utsname u{};
  if (uname(&u) != 0) {
    // errno is copied first because building the message may change it.
    const int e = errno;
    return base::errnoError(e, std::string("uname: ") + std::strerror(e));
  }
  HostDescription h;
  h.hostname = u.nodename;
  h.kernelVersion = u.release;
  h.kernelArch = u.machine;
  if (auto up = root.readFile(kProcUptime)) h.uptimeSeconds = parseUptimeSeconds(*up);
  if (auto rel = root.readFile(kOsRelease)) {
    // The ID is needed before parsePlatform runs, since it selects the file whose text that call
    // takes. With an unlisted ID or an unreadable file the text stays empty and VERSION_ID stands.
    std::string id = osReleaseValue(*rel, "ID");
    std::string versionFile;
    if (std::string file = distributionVersionFile(id); !file.empty()) {
      if (auto v = root.readFile(file)) versionFile = *v;
    }
    PlatformName p = parsePlatform(*rel, versionFile);
    h.platform = p.id;
    h.platformVersion = p.version;
  }
  Virtualization v = detectVirtualization(root);
  h.virtualizationSystem = v.system;
  h.virtualizationRole = v.role;
  return exec::Result<HostDescription>::success(std::move(h));
}

}  // namespace platform
