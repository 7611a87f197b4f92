#ifndef POSTBAG_PACKET_LOCK_WAIT_H_
#define POSTBAG_PACKET_LOCK_WAIT_H_

#include <string>

#include "platform/platform.h"

namespace postbag {

// A run waits for a lock that another process holds in ticks of relative
// time, never by watching the clock (which may stand still or jump), and
// gives up after kLockWaitTicks of them: five minutes.
inline constexpr int kLockWaitTickMilliseconds = 100;
inline constexpr int kLockWaitTicks = 3000;
// A wait this long is said on standard error: a shorter one is a run's
// ordinary turn at a lock that runs share. Runs take the serial lock a tenth
// at a time, so a dozen echomail runs at once keep one another waiting for
// seconds without anything being wrong.
inline constexpr int kLockWaitAnnouncedAfterTicks = 50;

// Takes `lock`, the lock of `path`, waiting while another process holds it:
// after five seconds of waiting it says once on standard error that it waits.
// Returns the error of a lock that cannot be had at all, or ETIMEDOUT when
// the wait has lasted five minutes; the caller decides what either means for
// the run. A stop signal ends the wait with RunStopped.
FileError waitForLock(FileLock& lock, const std::string& path, Platform& platform);

// Ends the run with PacketFailure::kLockNotTaken ("gave up waiting for a lock
// after 300 s"): the wait for the lock of `path` has lasted five minutes.
[[noreturn]] void giveUpWaitingForLock(const std::string& path);

}  // namespace postbag

#endif  // POSTBAG_PACKET_LOCK_WAIT_H_
