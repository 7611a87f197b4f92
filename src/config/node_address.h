#ifndef POSTBAG_CONFIG_NODE_ADDRESS_H_
#define POSTBAG_CONFIG_NODE_ADDRESS_H_

#include <string>
#include <string_view>

#include "types/node_address.h"

namespace postbag {

// Reads an address text. Zone is the number at the start of the text; net,
// node and point the numbers after the first ":", "/" and "." of the whole
// text, each looked for independently; a part whose separator is missing is
// 0. A number is an optional sign and decimal digits, no digits meaning 0,
// stored modulo 65536. Any text gives some address.
NodeAddress parseNodeAddress(std::string_view text);

// Whether `text` is written zone:net/node or zone:net/node.point, each part
// decimal digits of a number up to 65535: the only texts that
// parseNodeAddress reads as a sysop reads them.
bool isPlainAddressText(std::string_view text);

// `address` as zone:net/node.point, all four parts in decimal.
std::string formatNodeAddress(const NodeAddress& address);

}  // namespace postbag

#endif  // POSTBAG_CONFIG_NODE_ADDRESS_H_
