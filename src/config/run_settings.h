#ifndef POSTBAG_CONFIG_RUN_SETTINGS_H_
#define POSTBAG_CONFIG_RUN_SETTINGS_H_

#include <array>
#include <string>

#include "config/node_address.h"
#include "packet/packet_time.h"

namespace postbag {

inline constexpr std::size_t kPasswordSize = 8;
inline constexpr std::size_t kCutoffMarkerCapacity = 10;

// What the run knows beyond one configuration line. One instance lives for
// the run; every user reads the values current at the moment of use.
struct RunSettings {
  NodeAddress origin;
  NodeAddress destination;
  // Zero-filled; no terminator when all eight bytes are used.
  std::array<char, kPasswordSize> password{};
  // Ends a message body at the first line starting with it; empty: no cut.
  std::string cutoffMarker;
  std::string packetDirectory;  // as accepted, cut to its first 67 characters
  std::string packetFileName;   // DDHHMMSS.PKT
  std::string packetPath;       // directory, separator when needed, file name
  PacketTime packetTime;
  bool packetPathAccepted = false;
  bool packetCreated = false;
  bool quiet = false;
};

}  // namespace postbag

#endif  // POSTBAG_CONFIG_RUN_SETTINGS_H_
