#include "platform/file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/directory_search.h"
#include "platform/spool_entry.h"
#include "platform/stop_signals.h"
#include "text/path_parts.h"

namespace postbag {
namespace {

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool isConfigurationType(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
}

// Why the file `st` describes is refused: from a stat that failed (its mode
// is then 0), what errno tells; a directory, EISDIR; any other type,
// `otherType`.
FileError refusalOf(const struct stat& st, const char* otherType) {
  if (st.st_mode == 0) return systemError(errno);
  if (S_ISDIR(st.st_mode)) return systemError(EISDIR);
  return FileError{0, otherType};
}

constexpr const char* kNotConfigurationType = "neither a regular file nor a pipe";

// The run reads a source in blocks of 64 KiB or more (the heading lookup's
// first block, the body copy's larger ones), so a file up to this size comes
// whole in its first read, and sequential read-ahead advice would only cost
// a system call; a larger file gets it.
constexpr std::uint64_t kSequentialAdviceSize = 64 * 1024;

class PosixSourceFile : public SourceFile {
 public:
  // `pipe`: the descriptor is a pipe, opened non-blocking.
  PosixSourceFile(int fd, FileVersion version, bool pipe = false)
      : fd_(fd), version_(version), pipe_(pipe) {}
  ~PosixSourceFile() override { ::close(fd_); }

  FileError read(char* buffer, std::size_t size, std::size_t* got) override {
    *got = 0;
    if (!rewindError_.ok()) return rewindError_;
    for (;;) {
      // A pipe is waited on where a stop signal cannot slip in unseen
      // between the look for one and the wait; the read itself then never
      // blocks.
      if (pipe_) {
        FileError waited = awaitInput(fd_);
        if (!waited.ok()) return waited;
      }
      ssize_t result = ::read(fd_, buffer, size);
      if (result >= 0) {
        *got = static_cast<std::size_t>(result);
        return {};
      }
      // A read cut short by a stop signal ends there: the run is to stop,
      // not to wait for more.
      int error = errno;
      if (error == EINTR && processStopSignal() == 0) continue;
      if ((error == EAGAIN || error == EWOULDBLOCK) && pipe_) continue;
      // A source is opened non-blocking (see openSpoolSource), which a
      // regular file ignores. Should a file system still answer that the read would
      // block, the file is read blocking from then on.
      if ((error == EAGAIN || error == EWOULDBLOCK) && !madeBlocking_) {
        madeBlocking_ = true;
        if (::fcntl(fd_, F_SETFL, 0) == 0) continue;
      }
      return systemError(error);
    }
  }

  FileError rewind() override {
    if (::lseek(fd_, 0, SEEK_SET) != 0) rewindError_ = systemError(errno);
    return rewindError_;
  }

  FileVersion version() const override { return version_; }

 private:
  int fd_;
  FileVersion version_;
  FileError rewindError_;  // fails every read once a rewind has failed
  bool pipe_;
  bool madeBlocking_ = false;
};

class PosixOutputFile : public OutputFile {
 public:
  PosixOutputFile(int fd, FileIdentity identity) : fd_(fd), identity_(identity) {}
  ~PosixOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  FileError write(const char* data, std::size_t size, std::size_t* written) override {
    *written = 0;
    if (fd_ < 0) return systemError(EBADF);
    FileError error;
    std::size_t done = 0;
    while (done < size) {
      ssize_t put = ::write(fd_, data + done, size - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        error = systemError(errno);
        break;
      }
      if (put == 0) {
        error = FileError{0, "nothing written"};
        break;
      }
      done += static_cast<std::size_t>(put);
    }
    offset_ += done;
    *written = done;
    if (offset_ - started_ >= kWritebackStretch) startWriteback();
    return error;
  }

  FileError truncate(std::uint64_t size) override {
    if (fd_ < 0) return systemError(EBADF);
    auto offset = static_cast<off_t>(size);
    offset_ = size;
    started_ = std::min(started_, size);
    previousStart_ = std::min(previousStart_, started_);
    if (::ftruncate(fd_, offset) == 0 && ::lseek(fd_, offset, SEEK_SET) == offset) return {};
    return systemError(errno);
  }

