#pragma once
// Replacing a whole file so that a reader, a kill or a power cut sees the old content or the new,
// never a part: a new file under an unpredictable name, fsynced, renamed over the old one, and the
// directory fsynced.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "exec/result.h"

namespace exec {

// Writes `data` as `name` in the directory open at `dirFd` (a real descriptor, not O_PATH: the
// directory is fsynced through it). The file gets exactly `mode`, whatever the umask, and is the
// effective user's; whatever stood at `name` (a link included) is replaced, never followed. On
// failure the old file is untouched and no temporary file is left; the error names `shown`.
[[nodiscard]] Status replaceFileAt(int dirFd, const std::string& name, std::string_view data,
                                   mode_t mode, const std::string& shown);

}  // namespace exec
