#include "inventory/devices.h"

#include <cstddef>

#include "exec/runner.h"
#include "exec/text.h"
#include "exec/values.h"

namespace inventory {

const re2::RE2 quotedStringRegexp("\"[^\"]+\"");

namespace {

using exec::trimSpace;

// The text after `prefix`, trimmed, when `line` begins with it.
std::optional<std::string> after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return std::string(trimSpace(line.substr(prefix.size())));
}

// The quoted fields of a line, left to right, without their quotes. An empty pair of quotes is
// an empty field in its own place: `lspci -mm` fields are positional, and skipping it would
// shift the subsystem vendor into the device name (or, matching across the gap, yield the text
// between two fields).
std::vector<std::string> quotedFields(std::string_view rest) {
  std::vector<std::string> out;
  while (true) {
    std::size_t q = rest.find('"');
    if (q == std::string_view::npos) break;
    rest.remove_prefix(q);
    if (rest.starts_with("\"\"")) {
      out.emplace_back();
      rest.remove_prefix(2);
      continue;
    }
    // re2 may take absl::string_view, which std::string_view does not convert to.
    re2::StringPiece piece;
    if (!quotedStringRegexp.Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(),
                                  re2::RE2::ANCHOR_START, &piece, 1)) {
      break;
    }
    std::string_view match(piece.data(), piece.size());
    std::string_view inner = match;
    while (inner.starts_with('"')) inner.remove_prefix(1);
    while (inner.ends_with('"')) inner.remove_suffix(1);
    out.emplace_back(inner);
    rest.remove_prefix(match.size());
  }
  return out;
}

// The lines of the first structure of dmidecode's text: up to the second "Handle 0x..., DMI type"
// line. A second base board (a riser, a module) or BIOS structure would otherwise replace the
// main board's values, often with "Not Specified" or "<BAD INDEX>". Text without such lines is
// one structure.
std::vector<std::string_view> firstStructureLines(std::string_view out) {
  std::vector<std::string_view> lines;
  bool inStructure = false;
  for (std::string_view raw : exec::splitLines(out)) {
    std::string_view line = trimSpace(raw);
    if (line.starts_with("Handle ")) {
      if (inStructure) break;
      inStructure = true;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

void parseLspciDisplay(std::string_view out, payload::GPUDetails& gpu) {
  for (std::string_view line : exec::splitLines(out)) {
    if (line.find("VGA compatible controller") == std::string_view::npos &&
        line.find("3D controller") == std::string_view::npos) {
      continue;
    }
    // The slot goes first: with a PCI domain ("0000:01:00.0") it holds colons of its own.
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    auto parts = exec::split(line.substr(blank + 1), ':', 2);
    if (parts.size() < 2) continue;
    std::string_view model = trimSpace(parts[1]);
    gpu.model = std::string(model);
    gpu.vendor = std::string(model.substr(0, model.find(' ')));
    return;
  }
}

void parseNvidiaSmi(std::string_view out, payload::GPUDetails& gpu) {
  std::string_view first = exec::splitLines(trimSpace(out))[0];
  auto parts = exec::split(first, ',');
  if (parts.size() < 3) return;
  gpu.model = std::string(trimSpace(parts[0]));
  // The model now names the NVIDIA adapter, whatever display controller lspci listed first.
  gpu.vendor = "NVIDIA";
  gpu.driver_version = std::string(trimSpace(parts[1]));
  std::int64_t mem = exec::atoi(trimSpace(parts[2]));
  if (mem > 0) gpu.memory_dedicated_mb = mem;
}

std::vector<payload::PCIInfo> parsePCIDevices(std::string_view out) {
  std::vector<payload::PCIInfo> devices;
  for (std::string_view raw : exec::splitLines(out)) {
    std::string_view line = trimSpace(raw);
    if (line.empty()) continue;
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view slot = trimSpace(line.substr(0, blank));
    if (slot.empty()) continue;
    auto quoted = quotedFields(line.substr(blank + 1));
    if (quoted.size() < 3) continue;
    devices.push_back(payload::PCIInfo{
        .slot = std::string(slot),
        .class_ = quoted[0],
        .vendor = quoted[1],
        .device = quoted[2],
    });
  }
  return devices;
}

std::optional<std::vector<payload::USBInfo>> parseUSBDevices(std::string_view out) {
  std::vector<payload::USBInfo> devices;
  for (std::string_view raw : exec::splitLines(out)) {
    std::string_view line = trimSpace(raw);
    if (line.empty()) continue;
    auto f = exec::fields(line);
    if (f.size() < 6) continue;
    std::string_view device = f[3];
    if (device.ends_with(':')) device.remove_suffix(1);
    payload::USBInfo usb{.bus = std::string(f[1]), .device = std::string(device)};
    auto ids = exec::split(f[5], ':');
    if (ids.size() == 2) {
      usb.vendor_id = std::string(ids[0]);
      usb.product_id = std::string(ids[1]);
    }
    for (std::size_t i = 6; i < f.size(); ++i) {
      if (i > 6) usb.name += ' ';
      usb.name += f[i];
    }
    devices.push_back(std::move(usb));
  }
  if (devices.empty()) return std::nullopt;
  return devices;
}

void parseBaseBoard(std::string_view out, payload::MotherboardInfo& board) {
  for (std::string_view line : firstStructureLines(out)) {
    if (auto v = after(line, "Manufacturer:")) {
      board.vendor = *v;
    } else if (auto v = after(line, "Product Name:")) {
      board.model = *v;
    }
  }
}

void parseBIOS(std::string_view out, payload::MotherboardInfo& board) {
  for (std::string_view line : firstStructureLines(out)) {
    if (auto v = after(line, "Vendor:")) {
      board.bios_vendor = *v;
    } else if (auto v = after(line, "Version:")) {
      board.bios_version = *v;
    } else if (auto v = after(line, "Release Date:")) {
      board.bios_date = *v;
    }
  }
}

payload::GPUDetails collectGPUInfo(const exec::Context& ctx) {
  payload::GPUDetails gpu;
  if (auto out = exec::safeRun(ctx, "lspci", {})) parseLspciDisplay(*out, gpu);
  if (auto out = exec::safeRun(
          ctx, "nvidia-smi",
          {"--query-gpu=name,driver_version,memory.total", "--format=csv,noheader,nounits"})) {
    parseNvidiaSmi(*out, gpu);
  }
  return gpu;
}

std::vector<payload::PCIInfo> collectPCIDevices(const exec::Context& ctx) {
  auto out = exec::safeRun(ctx, "lspci", {"-mm"});
  if (!out) return {};
  return parsePCIDevices(*out);
}

std::optional<std::vector<payload::USBInfo>> collectUSBDevices(const exec::Context& ctx) {
  auto out = exec::safeRun(ctx, "lsusb", {});
  if (!out) return std::nullopt;
  return parseUSBDevices(*out);
}

payload::MotherboardInfo collectMotherboardInfo(const exec::Context& ctx) {
  payload::MotherboardInfo board;
  if (auto out = exec::safeRun(ctx, "dmidecode", {"-t", "2"})) parseBaseBoard(*out, board);
  if (auto out = exec::safeRun(ctx, "dmidecode", {"-t", "0"})) parseBIOS(*out, board);
  return board;
}

}  // namespace inventory
