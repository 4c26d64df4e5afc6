#pragma once
// Names of 64-bit ARM processors from the codes /proc/cpuinfo gives in place of "vendor_id" and
// "model name": "CPU implementer" (MIDR_EL1 bits 31:24) and "CPU part" (bits 15:4).
#include <string>
#include <string_view>

namespace platform {

// The implementer's name ("ARM", "Ampere", ...); an unknown or unreadable code gives the code's
// text as /proc/cpuinfo wrote it ("0x7f"), an empty code the empty text.
std::string armImplementerName(std::string_view implementer);

// The part's name ("Cortex-A72", "Neoverse-N1", ...) for that implementer; an unknown part gives
// the part's text ("0xd99"), an empty part the empty text.
std::string armPartName(std::string_view implementer, std::string_view part);

}  // namespace platform
