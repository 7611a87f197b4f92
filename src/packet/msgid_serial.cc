#include "packet/msgid_serial.h"

#include <cerrno>

#include "packet/lock_wait.h"
#include "packet/packet_failure.h"
#include "packet/run_stopped.h"

namespace postbag {
namespace {

// In the directory meant for such locks where the system has one.
constexpr const char* kLockDirectory = "/run/lock";
constexpr const char* kSerialLockPath = "/run/lock/postbag.msgid";
constexpr const char* kFallbackSerialLockPath = "/tmp/postbag.msgid";

[[noreturn]] void failSerialLock(const std::string& path, const FileError& error) {
  throw PacketFailure{PacketFailure::Kind::kLockNotTaken, path, "cannot lock MSGID serials",
                      error.reason};
}

}  // namespace

std::string serialLockPath(FileSystem& fileSystem) {
  return fileSystem.exists(kLockDirectory) ? kSerialLockPath : kFallbackSerialLockPath;
}

void checkSerialLock(FileSystem& fileSystem) {
  std::string path = serialLockPath(fileSystem);
  if (FileError error = fileSystem.checkLockFile(path); !error.ok()) failSerialLock(path, error);
}

std::uint32_t msgidSerialOf(const ClockReading& r) {
  // The year step is one more than twelve 31-day months, so the years never
  // overlap.
  return static_cast<std::uint32_t>(r.year % 5) * 321'408'001u +
         static_cast<std::uint32_t>(r.month - 1) * 26'784'000u +
         static_cast<std::uint32_t>(r.day) * 864'000u +
         static_cast<std::uint32_t>(r.hour) * 36'000u +
         static_cast<std::uint32_t>(r.minute) * 600u + static_cast<std::uint32_t>(r.second) * 10u +
         static_cast<std::uint32_t>(r.hundredths / 10);
}

std::uint32_t MsgidSerial::take() {
  if (!lock_) reopen();
  // Another user may replace the lock file while this run holds it; a run
  // that opens the path then locks the new file and may read the same tenth.
  // A serial counts only when the path named the file locked throughout its
  // tenth, and each new try costs a tenth. The tries are one wait: its five
  // minutes count from the first.
  LockWait wait(lockPath_, platform_);
  for (;;) {
    FileError error = wait.take(*lock_);
    if (error.number == ETIMEDOUT) wait.giveUp();
    if (!error.ok()) failLock(error);
    std::uint32_t serial = msgidSerialOf(platform_.clock.utcNow());
    // The tenth is part of the wait when the lock turns out replaced.
    wait.pause(kMsgidPauseMilliseconds);
    bool kept = lock_->stillAtPath();
    if (FileError error = lock_->unlock(); !error.ok()) {
      // A lock left held would keep other runs waiting for their serials
      // until this run ends; closing its file releases it.
      if (!unlockFailureReported_) {
        platform_.diagnostics.reportFailure(
            lockPath_, "MSGID serial lock not released; its file is closed and opened again",
            error.reason);
        unlockFailureReported_ = true;
      }
      lock_.reset();
    }
    if (kept) return serial;
    if (wait.check().number == ETIMEDOUT) wait.giveUp();
    if (!lock_) reopen();
  }
}

void MsgidSerial::reopen() {
  if (lockPath_.empty()) lockPath_ = serialLockPath(platform_.fileSystem);
  if (FileError error = platform_.fileSystem.openLockFile(lockPath_, &lock_); !error.ok()) {
    failLock(error);
  }
}

void MsgidSerial::failLock(const FileError& error) { failSerialLock(lockPath_, error); }

}  // namespace postbag
