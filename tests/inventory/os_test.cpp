#include "inventory/os.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "exec/switches.h"
#include "inventory/osnet_support.h"
#include "support/helpers.h"

namespace {

using inventory::collectOSInfo;
using HostResult = exec::Result<platform::HostDescription>;

std::string fx(const char* name) { return testsupport::fixture(name); }

TEST(OsReleaseParsing, Lines) {
  const struct {
    const char* file;
    std::optional<std::string> name, version;
  } kCases[] = {
      // Single quotes stay; "NAME =" has the key "NAME " and is ignored; # lines are skipped.
      {.file = "os_release/edge_cases", .name = "Ubuntu", .version = "'22.04'"},
      {.file = "os_release/no_version", .name = "Alpine Linux", .version = std::nullopt},
      {.file = "os_release/debian12_os-release",
       .name = "Debian GNU/Linux",
       .version = "12 (bookworm)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    auto n = inventory::parseOsRelease(fx(c.file));
    EXPECT_EQ(n.name, c.name);
    EXPECT_EQ(n.version, c.version);
  }
  // A later line wins; every surrounding double quote goes; a value may hold "=".
  auto n = inventory::parseOsRelease("NAME=a\nNAME=\"\"b=c\"\"\n#NAME=z\nNAME\n");
  // The value is split at the first "=", so ""b=c"" loses two quotes at each end and becomes b=c.
  // The # line and the bare NAME come last on purpose: if either counted as an assignment, the
  // result would no longer be b=c.
  EXPECT_EQ(n.name, "b=c");
}

TEST(SessionParsing, XrandrWhoLoginctl) {
  const struct {
    const char* file;
    const char* current;
    const char* preferred;
  } kXrandr[] = {
      {.file = "xrandr/laptop_default.txt", .current = "1920 x 1080", .preferred = "1920x1080"},
      {.file = "xrandr/modes_only.txt", .current = "", .preferred = "1920x1080"},
      {.file = "xrandr/current_not_first_line.txt", .current = "", .preferred = ""},
      {.file = "xrandr/star_without_plus.txt", .current = "", .preferred = ""},
  };
  // Both parsers read the same capture because they succeed independently and format differently:
  // current comes back with blanks around the x, preferred as the bare mode token. modes_only.txt
  // has a preferred mode but no current one.
  for (const auto& c : kXrandr) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(inventory::parseXrandrCurrent(fx(c.file)), c.current);
    EXPECT_EQ(inventory::parseXrandrPreferred(fx(c.file)), c.preferred);
  }
  // A header without dimensions still yields the text after the comma, so a non-empty result does
  // not prove that a width and height were found.
  EXPECT_EQ(inventory::parseXrandrCurrent("Screen 0: currently off, current\n"), "current");
  EXPECT_EQ(inventory::parseWhoBoot(fx("who/typical.txt")), "2026-12-20 08:15");
  EXPECT_EQ(inventory::parseWhoBoot(fx("who/container_empty.txt")), "");
  EXPECT_EQ(inventory::parseLoginctlType(fx("loginctl/type_x11.txt")), "x11");
  EXPECT_EQ(inventory::parseLoginctlType(fx("loginctl/type_wayland.txt")), "wayland");
  // Output without a "Type=" prefix is accepted as the type itself, minus the newline.
  EXPECT_EQ(inventory::parseLoginctlType("tty\n"), "tty");
}

TEST(BatteryFiles, Trees) {
  const struct {
    const char* tree;
    std::optional<std::int64_t> percent;
    const char* status;
    const char* health;
  } kCases[] = {
      {.tree = "battery/laptop", .percent = 87, .status = "Discharging", .health = "Good"},
      {.tree = "battery/unknown_capacity", .percent = std::nullopt, .status = "Full", .health = ""},
      {.tree = "battery/other_battery", .percent = std::nullopt, .status = "", .health = ""},
  };
  const struct {
    const char* text;
    std::optional<std::int64_t> percent;
  } kCapacities[] = {
      {.text = "87\n", .percent = 87},
      {.text = " +5 ", .percent = 5},
      {.text = "-1", .percent = -1},
      {.text = "+-5", .percent = std::nullopt},
      {.text = "4.5", .percent = std::nullopt},
      {.text = "", .percent = std::nullopt},
  };
  // The parser takes a root and a path, so each text goes through a real file. Blanks around the
  // number and one sign are accepted, and there is no range check: "-1" comes back as -1. "4.5" is
  // rejected instead of being cut to 4, and an empty file gives nullopt, not 0.
  for (const auto& c : kCapacities) {
    SCOPED_TRACE(c.text);
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "capacity", c.text);
    EXPECT_EQ(inventory::parseBatteryInt(platform::Root(dir.path()), "/capacity"), c.percent);
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tree);
    platform::Root root(testsupport::fixturePath(c.tree));
    // The battery fields must come out right even with a zero-second context and a failed host
    // description, so they may depend on neither.
    auto info = collectOSInfo(exec::Context::withTimeout(std::chrono::seconds(0)), root,
                              HostResult::failure("none"));
    EXPECT_EQ(info.battery_percentage, c.percent);
    EXPECT_EQ(info.battery_status, c.status);
    EXPECT_EQ(info.battery_health, c.health);
  }
}

