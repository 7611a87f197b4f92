/*
 * Builds the origin line, reads its configured text and shortens that text to fit. The fitting
 * measures the line by calling the same function that builds it, so a change to the layout carries
 * over to the limit.
 */
#include "config/origin_line.h"

#include <cstdio>

#include "config/node_address.h"

namespace postbag {
namespace {

constexpr std::string_view kOriginPrefix = " * Origin: ";

bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isControl(char c) {
  // Where char is signed, bytes from 0x80 up would compare as negative and pass for control bytes
  // without this cast.
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

std::string originLine(std::string_view text, const NodeAddress& origin) {
  return std::string(kOriginPrefix) + std::string(text) + " (" + formatNodeAddress(origin) + ")";
}

FileError readOriginText(std::string_view rest, std::string* text) {
  while (!rest.empty() && isSeparator(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isSeparator(rest.back())) rest.remove_suffix(1);
  // A tab at either end is already trimmed, but one between words is refused here.
  for (char c : rest) {
    if (isControl(c)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(c));
      return FileError{0, std::string("ORIGIN text holds the control byte ") + hex};
    }
  }
  text->assign(rest);
  return {};
}

bool fitOriginText(std::string& text, const NodeAddress& origin, TextCut cut) {
  // With no text, the line is all frame: for 2:5020/1042.0 it is 27 bytes, which leaves 79 - 27 =
  // 52 for the text.
  std::size_t frame = originLine({}, origin).size();
  std::size_t room = frame < kOriginLineCapacity ? kOriginLineCapacity - frame : 0;
  return cutToCapacity(text, room, cut);
}

}  // namespace postbag