  // Once a write-back has failed, every later sync fails too, with the
  // reason of the first failure.
  FileError sync() override {
    if (fd_ < 0) return systemError(EBADF);
    if (writeBackError_.ok() && ::fsync(fd_) != 0) writeBackError_ = systemError(errno);
    return writeBackError_;
  }

  FileError writeBackError() const override { return writeBackError_; }

  FileError close() override {
    if (fd_ < 0) return systemError(EBADF);
    int result = ::close(fd_);
    fd_ = -1;
    // After close, even EINTR leaves the descriptor released on Linux.
    if (result == 0) return {};
    FileError error = systemError(errno);
    if (writeBackError_.ok()) writeBackError_ = error;
    return error;
  }

  FileIdentity identity() const override { return identity_; }

 private:
  // Starts the write-back of the stretch written since the last call, so
  // that the closing fsync waits for little more than the last one, and
  // first waits for the stretch started the time before: that wait is where
  // the system reports a failed write-back. Such a report is taken once
  // only (a later fsync of the same descriptor may report success over the
  // lost data), so it is kept here for good.
  void startWriteback() {
    int result = ::sync_file_range(fd_, static_cast<off_t>(previousStart_),
                                   static_cast<off_t>(offset_ - previousStart_),
                                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE);
    // Only the errors that say the call is of no use for this file leave
    // the data unquestioned; the fsync then does all the work.
    if (result != 0 && errno != EINVAL && errno != ESPIPE && errno != ENOSYS &&
        writeBackError_.ok()) {
      writeBackError_ = systemError(errno);
    }
    previousStart_ = started_;
    started_ = offset_;
  }

  static constexpr std::uint64_t kWritebackStretch = 8 << 20;
  int fd_;
  FileIdentity identity_;
  std::uint64_t offset_ = 0;         // the write position
  std::uint64_t started_ = 0;        // write-back started up to here
  std::uint64_t previousStart_ = 0;  // where the stretch started last begins
  FileError writeBackError_;
};

// A blocking flock has no time limit of its own. A periodic timer of the
// monotonic clock, which no setting of the wall clock moves, interrupts it
// with a signal whose handler does nothing: the wait is counted in relative
// time, and a tick missed just before the call is followed by the next.
extern "C" void noteLockTick(int) {}

// The timer, created at the first timed wait; null where none can be had.
timer_t* lockTimer() {
  static timer_t timer;
  static bool created = [] {
    struct sigaction action {};
    action.sa_handler = noteLockTick;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the tick must end the flock
    if (sigaction(SIGRTMIN, &action, nullptr) != 0) return false;
    struct sigevent event {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMIN;
    return timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
  }();
  return created ? &timer : nullptr;
}

void setLockTimer(timer_t* timer, int milliseconds) {
  timespec period{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000};
  itimerspec setting{period, period};
  timer_settime(*timer, 0, &setting, nullptr);
}

void relativePause(int milliseconds) {
  timespec length{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000};
  ::nanosleep(&length, nullptr);
}

// Takes the exclusive lock of `fd`, waiting at most `milliseconds` for it.
FileError lockWithin(int fd, int milliseconds, bool* taken) {
  *taken = false;
  timer_t* timer = milliseconds > 0 ? lockTimer() : nullptr;
  if (timer == nullptr) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      *taken = true;
      return {};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return systemError(errno);
    // Without a timer the wait is a pause between tries.
    if (milliseconds > 0) relativePause(milliseconds);
    return {};
  }
  setLockTimer(timer, milliseconds);
  int result = ::flock(fd, LOCK_EX);
  int error = errno;
  setLockTimer(timer, 0);
  if (result == 0) {
    *taken = true;
    return {};
  }
  return error == EINTR ? FileError{} : systemError(error);
}

class PosixFileLock : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }

  FileError lock(int milliseconds, bool* taken) override {
    return lockWithin(fd_, milliseconds, taken);
  }

  FileError unlock() override {
    if (::flock(fd_, LOCK_UN) == 0) return {};
    return systemError(errno);
  }

 protected:
  int fd_;
};

