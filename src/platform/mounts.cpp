#include "platform/mounts.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "exec/file.h"
#include "exec/text.h"
#include "exec/values.h"

namespace platform {
namespace {

constexpr std::string_view kProcInitMountinfo = "/proc/1/mountinfo";
constexpr std::string_view kProcSelfMountinfo = "/proc/self/mountinfo";
constexpr std::string_view kMapperDir = "/dev/mapper/";
constexpr std::string_view kDevRoot = "/dev/root";

using Result = exec::Result<std::vector<Mount>>;

// A device number of a mountinfo line: plain digits, as the kernel writes it.
bool parseNumber(std::string_view s, unsigned& out) {
  if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  auto v = exec::parseInt(s);
  if (!v || *v > std::numeric_limits<unsigned>::max()) return false;
  out = static_cast<unsigned>(*v);
  return true;
}

// The final target of a /dev/mapper link, or the input when it is no link or does not resolve.
std::string resolveMapperLink(const std::string& source, const Root& root) {
  std::string current = source;
  bool followed = false;
  for (int hop = 0; hop < 8; ++hop) {
    std::string link = root.readLink(current);
    if (link.empty()) break;
    std::string dir = current.substr(0, current.rfind('/') + 1);
    current = exec::cleanPath(link.starts_with('/') ? link : dir + link);
    followed = true;
  }
  return followed && root.exists(current) ? current : source;
}

// "/dev/" and the kernel name of block device major:minor, from the /sys/dev/block link;
// `fallback` when the link cannot be read.
std::string kernelDeviceName(std::string_view majorMinor, const Root& root,
                             std::string_view fallback) {
  std::string link = root.readLink("/sys/dev/block/" + std::string(majorMinor));
  size_t slash = link.rfind('/');
  std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
  return name.empty() ? std::string(fallback) : "/dev/" + name;
}

// The members of a source that names several devices, as multi-device file systems write it
// ("/dev/sdc1:/dev/sdc2"); empty for any other source. Every member is a path, so a single
// path with colons in it (/dev/disk/by-path/pci-0000:00:17.0-ata-1) is not a list.
std::vector<std::string_view> deviceList(std::string_view source) {
  std::vector<std::string_view> members = exec::split(source, ':');
  if (members.size() < 2) return {};
  for (std::string_view m : members) {
    if (!m.starts_with('/')) return {};
  }
  return members;
}

}  // namespace

std::optional<MountsLine> parseMountsLine(std::string_view line) {
  line = exec::trimSpace(line);
  if (line.empty()) return std::nullopt;
  const std::vector<std::string_view> f = exec::fields(line);
  if (f.size() < 3) return std::nullopt;
  return MountsLine{.source = f[0],
                    .mount_point = f[1],
                    .fs_type = f[2],
                    .options = f.size() > 3 ? f[3] : std::string_view(),
                    .fields = f.size()};
}

std::string decodeOctalEscapes(std::string_view text) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
        octal(text[i + 3])) {
      int v = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      if (v <= 0xFF) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Result parseMountinfo(std::string_view text, const Root& root) {
  std::vector<Mount> mounts;
  // First mount point of each block device, by major:minor, for the further mounts of it.
  std::map<std::string, std::string, std::less<>> firstMountOf;
  size_t lineNo = 0;
  for (std::string_view line : exec::split(text, '\n')) {
    ++lineNo;
    if (line.empty()) continue;
    auto malformed = [&] {
      return Result::failure("mountinfo line " + std::to_string(lineNo) +
                             " malformed: " + std::string(line));
    };
    // id parent major:minor root mount-point options [optional fields...] - type source super
    std::vector<std::string_view> f = exec::split(line, ' ');
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep >= f.size() || f.size() - sep < 4) return malformed();
    std::string_view majorMinor = f[2];
    size_t colon = majorMinor.find(':');
    unsigned major = 0, minor = 0;
    if (colon == std::string_view::npos || !parseNumber(majorMinor.substr(0, colon), major) ||
        !parseNumber(majorMinor.substr(colon + 1), minor)) {
      return malformed();
    }

    Mount m;
    std::string mountRoot = decodeOctalEscapes(f[3]);
    m.mount_point = decodeOctalEscapes(f[4]);
    for (std::string_view o : exec::split(f[5], ',')) m.options.emplace_back(o);
    m.fs_type = decodeOctalEscapes(f[sep + 1]);
    std::string source = decodeOctalEscapes(f[sep + 2]);

    if (!source.starts_with('/')) {
      m.device = mountRoot == "/" ? "none" : mountRoot;
    } else if (auto it = firstMountOf.find(majorMinor); major != 0 && it != firstMountOf.end()) {
      m.device = it->second;
      m.options.emplace_back("bind");
    } else {
      if (major != 0) firstMountOf.emplace(std::string(majorMinor), m.mount_point);
      if (source.starts_with(kMapperDir)) {
        m.device = resolveMapperLink(source, root);
      } else if (source == kDevRoot) {
        m.device = kernelDeviceName(majorMinor, root, kDevRoot);
      } else if (auto members = deviceList(source); !members.empty()) {
        // The kernel names the member whose number the mount carries; without sysfs the first
        // member stands in, so the list itself never becomes a device name.
        m.device = kernelDeviceName(majorMinor, root, members.front());
      } else {
        m.device = std::move(source);
      }
    }
    mounts.push_back(std::move(m));
  }
  return Result::success(std::move(mounts));
}

Result readMounts(const Root& root) {
  auto text = root.readFile(kProcInitMountinfo);
  if (!text) text = root.readFile(kProcSelfMountinfo);
  if (!text) return Result::failure(text.error());
  return parseMountinfo(*text, root);
}

exec::Result<Usage> usage(const std::string& path) {
  struct statfs st{};
  if (statfs(path.c_str(), &st) != 0) {
    return exec::Result<Usage>::failure("statfs " + path + ": " + std::strerror(errno));
  }
  auto bsize = static_cast<std::uint64_t>(st.f_bsize);
  return exec::Result<Usage>::success(Usage{
      .total = bsize * st.f_blocks,
      .free = bsize * st.f_bavail,
      .used = bsize * (st.f_blocks - st.f_bfree),
  });
}

}  // namespace platform
