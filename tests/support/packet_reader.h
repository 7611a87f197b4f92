#ifndef POSTBAG_TESTS_SUPPORT_PACKET_READER_H_
#define POSTBAG_TESTS_SUPPORT_PACKET_READER_H_

// Reads packets back the way a tosser does, to tell a whole packet from a
// damaged one and to find the messages in it. Independent of the packet
// writer: it knows the layout below and takes only its sizes from the
// packet format.

#include <cstddef>
#include <string>
#include <vector>

#include "packet/packet_format.h"

namespace postbag::testkit {

inline constexpr std::size_t kPacketHeaderBytes = kPacketHeaderSize;

struct UnpackedMessage {
  std::size_t offset = 0;  // of its 02 00
  std::size_t end = 0;     // just behind its terminating zero byte
  std::string toName;
  std::string fromName;
  std::string subject;
  std::string text;
};

struct PacketContents {
  std::vector<UnpackedMessage> messages;  // every complete message, in order
  bool whole = false;                     // the terminator 00 00 closes the file right after them
  std::string fault;                      // what is wrong, when not whole
};

// Layout: a 58-byte header; messages, each 02 00, the rest of its 34-byte
// fixed part, To, From and Subject zero-terminated (at most 36, 36 and 72
// bytes), the text up to a zero byte; then 00 00 as the file's last bytes.
PacketContents readPacket(const std::string& bytes);

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_PACKET_READER_H_
