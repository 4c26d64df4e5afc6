#pragma once
// Reading one member back from a JSON text without building a tree: a document of tens of MiB is
// walked once, nothing of it copied but the member asked for.
#include <optional>
#include <string>
#include <string_view>

namespace payload {

// The text value of the member `key` of the top-level object of `json`, its escapes decoded;
// nothing when the member is absent, is not a text, or `json` is not a well-formed object. The
// last of two members of that name wins, as most readers do.
std::optional<std::string> topLevelText(std::string_view json, std::string_view key);

}  // namespace payload
