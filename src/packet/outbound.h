#ifndef POSTBAG_PACKET_OUTBOUND_H_
#define POSTBAG_PACKET_OUTBOUND_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/run_settings.h"
#include "platform/platform.h"
#include "types/node_address.h"

namespace postbag {

// A Binkley-style outbound (FTS-5005, as binkd reads it), the mailer's
// queue. Files for a node of the own zone are in the outbound directory
// itself, those of zone Z in the sibling "<outbound>.zzz" (Z in three
// lower-case hexadecimal digits); a node's files are named "nnnnnnnn" (net
// and node, four lower-case hexadecimal digits each), a point's
// "nnnnnnnn.pnt/0000pppp" under its boss. A flow file ("<name>.flo" and its
// flavours) lists files for the mailer to send, one a line; "^" first
// deletes the file once it is sent. Whoever changes a node's flow files
// holds its busy flag "<name>.bsy", created exclusively, for as long.

// Where the files of `to` are, for a node whose own zone is `ownZone`: the
// directory holding them and their name without extension.
struct OutboundPlace {
  std::string directory;
  std::string name;
  std::string path(std::string_view extension) const {
    return directory + "/" + name + std::string(extension);
  }
};
OutboundPlace outboundPlaceOf(const std::string& outbound, std::uint16_t ownZone,
                              const NodeAddress& to);

// ".flo", ".clo", ".hlo", ".dlo" or ".ilo".
std::string_view flowExtension(FlowFlavour flavour);

// The flow file a packet from `from` to `to` is attached to.
std::string flowFilePath(const OutboundSettings& settings, const NodeAddress& from,
                         const NodeAddress& to);

// The origin and destination a packet header names (see packet_file.cc):
// zones, nets and nodes, and the points where the capability word says the
// header is of type 2+. False when `header` is shorter than a header.
bool readPacketAddresses(std::string_view header, NodeAddress* from, NodeAddress* to);

// One packet handed to the mailer.
struct Attachment {
  std::string packet;    // absolute path
  std::string flowFile;  // the flow file that lists it now
};

// Hands the packets of the run's packet directory to the mailer through the
// outbound. Every packet there is attached exactly once: to the flow file of
// the destination its own header names, as the line "^" and its absolute
// path, unless a flow file of that address of any flavour lists it already.
// A packet that an earlier run published but could not attach (it crashed or
// was stopped, a busy flag never cleared, the disk was full) is so attached
// by the next run. The flow file is changed only under the busy flag, its
// line appended whole (a write that falls short is cut back), and synced
// before the attachment counts.
class Outbound {
 public:
  Outbound(const OutboundSettings& settings, Platform& platform);

  // Attaches every *.PKT in `packetDirectory` not yet attached and returns
  // the attachments made, in name order. A packet that cannot be attached is
  // said on standard error and left for the next run; `*allAttached` tells
  // whether any was. A busy flag held by another process is waited for as a
  // lock is (see lock_wait.h): said after five seconds, given up after five
  // minutes with PacketFailure::kLockNotTaken; a stop signal ends the wait
  // with RunStopped.
  std::vector<Attachment> attachPackets(const std::string& packetDirectory, bool* allAttached);

 private:
  // Attaches the packet at the absolute path `packet`, from `from` to `to`.
  // Stores in `*attached` whether a line was added (false: one was there,
  // or the packet has gone meanwhile).
  FileError attach(const std::string& packet, const NodeAddress& from, const NodeAddress& to,
                   std::string* flowFile, bool* attached);
  // Takes the busy flag at `path`, waiting while another process holds it.
  FileError takeBusyFlag(const std::string& path, FileIdentity* flag);
  // Removes the busy flag at `path` while it is still the file `flag`.
  void dropBusyFlag(const std::string& path, const FileIdentity& flag);

  const OutboundSettings& settings_;
  Platform& platform_;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_OUTBOUND_H_