// Stand-in tools, a fixture root and a given host description.
class OsCollector : public ::testing::Test {
 protected:
  // The "reader" values differ from what the scripted tools print, so an assertion shows which
  // source won. The session variables are cleared because the desktop session running the tests
  // would otherwise leak into session_type and desktop_environment.
  void SetUp() override {
    host_.hostname = "reader-host";
    host_.uptimeSeconds = 100;
    host_.platform = "debian";
    host_.platformVersion = "12.11";
    host_.kernelVersion = "6.0-reader";
    host_.kernelArch = "reader-arch";
    host_.virtualizationSystem = "kvm";
    host_.virtualizationRole = "guest";
    env_.set("XDG_SESSION_TYPE", std::nullopt);
    env_.set("XDG_SESSION_ID", std::nullopt);
    env_.set("XDG_CURRENT_DESKTOP", std::nullopt);
  }
  // ToolDir keeps the old PATH behind its own directory, so a tool left out of this list would be
  // answered by the machine's real one.
  void allToolsFail() {
    for (const char* t : {"uname", "systemd-detect-virt", "loginctl", "xrandr", "who"}) {
      tools_.tool(t, "echo failed >&2; exit 1");
    }
  }
  // The host result is a parameter so that one test can compare a successful and a failed
  // description against the same root and tools.
  payload::OSInfo collect(const HostResult& host) {
    return collectOSInfo(ctx_, platform::Root(root_.path()), host);
  }
  platform::HostDescription host_;
  osnet::ScopedEnv env_;
  osnet::ToolDir tools_;
  testsupport::TempDir root_;
  exec::Context ctx_ = exec::Context::withTimeout(std::chrono::seconds(30));
};

// gethostname need not terminate a name it cuts short; the zeroed buffer and the length reduced by
// one guarantee a final null.
std::string systemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST_F(OsCollector, LaterSourcesWin) {
  testsupport::writeFile(root_ / "etc/os-release", fx("os_release/edge_cases"));
  testsupport::writeFile(root_ / "proc/uptime", "12345.67 54321.00\n");
  // The blanks around the release show that command output is trimmed before it is stored.
  tools_.tool("uname", "case $1 in -r) echo ' 6.1.0-test ';; -m) echo x86_64;; esac");
  tools_.tool("systemd-detect-virt", "echo none");
  tools_.tool("loginctl", "cat '" + testsupport::fixturePath("loginctl/type_x11.txt") + "'");
  // xrandr is run twice with different answers: the plain call supplies the current resolution,
  // while --current offers 800x600, which must lose.
  tools_.tool("xrandr", "if [ \"$1\" = --current ]; then echo '   800x600 60.00*+'; else cat '" +
                            testsupport::fixturePath("xrandr/laptop_default.txt") + "'; fi");
  tools_.tool("who", "cat '" + testsupport::fixturePath("who/typical.txt") + "'");
  env_.set("XDG_SESSION_ID", "3");
  env_.set("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");

  auto info = collect(HostResult::success(host_));
  EXPECT_EQ(info.name, "Ubuntu");
  EXPECT_EQ(info.version, "'22.04'");
  EXPECT_EQ(info.kernel_version, "6.1.0-test");
  EXPECT_EQ(info.architecture, "x86_64");
  // The hostname comes from the system, not from the description's "reader-host".
  EXPECT_EQ(info.hostname, systemHostname());
  // "none" is a real answer and replaces the description's kvm guest value.
  EXPECT_EQ(info.virtualization_type, "none");
  EXPECT_EQ(info.session_type, "x11");
  EXPECT_EQ(info.display_server, "x11");
  EXPECT_EQ(info.desktop_environment, "ubuntu:GNOME");
  EXPECT_EQ(info.screen_resolution, "1920 x 1080");  // --current does not overwrite it
  EXPECT_EQ(info.last_boot_time, "2026-12-20 08:15");
  EXPECT_EQ(info.uptime_seconds, 12345.67);
  // The log line is the name, a blank and the arguments, so a call without arguments ends in a
  // blank, as in "xrandr ".
  EXPECT_EQ(tools_.calls(),
            "uname -r\nuname -m\nsystemd-detect-virt \nloginctl show-session 3 -p Type\n"
            "xrandr \nxrandr --current\nwho -b\n");
}

