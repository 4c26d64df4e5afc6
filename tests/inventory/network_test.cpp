#include "inventory/network.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "exec/runner.h"
#include "exec/switches.h"
#include "inventory/osnet_support.h"
#include "payload/json_writer.h"
#include "support/helpers.h"
#include "support/namespaces.h"

namespace {

using inventory::collectNetworkInfo;
using platform::InterfaceInfo;
using Listing = exec::Result<std::vector<InterfaceInfo>>;

// The two rules are separate. A virtual name also has the type "unknown" here, but bond0, ib0 and
// usb0 show the reverse does not hold: they are not virtual and still have no known type, which is
// what makes the collector leave bond0 out further down.
TEST(NetworkRules, WhichInterfacesAreKept) {
  const struct {
    const char* name;
    bool isVirtual;
    const char* type;
  } kCases[] = {
      {.name = "lo", .isVirtual = true, .type = "unknown"},
      {.name = "docker0", .isVirtual = true, .type = "unknown"},
      {.name = "veth12ab", .isVirtual = true, .type = "unknown"},
      {.name = "br-3f2e", .isVirtual = true, .type = "unknown"},
      {.name = "wg0", .isVirtual = true, .type = "unknown"},
      {.name = "lowpan0", .isVirtual = true, .type = "unknown"},  // "lo" is a prefix
      {.name = "VirBr0", .isVirtual = true, .type = "unknown"},   // prefixes ignore case
      {.name = "tun0", .isVirtual = true, .type = "unknown"},
      {.name = "enp3s0", .isVirtual = false, .type = "ethernet"},
      {.name = "eth0", .isVirtual = false, .type = "ethernet"},
      {.name = "wlp2s0", .isVirtual = false, .type = "wifi"},
      {.name = "wlan0", .isVirtual = false, .type = "wifi"},
      {.name = "bond0", .isVirtual = false, .type = "unknown"},
      {.name = "ib0", .isVirtual = false, .type = "unknown"},
      {.name = "usb0", .isVirtual = false, .type = "unknown"},
      {.name = "Eth0", .isVirtual = false, .type = "unknown"},  // the type rule is case-sensitive
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inventory::isVirtualInterface(c.name), c.isVirtual);
    EXPECT_EQ(inventory::guessNetworkType(c.name), c.type);
  }
  // Loopback is decided by the flag, in either case, and not by the name: eth9 counts as loopback
  // when it carries it.
  EXPECT_TRUE(inventory::isLoopbackInterface({.name = "eth9", .flags = {"up", "LOOPBACK"}}));
  EXPECT_FALSE(inventory::isLoopbackInterface({.name = "eth9", .flags = {"up", "multicast"}}));
}

// A speed needs the colon, a whole number and the unit Mb/s, with a space before the unit allowed.
// Anything else gives no value rather than 0. The 20-digit number does not fit in 64 bits and is
// refused, not clamped.
TEST(EthtoolParsing, SpeedAndWakeOnLines) {
  const struct {
    const char* line;
    std::optional<std::int64_t> speed;
  } kSpeeds[] = {
      {.line = "Speed: 1000Mb/s", .speed = 1000},
      {.line = "Speed: 10000Mb/s", .speed = 10000},
      {.line = "Speed: Unknown!", .speed = std::nullopt},
      {.line = "Speed: UNKNOWN!", .speed = std::nullopt},
      {.line = "Speed: 10Gb/s", .speed = std::nullopt},  // another unit is not converted
      {.line = "Speed: 2500 Mb/s", .speed = 2500},
      {.line = "Speed:", .speed = std::nullopt},
      {.line = "Speed 1000Mb/s", .speed = std::nullopt},  // no colon
      {.line = "Speed: +100Mb/s", .speed = 100},
      {.line = "Speed: 1.5Mb/s", .speed = std::nullopt},
      {.line = "Speed: 99999999999999999999Mb/s", .speed = std::nullopt},
  };
  for (const auto& c : kSpeeds) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(inventory::parseSpeedValue(c.line), c.speed);
  }
  // In ethtool's letters d stands for disabled and g for the magic packet. The g may stand among
  // others, as in "pumbg", and in either case. An empty value or a missing colon means off.
  const struct {
    const char* line;
    bool wake;
  } kWake[] = {
      {.line = "Wake-on: d", .wake = false},    {.line = "Wake-on: g", .wake = true},
      {.line = "Wake-on: pumbg", .wake = true}, {.line = "Wake-on: G", .wake = true},
      {.line = "Wake-on:", .wake = false},      {.line = "Wake-on g", .wake = false},
  };
  for (const auto& c : kWake) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(inventory::parseWakeOnValue(c.line), c.wake);
  }
}

