#include "platform/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/descriptor.h"
#include "platform/directory_search.h"
#include "platform/path_walk.h"
#include "platform/spool_entry.h"
#include "platform/standard_input.h"
#include "platform/stop_signals.h"
#include "text/path_parts.h"

namespace postbag {
namespace {

bool isConfigurationType(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
}

// Why the file `st` describes is refused: a directory, EISDIR; any other
// type, `otherType`.
FileError refusalOf(const struct stat& st, const char* otherType) {
  if (S_ISDIR(st.st_mode)) return systemError(EISDIR);
  return FileError{0, otherType};
}

constexpr const char* kNotConfigurationType = "neither a regular file nor a pipe";
constexpr const char* kOwnedByAnotherUser = "owned by another user";
constexpr const char* kMoreThanOneLink = "has more than one link";

// The run reads a source in blocks of 64 KiB or more (the heading lookup's
// first block, the body copy's larger ones), so a file up to this size comes
// whole in its first read, and sequential read-ahead advice would only cost
// a system call; a larger file gets it.
constexpr std::uint64_t kSequentialAdviceSize = 64 * 1024;

class PosixSourceFile : public SourceFile {
 public:
  // `pipe`: the descriptor is a pipe, opened non-blocking. `sparse`: a
  // regular file that stores fewer bytes than its size, whose holes are
  // passed over.
  PosixSourceFile(Descriptor fd, FileVersion version, bool pipe = false, bool sparse = false)
      : fd_(std::move(fd)), version_(version), pipe_(pipe), sparse_(sparse) {}

  FileError read(char* buffer, std::size_t size, std::size_t* got) override {
    *got = 0;
    if (!rewindError_.ok()) return rewindError_;
    if (sparse_) return readSparse(buffer, size, got);
    for (;;) {
      // A pipe is waited on where a stop signal cannot slip in unseen
      // between the look for one and the wait; the read itself then never
      // blocks.
      if (pipe_) {
        FileError waited = awaitInput(fd_.get());
        if (!waited.ok()) return waited;
      }
      ssize_t result = ::read(fd_.get(), buffer, size);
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
        if (::fcntl(fd_.get(), F_SETFL, 0) == 0) continue;
      }
      return systemError(error);
    }
  }

  FileError rewind() override {
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) rewindError_ = systemError(errno);
    position_ = 0;
    dataEnd_ = 0;
    skipped_ = 0;
    return rewindError_;
  }

  FileVersion version() const override { return version_; }

  std::uint64_t holeBytesSkipped() const override { return skipped_; }

 private:
  // Reads a sparse file stretch of data by stretch of data (SEEK_DATA,
  // SEEK_HOLE), each hole handed out as one NUL byte, so that a file of
  // terabytes of holes costs the time of its data. Where the file system
  // cannot tell its holes, the rest is read as it is.
  FileError readSparse(char* buffer, std::size_t size, std::size_t* got) {
    std::size_t n = 0;
    if (position_ >= dataEnd_) {
      off_t data = ::lseek(fd_.get(), static_cast<off_t>(position_), SEEK_DATA);
      if (data < 0 && errno == ENXIO) {
        // Nothing but a hole up to the end (or the end itself): its NUL
        // bytes would end no line and reach no message.
        off_t end = ::lseek(fd_.get(), 0, SEEK_END);
        if (end > static_cast<off_t>(position_)) {
          skipped_ += static_cast<std::uint64_t>(end) - position_;
          position_ = static_cast<std::uint64_t>(end);
        }
        dataEnd_ = position_;
        return {};
      }
      off_t hole = data < 0 ? -1 : ::lseek(fd_.get(), data, SEEK_HOLE);
      if (hole < 0) {
        // No holes to be told: the rest is read as stored.
        dataEnd_ = static_cast<std::uint64_t>(-1);
      } else {
        if (static_cast<std::uint64_t>(data) > position_) {
          buffer[n++] = '\0';
          skipped_ += static_cast<std::uint64_t>(data) - position_ - 1;
          position_ = static_cast<std::uint64_t>(data);
        }
        dataEnd_ = static_cast<std::uint64_t>(hole);
      }
    }
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - n, dataEnd_ - position_));
    while (want > 0) {
      ssize_t result = ::pread(fd_.get(), buffer + n, want, static_cast<off_t>(position_));
      if (result >= 0) {
        position_ += static_cast<std::uint64_t>(result);
        n += static_cast<std::size_t>(result);
        // A file cut short since its holes were looked at ends here.
        if (result == 0) dataEnd_ = position_;
        break;
      }
      int error = errno;
      if (error == EINTR && processStopSignal() == 0) continue;
      // The NUL of a hole just passed is handed out; the next read fails
      // again.
      if (n > 0) break;
      return systemError(error);
    }
    *got = n;
    return {};
  }

  Descriptor fd_;
  FileVersion version_;
  FileError rewindError_;  // fails every read once a rewind has failed
  bool pipe_;
  bool madeBlocking_ = false;
  bool sparse_;
  std::uint64_t position_ = 0;  // of the next byte a sparse file reads
  std::uint64_t dataEnd_ = 0;   // where the stretch of data at position_ ends
  std::uint64_t skipped_ = 0;   // see holeBytesSkipped()
};

