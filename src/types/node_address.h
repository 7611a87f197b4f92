#ifndef POSTBAG_TYPES_NODE_ADDRESS_H_
#define POSTBAG_TYPES_NODE_ADDRESS_H_

#include <cstdint>

namespace postbag {

// A FidoNet address, zone:net/node.point, each part a 16-bit signed number.
struct NodeAddress {
  std::int16_t zone = 0;
  std::int16_t net = 0;
  std::int16_t node = 0;
  std::int16_t point = 0;
  friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
};

}  // namespace postbag

#endif  // POSTBAG_TYPES_NODE_ADDRESS_H_
