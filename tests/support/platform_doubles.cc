#include "support/platform_doubles.h"

#include <algorithm>
#include <cerrno>
#include <optional>

namespace postbag::testkit {
namespace {

class LimitedOutputFile : public OutputFile {
 public:
  LimitedOutputFile(std::unique_ptr<OutputFile> inner, FaultingFileSystem& owner)
      : inner_(std::move(inner)), owner_(owner) {}
  std::size_t write(const char* data, std::size_t size) override {
    std::uint64_t room =
        owner_.writeLimit > owner_.bytesWritten ? owner_.writeLimit - owner_.bytesWritten : 0;
    std::size_t allowed = room < size ? static_cast<std::size_t>(room) : size;
    std::size_t put = inner_->write(data, allowed);
    owner_.bytesWritten += put;
    if (put < size && allowed < size) error_ = systemError(ENOSPC);
    if (owner_.bytesWritten >= owner_.writeBackFailsAt) {
      writeBackFailed_ = true;
      noteFailure();
    }
    return put;
  }
  bool truncate(std::uint64_t size) override {
    // Cutting a file frees its space, as on a full disk.
    owner_.bytesWritten = size;
    return inner_->truncate(size);
  }
  bool sync() override {
    ++owner_.syncs;
    bool fails = owner_.failSync;
    if (owner_.syncFailures > 0) {
      --owner_.syncFailures;
      fails = true;
    }
    if (!fails) return inner_->sync();
    noteFailure();
    return false;
  }
  bool writeBackFailed() const override { return writeBackFailed_ || inner_->writeBackFailed(); }
  bool close() override {
    if (owner_.failClose) {
      writeBackFailed_ = true;
      noteFailure();
    }
    return inner_->close() && !owner_.failClose;
  }
  FileIdentity identity() const override { return inner_->identity(); }
  FileError lastError() const override { return error_ ? *error_ : inner_->lastError(); }

 private:
  // A failure put in gives the reason EIO, unless an earlier one gave one.
  void noteFailure() {
    if (!error_) error_ = systemError(EIO);
  }

  std::unique_ptr<OutputFile> inner_;
  FaultingFileSystem& owner_;
  bool writeBackFailed_ = false;
  std::optional<FileError> error_;
};

// A source whose reads end once `limit` bytes have been read from its start.
class LimitedSource : public SourceFile {
 public:
  LimitedSource(std::unique_ptr<SourceFile> inner, std::size_t limit)
      : inner_(std::move(inner)), limit_(limit) {}
  std::size_t read(char* buffer, std::size_t size) override {
    std::size_t room = limit_ - std::min(limit_, at_);
    std::size_t got = inner_->read(buffer, std::min(size, room));
    at_ += got;
    if (got == 0 && room == 0 && size > 0) cut_ = true;
    return got;
  }
  void rewind() override {
    inner_->rewind();
    at_ = 0;
  }
  FileVersion version() const override { return inner_->version(); }
  FileError lastError() const override { return cut_ ? systemError(EIO) : inner_->lastError(); }

 private:
  std::unique_ptr<SourceFile> inner_;
  std::size_t limit_;
  std::size_t at_ = 0;
  bool cut_ = false;
};

std::unique_ptr<SourceFile> limitedTo(std::unique_ptr<SourceFile> file,
                                      const std::map<std::string, std::size_t>& readableBytes,
                                      const std::string& path) {
  auto limit = readableBytes.find(path);
  if (!file || limit == readableBytes.end()) return file;
  return std::make_unique<LimitedSource>(std::move(file), limit->second);
}

// A real lock that logs when it is taken and released, or one that never
// locks.
class RecordingLock : public FileLock {
 public:
  RecordingLock(std::unique_ptr<FileLock> inner, std::string path, bool unsupported,
                FaultingFileSystem& owner)
      : inner_(std::move(inner)),
        path_(std::move(path)),
        unsupported_(unsupported),
        owner_(owner) {}
  bool lock(std::string& reason) override {
    if (unsupported_) {
      reason = "Operation not supported";
      return false;
    }
    if (!inner_->lock(reason)) return false;
    log("lock ");
    return true;
  }
  void unlock() override {
    inner_->unlock();
    log("unlock ");
  }

