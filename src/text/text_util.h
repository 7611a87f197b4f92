#ifndef POSTBAG_TEXT_TEXT_UTIL_H_
#define POSTBAG_TEXT_TEXT_UTIL_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace postbag {

// Removes the leading space characters (0x20 only; a tab stays) of `text` in
// place and returns it.
std::string& stripLeadingSpaces(std::string& text);

// Compares two texts folding only the letters a to z.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// `value` in decimal with at least two digits ("07", "12", "123").
std::string twoDigits(int value);

// The length of the UTF-8 character that opens `text`, or 0 when `text`
// does not open with a whole, well-formed one (no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::size_t utf8CharacterLength(std::string_view text);

}  // namespace postbag

#endif  // POSTBAG_TEXT_TEXT_UTIL_H_
