#ifndef POSTBAG_PACKET_PACKET_FORMAT_H_
#define POSTBAG_PACKET_PACKET_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/pack_line.h"

namespace postbag {

// The fixed facts of a Type-2 packet and of the messages packed into it.

// The header in front of the first message.
inline constexpr std::size_t kPacketHeaderSize = 58;
// The two zero bytes that end the packet.
inline constexpr std::size_t kPacketTerminatorSize = 2;
// Written into the header and in front of every packed message.
inline constexpr std::int16_t kPacketType = 2;
inline constexpr std::int16_t kMessageType = 2;
// The capability word of a header that carries points (Type 2+).
inline constexpr std::int16_t kCapabilityType2Plus = 0x0001;

// A packed message's part before its names: type, nodes, nets, attribute,
// cost and the date field.
inline constexpr std::size_t kPackedMessageFixedSize = 34;
// "DD Mon YY  HH:MM:SS" and a zero byte.
inline constexpr std::size_t kDateFieldSize = 20;
// The longest To and From names and the longest subject are kNameCapacity
// and kSubjectCapacity (config/pack_line.h), which the PACK line's fields
// share.

// Closes every echomail body. It names the version of the messages, 2.0,
// not the program's (the banner says 2.1): 2.1 changed nothing a message
// holds, so echomail reads the same whichever of the two posted it.
inline constexpr std::string_view kTearLine = "\r--- POSTBAG version 2.0\r";
// Opens the text of a message whose heading could not be filled.
inline constexpr std::string_view kWarningBlock =
    "POSTBAG was unable to fill a critical header field\r"
    "in the message below. Please intervene and forward\r"
    "this message manually.\r- - - - - -\r\r";

}  // namespace postbag

#endif  // POSTBAG_PACKET_PACKET_FORMAT_H_
