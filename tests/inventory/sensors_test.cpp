/*
 * Tests temperature and hardware sensor collection, from its small rules up to whole runs against
 * libsensors. Classification, type names and the thermal zone fallback are checked in process on
 * fixture or temporary trees. The full runs need a /sys of their own, so inNamespace forks a child
 * that mounts one, runs the code there and sends text back through a pipe for the parent to check.
 * Where that mount is not permitted, usually for lack of root, these tests are skipped and do not
 * fail.
 */
#include "inventory/sensors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "exec/runner.h"
#include "exec/switches.h"
#include "payload/json_writer.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(SensorKinds, CpuAndDiskRules) {
  // A telling word may stand in the chip type or in the label, in any case. drivetemp with "temp1"
  // is no disk, but with "SSD Temp" it is; it8728 becomes one through "NVMe slot". k10temp with
  // "Tctl" names no CPU word and does not count, while the same chip with "CPU Die" does.
  const struct {
    const char* chipType;
    const char* label;
    bool cpu;
    bool disk;
  } kCases[] = {
      {.chipType = "coretemp", .label = "Core 0", .cpu = true, .disk = false},
      {.chipType = "k10temp", .label = "Tctl", .cpu = false, .disk = false},
      {.chipType = "k10temp", .label = "CPU Die", .cpu = true, .disk = false},
      {.chipType = "acpitz", .label = "Package temp", .cpu = true, .disk = false},
      {.chipType = "zenpower", .label = "Tdie", .cpu = false, .disk = false},
      {.chipType = "cpu_thermal", .label = "temp1", .cpu = true, .disk = false},
      {.chipType = "nvme", .label = "Composite", .cpu = false, .disk = true},
      {.chipType = "drivetemp", .label = "temp1", .cpu = false, .disk = false},
      {.chipType = "drivetemp", .label = "SSD Temp", .cpu = false, .disk = true},
      {.chipType = "it8728", .label = "NVMe slot", .cpu = false, .disk = true},
      {.chipType = "ahci_sata", .label = "temp1", .cpu = false, .disk = true},
      {.chipType = "nct6775", .label = "HDD DISK", .cpu = false, .disk = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.chipType) + " / " + c.label);
    EXPECT_EQ(inventory::isCpuSensor(c.chipType, c.label), c.cpu);
    EXPECT_EQ(inventory::isDiskSensor(c.chipType, c.label), c.disk);
  }
}

