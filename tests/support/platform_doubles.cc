/*
 * Puts failures into an otherwise real file system, as set by a test in the fields of
 * FaultingFileSystem. Its open calls wrap the real files and locks in doubles that hold a
 * reference back to it, so they read its switches and update its counters and logs while in use;
 * it must outlive them. Calls without a fault set pass through to the file system underneath.
 * Hooks such as `beforeOpen` and `afterPublish` let a test act at a chosen moment.
 */
#include "support/platform_doubles.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <unistd.h>

namespace postbag::testkit {
namespace {

// Passes writes on to a real file until the owner's byte budget is used up. The budget and count
// live in the owner and are shared by its limited files, while the remembered error belongs to
// this file.
class LimitedOutputFile : public OutputFile {
 public:
  LimitedOutputFile(std::unique_ptr<OutputFile> inner, FaultingFileSystem& owner)
      : inner_(std::move(inner)), owner_(owner) {}
  FileError write(const char* data, std::size_t size, std::size_t* written) override {
    // With writeLimit 100, 90 bytes written and a write of 25, room is 10: ten bytes reach the
    // real file, `written` is 10 and the result is ENOSPC. The comparison keeps the unsigned
    // subtraction from wrapping once the limit is passed.
    std::uint64_t room =
        owner_.writeLimit > owner_.bytesWritten ? owner_.writeLimit - owner_.bytesWritten : 0;
    std::size_t allowed = room < size ? static_cast<std::size_t>(room) : size;
    FileError error = inner_->write(data, allowed, written);
    std::size_t put = *written;
    owner_.bytesWritten += put;
    if (put < size && allowed < size) error_ = systemError(ENOSPC);
    // Crossing this mark does not fail the write itself, which still reports success if all its
    // bytes went in. The failure shows up later, through writeBackError().
    if (owner_.bytesWritten >= owner_.writeBackFailsAt) {
      writeBackFailed_ = true;
      noteFailure();
    }
    if (put < size) return reasonOf(error.ok() ? *error_ : error);
    return error;
  }
  FileError truncate(std::uint64_t size) override {
    // Cutting a file frees its space, as on a full disk.
    owner_.bytesWritten = size;
    return reasonOf(inner_->truncate(size));
  }
  FileError sync() override {
    ++owner_.syncs;
    bool fails = owner_.failSync;
    // A countdown for passing failures: with syncFailures at 2, two syncs fail and the third
    // reaches the real file, unless failSync is set, which fails them all.
    if (owner_.syncFailures > 0) {
      --owner_.syncFailures;
      fails = true;
    }
    if (!fails) return reasonOf(inner_->sync());
    noteFailure();
    return *error_;
  }
  FileError writeBackError() const override {
    // Wherever writeBackFailed_ is set, noteFailure() follows, so error_ has a value here.
    return writeBackFailed_ ? *error_ : reasonOf(inner_->writeBackError());
  }
  FileError close() override {
    // The real file is closed even when a failure is to be reported, so its descriptor is not left
    // open.
    FileError error = inner_->close();
    if (!owner_.failClose) return reasonOf(error);
    writeBackFailed_ = true;
    noteFailure();
    return *error_;
  }
  FileIdentity identity() const override { return inner_->identity(); }

 private:
  // A failure put in gives the reason EIO, unless an earlier one gave one;
  // a failure of the real file then gives that earlier reason as well.
  void noteFailure() {
    // The first reason stays: after ENOSPC, a failing sync reports ENOSPC and not EIO.
    if (!error_) error_ = systemError(EIO);
  }
  FileError reasonOf(FileError error) const {
    if (!error.ok() && error_) return *error_;
    return error;
  }

  std::unique_ptr<OutputFile> inner_;
  FaultingFileSystem& owner_;
  bool writeBackFailed_ = false;
  std::optional<FileError> error_;
};

// A source whose reads fail (EIO) once `limit` bytes have been read from its
// start.
class LimitedSource : public SourceFile {
 public:
  LimitedSource(std::unique_ptr<SourceFile> inner, std::size_t limit)
      : inner_(std::move(inner)), limit_(limit) {}
  FileError read(char* buffer, std::size_t size, std::size_t* got) override {
    // Taking the smaller value first keeps this at 0 or above.
    std::size_t room = limit_ - std::min(limit_, at_);
    FileError error = inner_->read(buffer, std::min(size, room), got);
    at_ += *got;
    // Bytes up to the limit are delivered first, and the next read fails. A file of exactly
    // `limit` bytes therefore ends in EIO, while a shorter one ends normally. A read of size 0 is
    // no error.
    if (*got == 0 && room == 0 && size > 0) return systemError(EIO);
    return error;
  }
  FileError rewind() override {
    // The limit counts from the start of the file, so a second pass can read as many bytes again.
    at_ = 0;
    return inner_->rewind();
  }
  FileVersion version() const override { return inner_->version(); }

