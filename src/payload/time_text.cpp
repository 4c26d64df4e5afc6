/*
 * Converts between time_t and a fixed 20-character UTC text, and takes a valid collected_at out of
 * a serialised document. The parser checks length and shape first, then lets timegm normalise the
 * fields and refuses the text if that moved the month, day or time.
 */
#include "payload/time_text.h"

#include <fmt/format.h>

#include "payload/json_member.h"

namespace payload {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Unchecked: the caller must know that [at, at + n) lies inside s and holds digits.
int digitsAt(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

std::optional<std::time_t> parseUtcSeconds(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (t.size() != 20) return std::nullopt;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char expected = i == 4 || i == 7     ? '-'
                          : i == 10            ? 'T'
                          : i == 13 || i == 16 ? ':'
                          : i == 19            ? 'Z'
                                               : '0';
    // '0' stands for any digit: position 4 must be '-', position 5 may be 0 to 9.
    if (expected == '0' ? !isDigit(t[i]) : t[i] != expected) return std::nullopt;
  }
  struct tm tm{};
  tm.tm_year = digitsAt(t, 0, 4) - 1900;
  tm.tm_mon = digitsAt(t, 5, 2) - 1;
  tm.tm_mday = digitsAt(t, 8, 2);
  tm.tm_hour = digitsAt(t, 11, 2);
  tm.tm_min = digitsAt(t, 14, 2);
  tm.tm_sec = digitsAt(t, 17, 2);
  // timegm rewrites tm in place, so a copy is kept to compare with: second 60 becomes 0 of the
  // next minute and is refused.
  const struct tm asked = tm;
  const std::time_t v = timegm(&tm);
  // timegm carries 2027-02-30 over into March: such a date is not one.
  if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon || tm.tm_hour != asked.tm_hour ||
      tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec) {
    return std::nullopt;
  }
  return v;
}

std::string utcSeconds(std::time_t t) {
  struct tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::string> collectedAtOf(std::string_view document) {
  auto at = topLevelText(document, "collected_at");
  // Parsing is just the check; the text is returned as found.
  if (!at || !parseUtcSeconds(*at)) return std::nullopt;
  return at;
}

}  // namespace payload
