#include "text/text_cut.h"

#include "text/text_util.h"

namespace postbag {

TextCut textCutFor(std::string_view charset) {
  if (charset.empty()) return TextCut::kUndeclared;
  std::string_view id = charset.substr(0, charset.find(' '));
  return equalsIgnoringCase(id, "UTF-8") ? TextCut::kUtf8 : TextCut::kSingleByte;
}

// In UTF-8 a character the cut falls inside is left out whole, so that a
// reader is not shown half of one. In a single-byte set every byte is a
// character: a cut anywhere is sound, and bytes such as CP866's E2 A0 A1
// are three letters, not one UTF-8 character.
bool cutToCapacity(std::string& text, std::size_t capacity, TextCut cut) {
  if (text.size() <= capacity) return false;
  std::size_t at = 0;
  while (cut != TextCut::kSingleByte && at < capacity) {
    std::size_t length = utf8CharacterLength(std::string_view(text).substr(at));
    if (length == 0) {
      // Undeclared text that is not UTF-8 up to here is taken for bytes.
      if (cut == TextCut::kUndeclared) break;
      length = 1;
    }
    if (at + length > capacity) {
      capacity = at;
      break;
    }
    at += length;
  }
  text.resize(capacity);
  return true;
}

}  // namespace postbag
