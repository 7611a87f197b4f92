#ifndef POSTBAG_CONFIG_RUN_SETTINGS_H_
#define POSTBAG_CONFIG_RUN_SETTINGS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "types/node_address.h"

namespace postbag {

inline constexpr std::size_t kPasswordSize = 8;
inline constexpr std::size_t kCutoffMarkerCapacity = 10;
// The longest character set identifier a CHARSET line may give.
inline constexpr std::size_t kCharsetIdCapacity = 8;

// What every packed message takes from the configuration, handed to the
// message writer whole: a verb that shapes messages adds its field here, its
// line to the configuration reader and its use to the message writer, and
// nothing between them changes.
struct MessageSettings {
  NodeAddress origin;
  NodeAddress destination;
  // Ends a message body right after its first line start that spells it;
  // empty: no cut.
  std::string cutoffMarker;
  // The character set of the messages written from now on, "<id> <level>"
  // as their CHRS control line names it ("UTF-8 4"); empty: no CHRS line.
  std::string charset;
  // The attribute word of netmail (ATTRIBUTES; config/message_attributes.h).
  // Echomail always carries 0: some tossers drop private echomail.
  std::uint16_t netmailAttributes = 0;
  // The text of echomail's origin line (ORIGIN), fitted to the line's 79
  // bytes with `origin`; empty: kDefaultOriginText (config/origin_line.h).
  std::string originText;
  // NETMAIL_MSGID: netmail opens with a MSGID line as echomail does.
  bool netmailMsgid = false;
  // TZUTC: every message carries the UTC offset of its date field.
  bool tzutc = false;
};

// How the mailer makes the first hop of what a flow file lists, told by the
// flow file's extension: .flo, .clo, .hlo, .dlo, .ilo.
enum class FlowFlavour { kNormal, kCrash, kHold, kDirect, kImmediate };

// Where the run hands its packet to the mailer (OUTBOUND): a Binkley-style
// outbound directory, and the flavour of the flow files it writes there.
struct OutboundSettings {
  std::string directory;
  FlowFlavour flavour = FlowFlavour::kNormal;
};

// What the run knows beyond one configuration line. One instance lives for
// the run; every user reads the values current at the moment of use. Only
// the configuration reader and the driver write it: what the run learns as
// it goes (the packet's path, name and time, whether it exists) its owner,
// the packet writer, keeps and tells.
struct RunSettings {
  // Written by the configuration reader, from the lines read so far: a line
  // between two PACK lines changes the messages packed after it.
  MessageSettings message;
  // The destination written into the packet header (PACKET_TO_ADDR), and so
  // the link the packet is for: a point sends all its mail to its boss,
  // whatever node its messages are for. Unset: the messages' destination.
  std::optional<NodeAddress> packetDestination;
  // Zero-filled; no terminator when all eight bytes are used.
  std::array<char, kPasswordSize> password{};
  // The last OUTBOUND line's; unset: the packet is left in its directory.
  std::optional<OutboundSettings> outbound;

  // Written by the driver, from the command line.
  bool quiet = false;
};

}  // namespace postbag

#endif  // POSTBAG_CONFIG_RUN_SETTINGS_H_
