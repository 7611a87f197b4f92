/*
 * Puts a byte limit and sync failures around real temporary files. createTemporary wraps the file
 * it gets in a LimitedOutputFile, which looks up the limit and the sync switch in the owning file
 * system at each call, so a test can change them while a file is open. The byte count also lives
 * in the owner, which must outlive its files.
 */
#include "support/fake_platform.h"

namespace postbag::testing {
namespace {

class LimitedOutputFile : public OutputFile {
 public:
  LimitedOutputFile(std::unique_ptr<OutputFile> inner, FaultyFileSystem& owner)
      : inner_(std::move(inner)), owner_(owner) {}
  std::size_t write(const char* data, std::size_t size) override {
    // Compared first, as the unsigned difference would wrap. With writeLimit 10 and bytesWritten
    // 8, a write of 5 passes on 2 bytes.
    std::uint64_t room =
        owner_.writeLimit > owner_.bytesWritten ? owner_.writeLimit - owner_.bytesWritten : 0;
    std::size_t allowed = room < size ? static_cast<std::size_t>(room) : size;
    std::size_t put = inner_->write(data, allowed);
    owner_.bytesWritten += put;
    return put;
  }
  bool truncate(std::uint64_t size) override {
    // Cutting a file frees its space, as on a full disk.
    owner_.bytesWritten = size;
    return inner_->truncate(size);
  }
  bool sync() override { return !owner_.failSync && inner_->sync(); }
  bool close() override { return inner_->close(); }
  FileIdentity identity() const override { return inner_->identity(); }

 private:
  std::unique_ptr<OutputFile> inner_;
  FaultyFileSystem& owner_;
};

}  // namespace

std::unique_ptr<OutputFile> FaultyFileSystem::createTemporary(const std::string& stem,
                                                              std::string& path) {
  auto inner = PosixFileSystem::createTemporary(stem, path);
  if (!inner) return nullptr;
  return std::make_unique<LimitedOutputFile>(std::move(inner), *this);
}

}  // namespace postbag::testing
