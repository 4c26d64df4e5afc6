#include "platform/arm_cpu.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace platform {
namespace {

// One row of the vendor table. The code is both the search key for armImplementerName and what the
// rows of kParts refer to.
struct Implementer {
  std::uint32_t code;
  const char* name;
};

struct Part {
  std::uint32_t implementer;
  std::uint32_t code;
  std::string_view vendor;  // the implementer's name in the list, checked against kImplementers
  const char* name;
};

// The names lscpu prints, so that the payload and the peer agree.
constexpr Implementer kImplementers[] = {
    {.code = 0x41, .name = "ARM"},       {.code = 0x42, .name = "Broadcom"},
    {.code = 0x43, .name = "Cavium"},    {.code = 0x46, .name = "FUJITSU"},
    {.code = 0x48, .name = "HiSilicon"}, {.code = 0x4e, .name = "NVIDIA"},
    {.code = 0x50, .name = "APM"},       {.code = 0x51, .name = "Qualcomm"},
    {.code = 0x53, .name = "Samsung"},   {.code = 0x56, .name = "Marvell"},
    {.code = 0x61, .name = "Apple"},     {.code = 0x69, .name = "Intel"},
    {.code = 0x6d, .name = "Microsoft"}, {.code = 0x70, .name = "Phytium"},
    {.code = 0xc0, .name = "Ampere"},
};

// Every 64-bit part of lscpu's ARM table (util-linux 2.43 in development, sys-utils/lscpu-arm.c),
// in its order, named as lscpu prints it, generated from platform/arm_cpu_parts.tsv. A part code
// means nothing without its implementer: 0xd49 is ARM's Neoverse-N2 and Microsoft's
// Azure-Cobalt-100.
constexpr Part kParts[] = {
#include "arm_cpu_parts.inc"
};

// A second row for the same codes would never be found; a part of an unnamed implementer, or of
// one the list names otherwise, would come out with another vendor than the list's.
constexpr bool partsWellFormed() {
  for (size_t i = 0; i < std::size(kParts); ++i) {
    bool named = false;
    for (const Implementer& impl : kImplementers) {
      if (impl.code == kParts[i].implementer && impl.name == kParts[i].vendor) named = true;
    }
    if (!named) return false;
    for (size_t j = i + 1; j < std::size(kParts); ++j) {
      if (kParts[i].implementer == kParts[j].implementer && kParts[i].code == kParts[j].code) {
        return false;
      }
    }
  }
  return true;
}
static_assert(partsWellFormed());

// "0x41" as a number; the kernel writes both codes in hexadecimal with the prefix.
std::optional<std::uint32_t> hexCode(std::string_view text) {
  // The prefix is required, so a bare "41" is refused rather than guessed to be decimal or
  // hexadecimal. A text shorter than two characters, the empty one included, also ends here.
  if (!text.starts_with("0x") && !text.starts_with("0X")) return std::nullopt;
  // std::from_chars does not accept a "0x" prefix even in base 16; it would read the 0 and stop at
  // the x. The test above guarantees that two characters are there to remove.
  text.remove_prefix(2);
  std::uint32_t v = 0;
  // Reads digits without locale, leading spaces, a sign or exceptions. For "0xd0c" the remaining
  // "d0c" gives 13 * 256 + 0 * 16 + 12 = 3340.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // The whole rest must be one number that fits. "0x" alone has no digits, "0x1ffffffff" is too
  // large for 32 bits, and "0x41 " leaves p at the trailing space; all three give nothing. The
  // input is not trimmed here, so surrounding blanks make a code unreadable.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// "0xc0" parses to 192, matches the last row and gives "Ampere". The result is a string of its
// own, so it does not depend on how long the caller's view stays valid.
std::string armImplementerName(std::string_view implementer) {
  // Tests whether a number was read, not its value; unreadable text skips the search and falls
  // through to the last return.
  if (auto code = hexCode(implementer)) {
    for (const Implementer& i : kImplementers) {
      if (i.code == *code) return i.name;
    }
  }
  // Shared by unreadable text and by codes without a row, so a processor newer than the table
  // still shows something that identifies it. The conversion is spelled out because a string_view
  // does not turn into a string implicitly.
  return std::string(implementer);
}

// The same part text can give different names: "0xd49" is Neoverse-N2 with "0x41" and
// Azure-Cobalt-100 with "0x6d". Callers must pass the raw implementer code, not the name
// armImplementerName returned, because a name such as "ARM" does not parse and the part would stay
// a number.
std::string armPartName(std::string_view implementer, std::string_view part) {
  auto impl = hexCode(implementer);
  auto code = hexCode(part);
  // Both codes must be readable, as neither identifies a part alone. Zero is a valid code: "0x61"
  // with "0x000" finds Swift, which works because the optionals are tested for presence and not
  // for a nonzero value.
  if (impl && code) {
    for (const Part& p : kParts) {
      // At most one row can match, since the assertion above rejects repeated pairs; the order of
      // the rows does not affect the result.
      if (p.implementer == *impl && p.code == *code) return p.name;
    }
  }
  // Returns the part's text alone, without the implementer, whichever of the two codes failed to
  // parse or match. "0x41" with "0xd99" gives "0xd99", spelled as it came in.
  return std::string(part);
}

}  // namespace platform
