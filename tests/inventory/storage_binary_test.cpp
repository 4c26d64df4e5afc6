// The built client on this machine: the storage part of the saved payload against lsblk and df.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/helpers.h"
#include "support/http_server.h"

namespace {

// Sizes are in units of 2^30 bytes: 10737418240 bytes are 10. Dividing by a power of two loses no
// digits, so the checks below can compare doubles exactly.
constexpr double kGB = 1073741824.0;

TEST(StorageBinary, SavedPayloadAgainstLsblkAndDf) {
  testsupport::TempDir d;
  testsupport::writeFile(d / "config.yaml",
                         "config_version: 1\n"
                         "runtime:\n"
                         "  max_total_runtime_s: 60\n"
                         "benchmarks:\n"
                         "  enabled: false\n" +
                             testsupport::unreachableBackend());
  // The client runs in the scratch directory, where it leaves bench_payload_last.json. Its backend
  // cannot be reached, and the run must still exit with 0 and save the payload.
  auto r = testsupport::runClient({}, {.cwd = d.path(), .env = testsupport::noProxyEnv()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto doc = nlohmann::json::parse(testsupport::readFile(d / "bench_payload_last.json"));
  const auto& storage = doc.at("hardware").at("storage");

  auto lsblk = testsupport::runProcess({"lsblk", "-J", "-b", "-o", "NAME,TYPE,SIZE"});
  ASSERT_EQ(lsblk.status, 0) << lsblk.err;
  std::map<std::string, double> listed;
  for (const auto& dev : storage.at("devices")) {
    listed[dev.at("name").get<std::string>()] = dev.at("capacity_gb").get<double>();
  }
  auto tree = nlohmann::json::parse(lsblk.out);
  for (const auto& disk : tree.at("blockdevices")) {
    std::string path = "/dev/" + disk.at("name").get<std::string>();
    SCOPED_TRACE(path);
    if (path.starts_with("/dev/zram") || path.starts_with("/dev/loop")) {
      EXPECT_EQ(listed.count(path), 0u);
    } else if (path == "/dev/vda") {
      // Presence and size are checked only for /dev/vda; other disks pass without a check, so a
      // machine without it tests just the two exclusions above.
      ASSERT_EQ(listed.count(path), 1u);
      EXPECT_EQ(listed[path], disk.at("size").get<double>() / kGB);
    }
  }

  auto df = testsupport::runProcess({"df", "-B1", "--output=source,size", "/"});
  ASSERT_EQ(df.status, 0) << df.err;
  std::istringstream in(df.out);
  std::string header, source;
  double size = 0;
  // The first line df prints is a header; the size on the second is in bytes because of -B1.
  std::getline(in, header);
  in >> source >> size;
  // Records that the root file system was met. Without it an empty partition list would pass,
  // since the other partition checks sit inside the loop.
  bool rootListed = false;
  for (const auto& p : storage.at("partitions")) {
    std::string fs = p.at("fs_type").get<std::string>();
    SCOPED_TRACE(p.at("mount_point").get<std::string>());
    EXPECT_TRUE(fs != "tmpfs" && fs != "proc" && fs != "sysfs" && fs != "devtmpfs" &&
                fs != "cgroup" && fs != "cgroup2" && fs != "devpts" && fs != "overlay");
    if (p.at("mount_point") == "/") {
      rootListed = true;
      EXPECT_EQ(p.at("name"), source);
      EXPECT_EQ(p.at("total_gb").get<double>(), size / kGB);
    }
  }
  EXPECT_TRUE(rootListed);
}

}  // namespace
