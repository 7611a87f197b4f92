#include "packet/lock_wait.h"

#include <cerrno>

#include "packet/packet_failure.h"
#include "packet/run_stopped.h"

namespace postbag {

FileError waitForLock(FileLock& lock, const std::string& path, Platform& platform) {
  stopWhenSignalled(platform.stopSignals);
  bool taken = false;
  FileError error = lock.lock(0, &taken);
  for (int tick = 0; error.ok() && !taken; ++tick) {
    if (tick == kLockWaitTicks) return systemError(ETIMEDOUT);
    if (tick == kLockWaitAnnouncedAfterTicks) {
      platform.diagnostics.reportFailure(path, "waiting for a lock held by another process", {});
    }
    stopWhenSignalled(platform.stopSignals);
    error = lock.lock(kLockWaitTickMilliseconds, &taken);
  }
  // A stop signal that ended the last tick ends the run.
  stopWhenSignalled(platform.stopSignals);
  return error;
}

void giveUpWaitingForLock(const std::string& path) {
  throw PacketFailure{PacketFailure::Kind::kLockNotTaken, path,
                      "gave up waiting for a lock after " +
                          std::to_string(kLockWaitTicks * kLockWaitTickMilliseconds / 1000) + " s"};
}

}  // namespace postbag
