#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// Text helpers of the update-file rules. Names and paths are compared byte-wise; only ASCII
// letters change case.

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool StartsWith(std::string_view text, std::string_view prefix);

// Splits at every separator: 'A|B' gives A and B, 'A||B' gives A, "" and B, 'A|' gives A
// alone, '|A' gives "" and A, and an empty text gives an empty list.
std::vector<std::string> SplitString(std::string_view text, char separator);

}  // namespace kestrix
