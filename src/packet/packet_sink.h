#ifndef POSTBAG_PACKET_PACKET_SINK_H_
#define POSTBAG_PACKET_PACKET_SINK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/run_settings.h"
#include "packet/heading_lookup.h"
#include "packet/packed_message.h"
#include "packet/packet_file.h"
#include "platform/file_system.h"

namespace postbag {

// Where the steps of a run lead: into the packet a run writes
// (PacketWriter), or into the listing a check shows (CheckListing). The
// driver chooses one for the whole run; the configuration reader, the pack
// job and the driver take every step the same way whichever it is, so a
// check lists exactly what the run would do.
class PacketSink {
 public:
  virtual ~PacketSink() = default;

  // Takes the directory of the accepted PACKET_PATH line and names the
  // packet in it; kOutputPathNotFound when the directory is not there.
  virtual void preparePacketPath(const std::string& directory) = 0;
  // Whether preparePacketPath has been called, whether or not it succeeded.
  virtual bool packetPathAccepted() const = 0;
  // The packet's name, once its path is prepared.
  virtual const PacketName& packetName() const = 0;

  // Starts the packet at the run's first matching source.
  virtual void createPacket() = 0;
  virtual bool packetCreated() const = 0;
  // The packet being written, so that a search never packs the packet itself.
  virtual std::optional<FileIdentity> packetIdentity() const = 0;

  // Takes one message from the source at `path`, a PACK line with `areaTag`
  // and `heading`, as `settings` shape it; `deleteSource`: whether the line
  // deletes the source once the packet is published. Returns what the log
  // says of the message, valid until the next one.
  virtual const PackedMessageSummary& writeMessage(const MessageSettings& settings,
                                                   std::string_view path, std::string_view areaTag,
                                                   const MessageHeading& heading,
                                                   std::unique_ptr<SourceFile> source,
                                                   bool deleteSource) = 0;
  // Whether the message taken last can be taken back (dropLastMessage),
  // as if it had never been taken; a sink that shows each message as it
  // takes it cannot.
  virtual bool canDropLastMessage() const { return false; }
  virtual void dropLastMessage() {}
  // Takes a source the run does not pack, and why ("cannot be read:
  // REASON"); the run has reported it on standard error already.
  virtual void skipSource(std::string_view path, std::string_view reason) = 0;
  // Where the last message ends in the packet: its source may be deleted
  // once a packet at least this long is published.
  virtual std::uint64_t lastMessageEnd() const = 0;

  // The configuration has been read to its end. Returns the length of the
  // packet published now, whose sources may be deleted; nothing when none
  // was.
  virtual std::optional<std::uint64_t> finishRun() = 0;

  // Hands the packets of the directory to the mailer through the outbound
  // `outbound` (OUTBOUND) once the run's packet is published and its sources
  // deleted: see Outbound. Each packet goes to the destination its header
  // names. Returns false when a packet was left unattached, said on
  // standard error.
  virtual bool attachToOutbound(const OutboundSettings& outbound) = 0;

  // The packet's length once published. What follows ends a run early: see
  // PacketFile for each.
  virtual std::optional<std::uint64_t> publishedEnd() const = 0;
  virtual std::optional<std::uint64_t> salvage() = 0;
  virtual std::optional<std::uint64_t> salvageWholeMessages() = 0;
  virtual void abandonPacket() = 0;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_PACKET_SINK_H_