// Opens the lock file at `path` into `*fd`.
FileError openLockDescriptor(const std::string& path, int* fd) {
  // flock needs no write access, so every user can lock a file one of them
  // created. The existing file is opened without O_CREAT: in a sticky
  // directory such as /tmp, protected_regular refuses O_CREAT on another
  // user's file even when it exists. O_NONBLOCK keeps a FIFO put in its
  // place from hanging the open; it changes nothing for a regular file.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  *fd = -1;
  for (int attempt = 0; *fd < 0 && attempt < 2; ++attempt) {
    *fd = ::open(path.c_str(), kFlags);
    if (*fd >= 0 || errno != ENOENT) break;
    *fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    // The umask narrowed the mode; other users must still open the file.
    // Should that fail, this run still locks, and their runs say so.
    if (*fd >= 0) {
      ::fchmod(*fd, 0666);
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (*fd < 0) return systemError(errno);
  struct stat st {};
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    FileError refusal = refusalOf(st, "not a regular file");
    ::close(*fd);
    *fd = -1;
    return refusal;
  }
  return {};
}

// A lock file in a directory that every user may write, such as /run/lock:
// another user may put a file of their own in its place at any moment, and a
// run that opens the path then locks that file and not the one held here.
class PosixLockFile : public PosixFileLock {
 public:
  PosixLockFile(int fd, std::string path) : PosixFileLock(fd), path_(std::move(path)) {}

  FileError lock(int milliseconds, bool* taken) override {
    for (int attempt = 0; attempt < kReplacementsFollowed; ++attempt) {
      FileError error = lockWithin(fd_, milliseconds, taken);
      if (!error.ok() || !*taken || stillAtPath()) return error;
      // Closing the descriptor below releases the lock whatever this says.
      (void)unlock();
      *taken = false;
      int fd = -1;
      error = openLockDescriptor(path_, &fd);
      if (!error.ok()) return error;
      ::close(fd_);
      fd_ = fd;
    }
    // Replaced again each time: no lock to be had for now, as while another
    // run holds it, and the caller is kept waiting as long.
    if (milliseconds > 0) relativePause(milliseconds);
    return {};
  }

  bool stillAtPath() override {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
           identityOf(held) == identityOf(named);
  }

 private:
  static constexpr int kReplacementsFollowed = 16;
  std::string path_;
};

}  // namespace

bool PosixFileSystem::exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

FileError PosixFileSystem::reach(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  return systemError(errno);
}

FileError FileSystem::modificationTime(const std::string&, std::int64_t*) {
  return systemError(ENOTSUP);
}

FileError PosixFileSystem::modificationTime(const std::string& path, std::int64_t* nanoseconds) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return systemError(errno);
  *nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return {};
}

FileError PosixFileSystem::openSource(const std::string& path, std::unique_ptr<SourceFile>* file) {
  file->reset();
  int fd = -1;
  FileVersion version;
  if (FileError error = openSpoolSource(path, descriptorDirectory_, &fd, &version); !error.ok()) {
    return error;
  }
  // O_NONBLOCK, where the open set it, stays set: it changes nothing for a
  // regular file, so clearing it would cost a call per source for nothing.
  // The read-ahead advice is only advice; its result is not examined.
  if (version.size > kSequentialAdviceSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  *file = std::make_unique<PosixSourceFile>(fd, version);
  return {};
}

FileError PosixFileSystem::openConfiguration(const std::string& path,
                                             std::unique_ptr<SourceFile>* file) {
  file->reset();
  // Only a regular file or a pipe has an end: a device such as /dev/zero
  // could be read forever. It is refused before it is opened, since opening
  // some devices already does something (a tape rewinds), and once more
  // after, in case the path changed meanwhile.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !isConfigurationType(st)) {
    return refusalOf(st, kNotConfigurationType);
  }
  // Non-blocking, so that opening a pipe does not wait for its writer: the
  // reads wait for it instead, where a stop signal is never missed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return systemError(errno);
  if (::fstat(fd, &st) != 0 || !isConfigurationType(st)) {
    FileError refusal = refusalOf(st, kNotConfigurationType);
    ::close(fd);
    return refusal;
  }
  *file = std::make_unique<PosixSourceFile>(fd, versionOf(st), S_ISFIFO(st.st_mode));
  return {};
}

