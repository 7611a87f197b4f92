#include "packet/check_listing.h"

#include <cerrno>

#include "config/message_attributes.h"
#include "config/node_address.h"
#include "packet/msgid_serial.h"
#include "packet/outbound.h"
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
                          const MessageHeading& heading, bool wouldDelete,
                          const MessageSettings& settings, const MessageShape& shape) {
  bool echomail = shape.echomail;
  std::string block;
  appendField(block, "message", path);
  appendField(block, "area", echomail ? areaTag : std::string_view("NET"));
  appendField(block, "from", heading.fromName);
  appendField(block, "to", heading.toName);
  if (!echomail) appendField(block, "destination", formatNodeAddress(settings.destination));
  appendField(block, "subject", heading.subject);
  appendField(block, "heading", heading.headingIncomplete ? "incomplete" : "complete");
  appendField(block, "delete", wouldDelete ? "yes" : "no");
  appendField(block, "attributes", messageAttributeNames(shape.attributes));
  appendField(block, "origin-text", shape.echomail ? std::string_view(shape.originText) : "none");
  appendField(block, "msgid",
              shape.msgid ? formatNodeAddress(settings.origin) + " serial" : std::string("none"));
  appendField(block, "tzutc", shape.tzutc.empty() ? std::string_view("none") : shape.tzutc);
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

std::string listedPacket(std::string_view packetPath, const ListedHeader& header) {
  std::string lines;
  if (packetPath.empty()) {
    appendField(lines, "packet", "none");
    return lines;
  }
  appendField(lines, "packet", packetPath);
  appendField(lines, "origin", formatNodeAddress(header.origin));
  appendField(lines, "destination", formatNodeAddress(header.destination));
  appendField(lines, "password", header.passwordSet ? "set" : "none");
  return lines;
}

void CheckListing::createPacket() {
  created_ = true;
  // As the packet writer fills the header (PacketFile::create).
  header_.origin = settings_.message.origin;
  header_.destination = settings_.packetDestination.value_or(settings_.message.destination);
  header_.passwordSet = settings_.password[0] != '\0';
  // Where the run could not create its packet's file, it ends here.
  if (FileError error = platform_.fileSystem.checkWritableDirectory(prefix_); !error.ok()) {
    failPacketCreation(name_.path, error);
  }
}

std::string listedAttachment(std::string_view flowFile) {
  std::string line;
  appendField(line, "attach", flowFile);
  return line;
}

void CheckListing::preparePacketPath(const std::string& directory) {
  pathAccepted_ = true;
  prefix_ = reachPacketDirectory(directory, platform_.fileSystem);
  // Opened as the run opens it, never taken.
  std::unique_ptr<FileLock> lock;
  directoryError_ = openPacketDirectoryLock(directory, platform_, &lock);
  name_ = packetNameAt(prefix_, platform_.clock.now());
}

const PackedMessageSummary& CheckListing::writeMessage(
    const MessageSettings& settings, std::string_view path, std::string_view areaTag,
    const MessageHeading& heading, std::unique_ptr<SourceFile>, bool deleteSource) {
  MessageShape shape = shapeMessage(settings, areaTag, heading, name_.time);
  // The run takes its first serial here, and ends here where the serial
  // lock is not to be had.
  if (!serialLockChecked_ && shape.msgid) {
    checkSerialLock(platform_.fileSystem);
    serialLockChecked_ = true;
  }
  platform_.console.write(listedMessage(path, areaTag, heading, deleteSource, settings, shape));
  lastMessage_ = PackedMessageSummary{shape, {}, 0, {}};
  return lastMessage_;
}

void CheckListing::skipSource(std::string_view path, std::string_view reason) {
  platform_.console.write(listedSkip(path, reason));
}

std::optional<std::uint64_t> CheckListing::finishRun() {
  // The run makes its packet's name durable through the directory opened
  // for reading, as for its lock, and ends there where it cannot be opened.
  if (created_ && !directoryError_.ok() && directoryError_.number != ENOTDIR) {
    failPacketPublication(name_.path, directoryError_);
  }
  platform_.console.write(listedPacket(created_ ? name_.path : "", header_));
  return std::nullopt;
}

bool CheckListing::attachToOutbound(const OutboundSettings& outbound) {
  // The run attaches its packet to the destination its header names, not
  // to the addresses a later line of the configuration sets.
  if (created_) {
    platform_.console.write(
        listedAttachment(flowFilePath(outbound, header_.origin, header_.destination)));
  }
  return true;
}

}  // namespace postbag
