#include "packet/check_listing.h"

#include "packet/outbound.h"
#include "packet/packed_message.h"
#include "platform/diagnostics.h"

namespace postbag {
namespace {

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
  appendField(line, "packet", packetPath.empty() ? std::string_view("none") : packetPath);
  return line;
}

std::string listedAttachment(std::string_view flowFile) {
  std::string line;
  appendField(line, "attach", flowFile);
  return line;
}

void CheckListing::preparePacketPath(const std::string& directory) {
  pathAccepted_ = true;
  name_ =
      packetNameAt(reachPacketDirectory(directory, platform_.fileSystem), platform_.clock.now());
}

const PackedMessageSummary& CheckListing::writeMessage(
    const MessageSettings&, std::string_view path, std::string_view areaTag,
    const MessageHeading& heading, std::unique_ptr<SourceFile>, bool deleteSource) {
  platform_.console.write(listedMessage(path, areaTag, heading, deleteSource));
  lastMessage_ = PackedMessageSummary{isEchomail(areaTag, heading), {}, 0, {}};
  return lastMessage_;
}

void CheckListing::skipSource(std::string_view path, std::string_view reason) {
  platform_.console.write(listedSkip(path, reason));
}

std::optional<std::uint64_t> CheckListing::finishRun() {
  platform_.console.write(listedPacket(created_ ? name_.path : ""));
  return std::nullopt;
}

bool CheckListing::attachToOutbound(const OutboundSettings& outbound, const RunSettings& settings) {
  if (created_) {
    platform_.console.write(listedAttachment(
        flowFilePath(outbound, settings.message.origin,
                     settings.packetDestination.value_or(settings.message.destination))));
  }
  return true;
}

}  // namespace postbag