TEST_F(OsCollector, FailingSourcesKeepEarlierValues) {
  allToolsFail();
  testsupport::writeFile(root_ / "etc/os-release", fx("os_release/no_version"));
  env_.set("XDG_SESSION_TYPE", "wayland");
  env_.set("XDG_SESSION_ID", "7");

  auto info = collect(HostResult::success(host_));
  EXPECT_EQ(info.name, "Alpine Linux");
  EXPECT_EQ(info.version, "12.11");  // no VERSION line: the reader's version stays
  EXPECT_EQ(info.kernel_version, "6.0-reader");
  EXPECT_EQ(info.architecture, "reader-arch");
  // Built from the description as system, hyphen, role: "kvm" and "guest" give "kvm-guest".
  EXPECT_EQ(info.virtualization_type, "kvm-guest");
  EXPECT_EQ(info.session_type, "wayland");
  EXPECT_EQ(info.display_server, "wayland");
  EXPECT_EQ(info.screen_resolution, "");
  EXPECT_EQ(info.uptime_seconds, 100);  // no /proc/uptime under this root
  // A session ID is set, yet loginctl is not run, because XDG_SESSION_TYPE already answers the
  // question.
  EXPECT_EQ(tools_.calls().find("loginctl"), std::string::npos);

  // Without a host description only the later sources count.
  info = collect(HostResult::failure("uname: boom"));
  EXPECT_EQ(info.kernel_version, "");
  EXPECT_EQ(info.virtualization_type, "");
  EXPECT_EQ(info.uptime_seconds, 0);
  EXPECT_EQ(info.hostname, systemHostname());
}

TEST_F(OsCollector, EmptyOutputs) {
  tools_.tool("uname", "exit 0");
  tools_.tool("systemd-detect-virt", "echo");  // empty: the reader's value stays
  // The plain call prints nothing, so the resolution has to come from the preferred mode in the
  // --current output, hence "1920x1080" without blanks.
  tools_.tool("xrandr", "if [ \"$1\" = --current ]; then cat '" +
                            testsupport::fixturePath("xrandr/modes_only.txt") + "'; fi");
  tools_.tool("who", "exit 0");
  testsupport::writeFile(root_ / "proc/uptime", "not-a-number 1\n");
  // With an empty role the hyphen must go too, leaving "kvm" and not "kvm-".
  host_.virtualizationRole = "";
  auto info = collect(HostResult::success(host_));
  EXPECT_EQ(info.kernel_version, "");  // a successful empty output still sets the field
  EXPECT_EQ(info.virtualization_type, "kvm");
  EXPECT_EQ(info.screen_resolution, "1920x1080");
  EXPECT_EQ(info.last_boot_time, "");
  // The first field of proc/uptime is not a number, so the description's 100 stays.
  EXPECT_EQ(info.uptime_seconds, 100);
}

