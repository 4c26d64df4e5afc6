/*
 * Matches literal text up to the first star, then recurses on the rest.
 */
#include "support/glob.h"

namespace testsupport {

bool globMatch(const std::string& text, const std::string& pattern) {
  size_t star = pattern.find('*');
  if (star == std::string::npos) return text == pattern;
  if (text.compare(0, star, pattern, 0, star) != 0) return false;
  const std::string rest = pattern.substr(star + 1);
  // The end is included: an empty rest matches only there.
  for (size_t from = star; from <= text.size(); ++from) {
    if (globMatch(text.substr(from), rest)) return true;
  }
  return false;
}

}  // namespace testsupport