FileError PosixFileSystem::createExclusive(const std::string& path,
                                           std::unique_ptr<OutputFile>* file) {
  file->reset();
  // A packet's header holds the link's password: never readable by others,
  // whatever the umask; the group may read it (a tosser of the outbound's
  // group).
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return systemError(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    FileError error = systemError(errno);
    ::close(fd);
    // The file was created by this call a moment ago and holds nothing.
    ::unlink(path.c_str());
    return error;
  }
  *file = std::make_unique<PosixOutputFile>(fd, identityOf(st));
  return {};
}

FileError PosixFileSystem::openForAppending(const std::string& path,
                                            std::unique_ptr<OutputFile>* file) {
  file->reset();
  // O_NONBLOCK: a FIFO put in the log's place must not hold the run in
  // open(); it is refused below like any other file that is not regular.
  int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) return systemError(errno);
  struct stat st {};
  FileError error;
  if (::fstat(fd, &st) != 0) {
    error = systemError(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = FileError{0, "not a regular file"};
  }
  if (!error.ok()) {
    ::close(fd);
    return error;
  }
  *file = std::make_unique<PosixOutputFile>(fd, identityOf(st));
  return {};
}

FileError PosixFileSystem::createTemporary(const std::string& stem, std::string* path,
                                           std::unique_ptr<OutputFile>* file) {
  FileError error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *path = stem + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp";
    error = createExclusive(*path, file);
    if (error.ok()) return error;
    if (error.number != EEXIST) break;
  }
  path->clear();
  return error;
}

FileError PosixFileSystem::publish(const std::string& from, const std::string& to,
                                   bool* leftVisible) {
  *leftVisible = false;
  struct stat file {};
  if (::lstat(from.c_str(), &file) != 0) return systemError(errno);
  // renameat2 with RENAME_NOREPLACE gives the file its name atomically and
  // refuses an existing target (EEXIST); where a file system lacks it, a
  // hard link does the same and the old name is removed afterwards.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return systemError(errno);
    if (::link(from.c_str(), to.c_str()) != 0) return systemError(errno);
    // The packet is published under its name now; a temporary name left
    // behind as well is a hidden leftover, not a second packet.
    ::unlink(from.c_str());
  }
  // The reason the run reports is the failed sync, not what the taking back
  // meets.
  FileError syncError = syncDirectoryOf(to);
  if (syncError.ok()) return syncError;
  // A name that may not survive a crash is taken back: a file reported as
  // not published must not be found under it, now or after a crash (where
  // the directory can be synced after the removal, which is all it can do).
  struct stat named {};
  if (::lstat(to.c_str(), &named) == 0 && identityOf(named) == identityOf(file) &&
      !remove(to).ok()) {
    *leftVisible = true;
  } else {
    static_cast<void>(syncDirectoryOf(to));
  }
  return syncError;
}

FileError PosixFileSystem::syncDirectoryOf(const std::string& path) {
  int fd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError(errno);
  FileError error;
  if (::fsync(fd) != 0) error = systemError(errno);
  ::close(fd);
  return error;
}

FileError PosixFileSystem::remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return systemError(errno);
}

FileError PosixFileSystem::removeIfUnchanged(const std::string& path, const FileVersion& version) {
  return removeSpoolSource(path, version);
}

FileError PosixFileSystem::checkRemoval(const std::string& path) { return checkSpoolRemoval(path); }

FileError PosixFileSystem::searchFiles(std::string_view spec, std::vector<std::string>* names) {
  return searchDirectoryChecked(spec, names);
}

FileError PosixFileSystem::openDirectoryLock(const std::string& path,
                                             std::unique_ptr<FileLock>* lock) {
  lock->reset();
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError(errno);
  *lock = std::make_unique<PosixFileLock>(fd);
  return {};
}

FileError PosixFileSystem::openLockFile(const std::string& path, std::unique_ptr<FileLock>* lock) {
  lock->reset();
  int fd = -1;
  FileError error = openLockDescriptor(path, &fd);
  if (error.ok()) *lock = std::make_unique<PosixLockFile>(fd, path);
  return error;
}

}  // namespace postbag
