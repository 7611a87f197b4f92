#include "packet/packet_writer.h"

namespace postbag {

PacketWriter::PacketWriter(const RunSettings& settings, Platform& platform)
    : file_(settings, platform), message_(file_, platform) {}

}  // namespace postbag
