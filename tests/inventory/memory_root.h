#pragma once
// A fixture root for the memory collector: /proc/meminfo of a 16 GiB host and SMBIOS tables.
#include <functional>
#include <string>
#include <vector>

#include "platform/root.h"
#include "platform/smbios_builder.h"
#include "support/helpers.h"

namespace memorytest {

using namespace smbiostest;

inline constexpr const char* kMeminfo16G =
    "MemTotal:       16777216 kB\n"
    "MemFree:         2097152 kB\n"
    "MemAvailable:   10485760 kB\n"
    "Buffers:          262144 kB\n"
    "Cached:          6291456 kB\n"
    "Shmem:            524288 kB\n"
    "SReclaimable:     524288 kB\n";

// A root with /proc/meminfo and, when `structures` is not empty, SMBIOS tables.
class MemoryRoot {
 public:
  explicit MemoryRoot(const std::vector<Structure>& structures, bool sixtyFour = true)
      : MemoryRoot(structures, [sixtyFour](const Table& t) {
          return sixtyFour ? entryPoint64(t) : entryPoint32(t);
        }) {}
  // The same with the entry point `entryPoint` makes for the table.
  MemoryRoot(const std::vector<Structure>& structures,
             const std::function<Bytes(const Table&)>& entryPoint) {
    testsupport::writeFile(dir_ / "proc/meminfo", kMeminfo16G);
    if (structures.empty()) return;
    Table t = table(structures);
    writeRoot(dir_.path(), entryPoint(t), t.bytes);
  }
  platform::Root root() const { return platform::Root(dir_.path()); }
  const std::string& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
};

}  // namespace memorytest
