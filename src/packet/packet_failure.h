#ifndef POSTBAG_PACKET_PACKET_FAILURE_H_
#define POSTBAG_PACKET_PACKET_FAILURE_H_

#include <string>

namespace postbag {

// A condition of packet production that ends the run. It is thrown by the
// packet writer and caught only by the run driver, which decides what the
// user sees and the exit status.
struct PacketFailure {
  enum class Kind {
    kOutputPathNotFound,  // the PACKET_PATH directory does not exist
    kPacketExists,        // an entry already has the packet's name
    kCannotCreate,        // the packet file could not be created
    kCannotWrite,         // a write, sync, close or rename of the packet failed
    kLockNotTaken,        // a lock the run needs cannot be had, or not in time
  };
  Kind kind;
  // For the line on standard error, set wherever one is thrown: the path
  // concerned, what could not be done to it, and the system's reason.
  std::string path = {};
  std::string what = {};
  std::string reason = {};
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_PACKET_FAILURE_H_
