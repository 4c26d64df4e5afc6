#pragma once
#include <string>

namespace cmd {

// Stage 6 before the copy: under dry run prints the document; otherwise POSTs it to
// backend.url with the bearer token and prints the "Envoi HTTP" progress line.
void submitPayload(const std::string& body);

}  // namespace cmd
