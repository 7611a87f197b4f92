#ifndef POSTBAG_PACKET_PACKET_WRITER_H_
#define POSTBAG_PACKET_PACKET_WRITER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/run_settings.h"
#include "packet/heading_lookup.h"
#include "packet/packed_message.h"
#include "packet/packet_file.h"
#include "packet/packet_format.h"
#include "platform/platform.h"
#include "types/node_address.h"
#include "types/packet_time.h"

namespace postbag {

// The packet as the run sees it: one packet file and the messages packed
// into it, under the names of the run's operations. The packet file
// (packet_file.h) and the packed message (packed_message.h) do the work; this
// class only forwards. It exists so that the run and the pack job hold one
// packet, whose two parts are built and torn down together in the one order
// that works (the message writer writes into the file, which outlives it).
class PacketWriter {
 public:
  PacketWriter(RunSettings& settings, Platform& platform);

  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // See PacketFile::preparePath.
  void preparePacketPath(const std::string& directory) { file_.preparePath(directory); }

  // See PacketFile::create.
  void createPacket() { file_.create(); }

  // See PackedMessageWriter::begin.
  void beginPackedMessage(const NodeAddress& origin, const NodeAddress& destination,
                          const PacketTime& time) {
    message_.begin(origin, destination, time);
  }

  // See PackedMessageWriter::complete.
  bool completePackedMessage(const NodeAddress& origin, const NodeAddress& destination,
                             std::string_view cutoffMarker, std::string_view areaTag,
                             const MessageHeading& heading, std::unique_ptr<SourceFile> source,
                             std::string_view charset = {}) {
    return message_.complete(origin, destination, cutoffMarker, areaTag, heading, std::move(source),
                             charset);
  }

  // See PacketFile::finish.
  void finishPacket() { file_.finish(); }

  // See PacketFile::salvage.
  std::optional<std::uint64_t> salvage() { return file_.salvage(); }

  // See PacketFile::salvageWholeMessages.
  std::optional<std::uint64_t> salvageWholeMessages() { return file_.salvageWholeMessages(); }

  // See PacketFile::abandon.
  void abandonPacket() { file_.abandon(); }

  // See PackedMessageWriter::lastMessage.
  const PackedMessageSummary& lastMessage() const { return message_.lastMessage(); }

  // See PackedMessageWriter::lastSourceError.
  const FileError& lastSourceError() const { return message_.lastSourceError(); }

  std::uint64_t lastMessageEnd() const { return file_.lastMessageEnd(); }
  std::optional<std::uint64_t> publishedEnd() const { return file_.publishedEnd(); }
  std::optional<FileIdentity> packetIdentity() const { return file_.identity(); }

 private:
  PacketFile file_;
  PackedMessageWriter message_;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_PACKET_WRITER_H_
