#ifndef POSTBAG_PACKET_MSGID_SERIAL_H_
#define POSTBAG_PACKET_MSGID_SERIAL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace postbag {

// MSGID serials count tenths of a second; this pause after each keeps them
// apart.
inline constexpr int kMsgidPauseMilliseconds = 100;

// The serial of a clock reading: tenths of a second within a five-year cycle.
std::uint32_t msgidSerialOf(const ClockReading& reading);

// The path of the machine-wide serial lock: in /run/lock where the system
// has it, else in /tmp.
std::string serialLockPath(FileSystem& fileSystem);

// Ends the run as MsgidSerial::take() would at once, with the same
// PacketFailure, where the serial lock's file cannot be opened or is not to
// be trusted (FileSystem::checkLockFile); creates, locks and waits for
// nothing: a check asks this where the run takes its first serial.
void checkSerialLock(FileSystem& fileSystem);

// The MSGID serials of a run. Every postbag on the machine takes its serials
// under one lock file, so that no two runs ever read the same tenth, whatever
// their packet directories: a repeated serial of one origin makes a hub drop
// the later message as a duplicate.
class MsgidSerial {
 public:
  explicit MsgidSerial(Platform& platform) : platform_(platform) {}

  MsgidSerial(const MsgidSerial&) = delete;
  MsgidSerial& operator=(const MsgidSerial&) = delete;

  // Reads the clock (in UTC, because local time repeats an hour when summer
  // time ends) for one serial and pauses for one tenth of a second, both
  // under the machine-wide serial lock, which is opened at the first call.
  // A serial is never taken without the lock: where it cannot be had (its
  // file cannot be opened or locked), or not within five minutes, the run
  // ends with PacketFailure::kLockNotTaken; a stop signal ends the wait with
  // RunStopped.
  std::uint32_t take();

 private:
  // Opens the lock file, choosing its path at the first call; ends the run
  // where it cannot be opened.
  void reopen();
  [[noreturn]] void failLock(const FileError& error);

  Platform& platform_;
  std::unique_ptr<FileLock> lock_;
  std::string lockPath_;
  bool unlockFailureReported_ = false;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_MSGID_SERIAL_H_
