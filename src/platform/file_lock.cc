#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/descriptor.h"
#include "platform/file_status.h"
#include "platform/stop_signals.h"

namespace postbag {
namespace {

// A blocking flock has no time limit of its own. A periodic timer of the
// monotonic clock, which no setting of the wall clock moves, interrupts it
// (see createTickTimer: its ticks are never taken for a stop signal): the
// wait is counted in relative time, and a tick missed just before the call
// is followed by the next.
class LockTimer {
 public:
  // The timer, created at the first timed wait; null where none can be had.
  static LockTimer* get() {
    static LockTimer timer;
    return timer.usable_ ? &timer : nullptr;
  }

  // Starts ticking every `milliseconds`; false when it cannot.
  bool start(int milliseconds) { return set(milliseconds); }

  // Stops the ticks. A timer that cannot be stopped would cut every later
  // pause of the run short: it is deleted, and later waits do without one.
  void stop() {
    if (set(0)) return;
    timer_delete(timer_);
    usable_ = false;
  }

 private:
  LockTimer() : usable_(createTickTimer(&timer_).ok()) {}

  bool set(int milliseconds) {
    timespec period{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000};
    itimerspec setting{period, period};
    return timer_settime(timer_, 0, &setting, nullptr) == 0;
  }

  timer_t timer_{};
  bool usable_;
};

std::int64_t monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Milliseconds from now to the monotonic moment `end`; 0 once it has passed.
int remainingUntil(std::int64_t end) {
  std::int64_t remaining = end - monotonicMilliseconds();
  return remaining > 0 ? static_cast<int>(remaining) : 0;
}

void relativePause(int milliseconds) {
  timespec length{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000};
  ::nanosleep(&length, nullptr);
}

// Takes the exclusive lock of `fd`, waiting at most `milliseconds` for it.
FileError lockWithin(int fd, int milliseconds, bool* taken) {
  *taken = false;
  LockTimer* timer = milliseconds > 0 ? LockTimer::get() : nullptr;
  if (timer == nullptr || !timer->start(milliseconds)) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      *taken = true;
      return {};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return systemError(errno);
    // Without a timer the wait is a pause between tries.
    if (milliseconds > 0) relativePause(milliseconds);
    return {};
  }
  int result = ::flock(fd, LOCK_EX);
  int error = errno;
  timer->stop();
  if (result == 0) {
    *taken = true;
    return {};
  }
  return error == EINTR ? FileError{} : systemError(error);
}

class PosixFileLock : public FileLock {
 public:
  explicit PosixFileLock(Descriptor fd) : fd_(std::move(fd)) {}

  FileError lock(int milliseconds, bool* taken) override {
    return lockWithin(fd_.get(), milliseconds, taken);
  }

  FileError unlock() override {
    if (::flock(fd_.get(), LOCK_UN) == 0) return {};
    return systemError(errno);
  }

 protected:
  Descriptor fd_;
};

constexpr int kLockFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens the lock file at `path` into `*fd`.
FileError openLockDescriptor(const std::string& path, Descriptor* fd) {
  // flock needs no write access, so every user can lock a file one of them
  // created. The existing file is opened without O_CREAT: in a sticky
  // directory such as /tmp, protected_regular refuses O_CREAT on another
  // user's file even when it exists. O_NONBLOCK keeps a FIFO put in its
  // place from hanging the open; it changes nothing for a regular file.
  constexpr int kFlags = kLockFileFlags;
  Descriptor opened;
  for (int attempt = 0; !opened.valid() && attempt < 2; ++attempt) {
    opened = Descriptor(::open(path.c_str(), kFlags));
    if (opened.valid() || errno != ENOENT) break;
    opened = Descriptor(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666));
    // The umask narrowed the mode; other users must still open the file.
    // Should that fail, this run still locks, and their runs say so.
    if (opened.valid()) {
      ::fchmod(opened.get(), 0666);
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!opened.valid()) return systemError(errno);
  if (FileError error = checkLockFileTrusted(opened.get()); !error.ok()) return error;
  *fd = std::move(opened);
  return {};
}

// A lock file in a directory that every user may write, such as /run/lock:
// another user may put a file of their own in its place at any moment, and a
// run that opens the path then locks that file and not the one held here.
class PosixLockFile : public PosixFileLock {
 public:
  PosixLockFile(Descriptor fd, std::string path)
      : PosixFileLock(std::move(fd)), path_(std::move(path)) {}

  FileError lock(int milliseconds, bool* taken) override {
    // The tries after a replacement share the time given: files put in the
    // place of the one locked, again and again, never make the call last
    // longer than that.
    const std::int64_t end = monotonicMilliseconds() + milliseconds;
    for (int attempt = 0; attempt < kReplacementsFollowed; ++attempt) {
      FileError error = lockWithin(fd_.get(), remainingUntil(end), taken);
      if (!error.ok() || !*taken || stillAtPath()) return error;
      // Closing the descriptor below releases the lock whatever this says.
      (void)unlock();
      *taken = false;
      Descriptor fd;
      error = openLockDescriptor(path_, &fd);
      if (!error.ok()) return error;
      fd_ = std::move(fd);
    }
    // Replaced again each time: no lock to be had for now, as while another
    // run holds it, and the caller is kept waiting as long.
    if (int remaining = remainingUntil(end); remaining > 0) relativePause(remaining);
    return {};
  }

  bool stillAtPath() override {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
           identityOf(held) == identityOf(named);
  }

 private:
  static constexpr int kReplacementsFollowed = 16;
  std::string path_;
};

}  // namespace

FileError checkLockFileTrusted(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError(errno);
  if (S_ISDIR(st.st_mode)) return systemError(EISDIR);
  if (!S_ISREG(st.st_mode)) return FileError{0, "not a regular file"};
  // In a sticky directory such as /run/lock only the file's owner (and
  // root) may rename or link another file over its name. A file of root's
  // or of the run's own user stays the one at the path; the owner of any
  // other could keep a second name for it and put it back over a file a
  // run holds, so that two runs read the same tenth.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return FileError{0, "owned by another user"};
  return {};
}

FileError checkPosixLockFile(const std::string& path) {
  Descriptor fd(::open(path.c_str(), kLockFileFlags));
  if (fd.valid()) return checkLockFileTrusted(fd.get());
  if (errno != ENOENT) return systemError(errno);
  // A run creates the missing file in its directory.
  std::string::size_type slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  return checkDirectoryWritable(AT_FDCWD, directory.c_str());
}

FileError openPosixDirectoryLock(const std::string& path, std::unique_ptr<FileLock>* lock) {
  lock->reset();
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return systemError(errno);
  *lock = std::make_unique<PosixFileLock>(std::move(fd));
  return {};
}

FileError openPosixLockFile(const std::string& path, std::unique_ptr<FileLock>* lock) {
  lock->reset();
  Descriptor fd;
  FileError error = openLockDescriptor(path, &fd);
  if (error.ok()) *lock = std::make_unique<PosixLockFile>(std::move(fd), path);
  return error;
}

}  // namespace postbag