TEST(SensorKinds, TypeText) {
  // A number without a name, such as 7, is shown inside "sensortype(7)"; the largest int has the
  // fixed text "unhandled".
  const struct {
    int type;
    const char* text;
  } kCases[] = {
      {.type = 0, .text = "voltage"},     {.type = 1, .text = "fan"},
      {.type = 2, .text = "temperature"}, {.type = 3, .text = "power"},
      {.type = 4, .text = "energy"},      {.type = 5, .text = "current"},
      {.type = 6, .text = "humidity"},    {.type = 7, .text = "sensortype(7)"},
      {.type = 16, .text = "vid"},        {.type = 17, .text = "intrusion"},
      {.type = 24, .text = "beepenable"}, {.type = 2147483647, .text = "unhandled"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(inventory::sensorTypeText(c.type), c.text);
  }
}

TEST(FillThermalFallback, ZonesOfTheFixtureTree) {
  platform::Root root(testsupport::fixturePath("hwmon"));
  payload::SensorInfo info;
  inventory::fillThermalFallback(info, root);
  // x86_pkg_temp names neither cpu nor package; cpu-thermal (thermal_zone10) does.
  EXPECT_EQ(info.cpu_temp_c, 61.0);
  // Disk zones are keyed by their type text alone, unlike chip readings, which are keyed by chip
  // and label.
  EXPECT_EQ(info.disk_temps_c, (payload::NumberMap{{"SSD", 41.0}, {"disk-thermal", 36.5}}));
  // The fallback fills the two temperature fields and adds no entries to the sensor list.
  EXPECT_TRUE(info.sensors.empty());

  payload::SensorInfo known{.cpu_temp_c = 50.0, .disk_temps_c = {{"SSD", 1.0}}, .sensors = {}};
  inventory::fillThermalFallback(known, root);
  EXPECT_EQ(known.cpu_temp_c, 50.0) << "a CPU temperature already found stays";
  EXPECT_EQ(known.disk_temps_c.at("SSD"), 41.0) << "zones replace a disk value of the same key";
}

TEST(FillThermalFallback, UnreadableOrOddZones) {
  testsupport::TempDir dir;
  platform::Root root(dir.path());
  payload::SensorInfo info;
  inventory::fillThermalFallback(info, root);  // no thermal directory at all
  EXPECT_FALSE(info.cpu_temp_c);
  EXPECT_TRUE(info.disk_temps_c.empty());

  testsupport::writeFile(dir / "sys/class/thermal/thermal_zone0/type", "CPU\n");
  // Zone files hold thousandths of a degree: -4500 becomes -4.5. The type "CPU" also shows that
  // upper case matches.
  testsupport::writeFile(dir / "sys/class/thermal/thermal_zone0/temp", "-4500\n");
  testsupport::writeFile(dir / "sys/class/thermal/thermal_zone1/type", "nvme0\n");
  testsupport::writeFile(dir / "sys/class/thermal/thermal_zone1/temp", "38.5\n");
  // This zone has a valid temperature but no type file, so nothing says whether it is a CPU or a
  // disk.
  testsupport::writeFile(dir / "sys/class/thermal/thermal_zone2/temp", "40000\n");
  inventory::fillThermalFallback(info, root);
  EXPECT_EQ(info.cpu_temp_c, -4.5) << "a negative reading stays negative";
  EXPECT_TRUE(info.disk_temps_c.empty()) << "a fraction does not parse; a zone without type";
}

// Runs `body` in a forked child inside a private mount namespace in which /sys/class (or, with
// `overSys`, all of /sys) is a tmpfs holding a copy of `tree`; gives what the child wrote.
// libsensors initialises once per process, so every scenario needs a child of its own.
struct ChildOutcome {
  // Set when the child could not build its namespace, which says nothing about the code under
  // test; `out` then holds the reason.
  bool skipped = false;
  std::string out;
};

// The child's reply begins with a tag: SKIP when the mounts are refused, ERR when the setup
// breaks, OK before the text from `body`. The parent strips OK and turns anything else that is not
// a skip into "child failed: " plus the text, so the checks of the caller fail with a readable
// cause.
ChildOutcome inNamespace(const std::string& tree, bool overSys,
                         const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {.skipped = false, .out = "ERR pipe"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // One write may take just part of the text, so the loop goes on from `off`. _exit ends the
    // child without the exit handlers and buffered output it inherited from the test process.
    auto reply = [&](const std::string& s, int status) {
      size_t off = 0;
      while (off < s.size()) {
        ssize_t n = write(fds[1], s.data() + off, s.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      _exit(status);
    };
    if (unshare(CLONE_NEWNS) != 0) reply(std::string("SKIP unshare: ") + strerror(errno), 0);
    // A new namespace can still share mount events with the old one. Making the tree private keeps
    // the tmpfs below from appearing on the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reply(std::string("SKIP make-rprivate: ") + strerror(errno), 0);
    }
    const char* target = overSys ? "/sys" : "/sys/class";
    if (mount("none", target, "tmpfs", 0, "mode=0755") != 0) {
      reply(std::string("SKIP tmpfs: ") + strerror(errno), 0);
    }
    std::error_code ec;
    // Over /sys the fresh tmpfs is empty and needs this directory; over /sys/class it is there
    // already and the call changes nothing.
    fs::create_directories("/sys/class", ec);
    if (!tree.empty()) {
      // Links are copied as links, so the tree keeps the structure it has in the fixture.
      fs::copy(tree, "/sys/class", fs::copy_options::recursive | fs::copy_options::copy_symlinks,
               ec);
      if (ec) reply("ERR copy: " + ec.message(), 1);
    }
    reply("OK" + body(), 0);
  }
  // The parent must drop its own write end, or the read loop would never see the end of the data.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained. The other way round, a child with more output than
  // the pipe holds would block in write while the parent waits for it.
  waitpid(pid, &status, 0);
  if (out.starts_with("SKIP")) return {.skipped = true, .out = out};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !out.starts_with("OK")) {
    return {.skipped = false, .out = "child failed: " + out};
  }
  return {.skipped = false, .out = out.substr(2)};
}

// A failed write gives "null", which still parses as JSON and then fails the comparison.
std::string sensorsJSON() {
  return payload::JsonWriter::write(inventory::collectSensors(exec::Context::background()))
      .value_or("null");
}

// The input subfeature of one `sensors -j` feature object (the member ending in "_input").
std::optional<double> peerInput(const json& feature) {
  // Limits and alarms sit beside the reading in the same object; the name ending picks out the
  // reading. A feature without one gives no value.
  for (const auto& [key, value] : feature.items()) {
    if (key.ends_with("_input") && value.is_number()) return value.get<double>();
  }
  return std::nullopt;
}

TEST(CollectSensors, FixtureChipsAgainstSensorsTool) {
  if (exec::lookPath("sensors").empty()) GTEST_SKIP() << "the sensors tool (lm-sensors) is missing";
  std::string tree = testsupport::fixturePath("hwmon/sys/class");
  // Both programs run in the same child and so read the same fixture tree.
  ChildOutcome child = inNamespace(tree, false, [] {
    std::string mine = sensorsJSON();
    auto peer = exec::safeRun(exec::Context::background(), "sensors", {"-j"});
    // JSON text cannot contain a raw zero byte, so it separates the two documents without
    // ambiguity.
    return mine + '\0' + (peer ? *peer : "ERR " + peer.error());
  });
  if (child.skipped) GTEST_SKIP() << "needs root for a private mount namespace: " << child.out;
  size_t cut = child.out.find('\0');
  ASSERT_NE(cut, std::string::npos) << child.out;
  json mine = json::parse(child.out.substr(0, cut));
  json peer = json::parse(child.out.substr(cut + 1));

  // The same chips and labels as the peer, sorted by chip name then label.
  std::vector<std::pair<std::string, std::string>> peerKeys, myKeys;
  for (const auto& [chip, features] : peer.items()) {
    for (const auto& [label, feature] : features.items()) {
      // Members that are not objects, such as the adapter line of a chip, are no features.
      if (feature.is_object()) peerKeys.emplace_back(chip, label);
    }
  }
  std::sort(peerKeys.begin(), peerKeys.end());
  // These keys are deliberately not sorted: the collector itself has to deliver them in chip and
  // label order.
  for (const auto& r : mine["sensors"]) myKeys.emplace_back(r["chip"], r["name"]);
  EXPECT_EQ(myKeys, peerKeys);
  // Guards against a pass in which both sides found too little.
  ASSERT_EQ(myKeys.size(), 9u);

  for (const auto& r : mine["sensors"]) {
    std::string chip = r["chip"], label = r["name"], type = r["type"];
    SCOPED_TRACE(chip + " / " + label);
    EXPECT_EQ(r["alarm"], false);
    std::optional<double> want = peerInput(peer[chip][label]);
    // Temperature, voltage and fan carry a value and a unit. Other types, such as power and
    // current, are listed with 0 and an empty unit even if the peer shows a reading.
    if (type == "temperature" || type == "voltage" || type == "fan") {
      ASSERT_TRUE(want);
      EXPECT_NEAR(r["value"].get<double>(), *want, 0.0005);  // the peer prints 3 decimals
      EXPECT_EQ(r["unit"], type == "temperature" ? "°C" : type == "voltage" ? "V" : "/min");
    } else {
      EXPECT_EQ(r["value"], 0);
      EXPECT_EQ(r["unit"], "");
    }
  }
  // A missing entry gives a JSON null, so the comparison fails without a crash.
  auto reading = [&](const std::string& chip, const std::string& label) {
    for (const auto& r : mine["sensors"]) {
      if (r["chip"] == chip && r["name"] == label) return r;
    }
    return json();
  };
  EXPECT_EQ(reading("nvme-pci-0100", "Composite")["type"], "temperature");
  EXPECT_EQ(reading("nvme-pci-0100", "Composite")["value"], 38.85);
  EXPECT_EQ(reading("nct6775-virtual-0", "Vcore")["type"], "voltage");
  EXPECT_EQ(reading("nct6775-virtual-0", "fan1")["type"], "fan");
  EXPECT_EQ(reading("nct6775-virtual-0", "power1")["type"], "power");
  EXPECT_EQ(reading("nct6775-virtual-0", "curr1")["type"], "current");
  EXPECT_EQ(reading("nct6775-virtual-0", "intrusion0")["type"], "intrusion");

  // The first CPU temperature in sorted order (coretemp "Core 0"); the zones do not replace it.
  EXPECT_EQ(mine["cpu_temp_c"], 43);
  // Chip readings and thermal zones end up in one map: the first two keys come from the nvme chip,
  // the last two from zones.
  EXPECT_EQ(mine["disk_temps_c"], (json{{"nvme-pci-0100:Composite", 38.85},
                                        {"nvme-pci-0100:Sensor 1", 41.85},
                                        {"disk-thermal", 36.5},
                                        {"SSD", 41}}));
}

// Zones only: the CPU temperature and the disks come from /sys/class/thermal.
const json kThermalOnly = {
    {"cpu_temp_c", 61},
    {"disk_temps_c", {{"SSD", 41}, {"disk-thermal", 36.5}}},
    {"sensors", json::array()},
};

TEST(CollectSensors, NoChipDetected) {
  testsupport::TempDir tree;
  // Just the thermal part is copied, and the hwmon directory is created empty, so libsensors
  // starts normally and finds no chip.
  fs::copy(testsupport::fixturePath("hwmon/sys/class/thermal"), tree / "thermal",
           fs::copy_options::recursive);
  fs::create_directories(tree / "hwmon");
  ChildOutcome child = inNamespace(tree.path(), false, [] {
    auto st = inventory::ensureSensorsInitialized();
    return std::string(st.ok() ? "init ok\n" : "init failed\n") + sensorsJSON();
  });
  if (child.skipped) GTEST_SKIP() << "needs root for a private mount namespace: " << child.out;
  ASSERT_TRUE(child.out.starts_with("init ok\n")) << child.out;
  // Skips the 8 characters of "init ok\n". With no chip, everything comes from the zones and the
  // sensor list is an empty array, not null.
  EXPECT_EQ(json::parse(child.out.substr(8)), kThermalOnly);
}

TEST(CollectSensors, FailedInitialisationLeavesThermalDataAndIsNotRetried) {
  // With a tmpfs instead of sysfs at /sys, libsensors refuses to start.
  testsupport::TempDir work;
  ChildOutcome child = inNamespace(testsupport::fixturePath("hwmon/sys/class"), true, [&] {
    // Under -debug the failure is one trace line, also appended to debug.log.
    if (chdir(work.path().c_str()) != 0) return std::string("ERR chdir");
    // The trace line would otherwise mix with the test's own output. The redirection and the debug
    // switch affect the child alone.
    if (!freopen("/dev/null", "w", stdout)) return std::string("ERR freopen");
    exec::debug = true;
    std::string out = sensorsJSON();
    exec::debug = false;
    // collectSensors has already tried to initialise; this call returns the kept result of that
    // attempt.
    auto first = inventory::ensureSensorsInitialized();
    // Back on the real sysfs a new attempt would succeed: the kept failure must stay.
    if (umount2("/sys", MNT_DETACH) != 0) return std::string("ERR umount");
    auto second = inventory::ensureSensorsInitialized();
    return out + "\n" + (first.ok() ? "ok" : first.error()) + "\n" +
           (second.ok() ? "ok" : second.error());
  });
  if (child.skipped) GTEST_SKIP() << "needs root for a private mount namespace: " << child.out;
  // Finds the closing brace of the JSON at the start of a line. nl + 2 ends the document just
  // after the brace, and nl + 3 starts at the two messages, one for each call.
  size_t nl = child.out.rfind("\n}\n");
  ASSERT_NE(nl, std::string::npos) << child.out;
  json info = json::parse(child.out.substr(0, nl + 2));
  EXPECT_EQ(info, kThermalOnly);
  EXPECT_EQ(child.out.substr(nl + 3), "Can't configure libsensors\nCan't configure libsensors");
  // Comparing the whole file shows that the failure was logged once. The path is relative, which
  // is why the child changed into `work` first.
  EXPECT_EQ(testsupport::readFile(work / "debug.log"),
            "[DEBUG] Capteurs : échec de l'initialisation de libsensors : "
            "Can't configure libsensors\n");
}

}  // namespace
