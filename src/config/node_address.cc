#include "config/node_address.h"

namespace postbag {
namespace {

std::int16_t parseNumber(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Unsigned arithmetic wraps, which is exactly the modulo 65536 wanted.
  std::uint16_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(text[i] - '0'));
  }
  if (negative) value = static_cast<std::uint16_t>(0u - value);
  return static_cast<std::int16_t>(value);
}

std::int16_t numberAfter(std::string_view text, char separator) {
  std::size_t at = text.find(separator);
  return at == std::string_view::npos ? 0 : parseNumber(text.substr(at + 1));
}

}  // namespace

NodeAddress parseNodeAddress(std::string_view text) {
  NodeAddress address;
  address.zone = parseNumber(text);
  address.net = numberAfter(text, ':');
  address.node = numberAfter(text, '/');
  address.point = numberAfter(text, '.');
  return address;
}

}  // namespace postbag
