#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/context.h"
#include "payload/records.h"

namespace bench {

double calculateScore(const payload::Hardware& hardware, const payload::Results& results);

}  // namespace bench
