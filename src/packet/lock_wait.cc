#include "packet/lock_wait.h"

#include <cerrno>
#include <utility>

#include "packet/packet_failure.h"
#include "packet/run_stopped.h"

namespace postbag {

LockWait::LockWait(std::string path, Platform& platform, std::string_view announcement)
    : path_(std::move(path)),
      platform_(platform),
      announcement_(announcement),
      start_(platform.clock.monotonicMilliseconds()) {}

FileError LockWait::check() {
  stopWhenSignalled(platform_.stopSignals);
  std::int64_t waited = this->waited();
  if (waited >= kLockWaitBoundMilliseconds) return systemError(ETIMEDOUT);
  if (!announced_ && waited >= kLockWaitAnnouncedAfterMilliseconds) {
    announced_ = true;
    platform_.diagnostics.reportFailure(path_, announcement_, {});
  }
  return {};
}

FileError LockWait::take(FileLock& lock) {
  stopWhenSignalled(platform_.stopSignals);
  bool taken = false;
  FileError error = lock.lock(0, &taken);
  while (error.ok() && !taken) {
    if (error = check(); !error.ok()) return error;
    error = lock.lock(kLockWaitTickMilliseconds, &taken);
    // A try that did not take the lock waited its tick (less only when a
    // signal arrived); one that took it is over, whatever it waited.
    if (!taken) paused_ += kLockWaitTickMilliseconds;
  }
  // A stop signal that ended the last tick ends the run.
  stopWhenSignalled(platform_.stopSignals);
  return error;
}

void LockWait::pause(int milliseconds) {
  platform_.delay.pause(milliseconds);
  paused_ += milliseconds;
}

std::int64_t LockWait::waited() const {
  std::int64_t elapsed = platform_.clock.monotonicMilliseconds() - start_;
  return elapsed > paused_ ? elapsed : paused_;
}

void LockWait::giveUp() {
  std::int64_t waited = this->waited();
  throw PacketFailure{PacketFailure::Kind::kLockNotTaken, path_,
                      "gave up waiting for a lock after " + std::to_string(waited / 1000) + " s"};
}

}  // namespace postbag
