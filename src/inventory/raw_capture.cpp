#include "inventory/raw_capture.h"

namespace inventory {

// Placeholder until this source is implemented.
payload::TextMap collectRawInfo(const exec::Context& ctx, const std::vector<std::string>& include, std::int64_t maxSizeKB) {
  (void)ctx;
  (void)include;
  (void)maxSizeKB;
  return {};
}

}  // namespace inventory
