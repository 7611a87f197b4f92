/*
 * Walks a packet from behind its header, message by message, up to the terminator or the first
 * fault. readPacket moves on only past a complete message, so the messages before a fault stay in
 * the result, and the fault names the offset where the walk stopped.
 */
#include "support/packet_reader.h"

#include <cstring>

namespace postbag::testkit {
namespace {

constexpr std::size_t kFixedPartSize = kPackedMessageFixedSize;

// The zero-terminated string at `at`, of at most `capacity` bytes with its
// zero; false when it does not end in time.
bool takeString(const std::string& bytes, std::size_t& at, std::size_t capacity,
                std::string& value) {
  // The capacity counts the zero: 36 allows 35 characters. With npos as capacity there is no
  // limit.
  std::size_t zero = bytes.find('\0', at);
  if (zero == std::string::npos || zero - at + 1 > capacity) return false;
  value = bytes.substr(at, zero - at);
  at = zero + 1;
  return true;
}

std::string at(std::size_t offset) { return " at offset " + std::to_string(offset); }

}  // namespace

PacketContents readPacket(const std::string& bytes) {
  PacketContents contents;
  if (bytes.size() < kPacketHeaderBytes) {
    contents.fault = "shorter than the 58-byte header";
    return contents;
  }
  std::size_t offset = kPacketHeaderBytes;
  for (;;) {
    // The offset never passes the end, so the subtraction cannot wrap.
    if (bytes.size() - offset < 2) {
      contents.fault = "ends without terminator" + at(offset);
      return contents;
    }
    if (bytes[offset] == 0 && bytes[offset + 1] == 0) {
      // In a file of 100 bytes, a terminator at 98 makes the packet whole; at 97 one byte is left
      // over.
      contents.whole = offset + 2 == bytes.size();
      if (!contents.whole) contents.fault = "bytes behind the terminator" + at(offset);
      return contents;
    }
    if (bytes[offset] != 2 || bytes[offset + 1] != 0) {
      contents.fault = "neither a message nor the terminator" + at(offset);
      return contents;
    }
    UnpackedMessage message;
    message.offset = offset;
    std::size_t next = offset + kFixedPartSize;
    // The bound is tested before any string is sought. Each string starts where the one before
    // ended, so the order of the calls is the order in the file.
    if (next > bytes.size() || !takeString(bytes, next, 36, message.toName) ||
        !takeString(bytes, next, 36, message.fromName) ||
        !takeString(bytes, next, 72, message.subject) ||
        !takeString(bytes, next, std::string::npos, message.text)) {
      contents.fault = "message cut short or malformed" + at(offset);
      return contents;
    }
    message.end = next;
    contents.messages.push_back(std::move(message));
    offset = next;
  }
}

}  // namespace postbag::testkit