// Some cases pass a settings capture as the driver file on purpose: it has no driver line, and the
// expected driver is then an empty string.
TEST(EthtoolParsing, CapturedOutputs) {
  const struct {
    const char* settings;
    const char* driverFile;
    std::optional<std::int64_t> speed;
    bool wake;
    const char* driver;
  } kCases[] = {
      {.settings = "ethtool/veth_settings.txt",
       .driverFile = "ethtool/veth_driver.txt",
       .speed = 10000,
       .wake = false,
       .driver = "veth"},
      // "Supports Wake-on: pumbg" is not a Wake-on line; "Wake-on: d" after it says off.
      {.settings = "ethtool/link_down_wol_off.txt",
       .driverFile = "ethtool/lo_settings.txt",
       .speed = std::nullopt,
       .wake = false,
       .driver = ""},
      {.settings = "ethtool/e1000e_settings.txt",
       .driverFile = "ethtool/e1000e_driver.txt",
       .speed = 1000,
       .wake = true,
       .driver = "e1000e"},
      {.settings = "ethtool/lo_settings.txt",
       .driverFile = "ethtool/veth_settings.txt",
       .speed = std::nullopt,
       .wake = false,
       .driver = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.settings);
    auto s = inventory::parseEthtoolSettings(testsupport::fixture(c.settings));
    EXPECT_EQ(s.speedMbps, c.speed);
    EXPECT_EQ(s.wakeOnLan, c.wake);
    EXPECT_EQ(inventory::parseEthtoolDriver(testsupport::fixture(c.driverFile)), c.driver);
  }
  // The last usable speed line wins; an unusable later one does not clear it.
  auto s = inventory::parseEthtoolSettings("Speed: 100Mb/s\nSpeed: 1000Mb/s\nSpeed: Unknown!\n");
  // The three lines give 100, then 1000, then nothing usable, and the result is 1000.
  EXPECT_EQ(s.speedMbps, 1000);
}

// The text of an unconnected link gives an empty name, not an error.
TEST(IwParsing, SsidLine) {
  EXPECT_EQ(inventory::parseIwLinkSSID(testsupport::fixture("iw/link_connected.txt")), "HomeNet");
  EXPECT_EQ(inventory::parseIwLinkSSID(testsupport::fixture("iw/link_not_connected.txt")), "");
}

// A listing handed in, with stand-in ethtool, iwgetid and iw.
class NetworkCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.tool("ethtool", "if [ \"$1\" = -i ]; then echo 'driver: e1000e'; else cat '" +
                               testsupport::fixturePath("ethtool/e1000e_settings.txt") + "'; fi");
    tools_.tool("iwgetid", "exit 0");
    tools_.tool("iw", "cat '" + testsupport::fixturePath("iw/link_connected.txt") + "'");
  }
  osnet::ToolDir tools_;
  // The time starts when the fixture is constructed, so the 30 seconds cover a test's whole
  // collection and not each tool on its own.
  exec::Context ctx_ = exec::Context::withTimeout(std::chrono::seconds(30));
};

