// A Retry-After header as a backend sends it, read at a moment the input also chooses.
#include <cstring>

#include "fuzz_input.h"
#include "net/retry_after.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // "now" anywhere a time_t reaches: a clock that was never set, or set far off.
  std::int64_t now = 0;
  const std::size_t head = size < sizeof now ? size : sizeof now;
  std::memcpy(&now, data, head);
  const auto wait = net::retryAfterDelay(fuzzinput::text(data + head, size - head),
                                         static_cast<std::time_t>(now));
  // A wait is never negative: the retry loop would take it as "at once, forever".
  if (wait && wait->count() < 0) __builtin_trap();
  return 0;
}
