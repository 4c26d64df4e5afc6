#pragma once
// The document's times as text: RFC 3339, UTC, to the second ("2027-01-02T07:40:00Z"), the form
// of collected_at.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace payload {

// `t` in that form.
std::string utcSeconds(std::time_t t);
// Seconds since the epoch of a text in that form; nothing for any other text (30 February too).
std::optional<std::time_t> parseUtcSeconds(std::string_view text);

// The top-level "collected_at" of a serialised document, read by the document's structure (a
// nested key or a text holding those bytes is not it); nothing when it has none, one of another
// form, or the document is no JSON object.
std::optional<std::string> collectedAtOf(std::string_view document);

}  // namespace payload