TEST_F(NetworkCollector, FiltersFillsAndRunsToolsInOrder) {
  // Four of the seven are dropped for different reasons: lo and docker0 by name, eth9 by its
  // loopback flag, and bond0 because its type is unknown. enp3s0, wlan0 and eth1 remain, in the
  // order of the listing. eth1 has no flags and no address, and neither is needed to be kept.
  std::vector<InterfaceInfo> list = {
      {.name = "lo", .flags = {"up", "loopback"}, .addrs = {"127.0.0.1/8"}},
      {.name = "enp3s0",
       .hardwareAddr = "aa:bb:cc:dd:ee:ff",
       .flags = {"up", "broadcast", "multicast"},
       .addrs = {"192.168.1.20/24", "fe80::1/64"}},
      {.name = "eth9", .flags = {"LOOPBACK"}},
      {.name = "docker0", .flags = {"up"}, .addrs = {"172.17.0.1/16"}},
      {.name = "bond0", .flags = {"up"}},
      {.name = "wlan0", .flags = {"up"}, .addrs = {"/64", "fe80::1/64"}},
      {.name = "eth1"},
  };
  auto d = collectNetworkInfo(ctx_, Listing::success(list));
  ASSERT_TRUE(d.interfaces.has_value());
  ASSERT_EQ(d.interfaces->size(), 3u);
  const auto& en = (*d.interfaces)[0];
  EXPECT_EQ(en.name, "enp3s0");
  EXPECT_EQ(en.type, "ethernet");
  EXPECT_EQ(en.mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(en.ip, "192.168.1.20");
  EXPECT_EQ(en.speed_mbps, 1000);
  EXPECT_EQ(en.driver, "e1000e");
  EXPECT_TRUE(en.wake_on_lan);
  EXPECT_EQ(en.ssid, "");
  const auto& wl = (*d.interfaces)[1];
  EXPECT_EQ(wl.type, "wifi");
  EXPECT_EQ(wl.ip, "fe80::1");    // an address cut to nothing is passed over
  EXPECT_EQ(wl.ssid, "HomeNet");  // iwgetid printed nothing, iw told
  EXPECT_EQ((*d.interfaces)[2].ip, "");
  // The settings are asked before the driver, and the wireless tools come last and only for the
  // wifi interface. No tool is started for a dropped interface.
  EXPECT_EQ(tools_.calls(),
            "ethtool enp3s0\nethtool -i enp3s0\n"
            "ethtool wlan0\nethtool -i wlan0\niwgetid wlan0 -r\niw wlan0 link\n"
            "ethtool eth1\nethtool -i eth1\n");
}

// A failing ethtool costs only the fields it feeds; the interface itself stays in the list. The
// speed is then absent rather than 0.
TEST_F(NetworkCollector, FailingToolsLeaveZeroValues) {
  tools_.tool("ethtool", "exit 1");
  tools_.tool("iwgetid", "printf ' Office 5G \\n'");
  auto d = collectNetworkInfo(ctx_, Listing::success({{.name = "wlp2s0"}}));
  ASSERT_TRUE(d.interfaces.has_value());
  const auto& wl = d.interfaces->at(0);
  EXPECT_EQ(wl.speed_mbps, std::nullopt);
  EXPECT_EQ(wl.driver, "");
  EXPECT_FALSE(wl.wake_on_lan);
  // The blanks and the newline around the name are trimmed, while the blank inside it stays. Since
  // iwgetid gave a name, iw is not asked.
  EXPECT_EQ(wl.ssid, "Office 5G");
  EXPECT_EQ(tools_.calls().find("iw wlp2s0 link"), std::string::npos);
}

// A failed listing and a listing with nothing left after the filter look the same: no list at all.
// In the JSON that must be null and not an empty array.
TEST_F(NetworkCollector, NullListWhenListingFailsOrNothingQualifies) {
  for (const Listing& l : {Listing::failure("getifaddrs: boom"),
                           Listing::success({{.name = "lo", .flags = {"loopback"}}})}) {
    auto d = collectNetworkInfo(ctx_, l);
    EXPECT_FALSE(d.interfaces.has_value());
    EXPECT_TRUE(nlohmann::json::parse(*payload::JsonWriter::write(d))["interfaces"].is_null());
  }
}

TEST_F(NetworkCollector, DryRunGivesPlaceholderSsidOnly) {
  // The switch is global. It is set back right after the collection and before the first ASSERT,
  // because a failed ASSERT returns from the test and would leave dry run on for the tests that
  // follow.
  exec::dryRun = true;
  auto d = collectNetworkInfo(ctx_, Listing::success({{.name = "wlan0"}, {.name = "eth0"}}));
  exec::dryRun = false;
  ASSERT_TRUE(d.interfaces.has_value());
  // The placeholder is taken as the network name of the wifi interface. Speed and driver stay at
  // their empty values, and eth0 gets no name because it is not wifi.
  EXPECT_EQ(d.interfaces->at(0).ssid, "DRY RUN OUTPUT");
  EXPECT_EQ(d.interfaces->at(0).speed_mbps, std::nullopt);
  EXPECT_EQ(d.interfaces->at(0).driver, "");
  EXPECT_EQ(d.interfaces->at(1).ssid, "");
  EXPECT_EQ(tools_.calls(), "");  // nothing started
}

// ---------------------------------------------------------------------------------------------
// A network namespace with veth pairs and a bridge; the collector runs inside it with the real
// ethtool. Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and iproute2.

std::string run(const std::vector<std::string>& argv) {
  // Runs a command that has to work: a non-zero status throws, which gtest reports as a failure of
  // the test. The message reads argv[1], so a command needs at least one argument.
  testsupport::ProcOptions opts;
  opts.timeoutSeconds = 30;
  auto r = testsupport::runProcess(argv, opts);
  if (r.status != 0) {
    throw std::runtime_error("command failed: " + argv[0] + " " + argv[1] + ": " + r.err);
  }
  return r.out;
}

// Builds a fresh namespace for each test. Missing rights or programs skip the test, but once the
// namespace can be configured, a failing setup command throws and fails it. gtest calls TearDown
// after a skip as well, so created_ tells whether there is a namespace to delete.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    if (exec::lookPath("ip").empty() || exec::lookPath("ethtool").empty()) {
      GTEST_SKIP() << "needs iproute2 and ethtool";
    }
    static int counter = 0;
    // The process id keeps apart test runs going on at the same time, and the counter the tests
    // within one process.
    name_ = "osnet_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    auto r = testsupport::runProcess({"ip", "netns", "add", name_});
    if (r.status != 0) GTEST_SKIP() << "cannot create a network namespace: " << r.err;
    // Set at once, so that TearDown removes the namespace even if a later setup command throws.
    created_ = true;
    // Without CAP_NET_ADMIN (a container's sandbox), a namespace of a user namespace of the
    // test's own, which root owns and so administers.
    if (auto up = testsupport::runProcess({"ip", "-n", name_, "link", "set", "lo", "up"});
        up.status != 0) {
      (void)testsupport::runProcess({"ip", "netns", "delete", name_});
      created_ = false;
      testsupport::OwnedNetns owned;
      if (!owned.error().empty())
        GTEST_SKIP() << "cannot configure a network namespace (" << up.err << "), nor make one "
                     << "of a user namespace: " << owned.error();
      // Attaching binds the namespace of that process to the name. The binding keeps it alive
      // after `owned` goes out of scope at the end of this block, so the rest of the setup can go
      // on by name.
      r = testsupport::runProcess({"ip", "netns", "attach", name_, std::to_string(owned.pid())});
      if (r.status != 0) GTEST_SKIP() << "cannot attach a user namespace's network: " << r.err;
      created_ = true;
    }
    // The names cover the rules: eth0, enp3s0 and wlan0 are to be kept, lowpan0, vethx1 and
    // docker0 have virtual prefixes, and Eth1 has no known type because of its capital. enp3s0
    // gets only an IPv6 address, and wlan0 is never set up. The nodad option skips the duplicate
    // check, so those addresses are usable at once. The addrgenmode lines must precede "up", which
    // is when the kernel would add a link-local address.
    const std::vector<std::vector<std::string>> setup = {
        {"link", "add", "eth0", "type", "veth", "peer", "name", "enp3s0"},
        {"link", "add", "wlan0", "type", "veth", "peer", "name", "lowpan0"},
        {"link", "add", "Eth1", "type", "veth", "peer", "name", "vethx1"},
        {"link", "add", "docker0", "type", "bridge"},
        {"link", "set", "eth0", "address", "02:00:00:00:0e:01"},
        {"link", "set", "enp3s0", "address", "02:00:00:00:0e:02"},
        {"link", "set", "wlan0", "address", "02:00:00:00:0e:03"},
        {"addr", "add", "10.77.0.1/24", "dev", "eth0"},
        {"addr", "add", "fd77::1/64", "dev", "eth0", "nodad"},
        {"addr", "add", "fd77:2::2/64", "dev", "enp3s0", "nodad"},
        {"addr", "add", "10.77.1.1/24", "dev", "wlan0"},
        {"addr", "add", "fd77:1::1/64", "dev", "wlan0", "nodad"},
        {"addr", "add", "10.77.9.1/24", "dev", "Eth1"},
        {"addr", "add", "10.77.8.1/24", "dev", "docker0"},
        // No automatic link-local addresses: the address order stays the one given here.
        {"link", "set", "eth0", "addrgenmode", "none"},
        {"link", "set", "enp3s0", "addrgenmode", "none"},
        {"link", "set", "lo", "up"},
        {"link", "set", "eth0", "up"},
        {"link", "set", "enp3s0", "up"},
    };
    for (const auto& args : setup) {
      std::vector<std::string> argv = {"ip", "-n", name_};
      argv.insert(argv.end(), args.begin(), args.end());
      run(argv);
    }
  }
  void TearDown() override {
    if (created_) (void)testsupport::runProcess({"ip", "netns", "delete", name_});
  }

  // Runs `body` in a child that has entered the namespace; gives what the child printed.
  template <typename F>
  std::string inNamespace(F&& body) {
    // The fork is what confines the change: setns in the child leaves the test process in its own
    // namespace. Nothing the child changes in memory reaches the parent, so the result has to
    // travel as text through the pipe.
    int fds[2];
    // Close-on-exec keeps the pipe from the programs the body starts. One that lived on with the
    // write end open would hold back the end of file the parent waits for.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      // The child leaves through _exit on each path here, so it neither runs the exit handlers nor
      // flushes stdio buffers copied from the parent. The status tells the reason: 3 for the
      // namespace, 4 for the pipe.
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(3);
      std::string out = body();
      size_t done = 0;
      // A write to a pipe may take only part of the text, so it goes on from where the last one
      // stopped.
      while (done < out.size()) {
        ssize_t n = write(fds[1], out.data() + done, out.size() - done);
        if (n <= 0) _exit(4);
        done += static_cast<size_t>(n);
      }
      _exit(0);
    }
    // Has to come before the read loop: while the parent held the write end itself, read would
    // never report the end.
    close(fds[1]);
    std::string out;
    char buf[4096];
    // Read to the end before waiting. A child with more output than the pipe holds blocks in
    // write, and waiting for it first would hang both.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An EXPECT because a fatal ASSERT needs a function returning void. The caller therefore still
    // gets the text, possibly empty, and goes on with it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return out;
  }

  // Runs from the parent: the -n option makes ip enter the namespace by itself. A failure throws,
  // through run().
  std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  std::string name_;
  bool created_ = false;
};

