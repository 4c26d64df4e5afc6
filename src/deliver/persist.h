#pragma once
#include <string>

#include "config/config.h"

namespace deliver {

// Saves the document as <dir>/<prefix>last.json and gives the path, or an empty text (after a
// WARN line) when the directory cannot be created or the file cannot be written. The settings:
// payload.dir, payload.prefix, then logging.payload_filename_prefix.
std::string persistPayload(const std::string& body, const config::PayloadSection& payload,
                           const config::Logging& logging);

}  // namespace deliver
