#include "inventory/memory.h"

#include "exec/debug_log.h"
#include "payload/trace_line.h"
#include "platform/bytes.h"
#include "platform/meminfo.h"

namespace inventory {
namespace {

constexpr std::uint8_t kPhysicalMemoryArray = 16;
constexpr std::uint32_t kExtendedCapacityMarker = 0x80000000;
constexpr std::uint16_t kExtendedSizeMarker = 0x7FFF;

// Size in bytes of a memory device from its size word (SMBIOS type 17, offset 0x0C): bit 15
// selects KiB over MiB units, 0x7FFF defers to the extended size (offset 0x1C, MiB, bit 31
// reserved).
std::uint64_t deviceBytes(const platform::MemoryDevice& d) {
  if (d.size == 0) return 0;
  if (d.size == kExtendedSizeMarker) return std::uint64_t{d.extendedSize & 0x7FFFFFFF} << 20;
  std::uint64_t units = d.size & 0x7FFF;
  return (d.size & 0x8000) ? units * 1024 : units << 20;
}

}  // namespace

std::string memoryRank(std::uint8_t attributes) {
  int rank = attributes & 0x0F;
  return rank == 0 ? "Unknown" : std::to_string(rank);
}

PhysicalMemoryArray parseSMBIOSPhysicalMemoryArray(const platform::SmbiosInfo& info) {
  PhysicalMemoryArray array;
  for (const platform::SmbiosStructure& s : info.structures) {
    if (s.type != kPhysicalMemoryArray) continue;
    const platform::Bytes& b = s.formatted;
    // SMBIOS type 16, offset 0x0D: low byte of device count
    const std::uint8_t slots = platform::load_u8(b, 0x0D).value_or(0);
    if (slots != 0) {
      exec::debugf("[SMBIOS RAW] Handle={:#06x} slots_byte=0x{:X} ({})", s.handle, slots, slots);
    }
    array.slotsTotal = slots;
    // Type 16, offset 0x06: error correction type; 0 is not a defined code, 3 means "None".
    if (auto correction = platform::load_u8(b, 0x06)) {
      array.ecc = *correction != 0 && *correction != 3;
    }
    // Type 16, offset 0x07: maximum capacity, KiB
    const std::uint32_t capacityKiB = platform::load_le32(b, 0x07).value_or(0);
    if (capacityKiB == kExtendedCapacityMarker && b.size() >= 16) {
      // Type 16, offset 0x0F, 2.7+: extended, bytes
      const std::uint64_t bytes = platform::load_le64(b, 0x0F).value_or(0);
      array.maxCapacityMB = static_cast<std::int64_t>(bytes >> 20);
    } else {
      array.maxCapacityMB = capacityKiB >> 10;
    }
    break;
  }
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
    if (std::uint64_t bytes = deviceBytes(d); bytes != 0) {
      m.size_mb = static_cast<std::int64_t>(bytes >> 20);
      ++populated;
    }
    exec::debugf("Module SMBIOS détecté : {} {}", m.slot, payload::trace(m));
    layout.push_back(std::move(m));
  }
  auto n = static_cast<std::int64_t>(layout.size());
  out.slotsTotal = array.slotsTotal != 0 ? array.slotsTotal : n;
  out.slotsUsed = populated != 0 ? populated : n;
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
  std::int64_t n = smbios.layout ? static_cast<std::int64_t>(smbios.layout->size()) : 0;
  if (n != 0) {
    if (smbios.slotsTotal == 0 || smbios.slotsTotal < n || smbios.slotsTotal > 4 * n) {
      exec::debugf("Correction RAM slots_total={} => {} (layout={})", smbios.slotsTotal, n, n);
      smbios.slotsTotal = n;
    }
    if (smbios.slotsUsed == 0) smbios.slotsUsed = n;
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
               rec.max_capacity_mb, rec.slots_total, rec.slots_used, n);
  return rec;
}

}  // namespace inventory
