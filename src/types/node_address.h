#ifndef POSTBAG_TYPES_NODE_ADDRESS_H_
#define POSTBAG_TYPES_NODE_ADDRESS_H_

#include <cstdint>

namespace postbag {

// A FidoNet address, zone:net/node.point, each part a 16-bit number from 0
// to 65535, as the packet header holds it and every text line writes it.
struct NodeAddress {
  std::uint16_t zone = 0;
  std::uint16_t net = 0;
  std::uint16_t node = 0;
  std::uint16_t point = 0;
  friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
};

}  // namespace postbag

#endif  // POSTBAG_TYPES_NODE_ADDRESS_H_
