/*
 * Builds the text of a check as returned strings, each line going through one helper that escapes
 * the value; nothing is printed here.
 */
#include "packet/check_listing.h"

#include "packet/packed_message.h"
#include "platform/diagnostics.h"

namespace postbag {
namespace {

// Only `value` is escaped, so `key` must be a plain literal; the newline is added after escaping,
// which keeps it a real line end.
void appendField(std::string& block, std::string_view key, std::string_view value) {
  block.append(key);
  block.append(": ");
  block.append(escapeForTerminal(value));
  block.push_back('\n');
}

}  // namespace

std::string listedMessage(std::string_view path, std::string_view areaTag,
                          const MessageHeading& heading, bool wouldDelete) {
  std::string block;
  appendField(block, "message", path);
  // The heading counts as well as the tag, so a message from a PACK line with an echo tag can
  // still be listed as NET.
  appendField(block, "area", isEchomail(areaTag, heading) ? areaTag : std::string_view("NET"));
  appendField(block, "from", heading.fromName);
  appendField(block, "to", heading.toName);
  appendField(block, "subject", heading.subject);
  appendField(block, "heading", heading.headingIncomplete ? "incomplete" : "complete");
  appendField(block, "delete", wouldDelete ? "yes" : "no");
  block.push_back('\n');
  return block;
}

std::string listedSkip(std::string_view path, std::string_view reason) {
  std::string block;
  appendField(block, "skipped", path);
  appendField(block, "reason", reason);
  block.push_back('\n');
  return block;
}

std::string listedPacket(std::string_view packetPath) {
  std::string line;
  // An empty path gives "packet: none", and no empty line follows as it does after a block.
  appendField(line, "packet", packetPath.empty() ? std::string_view("none") : packetPath);
  return line;
}

}  // namespace postbag
