#ifndef POSTBAG_PACKET_CHECK_LISTING_H_
#define POSTBAG_PACKET_CHECK_LISTING_H_

#include <string>
#include <string_view>

#include "packet/heading_lookup.h"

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

// The block of a source the run would pack from a PACK line with `areaTag`.
std::string listedMessage(std::string_view path, std::string_view areaTag,
                          const MessageHeading& heading, bool wouldDelete);

// The block of a source the run would not pack, and why: "cannot be read:
// REASON" or "cannot be deleted: REASON".
std::string listedSkip(std::string_view path, std::string_view reason);

// The closing line: the packet's path, or none when nothing matched.
std::string listedPacket(std::string_view packetPath);

}  // namespace postbag

#endif  // POSTBAG_PACKET_CHECK_LISTING_H_
