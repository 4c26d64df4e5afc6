#include "exec/random.h"

#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
#include <random>

namespace exec {

void randomBytes(unsigned char* out, std::size_t size) {
  // Never waits for the kernel's pool to be seeded (a run at boot, a guest without a random
  // device): unpredictable names and keys need no more than what the pool gives at once.
  std::size_t got = 0;
  unsigned flags = GRND_NONBLOCK;
  while (got < size) {
    ssize_t n = ::getrandom(out + got, size - got, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && flags == GRND_NONBLOCK) {
      flags = GRND_INSECURE;
      continue;
    }
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == size) return;
  std::random_device rd;
  for (std::size_t i = got; i < size; ++i) out[i] = static_cast<unsigned char>(rd());
}

std::uint32_t randomUint32() {
  unsigned char b[4] = {};
  randomBytes(b, sizeof b);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

}  // namespace exec
