#ifndef POSTBAG_TESTS_SUPPORT_PLATFORM_DOUBLES_H_
#define POSTBAG_TESTS_SUPPORT_PLATFORM_DOUBLES_H_

// Test doubles for the platform layer: a console and diagnostics that
// capture, a clock that is set by hand, pauses that are only recorded,
// sources held in memory, and the real file system with faults, hooks and
// refusals put in on demand.
// Everything the fuzz targets use is defined here in the header; they link
// no test library. The in-memory file system is in memory_file_system.h.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/file_system_wrapper.h"

namespace postbag::testkit {

class CapturingConsole : public Console {
 public:
  void write(std::string_view text) override { output.append(text); }
  std::string output;
};

// Local time: returns `reading`, or the queued readings first, one per call.
// UTC: the same readings (a clock in the UTC zone) until `utcReading` is set;
// then `utcQueued` first, then `utcReading`.
class FixedClock : public Clock {
 public:
  ClockReading now() override { return next(queued, reading); }
  ClockReading utcNow() override {
    if (!utcReading) return now();
    return next(utcQueued, *utcReading);
  }
  // Monotonic time stands still but where a test or a wait moves it on.
  std::int64_t monotonicMilliseconds() override { return monotonic; }
  ClockReading reading{1995, 3, 7, 14, 5, 9, 0};
  std::int64_t monotonic = 0;
  std::deque<ClockReading> queued;
  std::optional<ClockReading> utcReading;
  std::deque<ClockReading> utcQueued;

 private:
  static ClockReading next(std::deque<ClockReading>& readings, const ClockReading& otherwise) {
    if (readings.empty()) return otherwise;
    ClockReading front = readings.front();
    readings.pop_front();
    return front;
  }
};

// Keeps every diagnostic line, without the "postbag: " that standard error
// puts in front.
class CapturingDiagnostics : public Diagnostics {
 public:
  std::vector<std::string> lines;

 protected:
  void writeLine(std::string_view escaped) override { lines.emplace_back(escaped); }
};

// Keeps the paths opened and every line recorded, escaped, without time and
// process.
class RecordingRunLog : public RunLog {
 public:
  void open(const std::string& path) override { opened.push_back(path); }
  void recordEscaped(std::string_view escaped) override {
    if (!opened.empty()) lines.emplace_back(escaped);
  }
  bool recording() const override { return !opened.empty(); }
  std::vector<std::string> opened;
  std::vector<std::string> lines;
};

// Records each pause; `duringPause`, when set, runs in it (a signal that
// arrives while the run waits).
class RecordingDelay : public Delay {
 public:
  void pause(int milliseconds) override {
    pauses.push_back(milliseconds);
    if (clock != nullptr) clock->monotonic += milliseconds;
    if (duringPause) duringPause(milliseconds);
  }
  // When set, each pause moves its monotonic time on by its length.
  FixedClock* clock = nullptr;
  std::vector<int> pauses;
  std::function<void(int)> duringPause;
};

// Stop signals that arrive when a test says so: `signal` set by hand or from
// a hook of the file system is seen at the run's next look.
class SimulatedStopSignals : public StopSignals {
 public:
  int received() override {
    ++looks;
    return signal;
  }
  int signal = 0;
  int looks = 0;
};

// A source held in memory. It hands out at most `chunk` bytes per read and,
// when `failAfter` is set, fails its reads (EIO) once that many bytes have
// been read. With `failRewind` a rewind fails (ESPIPE), and so does every
// read after it.
class MemorySourceFile : public SourceFile {
 public:
  explicit MemorySourceFile(std::string bytes, std::size_t chunk = 1 << 20)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  FileError read(char* buffer, std::size_t size, std::size_t* got) override {
    *got = 0;
    if (rewindFailed_) return systemError(ESPIPE);
    std::size_t limit = failAfter < bytes_.size() ? failAfter : bytes_.size();
    std::size_t n = std::min({size, chunk_, limit - std::min(limit, at_)});
    if (n == 0 && size > 0 && at_ >= failAfter && failAfter < bytes_.size()) {
      return systemError(EIO);
    }
    bytes_.copy(buffer, n, at_);
    at_ += n;
    totalRead += n;
    *got = n;
    return {};
  }
  FileError rewind() override {
    ++rewinds;
    if (failRewind) {
      rewindFailed_ = true;
      return systemError(ESPIPE);
    }
    at_ = 0;
    return {};
  }
  FileVersion version() const override { return FileVersion{{1, 1}, bytes_.size(), 0}; }

