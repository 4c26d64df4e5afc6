#pragma once
// The block-device tree printed by `lsblk -J -b -o NAME,TYPE,TRAN,VENDOR,MODEL,SERIAL,SIZE`.
#include <string>
#include <string_view>
#include <vector>

#include "exec/result.h"

namespace inventory {

// One entry of the block-device tree printed by `lsblk -J -b`; missing or null members are empty.
struct LsblkDevice {
  std::string name;  // kernel name, without "/dev/"
  std::string type;
  std::string tran;
  std::string vendor;
  std::string model;
  std::string serial;
  std::string size;  // the number's text
  std::vector<LsblkDevice> children;
};

// The "blockdevices" of an lsblk document; fails with the decoder's error on any fault, so that
// nothing of a broken document is used.
[[nodiscard]] exec::Result<std::vector<LsblkDevice>> parseLsblkOutput(std::string_view text);

}  // namespace inventory
