#pragma once
// GPU, PCI, USB and motherboard records from lspci, nvidia-smi, lsusb and dmidecode. Each
// collector runs its tools through safeRun and hands the text to a pure parser below.
#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/context.h"
#include "payload/records.h"

namespace inventory {

// A double quote, one or more characters other than a double quote, a closing double quote.
// Compiled once at start-up; read-only afterwards.
extern const re2::RE2 quotedStringRegexp;

// Display adapter from `lspci`, then name, driver and memory from `nvidia-smi`. Never fails: a
// tool that fails leaves its fields at their zero values.
payload::GPUDetails collectGPUInfo(const exec::Context& ctx);
// One record per `lspci -mm` device line, in output order; empty when the tool fails.
std::vector<payload::PCIInfo> collectPCIDevices(const exec::Context& ctx);
// One record per `lsusb` device line; absent when the tool fails or no line qualifies.
std::optional<std::vector<payload::USBInfo>> collectUSBDevices(const exec::Context& ctx);
// Board vendor and model (`dmidecode -t 2`), BIOS vendor, version, date (`dmidecode -t 0`).
payload::MotherboardInfo collectMotherboardInfo(const exec::Context& ctx);

// Sets vendor and model from the first display or 3D controller line of plain `lspci`; leaves
// the record untouched when no line qualifies.
void parseLspciDisplay(std::string_view out, payload::GPUDetails& gpu);
// Sets model, driver version, vendor "NVIDIA" and (when above 0) dedicated memory from the first
// line of `nvidia-smi --format=csv,noheader,nounits`; untouched when it has fewer than 3 fields.
void parseNvidiaSmi(std::string_view out, payload::GPUDetails& gpu);
// Slot, class, vendor and device of every `lspci -mm` line with at least three quoted fields
// (an empty "" field keeps its place); other lines are skipped.
std::vector<payload::PCIInfo> parsePCIDevices(std::string_view out);
// Every `lsusb` line with at least six fields; absent when none qualifies.
std::optional<std::vector<payload::USBInfo>> parseUSBDevices(std::string_view out);
// "Manufacturer:" and "Product Name:" of the first structure (the main board) of
// `dmidecode -t 2`; within it the last matching line wins.
void parseBaseBoard(std::string_view out, payload::MotherboardInfo& board);
// "Vendor:", "Version:" and "Release Date:" of the first structure of `dmidecode -t 0`; within
// it the last matching line wins.
void parseBIOS(std::string_view out, payload::MotherboardInfo& board);

}  // namespace inventory
