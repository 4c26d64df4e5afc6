#pragma once
// The machine's id as this client shows it: derived from /etc/machine-id the way systemd derives
// an application-specific id, so that the machine id itself never leaves the machine.
#include <string>

#include "platform/root.h"

namespace platform {

// HMAC-SHA256 keyed by the 16 bytes of /etc/machine-id over the client's fixed application id,
// its first 16 bytes made a UUID of version 4 (as sd_id128_get_machine_app_specific does), in
// its 36-character text form. Empty when the file is missing, empty or not a machine id (32
// hexadecimal digits, not all zero; "uninitialized" before the first boot).
std::string machineId(const Root& root = Root::system());

}  // namespace platform
