#ifndef POSTBAG_PACKET_PACKED_MESSAGE_H_
#define POSTBAG_PACKET_PACKED_MESSAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/run_settings.h"
#include "packet/heading_lookup.h"
#include "packet/msgid_serial.h"
#include "packet/packet_file.h"
#include "platform/platform.h"
#include "types/node_address.h"

namespace postbag {

// What the message settings make of one message beyond its heading and
// body: what the writer writes, a check lists and the log records.
struct MessageShape {
  bool echomail = false;
  std::uint16_t attributes = 0;  // the fixed part's attribute word
  bool msgid = false;            // whether the text carries a MSGID line
  std::string originText;        // echomail: the origin line's text; netmail: empty
  std::string tzutc;             // the TZUTC line's offset ("0100"); empty: no line
};

// The shape of a message of a PACK line with `areaTag` and `heading`, dated
// `time`, under `settings`.
MessageShape shapeMessage(const MessageSettings& settings, std::string_view areaTag,
                          const MessageHeading& heading, const PacketTime& time);

// A UTC offset in minutes as a TZUTC line gives it (FTS-4008): hhmm, a
// leading "-" west of Greenwich, never a "+" ("0530", "-0500", "0000").
std::string tzutcOffset(int utcOffsetMinutes);

// What the run's log says of a message once it is written.
struct PackedMessageSummary {
  MessageShape shape;
  std::string msgid;            // the MSGID line's text; empty when there is none
  std::uint64_t bodyBytes = 0;  // of the source's body, as written into the text
  // Why the body ended before the source did, without its cut-off marker:
  // the read error, or a file cut short meanwhile. Such a source must not be
  // deleted. ok() when the source was read whole.
  FileError sourceError;
};

// Whether a message packed from a source of a PACK line with `areaTag` is
// echomail: netmail for the area NET (in any letter case) and for an
// incomplete heading, echomail otherwise.
bool isEchomail(std::string_view areaTag, const MessageHeading& heading);

// Writes packed messages into a packet file: the fixed part, the names, the
// control lines that open and close the text, and the body copied from a
// source file.
class PackedMessageWriter {
 public:
  PackedMessageWriter(PacketFile& file, Platform& platform);

  PackedMessageWriter(const PackedMessageWriter&) = delete;
  PackedMessageWriter& operator=(const PackedMessageWriter&) = delete;

  // Writes one message of a PACK line with `areaTag`, as `settings` shape
  // it, dated with the packet's time: the fixed part, names, control lines,
  // the warning block of an incomplete heading, the body copied from
  // `source` (closed once copied), the closing lines of echomail and the
  // terminating zero byte. `source` must stand at its first byte. A charset
  // ("UTF-8 4") puts a CHRS control line among the control lines; empty,
  // there is none. Returns what the log says of the message, valid until
  // the next message.
  const PackedMessageSummary& write(const MessageSettings& settings, std::string_view areaTag,
                                    const MessageHeading& heading,
                                    std::unique_ptr<SourceFile> source);

 private:
  // Each part of a message takes the settings whole, whatever of them it
  // uses today.
  //
  // "\x01", `kludge` and a CR.
  void appendControlLine(std::string_view kludge);
  void appendIntlLine(const MessageSettings& settings);
  void appendEchomailOpening(std::string_view areaTag, const MessageSettings& settings);
  // Takes a serial and writes the MSGID line.
  void appendMsgidLine(const MessageSettings& settings);
  // Returns whether it wrote any line.
  bool appendNetmailControlLines(const MessageSettings& settings);
  void appendEchomailClosing(const MessageSettings& settings, const MessageShape& shape);
  // What a body that opens with "AREA:" gets in front of it.
  enum class AreaLineGuard {
    kNone,      // nothing: the text opens with other lines already
    kIntlLine,  // an INTL line, so that the text opens with a control line
  };
  // Returns why the body ended before the source did; ok() when it did not.
  FileError copyBody(SourceFile& source, const MessageSettings& settings, AreaLineGuard guard);

  // The fixed part: type, nodes, nets, attribute, cost and the date field.
  void appendFixedPart(const MessageSettings& settings, const MessageShape& shape);

  PacketFile& file_;
  Platform& platform_;
  MsgidSerial serials_;
  PackedMessageSummary lastMessage_;
  std::unique_ptr<char[], void (*)(void*)> readBlock_;
  std::unique_ptr<char[], void (*)(void*)> filtered_;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_PACKED_MESSAGE_H_
