#pragma once
#include <string>

namespace cmd {

// Saves the document as <dir>/<prefix>last.json and gives the path, or an empty text (after a
// WARN line) when the directory cannot be created or the file cannot be written.
std::string persistPayload(const std::string& body);

}  // namespace cmd
