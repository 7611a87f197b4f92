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
#include "packet/packet_sink.h"
#include "platform/platform.h"

namespace postbag {

// The packet a run writes: one packet file (packet_file.h) and the messages
// written into it (packed_message.h), built and torn down together in the
// one order that works (the message writer writes into the file, which
// outlives it). It owns what the run learns of its packet as it goes: the
// path accepted, the name and time, whether the packet exists.
class PacketWriter : public PacketSink {
 public:
  // The header is written from `settings` as they are when the packet is
  // created.
  PacketWriter(const RunSettings& settings, Platform& platform);

  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // See PacketFile::preparePath.
  void preparePacketPath(const std::string& directory) override { file_.preparePath(directory); }
  bool packetPathAccepted() const override { return file_.pathAccepted(); }
  const PacketName& packetName() const override { return file_.name(); }

  // See PacketFile::create.
  void createPacket() override { file_.create(); }
  bool packetCreated() const override { return file_.created(); }
  std::optional<FileIdentity> packetIdentity() const override { return file_.identity(); }

  // Writes one message into the packet: see PackedMessageWriter::write.
  const PackedMessageSummary& writeMessage(const MessageSettings& settings,
                                           std::string_view areaTag, const MessageHeading& heading,
                                           std::unique_ptr<SourceFile> source) {
    return message_.write(settings, areaTag, heading, std::move(source));
  }
  // The same; the path and the deletion are the listing's.
  const PackedMessageSummary& writeMessage(const MessageSettings& settings, std::string_view,
                                           std::string_view areaTag, const MessageHeading& heading,
                                           std::unique_ptr<SourceFile> source, bool) override {
    return writeMessage(settings, areaTag, heading, std::move(source));
  }
  // A source not packed leaves no trace in the packet.
  void skipSource(std::string_view, std::string_view) override {}
  std::uint64_t lastMessageEnd() const override { return file_.lastMessageEnd(); }

  // See PacketFile::dropLastMessage.
  bool canDropLastMessage() const override { return true; }
  void dropLastMessage() override { file_.dropLastMessage(); }

  // See PacketFile::finish.
  void finishPacket() { file_.finish(); }
  // Finishes and publishes the packet; with no packet created, says "No
  // files to pack!" on the console.
  std::optional<std::uint64_t> finishRun() override;
  // Attaches the run's packet, and every packet an earlier run published
  // into the directory but did not attach, each to the destination its own
  // header names; the log records each attach.
  bool attachToOutbound(const OutboundSettings& outbound) override;

  std::optional<std::uint64_t> publishedEnd() const override { return file_.publishedEnd(); }
  // See PacketFile::salvage.
  std::optional<std::uint64_t> salvage() override { return file_.salvage(); }
  // See PacketFile::salvageWholeMessages.
  std::optional<std::uint64_t> salvageWholeMessages() override {
    return file_.salvageWholeMessages();
  }
  // See PacketFile::abandon.
  void abandonPacket() override { file_.abandon(); }

 private:
  Platform& platform_;
  PacketFile file_;
  PackedMessageWriter message_;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_PACKET_WRITER_H_
