/*
 * Turns the hexadecimal code texts of an ARM processor into readable names by searching two
 * constant tables. Both public functions parse their input with the same strict helper, compare
 * numbers rather than text, and hand back the caller's text when parsing or the search fails. A
 * part is looked up by implementer and part code together, while an implementer needs its own code
 * alone. The tables are checked against each other during compilation, so the searches can stop at
 * the first match, and no state is kept between calls.
 */
#include "platform/arm_cpu.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

namespace platform {
namespace {

// One row of the vendor table. The code is both the search key for armImplementerName and what the
// rows of kParts refer to.
struct Implementer {
  // Held as a number so that letter case and leading zeros in the input make no difference: "0x4E"
  // and "0x4e" both become 78 and find the same row.
  std::uint32_t code;
  const char* name;
};

// One row of the part table. Its key is the pair of codes: 0xd03 is Cortex-A53 under 0x41 but
// Kunpeng-920 under 0x48.
struct Part {
  // Must equal the code of some row in kImplementers, or the build stops at the assertion below
  // the tables. A new vendor therefore needs its row there as well.
  std::uint32_t implementer;
  std::uint32_t code;
  // Names may repeat, as Kunpeng-920 does for several codes, so a name cannot be turned back into
  // one code.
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
// in its order, named as lscpu prints it; tests/fixtures/cpuinfo/arm64_lscpu_parts.tsv is the same
// list as data. A part code means nothing without its implementer: 0xd49 is ARM's Neoverse-N2
// and Microsoft's Azure-Cobalt-100.
constexpr Part kParts[] = {
    {.implementer = 0x41, .code = 0xd01, .name = "Cortex-A32"},
    {.implementer = 0x41, .code = 0xd02, .name = "Cortex-A34"},
    {.implementer = 0x41, .code = 0xd03, .name = "Cortex-A53"},
    {.implementer = 0x41, .code = 0xd04, .name = "Cortex-A35"},
    {.implementer = 0x41, .code = 0xd05, .name = "Cortex-A55"},
    {.implementer = 0x41, .code = 0xd06, .name = "Cortex-A65"},
    {.implementer = 0x41, .code = 0xd07, .name = "Cortex-A57"},
    {.implementer = 0x41, .code = 0xd08, .name = "Cortex-A72"},
    {.implementer = 0x41, .code = 0xd09, .name = "Cortex-A73"},
    {.implementer = 0x41, .code = 0xd0a, .name = "Cortex-A75"},
    {.implementer = 0x41, .code = 0xd0b, .name = "Cortex-A76"},
    {.implementer = 0x41, .code = 0xd0c, .name = "Neoverse-N1"},
    {.implementer = 0x41, .code = 0xd0d, .name = "Cortex-A77"},
    {.implementer = 0x41, .code = 0xd0e, .name = "Cortex-A76AE"},
    {.implementer = 0x41, .code = 0xd13, .name = "Cortex-R52"},
    {.implementer = 0x41, .code = 0xd14, .name = "Cortex-R82AE"},
    {.implementer = 0x41, .code = 0xd15, .name = "Cortex-R82"},
    {.implementer = 0x41, .code = 0xd16, .name = "Cortex-R52+"},
    {.implementer = 0x41, .code = 0xd20, .name = "Cortex-M23"},
    {.implementer = 0x41, .code = 0xd21, .name = "Cortex-M33"},
    {.implementer = 0x41, .code = 0xd24, .name = "Cortex-M52"},
    {.implementer = 0x41, .code = 0xd22, .name = "Cortex-M55"},
    {.implementer = 0x41, .code = 0xd23, .name = "Cortex-M85"},
    {.implementer = 0x41, .code = 0xd40, .name = "Neoverse-V1"},
    {.implementer = 0x41, .code = 0xd41, .name = "Cortex-A78"},
    {.implementer = 0x41, .code = 0xd42, .name = "Cortex-A78AE"},
    {.implementer = 0x41, .code = 0xd43, .name = "Cortex-A65AE"},
    {.implementer = 0x41, .code = 0xd44, .name = "Cortex-X1"},
    {.implementer = 0x41, .code = 0xd46, .name = "Cortex-A510"},
    {.implementer = 0x41, .code = 0xd47, .name = "Cortex-A710"},
    {.implementer = 0x41, .code = 0xd48, .name = "Cortex-X2"},
    {.implementer = 0x41, .code = 0xd49, .name = "Neoverse-N2"},
    {.implementer = 0x41, .code = 0xd4a, .name = "Neoverse-E1"},
    {.implementer = 0x41, .code = 0xd4b, .name = "Cortex-A78C"},
    {.implementer = 0x41, .code = 0xd4c, .name = "Cortex-X1C"},
    {.implementer = 0x41, .code = 0xd4d, .name = "Cortex-A715"},
    {.implementer = 0x41, .code = 0xd4e, .name = "Cortex-X3"},
    {.implementer = 0x41, .code = 0xd4f, .name = "Neoverse-V2"},
    {.implementer = 0x41, .code = 0xd80, .name = "Cortex-A520"},
    {.implementer = 0x41, .code = 0xd81, .name = "Cortex-A720"},
    {.implementer = 0x41, .code = 0xd82, .name = "Cortex-X4"},
    {.implementer = 0x41, .code = 0xd83, .name = "Neoverse-V3AE"},
    {.implementer = 0x41, .code = 0xd84, .name = "Neoverse-V3"},
    {.implementer = 0x41, .code = 0xd85, .name = "Cortex-X925"},
    {.implementer = 0x41, .code = 0xd87, .name = "Cortex-A725"},
    {.implementer = 0x41, .code = 0xd88, .name = "Cortex-A520AE"},
    {.implementer = 0x41, .code = 0xd89, .name = "Cortex-A720AE"},
    {.implementer = 0x41, .code = 0xd8a, .name = "C1-Nano"},
    {.implementer = 0x41, .code = 0xd8b, .name = "C1-Pro"},
    {.implementer = 0x41, .code = 0xd8c, .name = "C1-Ultra"},
    {.implementer = 0x41, .code = 0xd8e, .name = "Neoverse-N3"},
    {.implementer = 0x41, .code = 0xd8f, .name = "Cortex-A320"},
    {.implementer = 0x41, .code = 0xd90, .name = "C1-Premium"},
    {.implementer = 0x42, .code = 0x00f, .name = "Brahma-B15"},
    {.implementer = 0x42, .code = 0x100, .name = "Brahma-B53"},
    {.implementer = 0x42, .code = 0x516, .name = "ThunderX2"},
    {.implementer = 0x43, .code = 0x0a0, .name = "ThunderX"},
    {.implementer = 0x43, .code = 0x0a1, .name = "ThunderX-88XX"},
    {.implementer = 0x43, .code = 0x0a2, .name = "ThunderX-81XX"},
    {.implementer = 0x43, .code = 0x0a3, .name = "ThunderX-83XX"},
    {.implementer = 0x43, .code = 0x0af, .name = "ThunderX2-99xx"},
    {.implementer = 0x43, .code = 0x0b0, .name = "OcteonTX2"},
    {.implementer = 0x43, .code = 0x0b1, .name = "OcteonTX2-98XX"},
    {.implementer = 0x43, .code = 0x0b2, .name = "OcteonTX2-96XX"},
    {.implementer = 0x43, .code = 0x0b3, .name = "OcteonTX2-95XX"},
    {.implementer = 0x43, .code = 0x0b4, .name = "OcteonTX2-95XXN"},
    {.implementer = 0x43, .code = 0x0b5, .name = "OcteonTX2-95XXMM"},
    {.implementer = 0x43, .code = 0x0b6, .name = "OcteonTX2-95XXO"},
    {.implementer = 0x43, .code = 0x0b8, .name = "ThunderX3-T110"},
    {.implementer = 0x46, .code = 0x001, .name = "A64FX"},
    {.implementer = 0x46, .code = 0x003, .name = "MONAKA"},
    {.implementer = 0x48, .code = 0xd01, .name = "Kunpeng-920"},
    {.implementer = 0x48, .code = 0xd02, .name = "Kunpeng-920"},
    {.implementer = 0x48, .code = 0xd03, .name = "Kunpeng-920"},
    {.implementer = 0x48, .code = 0xd06, .name = "Kunpeng-950"},
    {.implementer = 0x48, .code = 0xd22, .name = "Kunpeng-920"},
    {.implementer = 0x48, .code = 0xd40, .name = "Cortex-A76"},
    {.implementer = 0x48, .code = 0xd41, .name = "Cortex-A77"},
    {.implementer = 0x4e, .code = 0x000, .name = "Denver"},
    {.implementer = 0x4e, .code = 0x003, .name = "Denver-2"},
    {.implementer = 0x4e, .code = 0x004, .name = "Carmel"},
    {.implementer = 0x4e, .code = 0x010, .name = "Olympus"},
    {.implementer = 0x50, .code = 0x000, .name = "X-Gene"},
    {.implementer = 0x51, .code = 0x001, .name = "Oryon"},
    {.implementer = 0x51, .code = 0x00f, .name = "Scorpion"},
    {.implementer = 0x51, .code = 0x02d, .name = "Scorpion"},
    {.implementer = 0x51, .code = 0x04d, .name = "Krait"},
    {.implementer = 0x51, .code = 0x06f, .name = "Krait"},
    {.implementer = 0x51, .code = 0x201, .name = "Kryo"},
    {.implementer = 0x51, .code = 0x205, .name = "Kryo"},
    {.implementer = 0x51, .code = 0x211, .name = "Kryo"},
    {.implementer = 0x51, .code = 0x800, .name = "Falkor-V1/Kryo"},
    {.implementer = 0x51, .code = 0x801, .name = "Kryo-V2"},
    {.implementer = 0x51, .code = 0x802, .name = "Kryo-3XX-Gold"},
    {.implementer = 0x51, .code = 0x803, .name = "Kryo-3XX-Silver"},
    {.implementer = 0x51, .code = 0x804, .name = "Kryo-4XX-Gold"},
    {.implementer = 0x51, .code = 0x805, .name = "Kryo-4XX-Silver"},
    {.implementer = 0x51, .code = 0xc00, .name = "Falkor"},
    {.implementer = 0x51, .code = 0xc01, .name = "Saphira"},
    {.implementer = 0x53, .code = 0x001, .name = "exynos-m1"},
    {.implementer = 0x53, .code = 0x002, .name = "exynos-m3"},
    {.implementer = 0x53, .code = 0x003, .name = "exynos-m4"},
    {.implementer = 0x53, .code = 0x004, .name = "exynos-m5"},
    {.implementer = 0x56, .code = 0x131, .name = "Feroceon-88FR131"},
    {.implementer = 0x56, .code = 0x581, .name = "PJ4/PJ4b"},
    {.implementer = 0x56, .code = 0x584, .name = "PJ4B-MP"},
    {.implementer = 0x61, .code = 0x000, .name = "Swift"},
    {.implementer = 0x61, .code = 0x001, .name = "Cyclone"},
    {.implementer = 0x61, .code = 0x002, .name = "Typhoon"},
    {.implementer = 0x61, .code = 0x003, .name = "Typhoon/Capri"},
    {.implementer = 0x61, .code = 0x004, .name = "Twister"},
    {.implementer = 0x61, .code = 0x005, .name = "Twister/Elba/Malta"},
    {.implementer = 0x61, .code = 0x006, .name = "Hurricane"},
    {.implementer = 0x61, .code = 0x007, .name = "Hurricane/Myst"},
    {.implementer = 0x61, .code = 0x008, .name = "Monsoon"},
    {.implementer = 0x61, .code = 0x009, .name = "Mistral"},
    {.implementer = 0x61, .code = 0x00b, .name = "Vortex"},
    {.implementer = 0x61, .code = 0x00c, .name = "Tempest"},
    {.implementer = 0x61, .code = 0x00f, .name = "Tempest-M9"},
    {.implementer = 0x61, .code = 0x010, .name = "Vortex/Aruba"},
    {.implementer = 0x61, .code = 0x011, .name = "Tempest/Aruba"},
    {.implementer = 0x61, .code = 0x012, .name = "Lightning"},
    {.implementer = 0x61, .code = 0x013, .name = "Thunder"},
    {.implementer = 0x61, .code = 0x020, .name = "Icestorm-A14"},
    {.implementer = 0x61, .code = 0x021, .name = "Firestorm-A14"},
    {.implementer = 0x61, .code = 0x022, .name = "Icestorm-M1"},
    {.implementer = 0x61, .code = 0x023, .name = "Firestorm-M1"},
    {.implementer = 0x61, .code = 0x024, .name = "Icestorm-M1-Pro"},
    {.implementer = 0x61, .code = 0x025, .name = "Firestorm-M1-Pro"},
    {.implementer = 0x61, .code = 0x026, .name = "Thunder-M10"},
    {.implementer = 0x61, .code = 0x028, .name = "Icestorm-M1-Max"},
    {.implementer = 0x61, .code = 0x029, .name = "Firestorm-M1-Max"},
    {.implementer = 0x61, .code = 0x030, .name = "Blizzard-A15"},
    {.implementer = 0x61, .code = 0x031, .name = "Avalanche-A15"},
    {.implementer = 0x61, .code = 0x032, .name = "Blizzard-M2"},
    {.implementer = 0x61, .code = 0x033, .name = "Avalanche-M2"},
    {.implementer = 0x61, .code = 0x034, .name = "Blizzard-M2-Pro"},
    {.implementer = 0x61, .code = 0x035, .name = "Avalanche-M2-Pro"},
    {.implementer = 0x61, .code = 0x036, .name = "Sawtooth-A16"},
    {.implementer = 0x61, .code = 0x037, .name = "Everest-A16"},
    {.implementer = 0x61, .code = 0x038, .name = "Blizzard-M2-Max"},
    {.implementer = 0x61, .code = 0x039, .name = "Avalanche-M2-Max"},
    {.implementer = 0x6d, .code = 0xd49, .name = "Azure-Cobalt-100"},
    {.implementer = 0x70, .code = 0x303, .name = "FTC310"},
    {.implementer = 0x70, .code = 0x660, .name = "FTC660"},
    {.implementer = 0x70, .code = 0x661, .name = "FTC661"},
    {.implementer = 0x70, .code = 0x662, .name = "FTC662"},
    {.implementer = 0x70, .code = 0x663, .name = "FTC663"},
    {.implementer = 0x70, .code = 0x664, .name = "FTC664"},
    {.implementer = 0x70, .code = 0x862, .name = "FTC862"},
    {.implementer = 0xc0, .code = 0xac3, .name = "Ampere-1"},
    {.implementer = 0xc0, .code = 0xac4, .name = "Ampere-1a"},
};

// A second row for the same codes would never be found; a part of an unnamed implementer would
// come out without its vendor.
constexpr bool partsWellFormed() {
  // Checks each row for a known vendor, then against the rows after it. The work grows with the
  // square of the table's length, but the assertion spends it at compile time.
  for (size_t i = 0; i < std::size(kParts); ++i) {
    // Reset for each row; otherwise one row with a known vendor would vouch for those that follow.
    bool named = false;
    for (const Implementer& impl : kImplementers) {
      if (impl.code == kParts[i].implementer) named = true;
    }
    if (!named) return false;
    // Starting at i + 1 compares each pair once and keeps a row from being compared with itself,
    // which would always count as a duplicate.
    for (size_t j = i + 1; j < std::size(kParts); ++j) {
      // Both codes must be equal to count as a duplicate. 0xd40 appears under 0x41 and under 0x48,
      // and that is allowed.
      if (kParts[i].implementer == kParts[j].implementer && kParts[i].code == kParts[j].code) {
        return false;
      }
    }
  }
  return true;
}
// A bad row becomes a build error instead of a wrong name at run time. The part search relies on
// this when it returns the first match.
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