  std::size_t position() const { return at_; }
  std::size_t failAfter = static_cast<std::size_t>(-1);
  std::size_t totalRead = 0;
  int rewinds = 0;
  bool failRewind = false;

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
  bool rewindFailed_ = false;
};

// The real file system with faults put in on demand: limits (the files it
// creates for writing take at most `writeLimit` bytes in all, failing then
// with ENOSPC; reads of a source or configuration in `readableBytes` fail
// there with EIO), refusals (paths that cannot be opened or removed,
// deletions, directories that cannot be searched: all with the reason
// `refusal`; sync, close, publish and the directory sync after a rename,
// with EIO; locks that cannot be released, with ENOLCK), failures that
// Linux reports once and then forgets, and hooks at the moments a source
// can change under a run. Every call it leaves alone goes to the real file
// system as it is.
class FaultingFileSystem : public FileSystemWrapper {
 public:
  FaultingFileSystem() : FileSystemWrapper(real_), real_(*this) {}
  ~FaultingFileSystem() override;
  FaultingFileSystem(const FaultingFileSystem&) = delete;
  FaultingFileSystem& operator=(const FaultingFileSystem&) = delete;

  FileError openSource(const std::string& path, std::unique_ptr<SourceFile>* file) override;
  FileError openConfiguration(const std::string& path, std::unique_ptr<SourceFile>* file) override;
  // `standardInput` when set, the process's own otherwise.
  FileError openStandardInput(const std::string& spoolDirectory,
                              std::unique_ptr<SourceFile>* file) override;
  FileError removeIfUnchanged(const std::string& path, const FileVersion& version) override;
  FileError checkRemoval(const std::string& path) override;
  FileError createTemporary(const std::string& stem, std::string* path,
                            std::unique_ptr<OutputFile>* file) override;
  FileError openForAppending(const std::string& path, std::unique_ptr<OutputFile>* file) override;
  FileError openSharedForAppending(const std::string& path,
                                   std::unique_ptr<OutputFile>* file) override;
  FileError publish(const std::string& from, const std::string& to, bool* leftVisible) override;
  FileError searchFiles(std::string_view spec, NameList* names) override;
  FileError openDirectoryLock(const std::string& path, std::unique_ptr<FileLock>* lock) override;
  FileError openLockFile(const std::string& path, std::unique_ptr<FileLock>* lock) override;

