#ifndef POSTBAG_PACKET_CHECK_LISTING_H_
#define POSTBAG_PACKET_CHECK_LISTING_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packet/heading_lookup.h"
#include "packet/packet_sink.h"
#include "platform/platform.h"

namespace postbag {

// What a check (postbag --check) lists on standard output instead of the
// run's messages: one block per matching source, in the order the run would
// take them, each block ending in an empty line, and last one line for the
// packet. Every line is "KEY: VALUE"; values are escaped as diagnostics
// are (escapeForTerminal): names and headings come from spool writers, and
// one holding a newline would otherwise forge a line or a block.
//
//   message: in/MAIL1.MSG     a source the run would pack into a message
//   area: NET                 the area tag as written, or NET for netmail
//   from: Jane Doe            the heading as the lookups resolve it
//   to: Sysop Desk
//   subject: Hi
//   heading: complete         or "incomplete": sent to Sysop as netmail
//   delete: yes               or "no": whether DEL would delete the source
//
//   skipped: in/MAIL2.MSG     a source the run would not pack
//   reason: cannot be read: Permission denied
//
//   packet: out/07140509.PKT  the packet the run would write, or "none"
//   attach: ob/139c04d2.flo   with OUTBOUND: the flow file that would list it

// The block of a source the run would pack from a PACK line with `areaTag`.
std::string listedMessage(std::string_view path, std::string_view areaTag,
                          const MessageHeading& heading, bool wouldDelete);

// The block of a source the run would not pack, and why: "cannot be read:
// REASON" or "cannot be deleted: REASON".
std::string listedSkip(std::string_view path, std::string_view reason);

// The closing line: the packet's path, or none when nothing matched.
std::string listedPacket(std::string_view packetPath);

// The line after it with OUTBOUND: the flow file that would list the packet.
std::string listedAttachment(std::string_view flowFile);

// Where a check's steps lead: the listing on the console, in place of the
// packet. It names the packet as a run would, from the clock as it is; it
// locks, waits for, creates, writes and publishes nothing, so nothing it
// takes is ever deleted.
class CheckListing : public PacketSink {
 public:
  explicit CheckListing(Platform& platform) : platform_(platform) {}

  // Reaches the directory and names the packet (see PacketFile::preparePath),
  // leaving the directory to the runs: a check waits for nothing.
  void preparePacketPath(const std::string& directory) override;
  bool packetPathAccepted() const override { return pathAccepted_; }
  const PacketName& packetName() const override { return name_; }

  // Only marks the packet as named: nothing is shown, tested or created.
  void createPacket() override { created_ = true; }
  bool packetCreated() const override { return created_; }
  std::optional<FileIdentity> packetIdentity() const override { return std::nullopt; }

  // Lists the message's block; the source is not read beyond its heading.
  const PackedMessageSummary& writeMessage(const MessageSettings& settings, std::string_view path,
                                           std::string_view areaTag, const MessageHeading& heading,
                                           std::unique_ptr<SourceFile> source,
                                           bool deleteSource) override;
  // Lists the skip's block.
  void skipSource(std::string_view path, std::string_view reason) override;
  // Behind every packet: no source a check takes is ever deleted.
  std::uint64_t lastMessageEnd() const override {
    return std::numeric_limits<std::uint64_t>::max();
  }

  // Lists the packet's line.
  std::optional<std::uint64_t> finishRun() override;
  // Lists the flow file the packet would be attached to, for the addresses
  // `settings` hold.
  bool attachToOutbound(const OutboundSettings& outbound, const RunSettings& settings) override;

  // A check publishes nothing, so it has nothing to salvage or abandon.
  std::optional<std::uint64_t> publishedEnd() const override { return std::nullopt; }
  std::optional<std::uint64_t> salvage() override { return std::nullopt; }
  std::optional<std::uint64_t> salvageWholeMessages() override { return std::nullopt; }
  void abandonPacket() override {}

 private:
  Platform& platform_;
  bool pathAccepted_ = false;
  bool created_ = false;
  PacketName name_;
  PackedMessageSummary lastMessage_;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_CHECK_LISTING_H_
