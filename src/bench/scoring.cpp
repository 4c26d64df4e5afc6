#include "bench/scoring.h"

namespace bench {

// Placeholder until this source is implemented.
double calculateScore(const payload::Hardware& hardware, const payload::Results& results) {
  (void)hardware;
  (void)results;
  return {};
}

}  // namespace bench