  // What a message from standard input reads; `standardInputRefusal`, when
  // set, is what opening it fails with instead.
  std::optional<std::string> standardInput;
  std::optional<FileError> standardInputRefusal;
  std::vector<std::string> standardInputSpools;  // the directories asked for, in order
  // Limits.
  std::uint64_t writeLimit = static_cast<std::uint64_t>(-1);
  // Whether files opened for appending (a flow file, a log) count against
  // `writeLimit` and its sync faults too.
  bool limitAppending = false;
  std::map<std::string, std::size_t> readableBytes;  // by path
  // Refusals.
  std::vector<std::string> unopenable;
  std::vector<std::string> unremovable;   // remove() fails for these paths
  bool refuseRemoval = false;             // removeIfUnchanged() always fails
  bool refuseRemovalCheck = false;        // checkRemoval() always fails
  std::vector<std::string> unsearchable;  // file specifications
  FileError refusal = systemError(EACCES);
  bool failSync = false;
  bool failClose = false;
  bool failPublish = false;
  bool failDirectorySync = false;
  // Failures reported once: the first `syncFailures` syncs fail and later
  // ones succeed, and once the written files hold `writeBackFailsAt` bytes
  // their write-back reports a failure that no sync reports again, as Linux
  // does after a failed write-back.
  int syncFailures = 0;
  std::uint64_t writeBackFailsAt = static_cast<std::uint64_t>(-1);
  // Locks (directory or lock file, by path) that cannot be opened, and those
  // that open but cannot be locked, as on a file system without locks.
  std::vector<std::string> unopenableLocks;
  std::vector<std::string> unsupportedLocks;
  std::vector<std::string> unreleasableLocks;  // unlock() fails, the lock stays held
  // Locks another process holds for good: every try finds them held, at
  // once, however long it may wait; each such try is counted in
  // `heldLockTries` and runs `duringLockWait`, when set.
  std::vector<std::string> heldLocks;
  int heldLockTries = 0;
  // When set, each try at a held lock lasts the time it may wait on this
  // clock's monotonic time.
  FixedClock* waitClock = nullptr;
  std::function<void(const std::string&)> duringLockWait;
  // Lock files whose path names another file once they are locked: that many
  // times stillAtPath() answers false, by path.
  std::map<std::string, int> replacedLocks;
  // Hooks: before a source is opened, around the opened source, before a
  // deletion, once a packet is published.
  std::function<void(const std::string&)> beforeOpen;
  std::function<std::unique_ptr<SourceFile>(const std::string&, std::unique_ptr<SourceFile>)>
      wrapSource;
  std::function<void(const std::string&)> beforeRemove;
  std::function<void(const std::string&)> afterPublish;
  // What happened.
  std::vector<std::string> removals;  // attempted, in order
  // "lock PATH" and "unlock PATH" of every lock held (real locks underneath),
  // also into `events` when set, where a test logs more of its own.
  std::vector<std::string> lockEvents;
  std::vector<std::string>* events = nullptr;
  std::uint64_t bytesWritten = 0;
  int syncs = 0;  // of written files, attempted

  // The file that a lock file at `path` really is. The machine-wide MSGID
  // serial lock files (under /run/lock and /tmp) are files of this file
  // system's own, so that a unit test neither waits for the serial lock of
  // a run elsewhere on the machine nor holds it against one; every other
  // path is itself. Lock events and the knobs above use the paths as asked.
  std::string lockFileOf(const std::string& path);

 private:
  // The real file system. Its publish() removes a name it cannot make
  // durable and syncs the directory by calls of its own, and so does its
  // createDirectory(); the faults above reach those calls here:
  // `unremovable` and `failDirectorySync`.
  class RealFileSystem : public PosixFileSystem {
   public:
    explicit RealFileSystem(FaultingFileSystem& owner) : owner_(owner) {}
    FileError remove(const std::string& path) override;
    FileError syncDirectoryOf(const std::string& path) override;

   private:
    FaultingFileSystem& owner_;
  };

  FileError recordLock(const std::string& path, FileError opened, std::unique_ptr<FileLock>* lock);

  std::string privateLockDirectory_;  // made at the first lock file
  RealFileSystem real_;
};

// Everything a unit test needs, wired together: pauses and the tries at a
// held lock take their time on the clock's monotonic time.
struct FakePlatform {
  FakePlatform() {
    delay.clock = &clock;
    fileSystem.waitClock = &clock;
  }
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;
  CapturingConsole console;
  FixedClock clock;
  RecordingDelay delay;
  FaultingFileSystem fileSystem;
  CapturingDiagnostics diagnostics;
  SimulatedStopSignals stopSignals;
  Platform platform{console, clock, delay, fileSystem, diagnostics, stopSignals};
};

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_PLATFORM_DOUBLES_H_
