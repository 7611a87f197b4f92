#include "text/text_util.h"

#include <cstdio>

namespace postbag {
namespace {

char foldLetter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string& stripLeadingSpaces(std::string& text) {
  std::size_t first = text.find_first_not_of(' ');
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
  std::snprintf(text, sizeof text, "%.2i", value);
  return text;
}

}  // namespace postbag
