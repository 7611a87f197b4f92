#ifndef POSTBAG_CONFIG_NODE_ADDRESS_H_
#define POSTBAG_CONFIG_NODE_ADDRESS_H_

#include <cstdint>
#include <string_view>

namespace postbag {

// A FidoNet address, zone:net/node.point, each part a 16-bit signed number.
struct NodeAddress {
  std::int16_t zone = 0;
  std::int16_t net = 0;
  std::int16_t node = 0;
  std::int16_t point = 0;
  friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
};

// Reads an address text. Zone is the number at the start of the text; net,
// node and point the numbers after the first ":", "/" and "." of the whole
// text, each looked for independently; a part whose separator is missing is
// 0. A number is an optional sign and decimal digits, no digits meaning 0,
// stored modulo 65536. Any text gives some address.
NodeAddress parseNodeAddress(std::string_view text);

}  // namespace postbag

#endif  // POSTBAG_CONFIG_NODE_ADDRESS_H_