 private:
  void log(const std::string& what) {
    owner_.lockEvents.push_back(what + path_);
    if (owner_.events != nullptr) owner_.events->push_back(what + path_);
  }
  std::unique_ptr<FileLock> inner_;
  std::string path_;
  bool unsupported_;
  FaultingFileSystem& owner_;
};

bool listed(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace

std::unique_ptr<FileLock> FaultingFileSystem::openDirectoryLock(const std::string& path,
                                                                std::string& reason) {
  if (refuseLock(path, reason)) return nullptr;
  return recordLock(path, PosixFileSystem::openDirectoryLock(path, reason));
}

std::unique_ptr<FileLock> FaultingFileSystem::openLockFile(const std::string& path,
                                                           std::string& reason) {
  if (refuseLock(path, reason)) return nullptr;
  return recordLock(path, PosixFileSystem::openLockFile(path, reason));
}

bool FaultingFileSystem::refuseLock(const std::string& path, std::string& reason) {
  if (!listed(unopenableLocks, path)) return false;
  reason = "Permission denied";
  return true;
}

std::unique_ptr<FileLock> FaultingFileSystem::recordLock(const std::string& path,
                                                         std::unique_ptr<FileLock> inner) {
  if (!inner) return nullptr;
  return std::make_unique<RecordingLock>(std::move(inner), path, listed(unsupportedLocks, path),
                                         *this);
}

std::unique_ptr<SourceFile> FaultingFileSystem::openSource(const std::string& path) {
  if (beforeOpen) beforeOpen(path);
  if (std::find(unopenable.begin(), unopenable.end(), path) != unopenable.end()) {
    setLastError(refusal);
    return nullptr;
  }
  std::unique_ptr<SourceFile> file =
      limitedTo(PosixFileSystem::openSource(path), readableBytes, path);
  if (!file) return nullptr;
  if (wrapSource) file = wrapSource(path, std::move(file));
  return file;
}

std::unique_ptr<SourceFile> FaultingFileSystem::openConfiguration(const std::string& path) {
  return limitedTo(PosixFileSystem::openConfiguration(path), readableBytes, path);
}

bool FaultingFileSystem::remove(const std::string& path) {
  if (std::find(unremovable.begin(), unremovable.end(), path) != unremovable.end()) {
    setLastError(refusal);
    return false;
  }
  return PosixFileSystem::remove(path);
}

bool FaultingFileSystem::removeIfUnchanged(const std::string& path, const FileVersion& version) {
  removals.push_back(path);
  if (beforeRemove) beforeRemove(path);
  if (refuseRemoval) {
    setLastError(refusal);
    return false;
  }
  return PosixFileSystem::removeIfUnchanged(path, version);
}

FileSearch FaultingFileSystem::searchFiles(std::string_view spec) {
  if (std::find(unsearchable.begin(), unsearchable.end(), spec) != unsearchable.end()) {
    setLastError(refusal);
    return {{}, refusal};
  }
  return PosixFileSystem::searchFiles(spec);
}

std::unique_ptr<OutputFile> FaultingFileSystem::createTemporary(const std::string& stem,
                                                                std::string& path) {
  auto inner = PosixFileSystem::createTemporary(stem, path);
  if (!inner) return nullptr;
  return std::make_unique<LimitedOutputFile>(std::move(inner), *this);
}

FileSystem::PublishResult FaultingFileSystem::publish(const std::string& from,
                                                      const std::string& to) {
  if (failPublish) {
    setLastError(systemError(EIO));
    return PublishResult::kFailed;
  }
  PublishResult result = PosixFileSystem::publish(from, to);
  if (result == PublishResult::kPublished && afterPublish) afterPublish(to);
  return result;
}

bool FaultingFileSystem::syncDirectoryOf(const std::string& path) {
  if (!failDirectorySync) return PosixFileSystem::syncDirectoryOf(path);
  errno = EIO;
  return false;
}

}  // namespace postbag::testkit
