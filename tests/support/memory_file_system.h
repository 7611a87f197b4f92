#ifndef POSTBAG_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
#define POSTBAG_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_

// A file system held in memory, enough for the packet writer: the fuzz
// targets run many thousand packets a second and must not touch the disk,
// and a unit test can look at a packet without a temporary directory.
// Header-only, as the fuzz targets link no test library.

#include <map>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "support/uncontended_lock.h"

namespace postbag::testkit {

class MemoryFileSystem : public FileSystem {
 public:
  bool exists(const std::string& path) override {
    return path == directory || files.contains(path);
  }
  std::unique_ptr<SourceFile> openSource(const std::string&) override { return nullptr; }
  std::unique_ptr<SourceFile> openConfiguration(const std::string&) override { return nullptr; }
  std::unique_ptr<OutputFile> createExclusive(const std::string& path) override {
    if (exists(path)) return nullptr;
    return std::make_unique<MemoryOutputFile>(files[path]);
  }
  std::unique_ptr<OutputFile> createTemporary(const std::string& stem, std::string& path) override {
    path = stem + ".tmp";
    return createExclusive(path);
  }
  PublishResult publish(const std::string& from, const std::string& to) override {
    if (exists(to)) return PublishResult::kTargetExists;
    auto node = files.extract(from);
    if (node.empty()) return PublishResult::kFailed;
    node.key() = to;
    files.insert(std::move(node));
    return PublishResult::kPublished;
  }
  bool remove(const std::string& path) override { return files.erase(path) == 1; }
  bool removeIfUnchanged(const std::string& path, const FileVersion&) override {
    return remove(path);
  }
  FileSearch searchFiles(std::string_view) override { return {}; }
  std::unique_ptr<FileLock> openDirectoryLock(const std::string&, std::string&) override {
    return std::make_unique<UncontendedLock>();
  }
  std::unique_ptr<FileLock> openLockFile(const std::string&, std::string&) override {
    return std::make_unique<UncontendedLock>();
  }

  std::string directory = "out";
  // Node-based, so a file's bytes stay where an open MemoryOutputFile holds them.
  std::map<std::string, std::string> files;

 private:
  class MemoryOutputFile : public OutputFile {
   public:
    explicit MemoryOutputFile(std::string& bytes) : bytes_(bytes) {}
    std::size_t write(const char* data, std::size_t size) override {
      bytes_.append(data, size);
      return size;
    }
    bool truncate(std::uint64_t size) override {
      bytes_.resize(static_cast<std::size_t>(size));
      return true;
    }
    bool sync() override { return true; }
    bool close() override { return true; }
    FileIdentity identity() const override { return {1, 1}; }

   private:
    std::string& bytes_;
  };
};

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
