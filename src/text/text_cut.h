#ifndef POSTBAG_TEXT_TEXT_CUT_H_
#define POSTBAG_TEXT_TEXT_CUT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace postbag {

// Where a text longer than its room is cut, after the character set the
// configuration declares for the messages (CHARSET).
enum class TextCut {
  // No set declared: as kUtf8 while the text up to the cut is UTF-8, at the
  // capacity once it is not.
  kUndeclared,
  // UTF-8: never inside a character; a byte that begins none counts alone.
  kUtf8,
  // Any other set (CP866, LATIN-1, IBMPC, ...): at the capacity.
  kSingleByte,
};

// The cut for a charset setting, "<id> <level>" or empty for none.
TextCut textCutFor(std::string_view charset);

// Cuts `text` to at most `capacity` bytes, or before the character the cut
// would split, as `cut` says. Returns whether anything was cut.
bool cutToCapacity(std::string& text, std::size_t capacity, TextCut cut);

}  // namespace postbag

#endif  // POSTBAG_TEXT_TEXT_CUT_H_