// An ID starting with "-" would be read by loginctl as an option, and one with blanks is refused
// as well. The log grows over the whole loop, so its single entry shows that only c2 got through.
TEST_F(OsCollector, SessionIdThatLooksLikeAnOptionIsNotPassed) {
  tools_.tool("loginctl", "echo Type=x11");
  for (const char* id : {"-H evil", "--host=evil", "3 -p Id", "c2"}) {
    SCOPED_TRACE(id);
    env_.set("XDG_SESSION_ID", id);
    EXPECT_EQ(collect(HostResult::success(host_)).session_type,
              id == std::string("c2") ? "x11" : "");
  }
  EXPECT_EQ(tools_.calls(), "loginctl show-session c2 -p Type\n");
}

TEST_F(OsCollector, DryRun) {
  env_.set("XDG_SESSION_ID", "3");
  exec::dryRun = true;
  auto info = collect(HostResult::success(host_));
  // The flag is global to the process; it is reset right after the call so that later tests run
  // commands again.
  exec::dryRun = false;
  for (const std::string* f : {&info.kernel_version, &info.architecture, &info.virtualization_type,
                               &info.last_boot_time, &info.session_type, &info.display_server}) {
    // The placeholder passes through as the value of each command-backed field, and display_server
    // copies it from session_type.
    EXPECT_EQ(*f, "DRY RUN OUTPUT");
  }
  EXPECT_EQ(info.screen_resolution, "");
  EXPECT_EQ(tools_.calls(), "");
}

// The expected name uses the same parser as the collector, so the live tests check which file is
// read, not how it is parsed.
std::string osReleaseName() {
  return inventory::parseOsRelease(testsupport::readFile("/etc/os-release")).name.value_or("");
}

TEST(OsLive, ThisMachine) {
  osnet::ScopedEnv env;
  // Pinning the type keeps the result independent of how the test was started.
  env.set("XDG_SESSION_TYPE", "tty");
  auto info = collectOSInfo(exec::Context::withTimeout(std::chrono::seconds(30)));
  struct utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(info.name, osReleaseName());
  EXPECT_EQ(info.kernel_version, u.release);
  EXPECT_EQ(info.architecture, u.machine);
  EXPECT_EQ(info.hostname, systemHostname());
  EXPECT_EQ(info.session_type, "tty");
  EXPECT_GT(info.uptime_seconds, 0);
}

TEST(OsEndToEnd, BinaryReportsThisMachine) {
  testsupport::TempDir cwd;
  // The test starts no server on the backend port, yet the client must exit with 0 and leave its
  // payload in the working directory.
  testsupport::writeFile(cwd / "config.yaml",
                         "runtime:\n"
                         "  max_total_runtime_s: 60\n"
                         "backend:\n"
                         "  url: \"http://127.0.0.1:" +
                             std::to_string(testsupport::freePort()) +
                             "/api/benchmark\"\n"
                             "benchmarks:\n"
                             "  enabled: false\n"
                             "  cpu_sysbench: {enabled: false}\n"
                             "  memory_sysbench: {enabled: false}\n"
                             "  disk_fio: {enabled: false}\n"
                             "  network_iperf3: {enabled: false}\n");
  testsupport::ProcOptions opts;
  opts.cwd = cwd.path();
  opts.env = {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_SESSION_ID", std::nullopt}};
  auto r = testsupport::runClient({}, opts);
  // Stops here with the client's output, since the payload file is only worth parsing after a
  // successful run.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto doc = nlohmann::json::parse(testsupport::readFile(cwd / "bench_payload_last.json"));
  const auto& os = doc["hardware"]["os"];
  struct utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(os["name"], osReleaseName());
  EXPECT_EQ(os["kernel_version"], u.release);
  EXPECT_EQ(os["architecture"], u.machine);
  EXPECT_EQ(os["hostname"], systemHostname());
  EXPECT_EQ(doc["device_identifier"], systemHostname());
  EXPECT_EQ(os["session_type"], "wayland");
  EXPECT_EQ(os["display_server"], "wayland");
  EXPECT_GT(os["uptime_seconds"].get<double>(), 0);
  // The machine may have no shares, so only the type is checked: an empty list must still be an
  // array, not null.
  EXPECT_TRUE(doc["hardware"]["network_shares"].is_array());
}

}  // namespace
