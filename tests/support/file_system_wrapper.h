#ifndef POSTBAG_TESTS_SUPPORT_FILE_SYSTEM_WRAPPER_H_
#define POSTBAG_TESTS_SUPPORT_FILE_SYSTEM_WRAPPER_H_

// A file system that hands every call on to another one, for a double that
// changes a few calls and leaves the rest as they are (leveldb's EnvWrapper
// does this for its Env). Every call of FileSystem is forwarded, those with
// a default in FileSystem too: a double never answers with a default that
// the file system underneath does not give.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace postbag::testkit {

class FileSystemWrapper : public FileSystem {
 public:
  // `target` must outlive the wrapper; it may still be under construction.
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  FileSystem& target() { return target_; }

  bool exists(const std::string& path) override { return target_.exists(path); }
  FileError reach(const std::string& path) override { return target_.reach(path); }
  FileError modificationTime(const std::string& path, std::int64_t* nanoseconds) override {
    return target_.modificationTime(path, nanoseconds);
  }
  FileError openSource(const std::string& path, std::unique_ptr<SourceFile>* file) override {
    return target_.openSource(path, file);
  }
  FileError openConfiguration(const std::string& path, std::unique_ptr<SourceFile>* file) override {
    return target_.openConfiguration(path, file);
  }
  FileError openStandardInput(const std::string& spoolDirectory,
                              std::unique_ptr<SourceFile>* file) override {
    return target_.openStandardInput(spoolDirectory, file);
  }
  FileError createExclusive(const std::string& path, std::unique_ptr<OutputFile>* file) override {
    return target_.createExclusive(path, file);
  }
  FileError openForAppending(const std::string& path, std::unique_ptr<OutputFile>* file) override {
    return target_.openForAppending(path, file);
  }
  FileError openSharedForAppending(const std::string& path,
                                   std::unique_ptr<OutputFile>* file) override {
    return target_.openSharedForAppending(path, file);
  }
  FileError createTemporary(const std::string& stem, std::string* path,
                            std::unique_ptr<OutputFile>* file) override {
    return target_.createTemporary(stem, path, file);
  }
  FileError publish(const std::string& from, const std::string& to, bool* leftVisible) override {
    return target_.publish(from, to, leftVisible);
  }
  FileError remove(const std::string& path) override { return target_.remove(path); }
  FileError removeIfUnchanged(const std::string& path, const FileVersion& version) override {
    return target_.removeIfUnchanged(path, version);
  }
  FileError checkRemoval(const std::string& path) override { return target_.checkRemoval(path); }
  FileError searchFiles(std::string_view spec, NameList* names) override {
    return target_.searchFiles(spec, names);
  }
  FileError createDirectory(const std::string& path) override {
    return target_.createDirectory(path);
  }
  FileError syncDirectoryOf(const std::string& path) override {
    return target_.syncDirectoryOf(path);
  }
  FileError absoluteDirectory(const std::string& directory, std::string* absolute) override {
    return target_.absoluteDirectory(directory, absolute);
  }
  FileError openDirectoryLock(const std::string& path, std::unique_ptr<FileLock>* lock) override {
    return target_.openDirectoryLock(path, lock);
  }
  FileError openLockFile(const std::string& path, std::unique_ptr<FileLock>* lock) override {
    return target_.openLockFile(path, lock);
  }
  FileError checkLockFile(const std::string& path) override { return target_.checkLockFile(path); }
  FileError checkWritableDirectory(const std::string& path) override {
    return target_.checkWritableDirectory(path);
  }

 private:
  FileSystem& target_;
};

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_FILE_SYSTEM_WRAPPER_H_
