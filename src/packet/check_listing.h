#ifndef POSTBAG_PACKET_CHECK_LISTING_H_
#define POSTBAG_PACKET_CHECK_LISTING_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/run_settings.h"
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
//   destination: 2:280/1.0    netmail only: the address it is sent to
//   subject: Hi
//   heading: complete         or "incomplete": sent to Sysop as netmail
//   delete: yes               or "no": whether DEL would delete the source
//   attributes: Private       the attribute word's flags, or "none"
//   origin-text: My BBS       echomail's origin line text, or "none" in netmail
//   msgid: 2:280/17.0 serial  the MSGID line's address (its serial is read
//                             from the clock as the message is written), or "none"
//   tzutc: 0100               the TZUTC line's offset, or "none"
//
//   skipped: in/MAIL2.MSG     a source the run would not pack
//   reason: cannot be read: Permission denied
//
//   packet: out/07140509.PKT  the packet the run would write, or "none";
//   origin: 2:280/17.0        its header as the run would write it (only
//   destination: 2:280/1.0    with a packet): origin, destination and
//   password: set             whether a password is set ("set" or "none";
//                             the password itself is never shown)
//   attach: ob/139c04d2.flo   with OUTBOUND: the flow file that would list it
//
// A misread address (a zone left out) shows here before a run sends mail
// to it.

// The block of a source the run would pack from a PACK line with `areaTag`,
// the message shaped `shape` (shapeMessage) with `settings`; netmail lists
// the settings' destination.
std::string listedMessage(std::string_view path, std::string_view areaTag,
                          const MessageHeading& heading, bool wouldDelete,
                          const MessageSettings& settings, const MessageShape& shape);

// The block of a source the run would not pack, and why: "cannot be read:
// REASON" or "cannot be deleted: REASON".
std::string listedSkip(std::string_view path, std::string_view reason);

// What the header of a packet holds that the sysop must see before mail
// goes out: the addresses with their points, and whether a password is set.
struct ListedHeader {
  NodeAddress origin;
  NodeAddress destination;
  bool passwordSet = false;
};

// The closing lines: the packet's path and its header, or "none" alone
// when nothing matched.
std::string listedPacket(std::string_view packetPath, const ListedHeader& header);

// The line after it with OUTBOUND: the flow file that would list the packet.
std::string listedAttachment(std::string_view flowFile);

// Where a check's steps lead: the listing on the console, in place of the
// packet. It names the packet as a run would, from the clock as it is; it
// locks, waits for, creates, writes and publishes nothing, so nothing it
// takes is ever deleted. It ends where the run would end, with the run's
// PacketFailure, wherever that shows without writing: a packet directory
// in which the packet cannot be created or whose entries cannot be made
// durable, a serial lock that cannot be opened or is not to be trusted. The listing then stops
// where the run would stop.
class CheckListing : public PacketSink {
 public:
  // `settings` are read when the packet would be created, as the packet
  // writer reads them for the header.
  CheckListing(const RunSettings& settings, Platform& platform)
      : settings_(settings), platform_(platform) {}

  // Reaches the directory, opens its lock as a run does and names the
  // packet (see PacketFile::preparePath), leaving the directory to the runs:
  // a check takes no lock and waits for nothing.
  void preparePacketPath(const std::string& directory) override;
  bool packetPathAccepted() const override { return pathAccepted_; }
  const PacketName& packetName() const override { return name_; }

  // Marks the packet as named and notes its header from the settings that
  // stand; nothing is shown or created. Ends with kCannotCreate where the
  // run may not create files in the packet directory.
  void createPacket() override;
  bool packetCreated() const override { return created_; }
  std::optional<FileIdentity> packetIdentity() const override { return std::nullopt; }

  // Lists the message's block; the source is not read beyond its heading.
  // Before the first message that takes a MSGID serial, ends with
  // kLockNotTaken where the run could not have the serial lock.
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

  // Lists the packet's line; ends with kCannotWrite instead where the run
  // could not make the packet's name durable (the directory cannot be
  // opened for reading).
  std::optional<std::uint64_t> finishRun() override;
  // Lists the flow file the packet would be attached to, for the addresses
  // its header would hold.
  bool attachToOutbound(const OutboundSettings& outbound) override;

  // A check publishes nothing, so it has nothing to salvage or abandon.
  std::optional<std::uint64_t> publishedEnd() const override { return std::nullopt; }
  std::optional<std::uint64_t> salvage() override { return std::nullopt; }
  std::optional<std::uint64_t> salvageWholeMessages() override { return std::nullopt; }
  void abandonPacket() override {}

 private:
  const RunSettings& settings_;
  Platform& platform_;
  bool pathAccepted_ = false;
  bool created_ = false;
  bool serialLockChecked_ = false;
  std::string prefix_;
  FileError directoryError_;
  ListedHeader header_;
  PacketName name_;
  PackedMessageSummary lastMessage_;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_CHECK_LISTING_H_
