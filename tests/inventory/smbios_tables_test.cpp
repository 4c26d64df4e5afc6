// The memory layout and the motherboard read from tables laid out as real firmware writes them:
// each row is one kind of machine's SMBIOS structures, written byte by byte with the builder (the
// figures are those such machines publish), and what the document must say about it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "exec/context.h"
#include "exec/runner.h"
#include "inventory/devices.h"
#include "inventory/memory.h"
#include "inventory/memory_root.h"
#include "inventory/stand_in_tools.h"
#include "platform/smbios_builder.h"
#include "support/helpers.h"

namespace {

using namespace smbiostest;
using memorytest::MemoryRoot;

using EntryPoint = std::function<Bytes(const Table&)>;

Bytes sixtyFour(const Table& t) { return entryPoint64(t, 3, 2); }
EntryPoint thirtyTwo(int major, int minor) {
  return [=](const Table& t) { return entryPoint32(t, major, minor); };
}
Bytes legacy(const Table& t) { return entryPointLegacy(t, 0x23); }

// `count` devices of the array `array`, named prefix + index; `size(i)` is the i-th size word.
std::vector<Structure> devices(std::uint16_t array, std::uint16_t firstHandle, const char* prefix,
                               int count, const std::function<Device(int)>& device) {
  std::vector<Structure> out;
  for (int i = 0; i < count; ++i) {
    Device d = device(i);
    d.handle = static_cast<std::uint16_t>(firstHandle + i);
    d.arrayHandle = array;
    d.locator = prefix + std::to_string(i);
    out.push_back(type17(d));
  }
  return out;
}

std::vector<Structure> join(std::initializer_list<std::vector<Structure>> parts) {
  std::vector<Structure> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  out.push_back(endOfTable());
  return out;
}

// One socket of a two-socket Xeon board: 4 slots, 32 GiB RDIMMs (size 0x7FFF, extended 32768)
// in the first two.
std::vector<Structure> xeonSocket(std::uint16_t array, std::uint16_t firstDevice, const char* p) {
  return join({{type16({.handle = array, .ecc = 6, .maxCapacityKiB = 0x10000000, .devices = 4})},
               devices(array, firstDevice, p, 4, [](int i) {
                 return Device{.size = static_cast<std::uint16_t>(i < 2 ? 0x7FFF : 0),
                               .type = 26,
                               .typeDetail = 0x2080,
                               .speed = 2933,
                               .manufacturer = "Samsung",
                               .partNumber = "M393A4K40DB2-CVF",
                               .attributes = 2,
                               .extendedSize = static_cast<std::uint32_t>(i < 2 ? 32768 : 0)};
               })});
}

std::vector<Structure> twoSockets() {
  std::vector<Structure> a = xeonSocket(0x0026, 0x0028, "P1-DIMM");
  std::vector<Structure> b = xeonSocket(0x0027, 0x0030, "P2-DIMM");
  a.pop_back();  // one end-of-table marker
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A laptop with 16 GiB of LPDDR5 soldered as eight 2 GiB channels ("Row of chips").
std::vector<Structure> lpddr5Laptop() {
  return join({{type16({.handle = 0x0010, .maxCapacityKiB = 0x04000000, .devices = 8})},
               devices(0x0010, 0x0011, "Controller0-Channel", 8, [](int) {
                 return Device{.size = 0x0800,
                               .formFactor = 0x0B,
                               .type = 0x23,
                               .typeDetail = 0x4080,
                               .speed = 6400,
                               .manufacturer = "Samsung",
                               .partNumber = "K3LKBKB0BM-MGCP",
                               .attributes = 2,
                               .configuredSpeed = 6400};
               })});
}

// A desktop of the SMBIOS 2.7 era whose firmware lists its 16 MiB system ROM, in an array of
// its own (Use: Flash Memory), before the system memory (two 8 GiB DDR3 DIMMs, single-bit ECC).
std::vector<Structure> flashFirst() {
  return join(
      {{type16({.handle = 0x0040, .use = 0x06, .ecc = 3, .maxCapacityKiB = 0x4000, .devices = 1}),
        type17({.handle = 0x0041,
                .arrayHandle = 0x0040,
                .size = 0x0010,
                .formFactor = 0x05,
                .locator = "SYSTEM ROM",
                .type = 0x09,
                .typeDetail = 0x1000,
                .speed = 0}),
        type16({.handle = 0x0044, .ecc = 5, .maxCapacityKiB = 0x02000000, .devices = 2})},
       devices(0x0044, 0x0045, "DIMM", 2, [](int) {
         return Device{.size = 0x2000, .type = 0x18, .speed = 1600, .length = 34};
       })});
}

// One array of `ecc` with a 16 GiB DDR4 DIMM and an empty slot.
std::vector<Structure> desktop(std::uint8_t ecc) {
  return join({{type16({.ecc = ecc, .maxCapacityKiB = 0x04000000, .devices = 2})},
               devices(0x1000, 0x1100, "DIMM", 2, [](int i) {
                 return Device{.size = static_cast<std::uint16_t>(i == 0 ? 0x4000 : 0)};
               })});
}

struct MemoryRow {
  const char* name;
  std::vector<Structure> structures;
  EntryPoint entryPoint;
  const char* ram;                     // "slots <used>/<total> max <MiB> ecc <flag>"
  std::vector<std::string> modules{};  // "<slot> <size_mb> <type> <form factor>"; empty: unchecked
};

std::string ramSummary(const payload::RAMDetails& r) {
  return fmt::format("slots {}/{} max {} ecc {}", r.slots_used, r.slots_total, r.max_capacity_mb,
                     r.ecc);
}

std::vector<std::string> moduleSummaries(const payload::RAMDetails& r) {
  std::vector<std::string> out;
  for (const auto& m : r.layout.value_or(std::vector<payload::MemoryModule>{})) {
    out.push_back(fmt::format("{} {} {} {}", m.slot, m.size_mb, m.type, m.form_factor));
  }
  return out;
}

TEST(SmbiosTables, MemoryOnRealLayouts) {
  std::vector<std::string> lpddr5;
  for (int i = 0; i < 8; ++i) {
    lpddr5.push_back("Controller0-Channel" + std::to_string(i) + " 2048 LPDDR5 Row of chips");
  }
  // 384 slots in one array, of which the table lists the 128 of the first partition (two
  // populated): the count is a word, not its low byte (0x80).
  std::vector<Structure> large = join(
      {{type16(
           {.ecc = 6, .maxCapacityKiB = 0x80000000, .devices = 384, .extendedBytes = 1ull << 45})},
       devices(0x1000, 0x1100, "CPU0_DIMM", 128, [](int i) {
         return Device{.size = static_cast<std::uint16_t>(i < 2 ? 0x7FFF : 0),
                       .extendedSize = static_cast<std::uint32_t>(i < 2 ? 65536 : 0)};
       })});
  const MemoryRow kRows[] = {
      {.name = "two sockets, one array each: both arrays count",
       .structures = twoSockets(),
       .entryPoint = sixtyFour,
       .ram = "slots 4/8 max 524288 ecc true"},
      {.name = "384 slots, 128 listed",
       .structures = large,
       .entryPoint = sixtyFour,
       .ram = "slots 2/384 max 33554432 ecc true"},
      {.name = "LPDDR5 soldered on a laptop",
       .structures = lpddr5Laptop(),
       .entryPoint = sixtyFour,
       .ram = "slots 8/8 max 65536 ecc false",
       .modules = lpddr5},
      {.name = "system ROM array listed first: neither its slot, size nor ECC count",
       .structures = flashFirst(),
       .entryPoint = thirtyTwo(2, 7),
       .ram = "slots 2/2 max 32768 ecc true",
       .modules = {"SYSTEM ROM 16 Flash Chip", "DIMM0 8192 DDR3 DIMM", "DIMM1 8192 DDR3 DIMM"}},
      {.name = "error correction Unknown is not ECC",
       .structures = desktop(0x02),
       .entryPoint = sixtyFour,
       .ram = "slots 1/2 max 65536 ecc false"},
      {.name = "error correction Other is not ECC",
       .structures = desktop(0x01),
       .entryPoint = sixtyFour,
       .ram = "slots 1/2 max 65536 ecc false"},
      {.name = "every slot empty: none used",
       .structures = join({{type16({.devices = 2})},
                           devices(0x1000, 0x1100, "DIMM", 2,
                                   [](int) { return Device{.size = 0, .type = 2, .speed = 0}; })}),
       .entryPoint = sixtyFour,
       .ram = "slots 0/2 max 65536 ecc false",
       .modules = {"DIMM0 0 Unknown DIMM", "DIMM1 0 Unknown DIMM"}},
      // SMBIOS 2.6: 28-byte devices without the extended size, so 0x7FFF is 32767 MB itself.
      {.name = "0x7FFF in a structure without the extended size",
       .structures = join({{type16({.maxCapacityKiB = 0x04000000, .devices = 2})},
                           devices(0x1000, 0x1100, "DIMM", 2,
                                   [](int i) {
                                     return Device{
                                         .size = static_cast<std::uint16_t>(i == 0 ? 0x7FFF : 0),
                                         .type = 0x18,
                                         .length = 28};
                                   })}),
       .entryPoint = thirtyTwo(2, 6),
       .ram = "slots 1/2 max 65536 ecc false",
       .modules = {"DIMM0 32767 DDR3 DIMM", "DIMM1 0 DDR3 DIMM"}},
      {.name = "Size Unknown (0xFFFF): 0 and not installed",
       .structures = join({{type16({.devices = 2})},
                           devices(0x1000, 0x1100, "DIMM", 2,
                                   [](int i) {
                                     return Device{.size = static_cast<std::uint16_t>(
                                                       i == 0 ? 0xFFFF : 0x2000)};
                                   })}),
       .entryPoint = sixtyFour,
       .ram = "slots 1/2 max 65536 ecc false",
       .modules = {"DIMM0 0 DDR4 DIMM", "DIMM1 8192 DDR4 DIMM"}},
      // SMBIOS 2.3: a 15-byte array, so 0x80000000 means "unknown"; the total stands in.
      {.name = "maximum capacity unknown without the extended field",
       .structures =
           join({{type16({.maxCapacityKiB = 0x80000000, .devices = 2, .length = 15})},
                 devices(0x1000, 0x1100, "DIMM", 2,
                         [](int) { return Device{.size = 0x0200, .type = 0x0F, .length = 27}; })}),
       .entryPoint = thirtyTwo(2, 3),
       .ram = "slots 2/2 max 16384 ecc false"},
      {.name = "legacy _DMI_ entry point only",
       .structures = join({{type16({.maxCapacityKiB = 0x00100000, .devices = 2, .length = 15})},
                           devices(0x1000, 0x1100, "DIMM", 2,
                                   [](int i) {
                                     return Device{
                                         .size = static_cast<std::uint16_t>(i == 0 ? 0x0200 : 0),
                                         .type = 0x0F,
                                         .length = 27};
                                   })}),
       .entryPoint = legacy,
       .ram = "slots 1/2 max 1024 ecc false",
       .modules = {"DIMM0 512 SDRAM DIMM", "DIMM1 0 SDRAM DIMM"}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    MemoryRoot m(row.structures, row.entryPoint);
    payload::RAMDetails r =
        inventory::collectRAMInfo(exec::Context::withTimeout(std::chrono::seconds(10)), m.root());
    EXPECT_EQ(ramSummary(r), row.ram);
    ASSERT_TRUE(r.layout.has_value());
    EXPECT_EQ(r.layout->size(), static_cast<size_t>(std::count_if(
                                    row.structures.begin(), row.structures.end(),
                                    [](const Structure& s) { return s.formatted[0] == 17; })));
    if (!row.modules.empty()) {
      EXPECT_EQ(moduleSummaries(r), row.modules);
    }
  }
}

struct BoardRow {
  const char* name;
  std::vector<Structure> structures;
  const char* board;  // "vendor|model|bios vendor|bios version|bios date"
};

// dmidecode reads the tables from a dump file: the collector runs it as it runs the real one.
TEST(SmbiosTables, MotherboardOnRealLayouts) {
  const std::string dmidecode = exec::lookPath("dmidecode");
  if (dmidecode.empty()) GTEST_SKIP() << "dmidecode is not installed";
  const Structure bios = type0("American Megatrends Inc.", "3.3", "02/21/2020");
  const Structure board = type2({.manufacturer = "Supermicro", .product = "X11DPi-N"});
  const BoardRow kRows[] = {
      {.name = "one of each",
       .structures = {bios, board, endOfTable()},
       .board = "Supermicro|X11DPi-N|American Megatrends Inc.|3.3|02/21/2020"},
      // A riser's structure with unset and bad string numbers, after the main board's.
      {.name = "a second base board: the first, the main board's",
       .structures = {bios, board,
                      type2({.handle = 0x0021, .manufacturerIndex = 0, .productIndex = 4}),
                      endOfTable()},
       .board = "Supermicro|X11DPi-N|American Megatrends Inc.|3.3|02/21/2020"},
      {.name = "a second BIOS structure: the first",
       .structures = {bios, type0("", "", "", 0x0001), board, endOfTable()},
       .board = "Supermicro|X11DPi-N|American Megatrends Inc.|3.3|02/21/2020"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir dir;
    Table t = table(row.structures);
    testsupport::writeFile(dir / "dump.bin",
                           text(dumpFile(entryPoint64(t, 3, 2, 0, 0x20), t.bytes)));
    inventory_test::StandInTools tools;
    tools.add("dmidecode",
              "exec '" + dmidecode + "' --from-dump '" + (dir / "dump.bin") + "' \"$@\"");
    payload::MotherboardInfo got =
        inventory::collectMotherboardInfo(exec::Context::withTimeout(std::chrono::seconds(30)));
    EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}", got.vendor, got.model, got.bios_vendor,
                          got.bios_version, got.bios_date),
              row.board);
  }
}

}  // namespace
