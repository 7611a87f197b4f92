#ifndef POSTBAG_PACKET_LOCK_WAIT_H_
#define POSTBAG_PACKET_LOCK_WAIT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace postbag {

// A run tries a lock that another process holds once a tick of relative
// time, and measures its wait by the run's monotonic time, never by the wall
// clock (which may stand still or jump): five minutes in all, whatever the
// tries, retries and replaced lock files that make it up. The relative time
// it paused counts as well, whichever is more: under a clock that stands
// still (a test's, a frozen virtual machine's) the wait still ends.
inline constexpr int kLockWaitTickMilliseconds = 100;
inline constexpr std::int64_t kLockWaitBoundMilliseconds = 300'000;
// A wait this long is said on standard error: a shorter one is a run's
// ordinary turn at a lock that runs share. Runs take the serial lock a tenth
// at a time, so a dozen echomail runs at once keep one another waiting for
// seconds without anything being wrong.
inline constexpr std::int64_t kLockWaitAnnouncedAfterMilliseconds = 5'000;
// The same in ticks, where every tick lasts exactly its length.
inline constexpr int kLockWaitTicks = kLockWaitBoundMilliseconds / kLockWaitTickMilliseconds;
inline constexpr int kLockWaitAnnouncedAfterTicks =
    kLockWaitAnnouncedAfterMilliseconds / kLockWaitTickMilliseconds;

inline constexpr const char* kWaitingForLock = "waiting for a lock held by another process";

// One wait for the lock of `path`, from the moment it is made to the moment
// the lock is had: said once on standard error after five seconds, over
// after five minutes, both of the run's monotonic time since the start, so
// that no retry and no lock file put in the place of another starts the
// count afresh.
class LockWait {
 public:
  // Starts the count now; `announcement` is what standard error says of the
  // wait after five seconds.
  LockWait(std::string path, Platform& platform, std::string_view announcement = kWaitingForLock);

  // Between two tries: says that the run waits once five seconds have
  // passed; ETIMEDOUT once five minutes have, the caller deciding what that
  // means for the run (giveUp(), as a rule). A stop signal ends the wait
  // with RunStopped.
  FileError check();

  // Takes `lock`, the lock of `path`, trying once at once and then once a
  // tick, checking between the tries as check() does. Returns the error of
  // a lock that cannot be had at all, or ETIMEDOUT.
  FileError take(FileLock& lock);

  // Pauses `milliseconds` of relative time between two tries, counted as
  // part of the wait.
  void pause(int milliseconds = kLockWaitTickMilliseconds);

  // Ends the run with PacketFailure::kLockNotTaken ("gave up waiting for a
  // lock after N s", N the whole seconds truly waited).
  [[noreturn]] void giveUp();

 private:
  std::string path_;
  Platform& platform_;
  std::string announcement_;
  // How long the run has waited so far: the monotonic time since the start
  // or the relative time it paused and tried, whichever is more.
  std::int64_t waited() const;

  std::int64_t start_;
  std::int64_t paused_ = 0;
  bool announced_ = false;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_LOCK_WAIT_H_