TEST_F(NetnsTest, ListingMatchesIproute) {
  std::string out = inNamespace([] {
    auto l = platform::listInterfaces();
    // This text is not valid JSON, so a failed listing shows up as a parse error in the parent.
    if (!l) return std::string("error");
    nlohmann::json j = nlohmann::json::array();
    for (const auto& i : *l) {
      j.push_back(
          {{"name", i.name}, {"mac", i.hardwareAddr}, {"flags", i.flags}, {"addrs", i.addrs}});
    }
    return j.dump();
  });
  auto list = nlohmann::json::parse(out);

  // Names in index order and addresses in the order `ip -o addr` prints them.
  std::vector<std::string> names;
  std::istringstream links(ip({"-o", "link", "show"}));
  for (std::string line; std::getline(links, line);) {
    // A line reads like "3: eth0@enp3s0: <...". The name starts after the first ": " and ends at
    // the "@" of a veth peer or at the colon, whichever comes first.
    std::string n = line.substr(line.find(": ") + 2);
    names.push_back(n.substr(0, n.find_first_of("@:")));
  }
  std::map<std::string, std::vector<std::string>> addrs;
  std::istringstream addrLines(ip({"-o", "addr", "show"}));
  for (std::string line; std::getline(addrLines, line);) {
    std::istringstream f(line);
    std::string index, dev, family, addr;
    f >> index >> dev >> family >> addr;
    addrs[dev].push_back(addr);
  }
  ASSERT_EQ(list.size(), names.size());
  for (size_t k = 0; k < names.size(); ++k) {
    SCOPED_TRACE(names[k]);
    EXPECT_EQ(list[k]["name"], names[k]);
    // An interface without addresses has no entry in the map, and operator[] then supplies the
    // empty list that is expected.
    EXPECT_EQ(list[k]["addrs"].get<std::vector<std::string>>(), addrs[names[k]]);
  }
  // An unknown name gives a null value, whose fields compare unequal below, so the check fails
  // instead of crashing.
  auto find = [&](const std::string& n) {
    for (const auto& i : list) {
      if (i["name"] == n) return i;
    }
    return nlohmann::json();
  };
  EXPECT_EQ(find("lo")["flags"], nlohmann::json({"up", "loopback"}));
  EXPECT_EQ(find("lo")["mac"], "");  // all-zero address
  EXPECT_EQ(find("eth0")["flags"], nlohmann::json({"up", "broadcast", "multicast"}));
  EXPECT_EQ(find("eth0")["mac"], "02:00:00:00:0e:01");
  EXPECT_EQ(find("eth0")["addrs"], nlohmann::json({"10.77.0.1/24", "fd77::1/64"}));
  // wlan0 was never set up, so "up" is missing here.
  EXPECT_EQ(find("wlan0")["flags"], nlohmann::json({"broadcast", "multicast"}));
}

