#include "support/platform_doubles.h"

#include <algorithm>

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
    if (owner_.bytesWritten >= owner_.writeBackFailsAt) writeBackFailed_ = true;
    return put;
  }
  bool truncate(std::uint64_t size) override {
    // Cutting a file frees its space, as on a full disk.
    owner_.bytesWritten = size;
    return inner_->truncate(size);
  }
  bool sync() override {
    ++owner_.syncs;
    if (owner_.syncFailures > 0) {
      --owner_.syncFailures;
      return false;
    }
    return !owner_.failSync && inner_->sync();
  }
  bool writeBackFailed() const override { return writeBackFailed_ || inner_->writeBackFailed(); }
  bool close() override {
    if (owner_.failClose) writeBackFailed_ = true;
    return inner_->close() && !owner_.failClose;
  }
  FileIdentity identity() const override { return inner_->identity(); }

 private:
  std::unique_ptr<OutputFile> inner_;
  FaultingFileSystem& owner_;
  bool writeBackFailed_ = false;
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
    return got;
  }
  void rewind() override {
    inner_->rewind();
    at_ = 0;
  }
  FileVersion version() const override { return inner_->version(); }

 private:
  std::unique_ptr<SourceFile> inner_;
  std::size_t limit_;
  std::size_t at_ = 0;
};

}  // namespace

std::unique_ptr<SourceFile> FaultingFileSystem::openSource(const std::string& path) {
  if (beforeOpen) beforeOpen(path);
  if (std::find(unopenable.begin(), unopenable.end(), path) != unopenable.end()) return nullptr;
  std::unique_ptr<SourceFile> file = PosixFileSystem::openSource(path);
  if (!file) return nullptr;
  if (auto limit = readableBytes.find(path); limit != readableBytes.end()) {
    file = std::make_unique<LimitedSource>(std::move(file), limit->second);
  }
  if (wrapSource) file = wrapSource(path, std::move(file));
  return file;
}

bool FaultingFileSystem::remove(const std::string& path) {
  if (std::find(unremovable.begin(), unremovable.end(), path) != unremovable.end()) return false;
  return PosixFileSystem::remove(path);
}

bool FaultingFileSystem::removeIfUnchanged(const std::string& path, const FileVersion& version) {
  removals.push_back(path);
  if (beforeRemove) beforeRemove(path);
  return !refuseRemoval && PosixFileSystem::removeIfUnchanged(path, version);
}

std::unique_ptr<OutputFile> FaultingFileSystem::createTemporary(const std::string& stem,
                                                                std::string& path) {
  auto inner = PosixFileSystem::createTemporary(stem, path);
  if (!inner) return nullptr;
  return std::make_unique<LimitedOutputFile>(std::move(inner), *this);
}

FileSystem::PublishResult FaultingFileSystem::publish(const std::string& from,
                                                      const std::string& to) {
  if (failPublish) return PublishResult::kFailed;
  PublishResult result = PosixFileSystem::publish(from, to);
  if (result == PublishResult::kPublished && afterPublish) afterPublish(to);
  return result;
}

bool FaultingFileSystem::syncDirectoryOf(const std::string& path) {
  return !failDirectorySync && PosixFileSystem::syncDirectoryOf(path);
}

}  // namespace postbag::testkit
