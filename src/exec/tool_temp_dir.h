#pragma once
// The run's private temporary directory for the tools (their TMPDIR): 0700, the effective
// user's, made fresh, so that no file another user keeps in /tmp reaches a tool run as root.
#include <string>

#include "exec/result.h"

namespace exec {

// Makes the directory under $TMPDIR when that is a trusted absolute directory, else under
// /tmp, and keeps it as the tools' TMPDIR. The error names the step that failed.
[[nodiscard]] Status makeToolTempDir();
// The directory while it exists; empty before makeToolTempDir and after removeToolTempDir.
const std::string& toolTempDir();
// Removes the directory and whatever the tools left in it (links are removed, not followed).
void removeToolTempDir();

}  // namespace exec
