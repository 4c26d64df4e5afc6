#pragma once
// Fixture roots for processor tests: a cpuinfo capture as /proc/cpuinfo and, optionally, a
// captured /sys tree linked in.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/root.h"
#include "support/helpers.h"

namespace cputest {

class CpuRoot {
 public:
  // `cpuinfo`: a file under tests/fixtures/cpuinfo; `sysfs`: a tree under tests/fixtures/sysfs_cpu
  // (empty: no /sys at all).
  CpuRoot(const std::string& cpuinfo, const std::string& sysfs) {
    testsupport::writeFile(dir_ / "proc/cpuinfo", testsupport::fixture("cpuinfo/" + cpuinfo));
    if (!sysfs.empty()) {
      std::filesystem::create_directory_symlink(
          testsupport::fixturePath("sysfs_cpu/" + sysfs + "/sys"), dir_ / "sys");
    }
  }
  platform::Root root() const { return platform::Root(dir_.path()); }
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
};

}  // namespace cputest
