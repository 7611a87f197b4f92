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
#include "platform/platform.h"

namespace postbag {

// The packet a run writes: one packet file (packet_file.h) and the messages
// written into it (packed_message.h), built and torn down together in the
// one order that works (the message writer writes into the file, which
// outlives it). It owns what the run learns of its packet as it goes: the
// path accepted, the name and time, whether the packet exists.
class PacketWriter {
 public:
  // The header is written from `settings` as they are when the packet is
  // created.
  PacketWriter(const RunSettings& settings, Platform& platform);

  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // See PacketFile::preparePath.
  void preparePacketPath(const std::string& directory) { file_.preparePath(directory); }
  // Whether a packet path has been taken, whether or not it could be used.
  bool packetPathAccepted() const { return file_.pathAccepted(); }
  // The packet's name, once its path is prepared.
  const PacketName& packetName() const { return file_.name(); }

  // See PacketFile::create.
  void createPacket() { file_.create(); }
  bool packetCreated() const { return file_.created(); }

  // Writes one message into the packet: see PackedMessageWriter::write.
  const PackedMessageSummary& writeMessage(const MessageSettings& settings,
                                           std::string_view areaTag, const MessageHeading& heading,
                                           std::unique_ptr<SourceFile> source) {
    return message_.write(settings, areaTag, heading, std::move(source));
  }

  // See PacketFile::finish.
  void finishPacket() { file_.finish(); }

  // See PacketFile::salvage.
  std::optional<std::uint64_t> salvage() { return file_.salvage(); }

  // See PacketFile::salvageWholeMessages.
  std::optional<std::uint64_t> salvageWholeMessages() { return file_.salvageWholeMessages(); }

  // See PacketFile::abandon.
  void abandonPacket() { file_.abandon(); }

  std::uint64_t lastMessageEnd() const { return file_.lastMessageEnd(); }
  std::optional<std::uint64_t> publishedEnd() const { return file_.publishedEnd(); }
  std::optional<FileIdentity> packetIdentity() const { return file_.identity(); }

 private:
  PacketFile file_;
  PackedMessageWriter message_;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_PACKET_WRITER_H_
