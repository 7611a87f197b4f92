/*
 * Publishes the run's packet, then hands its directory's packets to the mailer.
 */
#include "packet/packet_writer.h"

#include "packet/outbound.h"

namespace postbag {

PacketWriter::PacketWriter(const RunSettings& settings, Platform& platform)
    : platform_(platform), file_(settings, platform), message_(file_, platform) {}

std::optional<std::uint64_t> PacketWriter::finishRun() {
  if (!file_.created()) {
    platform_.console.writeLine("\nNo files to pack!");
    return std::nullopt;
  }
  // Throws on failure, so no length is returned for an unpublished packet.
  file_.finish();
  return file_.publishedEnd();
}

bool PacketWriter::attachToOutbound(const OutboundSettings& outbound) {
  // Tests the path, not created(): a run that packed nothing still attaches packets left earlier.
  if (!file_.pathAccepted()) return true;
  const PacketName& name = file_.name();
  // Keeps the separator: "out/01120000.PKT" less its 12-character name gives "out/".
  std::string directory = name.path.substr(0, name.path.size() - name.fileName.size());
  bool allAttached = true;
  for (const Attachment& made :
       Outbound(outbound, platform_).attachPackets(directory, &allAttached)) {
    platform_.log.record("attached " + made.packet + " to " + made.flowFile);
  }
  return allAttached;
}

}  // namespace postbag
