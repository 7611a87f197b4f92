#include "packet/packet_writer.h"

namespace postbag {

PacketWriter::PacketWriter(const RunSettings& settings, Platform& platform)
    : console_(platform.console), file_(settings, platform), message_(file_, platform) {}

std::optional<std::uint64_t> PacketWriter::finishRun() {
  if (!file_.created()) {
    console_.writeLine("\nNo files to pack!");
    return std::nullopt;
  }
  file_.finish();
  return file_.publishedEnd();
}

}  // namespace postbag
