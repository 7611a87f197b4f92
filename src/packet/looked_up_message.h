#ifndef POSTBAG_PACKET_LOOKED_UP_MESSAGE_H_
#define POSTBAG_PACKET_LOOKED_UP_MESSAGE_H_

#include <memory>
#include <string_view>

#include "config/pack_line.h"
#include "config/run_settings.h"
#include "packet/heading_lookup.h"
#include "packet/packed_message.h"
#include "packet/packet_sink.h"
#include "platform/file_system.h"

namespace postbag {

// Writes the message of `source` (at its first byte, found at `path`) into
// `sink` as PacketSink::writeMessage does, its heading resolved as
// resolveMessageHeading does, into `heading`.
//
// The source is read once, also where its lookups find nothing and so read
// it to its end. The lookup scans the source's first block; a field it does
// not meet there is taken to be in no line of the source, and the message
// is written so while the lookup goes on over the blocks the body copy
// reads (and, past a cut-off marker, over the rest of the source). Where it
// then meets a heading line that changes the heading after all, the message
// is taken back and written again from the source's start: heading lines
// stand at the top of a source, so that is rare, and costs a second read
// and write. A sink that cannot take a message back gets the heading looked
// up in full first, the source then read twice.
const PackedMessageSummary& writeLookedUpMessage(PacketSink& sink, const MessageSettings& settings,
                                                 std::string_view path, const PackLine& line,
                                                 const HeadingModes& modes,
                                                 std::unique_ptr<SourceFile> source,
                                                 bool deleteSource, MessageHeading* heading);

}  // namespace postbag

#endif  // POSTBAG_PACKET_LOOKED_UP_MESSAGE_H_