 private:
  std::unique_ptr<SourceFile> inner_;
  std::size_t limit_;
  std::size_t at_ = 0;
};

void limitTo(const std::map<std::string, std::size_t>& readableBytes, const std::string& path,
             std::unique_ptr<SourceFile>* file) {
  auto limit = readableBytes.find(path);
  // After a failed open there is no file to wrap.
  if (!*file || limit == readableBytes.end()) return;
  *file = std::make_unique<LimitedSource>(std::move(*file), limit->second);
}

bool listed(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// A real lock that logs when it is taken and released, or one that never
// locks, never unlocks, is held by another process or has its file replaced.
class RecordingLock : public FileLock {
 public:
  RecordingLock(std::unique_ptr<FileLock> inner, std::string path, bool unsupported,
                bool unreleasable, FaultingFileSystem& owner)
      : inner_(std::move(inner)),
        path_(std::move(path)),
        unsupported_(unsupported),
        unreleasable_(unreleasable),
        owner_(owner) {}
  FileError lock(int milliseconds, bool* taken) override {
    *taken = false;
    if (unsupported_) return systemError(EOPNOTSUPP);
    // A held lock is no error: the call succeeds with `taken` false. No real time passes; the wait
    // is added to the test's clock, and the hook runs afterwards, so it can release the lock for
    // the next try. A call with 0 milliseconds is not counted as a try.
    if (listed(owner_.heldLocks, path_)) {
      if (milliseconds > 0) {
        ++owner_.heldLockTries;
        if (owner_.waitClock != nullptr) owner_.waitClock->monotonic += milliseconds;
        if (owner_.duringLockWait) owner_.duringLockWait(path_);
      }
      return {};
    }
    FileError error = inner_->lock(milliseconds, taken);
    if (*taken) log("lock ");
    return error;
  }
  bool stillAtPath() override {
    // The value is how many checks still answer "replaced": with 2, two calls return false and the
    // third asks the real lock.
    auto replaced = owner_.replacedLocks.find(path_);
    if (replaced == owner_.replacedLocks.end() || replaced->second == 0) {
      return inner_->stillAtPath();
    }
    --replaced->second;
    return false;
  }
  FileError unlock() override {
    if (unreleasable_) return systemError(ENOLCK);
    FileError error = inner_->unlock();
    log("unlock ");
    return error;
  }

 private:
  void log(const std::string& what) {
    // Goes to the owner's own list and, if set, to a shared one where lock events can be ordered
    // among others.
    owner_.lockEvents.push_back(what + path_);
    if (owner_.events != nullptr) owner_.events->push_back(what + path_);
  }
  std::unique_ptr<FileLock> inner_;
  std::string path_;
  bool unsupported_;
  bool unreleasable_;
  FaultingFileSystem& owner_;
};

}  // namespace

FileError FaultingFileSystem::openDirectoryLock(const std::string& path,
                                                std::unique_ptr<FileLock>* lock) {
  lock->reset();
  if (listed(unopenableLocks, path)) return systemError(EACCES);
  // The argument opens the real lock into `lock` before recordLock runs and wraps it.
  return recordLock(path, FileSystemWrapper::openDirectoryLock(path, lock), lock);
}

FaultingFileSystem::~FaultingFileSystem() {
  if (privateLockDirectory_.empty()) return;
  std::filesystem::remove_all(privateLockDirectory_);
}

// Sends the two system-wide lock paths to one file in a private directory, so tests do not contend
// with other processes for the real ones. The directory is made at first use and kept for later
// calls; if it cannot be made, the given path is used.
std::string FaultingFileSystem::lockFileOf(const std::string& path) {
  if (path != "/run/lock/postbag.msgid" && path != "/tmp/postbag.msgid") return path;
  if (privateLockDirectory_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/postbag-locks.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return path;
    privateLockDirectory_ = pattern;
  }
  return privateLockDirectory_ + "/postbag.msgid";
}

FileError FaultingFileSystem::openLockFile(const std::string& path,
                                           std::unique_ptr<FileLock>* lock) {
  lock->reset();
  if (listed(unopenableLocks, path)) return systemError(EACCES);
  // The real lock is opened at the redirected path but recorded under the one asked for, so fault
  // lists and logged events use the caller's name.
  return recordLock(path, FileSystemWrapper::openLockFile(lockFileOf(path), lock), lock);
}

// `unsupportedLocks` and `unreleasableLocks` are looked up now and fixed for this lock.
// `heldLocks` and `replacedLocks` are looked up at each call, so changing them affects locks
// already open.
FileError FaultingFileSystem::recordLock(const std::string& path, FileError opened,
                                         std::unique_ptr<FileLock>* lock) {
  if (!opened.ok()) return opened;
  *lock = std::make_unique<RecordingLock>(std::move(*lock), path, listed(unsupportedLocks, path),
                                          listed(unreleasableLocks, path), *this);
  return {};
}

FileError FaultingFileSystem::openSource(const std::string& path,
                                         std::unique_ptr<SourceFile>* file) {
  // Runs before the refusal check, so the hook sees refused paths too and may still change the
  // lists or the file.
  if (beforeOpen) beforeOpen(path);
  if (listed(unopenable, path)) {
    file->reset();
    return refusal;
  }
  FileError error = FileSystemWrapper::openSource(path, file);
  if (!error.ok()) return error;
  limitTo(readableBytes, path, file);
  // Wraps last, so the test's own source sits outside the byte limit and sees its EIO.
  if (wrapSource) *file = wrapSource(path, std::move(*file));
  return {};
}

FileError FaultingFileSystem::openConfiguration(const std::string& path,
                                                std::unique_ptr<SourceFile>* file) {
  FileError error = FileSystemWrapper::openConfiguration(path, file);
  limitTo(readableBytes, path, file);
  return error;
}

FileError FaultingFileSystem::openStandardInput(const std::string& spoolDirectory,
                                                std::unique_ptr<SourceFile>* file) {
  // Recorded before any refusal, so a refused attempt is logged as well.
  standardInputSpools.push_back(spoolDirectory);
  if (standardInputRefusal) {
    file->reset();
    return *standardInputRefusal;
  }
  if (!standardInput) return FileSystemWrapper::openStandardInput(spoolDirectory, file);
  *file = std::make_unique<MemorySourceFile>(*standardInput);
  return {};
}

FileError FaultingFileSystem::RealFileSystem::remove(const std::string& path) {
  if (listed(owner_.unremovable, path)) return owner_.refusal;
  return PosixFileSystem::remove(path);
}

FileError FaultingFileSystem::checkRemoval(const std::string& path) {
  if (refuseRemovalCheck) return refusal;
  return FileSystemWrapper::checkRemoval(path);
}

FileError FaultingFileSystem::removeIfUnchanged(const std::string& path,
                                                const FileVersion& version) {
  // Logs attempts, not successes. The hook then runs ahead of the version comparison, so a test
  // can change the file in between and see the removal handle it.
  removals.push_back(path);
  if (beforeRemove) beforeRemove(path);
  if (refuseRemoval) return refusal;
  return FileSystemWrapper::removeIfUnchanged(path, version);
}

FileError FaultingFileSystem::searchFiles(std::string_view spec, NameList* names) {
  if (std::find(unsearchable.begin(), unsearchable.end(), spec) != unsearchable.end()) {
    // A refused search leaves no names from an earlier one.
    names->clear();
    return refusal;
  }
  return FileSystemWrapper::searchFiles(spec, names);
}

FileError FaultingFileSystem::createTemporary(const std::string& stem, std::string* path,
                                              std::unique_ptr<OutputFile>* file) {
  FileError error = FileSystemWrapper::createTemporary(stem, path, file);
  if (!error.ok()) return error;
  *file = std::make_unique<LimitedOutputFile>(std::move(*file), *this);
  return {};
}

FileError FaultingFileSystem::openForAppending(const std::string& path,
                                               std::unique_ptr<OutputFile>* file) {
  FileError error = FileSystemWrapper::openForAppending(path, file);
  if (!error.ok() || !limitAppending) return error;
  *file = std::make_unique<LimitedOutputFile>(std::move(*file), *this);
  return {};
}

FileError FaultingFileSystem::openSharedForAppending(const std::string& path,
                                                     std::unique_ptr<OutputFile>* file) {
  FileError error = FileSystemWrapper::openSharedForAppending(path, file);
  if (!error.ok() || !limitAppending) return error;
  *file = std::make_unique<LimitedOutputFile>(std::move(*file), *this);
  return {};
}

FileError FaultingFileSystem::publish(const std::string& from, const std::string& to,
                                      bool* leftVisible) {
  *leftVisible = false;
  // Fails before anything is moved, so `from` stays where it was.
  if (failPublish) return systemError(EIO);
  FileError error = FileSystemWrapper::publish(from, to, leftVisible);
  // Runs only once `to` is in place.
  if (error.ok() && afterPublish) afterPublish(to);
  return error;
}

FileError FaultingFileSystem::RealFileSystem::syncDirectoryOf(const std::string& path) {
  if (!owner_.failDirectorySync) return PosixFileSystem::syncDirectoryOf(path);
  return systemError(EIO);
}

}  // namespace postbag::testkit
