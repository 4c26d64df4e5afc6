#pragma once
// Decoding of one YAML configuration document into the Config record.
#include <string_view>

#include "config/config.h"
#include "exec/result.h"

namespace config {

// Gives the record decoded from `text`, starting from the all-zero Config: unknown keys are
// ignored and an empty document gives the zero record. Fails, with a text naming the line and
// the key, on a syntax error, a top level that is not a mapping, a key given twice in one
// mapping, or a value of the wrong kind.
exec::Result<Config> decodeConfig(std::string_view text);

}  // namespace config
