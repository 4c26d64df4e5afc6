#pragma once
// -status: the delivery state of the machine, without a run.
#include <cstddef>
#include <string>

namespace cmd {

// Prints the state kept in `payloadDir` (one "key: value" line each, "-" for none, after the
// file's path), or under `json` puts the object in `jsonOut` for standard output. Gives how many
// documents wait in the outbox.
std::size_t showStatus(const std::string& payloadDir, bool json, std::string& jsonOut);

}  // namespace cmd
