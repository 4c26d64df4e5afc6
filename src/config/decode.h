#pragma once
// Decoding of one YAML configuration document into the Config record.
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "exec/result.h"

namespace config {

// Gives the record decoded from `text`, starting from the all-zero Config: unknown keys are
// ignored and an empty document gives the zero record. Fails, with a text naming the line and
// the key, on a syntax error, a top level that is not a mapping, a key given twice in one
// mapping, or a value of the wrong kind. `unknownKeys`, when given, receives the ignored keys of
// the record's sections ("backend.urll (ligne 3)"); free maps (params, safety, weights) have none.
exec::Result<Config> decodeConfig(std::string_view text,
                                  std::vector<std::string>* unknownKeys = nullptr);

}  // namespace config
