#include "platform/mounts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "exec/file.h"
#include "exec/reap.h"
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
    m.super_options = std::string(f[sep + 3]);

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

bool isOtherUsersFuse(std::string_view fsType, std::string_view options, uid_t self) {
  const std::string type = exec::lowerASCII(fsType);
  if (type != "fuse" && type != "fuseblk" && !type.starts_with("fuse.")) return false;
  for (std::string_view option : exec::split(options, ',')) {
    if (!option.starts_with("user_id=")) continue;
    auto uid = exec::parseInt(option.substr(8));
    return !uid || (*uid != 0 && *uid != static_cast<std::int64_t>(self));
  }
  return true;
}

namespace {

// One answer of the statfs child, written whole (far below PIPE_BUF, so never split).
struct UsageAnswer {
  std::uint64_t index = 0;
  std::int64_t err = 0;  // errno of a failed statfs, 0 on success
  std::uint64_t bsize = 0;
  std::uint64_t blocks = 0;
  std::uint64_t bfree = 0;
  std::uint64_t bavail = 0;
};

// The child: statfs of paths[from...] in order, one answer each on `out`. Only async-signal-safe
// calls, since the parent may have had other threads. It holds no descriptor but its pipe (not
// the run's lock, not the terminal a pipeline waits on) and dies of the parent's signals.
[[noreturn]] void answerUsages(int out, const std::vector<std::string>& paths, std::size_t from) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
  if (out != 3 && ::dup2(out, 3) != 3) ::_exit(1);
  ::close_range(0, 2, 0);
  ::close_range(4, ~0U, 0);
  for (std::size_t i = from; i < paths.size(); ++i) {
    struct statfs st{};
    UsageAnswer a{.index = i};
    if (::statfs(paths[i].c_str(), &st) != 0) {
      a.err = errno;
    } else {
      a.bsize = static_cast<std::uint64_t>(st.f_bsize);
      a.blocks = st.f_blocks;
      a.bfree = st.f_bfree;
      a.bavail = st.f_bavail;
    }
    if (::write(3, &a, sizeof a) != static_cast<ssize_t>(sizeof a)) ::_exit(1);
  }
  ::_exit(0);
}

exec::Result<Usage> usageOf(const UsageAnswer& a, const std::string& path) {
  if (a.err != 0) {
    const int err = static_cast<int>(a.err);
    return base::errnoError(err, exec::sysError("statfs", path, err));
  }
  return Usage{
      .total = a.bsize * a.blocks,
      .free = a.bsize * a.bavail,
      .used = a.bsize * (a.blocks - a.bfree),
  };
}

exec::Result<Usage> noAnswer(const std::string& path, const std::string& why) {
  return exec::Error{
      .kind = exec::ErrorKind::Deadline, .errnum = 0, .text = "statfs " + path + ": " + why};
}

// Milliseconds left to wait for the next answer: until `answerBy`, and never past ctx.
int waitMs(const exec::Context& ctx, exec::Context::Clock::time_point answerBy) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(answerBy - exec::Context::Clock::now())
          .count();
  int ms = static_cast<int>(std::max<std::int64_t>(0, left));
  const int toDeadline = ctx.pollTimeoutMs();
  return toDeadline >= 0 ? std::min(ms, toDeadline) : ms;
}

// One child for the paths not answered yet: appends the answers it gives to `out` until it
// ends, stops answering in time (that path then fails) or ctx is done. Fails when no child could
// start.
exec::Status usagesInChild(const exec::Context& ctx, const std::vector<std::string>& paths,
                           std::vector<exec::Result<Usage>>& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    return base::errnoError(err, std::string("pipe2: ") + std::strerror(err));
  }
  exec::Fd readEnd(fds[0]);
  exec::Fd writeEnd(fds[1]);
  exec::ChildrenBefore before = exec::childrenBefore();
  const std::size_t from = out.size();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own, so that ending it ends it whatever it was doing.
    ::setpgid(0, 0);
    answerUsages(writeEnd.get(), paths, from);
  }
  if (pid < 0) {
    const int err = errno;
    return base::errnoError(err, std::string("fork: ") + std::strerror(err));
  }
  ::setpgid(pid, pid);
  writeEnd.reset();
  // Reaped at once when it has ended; one that SIGKILL cannot end (stuck in the kernel on the
  // file system) is left after a short grace, never waited for.
  const exec::Context leaveAfterGrace = exec::Context::withTimeout(std::chrono::nanoseconds(0));
  const std::string name = "statfs";
  exec::OwnedTool child(leaveAfterGrace, name, pid, std::move(before));
  auto answerBy = exec::Context::Clock::now() + std::chrono::milliseconds(kUsageAnswerMs);
  while (out.size() < paths.size()) {
    if (ctx.done()) return exec::okStatus();
    pollfd p[2] = {{readEnd.get(), POLLIN, 0}, {exec::interruptFd(), POLLIN, 0}};
    const int ready = ::poll(p, 2, waitMs(ctx, answerBy));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p[0].revents == 0 && p[1].revents != 0)) {
      if (ctx.done()) return exec::okStatus();
      out.push_back(
          noAnswer(paths[out.size()], fmt::format("no answer within {} ms", kUsageAnswerMs)));
      return exec::okStatus();
    }
    UsageAnswer a;
    const ssize_t n = ::read(readEnd.get(), &a, sizeof a);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n != static_cast<ssize_t>(sizeof a) || a.index != out.size()) {
      // The child died (or wrote something else): the path it was on fails, the rest go on.
      out.push_back(noAnswer(paths[out.size()], "the statfs child ended without an answer"));
      return exec::okStatus();
    }
    out.push_back(usageOf(a, paths[out.size()]));
    answerBy = exec::Context::Clock::now() + std::chrono::milliseconds(kUsageAnswerMs);
  }
  return exec::okStatus();
}

}  // namespace

std::vector<exec::Result<Usage>> usages(const exec::Context& ctx,
                                        const std::vector<std::string>& paths) {
  std::vector<exec::Result<Usage>> out;
  out.reserve(paths.size());
  while (out.size() < paths.size() && !ctx.done()) {
    exec::Status started = usagesInChild(ctx, paths, out);
    if (!started) {
      exec::Error e = std::move(started).fault();
      while (out.size() < paths.size()) {
        out.push_back(exec::Error{.kind = e.kind,
                                  .errnum = e.errnum,
                                  .text = "statfs " + paths[out.size()] + ": " + e.text});
      }
    }
  }
  while (out.size() < paths.size()) out.push_back(noAnswer(paths[out.size()], ctx.err()));
  return out;
}

}  // namespace platform
