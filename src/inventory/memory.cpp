#include "inventory/memory.h"

#include <algorithm>

#include "exec/debug_log.h"
#include "payload/trace_line.h"
#include "platform/bytes.h"
#include "platform/meminfo.h"

namespace inventory {
namespace {

constexpr std::uint8_t kPhysicalMemoryArray = 16;
constexpr std::uint8_t kUseSystemMemory = 0x03;  // type 16, offset 0x05
constexpr std::uint32_t kExtendedCapacityMarker = 0x80000000;
constexpr std::uint16_t kExtendedSizeMarker = 0x7FFF;
constexpr std::uint16_t kSizeUnknown = 0xFFFF;

// Size in bytes of a memory device from its size word (SMBIOS type 17, offset 0x0C): bit 15
// selects KiB over MiB units, 0x7FFF defers to the extended size (offset 0x1C, 2.7+, MiB, bit 31
// reserved) where the structure has one and is 32767 MiB where it has not. 0xFFFF is "Unknown":
// 0, and the slot does not count as used.
std::uint64_t deviceBytes(const platform::MemoryDevice& d) {
  if (d.size == 0 || d.size == kSizeUnknown) return 0;
  if (d.size == kExtendedSizeMarker && d.hasExtendedSize) {
    return std::uint64_t{d.extendedSize & 0x7FFFFFFF} << 20;
  }
  std::uint64_t units = d.size & 0x7FFF;
  return (d.size & 0x8000) ? units * 1024 : units << 20;
}

// Type 16, offset 0x06: error correction type. Parity (04h), single-bit ECC (05h), multi-bit ECC
// (06h) and CRC (07h) detect or correct; Other (01h), Unknown (02h) and None (03h) do not.
bool correctsErrors(std::uint8_t code) { return code >= 0x04 && code <= 0x07; }

// Maximum capacity of one array in MiB; 0 when it is not known.
std::int64_t arrayCapacityMB(const platform::Bytes& b) {
  // Type 16, offset 0x07: maximum capacity, KiB; 0x80000000 is "see the extended field" from 2.7
  // on and "unknown" before it.
  const std::uint32_t capacityKiB = platform::load_le32(b, 0x07).value_or(0);
  if (capacityKiB != kExtendedCapacityMarker) return capacityKiB >> 10;
  // Type 16, offset 0x0F, 2.7+: extended maximum capacity, bytes
  const std::uint64_t bytes = platform::load_le64(b, 0x0F).value_or(0);
  return static_cast<std::int64_t>(bytes >> 20);
}

}  // namespace

std::string memoryRank(std::uint8_t attributes) {
  int rank = attributes & 0x0F;
  return rank == 0 ? "Unknown" : std::to_string(rank);
}

PhysicalMemoryArray parseSMBIOSPhysicalMemoryArray(const platform::SmbiosInfo& info) {
  PhysicalMemoryArray array;
  bool capacityKnown = true;
  for (const platform::SmbiosStructure& s : info.structures) {
    if (s.type != kPhysicalMemoryArray) continue;
    const platform::Bytes& b = s.formatted;
    // Flash, video, cache or other arrays hold no system memory: none of their figures count.
    if (platform::load_u8(b, 0x05) != kUseSystemMemory) continue;
    array.handles.push_back(s.handle);
    // Type 16, offset 0x0D: number of memory devices (a word; above 255 on large servers)
    const std::uint16_t slots = platform::load_le16(b, 0x0D).value_or(0);
    if (slots != 0) {
      exec::debugf("[SMBIOS RAW] Handle={:#06x} slots_byte=0x{:X} ({})", s.handle, slots, slots);
    }
    array.slotsTotal += slots;
    array.ecc = array.ecc || correctsErrors(platform::load_u8(b, 0x06).value_or(0));
    const std::int64_t capacity = arrayCapacityMB(b);
    capacityKnown = capacityKnown && capacity > 0;
    array.maxCapacityMB += capacity;
  }
  // Part of the sum would pass for the whole: not known.
  if (!capacityKnown) array.maxCapacityMB = 0;
  return array;
}

SMBIOSMemory collectSMBIOSMemory(const platform::Root& root) {
  SMBIOSMemory out;
  auto info = platform::readSmbios(root);
  if (!info.ok()) {
    exec::debugf("Lecture SMBIOS impossible : {}", info.error());
    return out;
  }
  exec::debugf("SMBIOS détecté : {}", info.value().text());
  PhysicalMemoryArray array = parseSMBIOSPhysicalMemoryArray(info.value());
  out.slotsTotal = array.slotsTotal;
  out.maxCapacityMB = array.maxCapacityMB;
  out.ecc = array.ecc;

  auto devices = platform::memoryDevices(info.value());
  if (!devices.ok()) {
    exec::debugf("Impossible de lire les modules mémoire SMBIOS : {}", devices.error());
    return out;
  }
  // Without a system-memory array nothing tells the devices apart: every one counts.
  auto counted = [&](const platform::MemoryDevice& d) {
    return array.handles.empty() || std::find(array.handles.begin(), array.handles.end(),
                                              d.arrayHandle) != array.handles.end();
  };
  std::vector<payload::MemoryModule> layout;
  std::int64_t populated = 0;
  for (const platform::MemoryDevice& d : devices.value()) {
    payload::MemoryModule m{
        .slot = d.deviceLocator,
        .size_mb = 0,
        .type = platform::memoryTypeText(d.memoryType),
        .speed_mhz = d.speed,
        .configured_speed_mhz = d.configuredSpeed,
        .form_factor = platform::formFactorText(d.formFactor),
        .type_detail = platform::typeDetailText(d.typeDetail),
        .rank = memoryRank(d.attributes),
        .manufacturer = d.manufacturer,
        .part_number = d.partNumber,
    };
    const std::uint64_t bytes = deviceBytes(d);
    m.size_mb = static_cast<std::int64_t>(bytes >> 20);
    if (counted(d)) {
      ++out.systemModules;
      if (bytes != 0) ++populated;
    }
    exec::debugf("Module SMBIOS détecté : {} {}", m.slot, payload::trace(m));
    layout.push_back(std::move(m));
  }
  out.slotsTotal = array.slotsTotal != 0 ? array.slotsTotal : out.systemModules;
  out.slotsUsed = populated;
  out.layout = std::move(layout);
  exec::debugf("Mémoire SMBIOS : slots_total={} slots_used={} ecc={} max={}MB", out.slotsTotal,
               out.slotsUsed, out.ecc, out.maxCapacityMB);
  return out;
}

payload::RAMDetails collectRAMInfo(const exec::Context& ctx, const platform::Root& root) {
  (void)ctx;  // reads files only; nothing here waits long enough to need the deadline
  payload::RAMDetails rec;
  if (auto vm = platform::virtualMemory(root); vm.ok()) {
    rec.total_mb = static_cast<std::int64_t>(vm.value().total >> 20);
    rec.used_mb = static_cast<std::int64_t>(vm.value().used >> 20);
    rec.free_mb = static_cast<std::int64_t>(vm.value().available >> 20);
    rec.shared_mb = static_cast<std::int64_t>(vm.value().shared >> 20);
  }
  SMBIOSMemory smbios = collectSMBIOSMemory(root);
  const std::int64_t n = smbios.layout ? smbios.systemModules : 0;
  // A slot count below the modules listed, or far above them, is the firmware's mistake. An
  // empty board stays empty: slots_used counts what is installed, never a guess.
  if (n != 0 && (smbios.slotsTotal == 0 || smbios.slotsTotal < n || smbios.slotsTotal > 4 * n)) {
    exec::debugf("Correction RAM slots_total={} => {} (layout={})", smbios.slotsTotal, n, n);
    smbios.slotsTotal = n;
  }
  if (smbios.slotsTotal > 0) rec.slots_total = smbios.slotsTotal;
  if (smbios.slotsUsed > 0) rec.slots_used = smbios.slotsUsed;
  if (smbios.maxCapacityMB > 0) rec.max_capacity_mb = smbios.maxCapacityMB;
  rec.ecc = smbios.ecc;
  rec.layout = std::move(smbios.layout);
  if (rec.max_capacity_mb == 0) {
    exec::debugf("RAM fallback max capacity: SMBIOS=0 => utiliser total={}MB", rec.total_mb);
    rec.max_capacity_mb = rec.total_mb;
  }
  exec::debugf("RAM result: max={}MB slotsTotal={} slotsUsed={} layout={} modules",
               rec.max_capacity_mb, rec.slots_total, rec.slots_used,
               rec.layout ? rec.layout->size() : 0);
  return rec;
}

}  // namespace inventory
