// A Retry-After header as a backend sends it, read at a moment the input also chooses.
#include <cstring>

#include "fuzz_input.h"
#include "net/retry_after.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // "now" as a clock can give it: from 1970 on, within 2^40 seconds (the year 36812).
  std::uint64_t now = 0;
  const std::size_t head = size < sizeof now ? size : sizeof now;
  std::memcpy(&now, data, head);
  now &= (std::uint64_t{1} << 40) - 1;
  const auto wait = net::retryAfterDelay(fuzzinput::text(data + head, size - head),
                                         static_cast<std::time_t>(now));
  // A wait is never negative: the retry loop would take it as "at once, forever".
  if (wait && wait->count() < 0) __builtin_trap();
  return 0;
}