class PosixOutputFile : public OutputFile {
 public:
  PosixOutputFile(Descriptor fd, FileIdentity identity) : fd_(std::move(fd)), identity_(identity) {}

  FileError write(const char* data, std::size_t size, std::size_t* written) override {
    *written = 0;
    if (!fd_.valid()) return systemError(EBADF);
    FileError error;
    std::size_t done = 0;
    while (done < size) {
      ssize_t put = ::write(fd_.get(), data + done, size - done);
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
    if (!fd_.valid()) return systemError(EBADF);
    auto offset = static_cast<off_t>(size);
    offset_ = size;
    started_ = std::min(started_, size);
    previousStart_ = std::min(previousStart_, started_);
    if (::ftruncate(fd_.get(), offset) == 0 && ::lseek(fd_.get(), offset, SEEK_SET) == offset)
      return {};
    return systemError(errno);
  }

  // Once a write-back has failed, every later sync fails too, with the
  // reason of the first failure.
  FileError sync() override {
    if (!fd_.valid()) return systemError(EBADF);
    if (writeBackError_.ok() && ::fsync(fd_.get()) != 0) writeBackError_ = systemError(errno);
    return writeBackError_;
  }

  FileError writeBackError() const override { return writeBackError_; }

  FileError close() override {
    if (!fd_.valid()) return systemError(EBADF);
    // After close, even EINTR leaves the descriptor released on Linux.
    if (fd_.close() == 0) return {};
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
    int result = ::sync_file_range(fd_.get(), static_cast<off_t>(previousStart_),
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
  Descriptor fd_;
  FileIdentity identity_;
  std::uint64_t offset_ = 0;         // the write position
  std::uint64_t started_ = 0;        // write-back started up to here
  std::uint64_t previousStart_ = 0;  // where the stretch started last begins
  FileError writeBackError_;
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
  *nanoseconds = nanosecondsOf(st.st_mtim);
  return {};
}

FileError PosixFileSystem::openSource(const std::string& path, std::unique_ptr<SourceFile>* file) {
  file->reset();
  int fd = -1;
  FileVersion version;
  SpoolDirectory* directory = nullptr;
  std::string name;
  if (FileError error = spoolDirectoryOf(path, &directory, &name); !error.ok()) return error;
  bool sparse = false;
  if (FileError error = openSpoolSource(directory->descriptor.get(), name, descriptorDirectory_,
                                        &fd, &version, &sparse);
      !error.ok()) {
    return error;
  }
  // O_NONBLOCK, where the open set it, stays set: it changes nothing for a
  // regular file, so clearing it would cost a call per source for nothing.
  // The read-ahead advice is only advice; its result is not examined.
  if (version.size > kSequentialAdviceSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  *file = std::make_unique<PosixSourceFile>(Descriptor(fd), version, false, sparse);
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
  if (::stat(path.c_str(), &st) != 0) return systemError(errno);
  if (!isConfigurationType(st)) return refusalOf(st, kNotConfigurationType);
  // Non-blocking, so that opening a pipe does not wait for its writer: the
  // reads wait for it instead, where a stop signal is never missed.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return systemError(errno);
  if (::fstat(fd.get(), &st) != 0) return systemError(errno);
  if (!isConfigurationType(st)) return refusalOf(st, kNotConfigurationType);
  bool pipe = S_ISFIFO(st.st_mode);
  configurations_.push_back(identityOf(st));
  *file = std::make_unique<PosixSourceFile>(std::move(fd), versionOf(st), pipe);
  return {};
}

FileError FileSystem::openStandardInput(const std::string&, std::unique_ptr<SourceFile>* file) {
  file->reset();
  return systemError(ENOTSUP);
}

FileError PosixFileSystem::openStandardInput(const std::string& spoolDirectory,
                                             std::unique_ptr<SourceFile>* file) {
  return copyStandardInput(spoolDirectory, configurations_, file);
}

FileError PosixFileSystem::createExclusive(const std::string& path,
                                           std::unique_ptr<OutputFile>* file) {
  file->reset();
  // A packet's header holds the link's password: never readable by others,
  // whatever the umask; the group may read it (a tosser of the outbound's
  // group).
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!fd.valid()) return systemError(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    FileError error = systemError(errno);
    fd = Descriptor();
    // The file was created by this call a moment ago and holds nothing.
    ::unlink(path.c_str());
    return error;
  }
  *file = std::make_unique<PosixOutputFile>(std::move(fd), identityOf(st));
  return {};
}

namespace {

// Opens `path` for appending, creating it with `mode` when missing: a regular
// file only, never through a symbolic link; with `ownOnly`, only the run's
// user's own file with one name.
FileError openAppending(const std::string& path, mode_t mode, bool ownOnly,
                        std::unique_ptr<OutputFile>* file) {
  file->reset();
  // The run's own file is reached through directories whose links are
  // followed only where their owner may lead the run there, as a spool's
  // are: a link that another user put among them would hand the log's lines
  // to a directory of their choosing.
  Descriptor directory;
  int at = AT_FDCWD;
  std::string name = path;
  if (ownOnly) {
    if (FileError error = openDirectoryWalked(directoryOf(path), &directory); !error.ok()) {
      return error;
    }
    at = directory.get();
    name = std::string(splitPath(path).name);
  }
  // O_NONBLOCK: a FIFO put in the file's place must not hold the run in
  // open(); it is refused below like any other file that is not regular.
  Descriptor fd(::openat(
      at, name.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) return systemError(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError(errno);
  if (!S_ISREG(st.st_mode)) return FileError{0, "not a regular file"};
  if (ownOnly) {
    // A file another user put in a directory the run writes (a sticky public
    // one) is theirs to read: what the run appends would be read by them.
    if (st.st_uid != ::geteuid()) return FileError{0, kOwnedByAnotherUser};
    // A second name may stand in a directory that another user reads, or be
    // a file of the run's user that was never meant for the log.
    if (st.st_nlink != 1) return FileError{0, kMoreThanOneLink};
  }
  *file = std::make_unique<PosixOutputFile>(std::move(fd), identityOf(st));
  return {};
}

}  // namespace

FileError PosixFileSystem::openForAppending(const std::string& path,
                                            std::unique_ptr<OutputFile>* file) {
  return openAppending(path, 0640, true, file);
}

FileError PosixFileSystem::openSharedForAppending(const std::string& path,
                                                  std::unique_ptr<OutputFile>* file) {
  return openAppending(path, 0660, false, file);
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
  Descriptor fd(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return systemError(errno);
  if (::fsync(fd.get()) != 0) return systemError(errno);
  return {};
}

FileError PosixFileSystem::createDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno != EEXIST) return systemError(errno);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return systemError(errno);
    return S_ISDIR(st.st_mode) ? FileError{} : systemError(ENOTDIR);
  }
  return syncDirectoryOf(path);
}

FileError PosixFileSystem::absoluteDirectory(const std::string& directory, std::string* absolute) {
  absolute->clear();
  char* resolved = ::realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) return systemError(errno);
  *absolute = resolved;
  std::free(resolved);
  return {};
}

FileError PosixFileSystem::remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return systemError(errno);
}

FileError PosixFileSystem::spoolDirectoryOf(std::string_view path, SpoolDirectory** directory,
                                            std::string* name) {
  std::string_view last = splitPath(path).name;
  *name = last;
  std::string written(path.substr(0, path.size() - last.size()));
  auto known = spoolDirectories_.find(written);
  if (known == spoolDirectories_.end()) {
    Descriptor opened;
    if (FileError error = openDirectoryWalked(written.empty() ? "." : written, &opened);
        !error.ok()) {
      return error;
    }
    known =
        spoolDirectories_.emplace(std::move(written), SpoolDirectory{std::move(opened), {}}).first;
  }
  *directory = &known->second;
  return {};
}

FileError PosixFileSystem::removeIfUnchanged(const std::string& path, const FileVersion& version) {
  SpoolDirectory* directory = nullptr;
  std::string name;
  if (FileError error = spoolDirectoryOf(path, &directory, &name); !error.ok()) return error;
  return removeSpoolSource(directory->descriptor.get(), name, version);
}

FileError PosixFileSystem::checkRemoval(const std::string& path) {
  SpoolDirectory* directory = nullptr;
  std::string name;
  if (FileError error = spoolDirectoryOf(path, &directory, &name); !error.ok()) return error;
  // What holds for all of a directory's entries is checked once for the
  // sources of a search, not once for each.
  if (!directory->removal) directory->removal = checkDirectoryRemoval(directory->descriptor.get());
  return checkEntryRemoval(*directory->removal, directory->descriptor.get(), name);
}

FileError PosixFileSystem::searchFiles(std::string_view spec, NameList* names) {
  names->clear();
  if (splitPath(spec).name.empty()) return {};
  SpoolDirectory* directory = nullptr;
  std::string pattern;
  if (FileError error = spoolDirectoryOf(spec, &directory, &pattern); !error.ok()) return error;
  // Each search checks anew what the directory lets the run remove.
  directory->removal.reset();
  return searchDirectoryAt(directory->descriptor.get(), pattern, names);
}

FileError PosixFileSystem::openDirectoryLock(const std::string& path,
                                             std::unique_ptr<FileLock>* lock) {
  return openPosixDirectoryLock(path, lock);
}

FileError PosixFileSystem::openLockFile(const std::string& path, std::unique_ptr<FileLock>* lock) {
  return openPosixLockFile(path, lock);
}

FileError PosixFileSystem::checkLockFile(const std::string& path) {
  return checkPosixLockFile(path);
}

FileError PosixFileSystem::checkWritableDirectory(const std::string& path) {
  return checkDirectoryWritable(AT_FDCWD, path.c_str());
}

}  // namespace postbag
