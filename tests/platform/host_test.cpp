/*
 * Checks how text from /etc, /proc and /sys becomes a description of the host, and how network
 * interfaces are listed. The parser tests pass text straight in, while the detection tests build a
 * small tree in a temporary directory and hand it over as the root to read from. Tables of cases
 * are walked in a loop, with SCOPED_TRACE naming the row that failed. The last test of each suite
 * asks the real machine and so claims only what holds on an ordinary Linux host.
 */
#include "platform/host.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>

#include "platform/interfaces.h"
#include "support/helpers.h"

namespace {

using testsupport::fixture;

// The version file refines VERSION_ID only when it agrees with it: 12 with 12.11 gives 12.11,
// while a code name or a different release leaves VERSION_ID standing.
TEST(Platform, NameAndMostPreciseVersion) {
  const struct {
    const char* osRelease;
    const char* versionFile;  // nullptr: none
    const char* id;
    const char* version;
  } kCases[] = {
      {.osRelease = "os_release/debian12_os-release",
       .versionFile = "os_release/debian12_debian_version",
       .id = "debian",
       .version = "12.11"},
      {.osRelease = "os_release/debian12_os-release",
       .versionFile = nullptr,
       .id = "debian",
       .version = "12"},
      // A code name is not more precise than VERSION_ID.
      {.osRelease = "os_release/edge_cases",
       .versionFile = "os_release/ubuntu_debian_version",
       .id = "ubuntu",
       .version = "22.04"},
      {.osRelease = "os_release/rocky9_os-release",
       .versionFile = "os_release/rocky9_redhat-release",
       .id = "rocky",
       .version = "9.3"},
      {.osRelease = "os_release/no_version",
       .versionFile = nullptr,
       .id = "alpine",
       .version = "3.19.1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.osRelease);
    // An absent version file reaches the parser as an empty string, so the second row has to fall
    // back to 12.
    auto p = platform::parsePlatform(fixture(c.osRelease),
                                     c.versionFile ? fixture(c.versionFile) : std::string());
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.version, c.version);
  }
  // A version file that contradicts VERSION_ID loses; without VERSION_ID it is taken.
  EXPECT_EQ(platform::parsePlatform("ID=debian\nVERSION_ID=12\n", "11.9\n").version, "12");
  EXPECT_EQ(platform::parsePlatform("ID=debian\n", "11.9\n").version, "11.9");
  EXPECT_EQ(platform::distributionVersionFile("debian"), "/etc/debian_version");
  // A distribution without a known version file gets an empty path, not an error.
  EXPECT_EQ(platform::distributionVersionFile("arch"), "");
}

// The first field is cut, not rounded: 12345.67 gives 12345. Text without a usable number gives 0,
// so 0 stands for an unknown uptime.
TEST(Platform, UptimeWholeSeconds) {
  EXPECT_EQ(platform::parseUptimeSeconds("12345.67 54321.00\n"), 12345u);
  EXPECT_EQ(platform::parseUptimeSeconds(""), 0u);
  EXPECT_EQ(platform::parseUptimeSeconds("abc 1\n"), 0u);
  EXPECT_EQ(platform::parseUptimeSeconds("-5 1\n"), 0u);
  // Beyond what 64 bits hold: no uptime, rather than an undefined conversion.
  EXPECT_EQ(platform::parseUptimeSeconds("1e30 1\n"), 0u);
  // Read as a double this rounds up to 2^64, one more than 64 bits hold, so a range check has to
  // refuse that value itself and not just larger ones.
  EXPECT_EQ(platform::parseUptimeSeconds("18446744073709551615.5 1\n"), 0u);
}

TEST(Platform, VirtualizationDetector) {
  // Here hypervisor is a whole word among the flags; the bare metal row has hypervisorx, which a
  // plain substring search would accept.
  const std::string kvmCpu = "processor\t: 0\nflags\t\t: fpu vme hypervisor lahf_lm\n";
  const struct {
    const char* what;
    // Paths are relative to the root. The lxc entry passes its length, 7 + 14 + 7 = 28 bytes,
    // because NUL bytes separate the variables and a plain C string would end at the first.
    std::vector<std::pair<std::string, std::string>> files;
    const char* system;
    // A guest with an empty system is one whose hypervisor was noticed but not recognised.
    const char* role;
  } kCases[] = {
      {.what = "bare metal",
       .files = {{"proc/cpuinfo", "flags\t\t: fpu vme hypervisorx\n"}},
       .system = "",
       .role = ""},
      {.what = "docker", .files = {{".dockerenv", ""}}, .system = "docker", .role = "guest"},
      {.what = "podman", .files = {{"run/.containerenv", ""}}, .system = "podman", .role = "guest"},
      {.what = "lxc",
       .files = {{"proc/1/environ", std::string("HOME=/\0container=lxc\0TERM=x\0", 28)}},
       .system = "lxc",
       .role = "guest"},
      {.what = "kvm",
       .files = {{"proc/cpuinfo", kvmCpu}, {"sys/class/dmi/id/product_name", "KVM\n"}},
       .system = "kvm",
       .role = "guest"},
      {.what = "virtualbox",
       .files = {{"proc/cpuinfo", kvmCpu}, {"sys/class/dmi/id/product_name", "VirtualBox\n"}},
       .system = "vbox",
       .role = "guest"},
      {.what = "hyper-v",
       .files = {{"sys/class/dmi/id/product_name", "Virtual Machine\n"},
                 {"sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"}},
       .system = "hyperv",
       .role = "guest"},
      {.what = "unknown hypervisor",
       .files = {{"proc/cpuinfo", kvmCpu}, {"sys/class/dmi/id/product_name", "Box 9000\n"}},
       .system = "",
       .role = "guest"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new root for each row keeps the marker files of one case from deciding the next.
    testsupport::TempDir root;
    for (const auto& [path, content] : c.files) testsupport::writeFile(root / path, content);
    auto v = platform::detectVirtualization(platform::Root(root.path()));
    EXPECT_EQ(v.system, c.system);
    EXPECT_EQ(v.role, c.role);
  }
}

TEST(Platform, HostDescriptionUnderAFixtureRoot) {
  testsupport::TempDir root;
  testsupport::writeFile(root / "etc/os-release", fixture("os_release/debian12_os-release"));
  testsupport::writeFile(root / "etc/debian_version", "12.11\n");
  testsupport::writeFile(root / "proc/uptime", "777.9 1.0\n");
  // The file is empty because its existence alone marks a docker container.
  testsupport::writeFile(root / ".dockerenv", "");
  auto h = platform::hostDescription(platform::Root(root.path()));
  ASSERT_TRUE(h.ok()) << h.error();
  // Host name and kernel come from uname even under a fixture root, so they are compared with the
  // running machine.
  struct utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(h->hostname, u.nodename);
  EXPECT_EQ(h->kernelVersion, u.release);
  EXPECT_EQ(h->kernelArch, u.machine);
  EXPECT_EQ(h->platform, "debian");
  EXPECT_EQ(h->platformVersion, "12.11");
  EXPECT_EQ(h->uptimeSeconds, 777u);
  EXPECT_EQ(h->virtualizationSystem, "docker");
  EXPECT_EQ(h->virtualizationRole, "guest");
}

TEST(Platform, HostDescriptionOfThisMachine) {
  auto h = platform::hostDescription();
  ASSERT_TRUE(h.ok()) << h.error();
  // Zero would mean that the uptime could not be read.
  EXPECT_GT(h->uptimeSeconds, 0u);
  EXPECT_FALSE(h->platform.empty());
}

TEST(Interfaces, HardwareAddressText) {
  const unsigned char mac[] = {0x02, 0x00, 0x0a, 0xff, 0x00, 0x01};
  const unsigned char zero[6] = {};
  EXPECT_EQ(platform::formatHardwareAddr(mac, 6), "02:00:0a:ff:00:01");
  // An address of zeros, such as the loopback interface has, counts as no address.
  EXPECT_EQ(platform::formatHardwareAddr(zero, 6), "");
  EXPECT_EQ(platform::formatHardwareAddr(mac, 0), "");
}

TEST(Interfaces, LoopbackOfThisMachine) {
  auto l = platform::listInterfaces();
  ASSERT_TRUE(l.ok()) << l.error();
  auto lo = std::find_if(l->begin(), l->end(), [](const auto& i) { return i.name == "lo"; });
  // Stops here if there is no such interface, since the lines below dereference the iterator.
  ASSERT_NE(lo, l->end());
  EXPECT_NE(std::find(lo->flags.begin(), lo->flags.end(), "loopback"), lo->flags.end());
  ASSERT_FALSE(lo->addrs.empty());
  // Addresses carry their prefix length, and the IPv4 one is expected first.
  EXPECT_EQ(lo->addrs.front(), "127.0.0.1/8");
}

}  // namespace
