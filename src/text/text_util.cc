/*
 * Small helpers that trim, compare, format and measure text byte by byte.
 */
#include "text/text_util.h"

#include <cstdio>

namespace postbag {
namespace {

char foldLetter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string& stripLeadingSpaces(std::string& text) {
  std::size_t first = text.find_first_not_of(' ');
  // A text of nothing but spaces has no other first character and is erased whole.
  text.erase(0, first == std::string::npos ? text.size() : first);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldLetter(a[i]) != foldLetter(b[i])) return false;
  }
  return true;
}

std::string twoDigits(int value) {
  char text[16];
  // The precision counts digits and not the sign, so -5 gives "-05".
  std::snprintf(text, sizeof text, "%.2i", value);
  return text;
}

std::size_t utf8CharacterLength(std::string_view text) {
  auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The first byte is read unchecked, so `text` must not be empty.
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // Continuation bytes, C0, C1 and everything from F5 up cannot open a character and get length 0.
  std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || text.size() < length) return 0;
  // The second byte's range narrows after E0, ED, F0 and F4.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  // ED A0 80 would be the surrogate U+D800: A0 is above 9F, so the answer is 0.
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace postbag
