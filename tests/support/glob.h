#pragma once
// Matching of output lines against expected texts with "*" wildcards.
#include <string>

namespace testsupport {

// True when `text` equals `pattern`, where each "*" of the pattern stands for any run of
// characters (none included). No other character is special.
bool globMatch(const std::string& text, const std::string& pattern);

}  // namespace testsupport