TEST_F(NetnsTest, CollectorKeepsPhysicalInterfacesWithRealEthtool) {
  osnet::ToolDir tools;
  tools.tool("iwgetid", "exit 0");  // prints nothing: iw is asked next
  // The script puts its first argument, the interface name, into the text, in the form iw uses for
  // a connected link.
  tools.tool("iw", "printf 'Connected to 02:00:00:00:0e:99 (on %s)\\n\\tSSID: LabNet\\n' \"$1\"");
  std::string out = inNamespace([] {
    auto ctx = exec::Context::withTimeout(std::chrono::seconds(30));
    return *payload::JsonWriter::write(inventory::collectNetworkInfo(ctx));
  });
  auto d = nlohmann::json::parse(out);
  ASSERT_TRUE(d["interfaces"].is_array()) << out;

  // Kept interfaces in index order: veth creates the peer first, so ask iproute for the order.
  std::vector<std::string> order;
  std::istringstream links(ip({"-o", "link", "show"}));
  for (std::string line; std::getline(links, line);) {
    std::string n = line.substr(line.find(": ") + 2);
    n = n.substr(0, n.find_first_of("@:"));
    if (n == "eth0" || n == "enp3s0" || n == "wlan0") order.push_back(n);
  }
  ASSERT_EQ(d["interfaces"].size(), 3u) << out;
  // Whole objects are compared, so a missing or additional key fails as well as a wrong value. The
  // veth driver reports 10000 Mb/s, enp3s0 shows its IPv6 address because it has no other, and
  // wlan0 is wifi by name alone although it is a veth too.
  const std::map<std::string, nlohmann::json> want = {
      {"eth0",
       {{"name", "eth0"},
        {"type", "ethernet"},
        {"mac", "02:00:00:00:0e:01"},
        {"ip", "10.77.0.1"},
        {"speed_mbps", 10000},
        {"driver", "veth"},
        {"ssid", ""},
        {"wake_on_lan", false}}},
      {"enp3s0",
       {{"name", "enp3s0"},
        {"type", "ethernet"},
        {"mac", "02:00:00:00:0e:02"},
        {"ip", "fd77:2::2"},
        {"speed_mbps", 10000},
        {"driver", "veth"},
        {"ssid", ""},
        {"wake_on_lan", false}}},
      {"wlan0",
       {{"name", "wlan0"},
        {"type", "wifi"},
        {"mac", "02:00:00:00:0e:03"},
        {"ip", "10.77.1.1"},
        {"speed_mbps", 10000},
        {"driver", "veth"},
        {"ssid", "LabNet"},
        {"wake_on_lan", false}}},
  };
  // The position comes from iproute2 and the content from the map by name, so both the order and
  // the fields are checked.
  for (size_t k = 0; k < order.size(); ++k) {
    SCOPED_TRACE(order[k]);
    EXPECT_EQ(d["interfaces"][k], want.at(order[k]));
  }
  EXPECT_EQ(tools.calls(), "iwgetid wlan0 -r\niw wlan0 link\n");
}

}  // namespace
