// Writes the binary seeds of the fuzz corpora: SMBIOS tables built with the tests' builder, and
// the SMART answers that the fixtures keep as hex dumps.
// Usage: fuzz_seed_writer OUT_DIR FIXTURES_DIR
#include <algorithm>  // the builder header relies on it
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/smbios_builder.h"

namespace {

namespace fs = std::filesystem;
using smbiostest::Bytes;

void writeSeed(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The SMBIOS target reads one byte of entry point length, the entry point, then the table.
Bytes smbiosInput(const Bytes& ep, const Bytes& table) {
  Bytes out{static_cast<std::uint8_t>(ep.size())};
  out.insert(out.end(), ep.begin(), ep.end());
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

void writeSmbiosSeeds(const fs::path& dir) {
  using namespace smbiostest;
  Structure bios = header(0, 0x18, 0x0000);
  bios.formatted[0x04] = addString(bios, "Example Firmware Inc.");
  bios.formatted[0x05] = addString(bios, "1.2.3");
  Table full = table({bios, type16({.ecc = 6, .devices = 2}),
                      type17({.size = 0x4000, .manufacturer = "Samsung", .partNumber = "M378"}),
                      type17({.handle = 0x1101, .locator = "DIMM 1"}), endOfTable()});
  writeSeed(dir, "ep32_array_two_devices", smbiosInput(entryPoint32(full), full.bytes));
  writeSeed(dir, "ep64_array_two_devices", smbiosInput(entryPoint64(full), full.bytes));

  Table extended =
      table({type16({.maxCapacityKiB = 0x80000000, .extendedBytes = 1ull << 41}),
             type17({.size = 0x7FFF, .extendedSize = 0x20000}),
             type17({.handle = 0x1101, .size = 0x8200, .length = 0x15}), endOfTable()});
  writeSeed(dir, "ep64_extended_sizes", smbiosInput(entryPoint64(extended), extended.bytes));

  Table shortOnes = table({type16({.length = 0x0F}), type17({.length = 0x1C}), endOfTable()});
  writeSeed(dir, "ep32_short_structures", smbiosInput(entryPoint32(shortOnes), shortOnes.bytes));

  // A 0x1E-byte entry point (some SMBIOS 2.1 firmware): the intermediate area is cut short.
  Bytes ep30 = entryPoint32(full, 2, 1);
  ep30.resize(0x1E);
  ep30[0x05] = 0x1E;
  checksum(ep30, 0x10, 0x0E, 0x15);
  checksum(ep30, 0, 0x1E, 0x04);
  writeSeed(dir, "ep32_30_bytes", smbiosInput(ep30, full.bytes));

  // Only the legacy "_DMI_" entry point; a flash array before the system memory's.
  Table twoArrays =
      table({type16({.handle = 0x0040, .use = 0x06, .maxCapacityKiB = 0x4000, .devices = 1}),
             type17({.handle = 0x0041, .arrayHandle = 0x0040, .size = 0x0010, .type = 0x09}),
             type16({.ecc = 5, .devices = 2}), type17({.size = 0xFFFF, .length = 0x1B}),
             type17({.handle = 0x1101, .size = 0x7FFF, .length = 0x1C}), endOfTable()});
  writeSeed(dir, "legacy_two_arrays", smbiosInput(entryPointLegacy(twoArrays), twoArrays.bytes));
}

// "# comment", "size N", then "offset: hex bytes" rows; rows left out are zero.
bool readHexDump(const fs::path& file, Bytes& out) {
  std::ifstream in(file);
  std::string line;
  out.clear();
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    if (line.rfind("size ", 0) == 0) {
      std::string word;
      size_t size = 0;
      row >> word >> size;
      out.assign(size, 0);
      continue;
    }
    std::string offsetText;
    row >> offsetText;
    size_t offset = std::stoul(offsetText, nullptr, 16);
    unsigned byte = 0;
    while (row >> std::hex >> byte) {
      if (offset >= out.size()) return false;
      out[offset++] = static_cast<std::uint8_t>(byte);
    }
  }
  return !out.empty();
}

// Which target a SMART dump seeds, from its file name prefix.
std::string smartTarget(const std::string& stem) {
  const std::pair<const char*, const char*> kPrefixes[] = {
      {"ata-identify", "ata_identify"},
      {"ata-smart-data", "ata_smart_data"},
      {"nvme-identify", "nvme_identify"},
      {"nvme-smart-log", "nvme_smart_log"},
      {"inquiry", "scsi_inquiry"},
      {"scsi-inquiry", "scsi_inquiry"},
      {"vpd80", "scsi_vpd80"},
      {"scsi-vpd80", "scsi_vpd80"},
      {"scsi-log", "scsi_log_page"},
      {"scsi-request-sense", "scsi_sense"},
  };
  for (const auto& [prefix, target] : kPrefixes) {
    if (stem.rfind(prefix, 0) == 0) return target;
  }
  return "";
}

// The hex dumps of one fixture folder, each under the target its name points to.
void writeHexSeeds(const fs::path& out, const fs::path& dir) {
  if (!fs::is_directory(dir)) return;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".hex") continue;
    std::string stem = entry.path().stem().string();
    std::string target = smartTarget(stem);
    Bytes bytes;
    if (target.empty() || !readHexDump(entry.path(), bytes)) {
      std::cerr << "fuzz_seed_writer: no target for " << entry.path() << "\n";
      continue;
    }
    writeSeed(out / target, dir.filename().string() + "-" + stem, bytes);
  }
}

// The sense buffers of the SMART reader tests: descriptor format with the ATA Status Return
// descriptor after another one, and fixed format with ASC/ASCQ 00h/1Dh.
void writeSenseSeeds(const fs::path& dir) {
  writeSeed(dir, "descriptor", {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 18, 0x00, 0x02, 0,    0, 0x09,
                                0x0C, 0x00, 0x00, 0,    0, 0, 0, 0,  0xF4, 0,    0x2C, 0, 0x50});
  writeSeed(dir, "fixed",
            {0x70, 0, 0x01, 0x00, 0x50, 0x00, 0x00, 10, 0, 0xC2, 0x4F, 0, 0x00, 0x1D});
}

// The tables of a captured machine, when the fixtures hold them.
void writeCapturedSmbios(const fs::path& dir, const fs::path& tables) {
  auto read = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  fs::path ep = tables / "smbios_entry_point";
  fs::path dmi = tables / "DMI";
  if (!fs::exists(ep) || !fs::exists(dmi)) return;
  writeSeed(dir, "captured_" + tables.parent_path().filename().string(),
            smbiosInput(read(ep), read(dmi)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fuzz_seed_writer OUT_DIR FIXTURES_DIR\n";
    return 2;
  }
  fs::path out = argv[1];
  fs::path fixtures = argv[2];
  writeSmbiosSeeds(out / "smbios");
  writeCapturedSmbios(out / "smbios", fixtures / "vm" / "dmi");
  writeHexSeeds(out, fixtures / "smart");
  writeHexSeeds(out, fixtures / "vm");
  writeSenseSeeds(out / "ata_sense");
  writeSenseSeeds(out / "scsi_sense");  // valid sense data for the SCSI decoder too
  return 0;
}
