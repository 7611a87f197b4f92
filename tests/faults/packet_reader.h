#ifndef POSTBAG_TESTS_FAULTS_PACKET_READER_H_
#define POSTBAG_TESTS_FAULTS_PACKET_READER_H_

// Reads packets back the way a tosser does, to tell a whole packet from a
// damaged one.

#include <cstddef>
#include <string>
#include <vector>

namespace postbag::testing {

struct PackedMessage {
  std::size_t offset = 0;  // of its 02 00
  std::size_t end = 0;     // just behind its terminating zero byte
  std::string toName;
  std::string fromName;
  std::string subject;
  std::string text;
};

struct PacketContents {
  std::vector<PackedMessage> messages;  // every complete message, in order
  bool whole = false;                   // the terminator 00 00 closes the file right after them
  std::string fault;                    // what is wrong, when not whole
};

// Layout: a 58-byte header; messages, each 02 00, the rest of its 34-byte
// fixed part, To, From and Subject zero-terminated (at most 36, 36 and 72
// bytes), the text up to a zero byte; then 00 00 as the file's last bytes.
PacketContents readPacket(const std::string& bytes);

}  // namespace postbag::testing

#endif  // POSTBAG_TESTS_FAULTS_PACKET_READER_H_
