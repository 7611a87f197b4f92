/*
 * Converts between address text and its four numbers. Parsing is lenient and cannot fail, so a
 * caller who needs to know whether the text was well formed has to ask isPlainAddressText
 * separately; the parser does not call it.
 */
#include "config/node_address.h"

#include <array>

namespace postbag {
namespace {

// Stops at the first character that is not a digit, so whatever follows the number is ignored.
// "70000" gives 70000 - 65536 = 4464.
std::uint16_t parseNumber(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Unsigned arithmetic wraps, which is exactly the modulo 65536 wanted.
  std::uint16_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(text[i] - '0'));
  }
  // Negation wraps too: "-1" becomes 65535.
  if (negative) value = static_cast<std::uint16_t>(0u - value);
  return value;
}

std::uint16_t numberAfter(std::string_view text, char separator) {
  std::size_t at = text.find(separator);
  return at == std::string_view::npos ? 0 : parseNumber(text.substr(at + 1));
}

constexpr int kLargestAddressPart = 65535;

}  // namespace

NodeAddress parseNodeAddress(std::string_view text) {
  NodeAddress address;
  address.zone = parseNumber(text);
  // Each search starts from the beginning of the text, so order does not matter: "1/2:3" reads as
  // zone 1, net 3, node 2, point 0.
  address.net = numberAfter(text, ':');
  address.node = numberAfter(text, '/');
  address.point = numberAfter(text, '.');
  return address;
}

bool isPlainAddressText(std::string_view text) {
  // The separator that ends each part; the point is optional.
  constexpr std::array<char, 4> kEnds = {':', '/', '.', '\0'};
  std::size_t at = 0;
  for (std::size_t part = 0; part < kEnds.size(); ++part) {
    std::size_t start = at;
    int value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      value = value * 10 + (text[at] - '0');
      // Testing after every digit keeps value at 655359 or less, so a long run of digits cannot
      // overflow the int.
      if (value > kLargestAddressPart) return false;
    }
    if (at == start) return false;
    // Parts count from 0, so the text may end after the node (2) or the point (3); "2:5020" ends
    // in part 1 and is refused.
    if (at == text.size()) return part >= 2;
    if (text[at] != kEnds[part]) return false;
    ++at;
  }
  // Reached only when a zero byte inside the text follows the point and matches the last entry of
  // kEnds.
  return false;
}

std::string formatNodeAddress(const NodeAddress& address) {
  return std::to_string(address.zone) + ":" + std::to_string(address.net) + "/" +
         std::to_string(address.node) + "." + std::to_string(address.point);
}

}  // namespace postbag
