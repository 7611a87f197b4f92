/*
 * Keeps files as strings in a map from path to bytes, and the output files it hands out write
 * straight into those strings. A packet can thus be created as a temporary, written and published
 * under its final name, after which a test reads it from `files`. Opening a source or
 * configuration fails with ENOENT, and a search succeeds without finding names.
 */
#ifndef POSTBAG_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
#define POSTBAG_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_

// A file system held in memory, enough for the packet writer: the fuzz
// targets run many thousand packets a second and must not touch the disk,
// and a unit test can look at a packet without a temporary directory.
// Header-only, as the fuzz targets link no test library.

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "support/uncontended_lock.h"

namespace postbag::testkit {

class MemoryFileSystem : public FileSystem {
 public:
  // The one directory counts as existing too, so creating or publishing onto its name gives
  // EEXIST.
  bool exists(const std::string& path) override {
    return path == directory || files.contains(path);
  }
  FileError openSource(const std::string&, std::unique_ptr<SourceFile>* file) override {
    file->reset();
    return systemError(ENOENT);
  }
  FileError openConfiguration(const std::string&, std::unique_ptr<SourceFile>* file) override {
    file->reset();
    return systemError(ENOENT);
  }
  FileError createExclusive(const std::string& path, std::unique_ptr<OutputFile>* file) override {
    file->reset();
    // This check must come before files[path], which inserts an empty entry for a new name.
    if (exists(path)) return systemError(EEXIST);
    *file = std::make_unique<MemoryOutputFile>(files[path]);
    return {};
  }
  // Existing bytes are kept and writes go behind them; a missing file starts empty.
  FileError openForAppending(const std::string& path, std::unique_ptr<OutputFile>* file) override {
    *file = std::make_unique<MemoryOutputFile>(files[path]);
    return {};
  }
  // The name is fixed by the stem: "out/x" always gives "out/x.tmp". A second temporary with that
  // stem fails with EEXIST until the first is published or removed.
  FileError createTemporary(const std::string& stem, std::string* path,
                            std::unique_ptr<OutputFile>* file) override {
    *path = stem + ".tmp";
    return createExclusive(*path, file);
  }
  FileError publish(const std::string& from, const std::string& to, bool* leftVisible) override {
    *leftVisible = false;
    if (exists(to)) return systemError(EEXIST);
    // Moving the map node changes the key without moving the string, so a file still open under
    // `from` goes on writing to the published one. A taken `to` was refused above, leaving `from`
    // untouched.
    auto node = files.extract(from);
    if (node.empty()) return systemError(ENOENT);
    node.key() = to;
    files.insert(std::move(node));
    return {};
  }
  FileError remove(const std::string& path) override {
    return files.erase(path) == 1 ? FileError{} : systemError(ENOENT);
  }
  // The version is ignored: a file is removed even if it has changed.
  FileError removeIfUnchanged(const std::string& path, const FileVersion&) override {
    return remove(path);
  }
  FileError searchFiles(std::string_view, NameList* names) override {
    names->clear();
    return {};
  }
  FileError openDirectoryLock(const std::string&, std::unique_ptr<FileLock>* lock) override {
    *lock = std::make_unique<UncontendedLock>();
    return {};
  }
  FileError openLockFile(const std::string&, std::unique_ptr<FileLock>* lock) override {
    *lock = std::make_unique<UncontendedLock>();
    return {};
  }

  std::string directory = "out";
  // Node-based, so a file's bytes stay where an open MemoryOutputFile holds them.
  std::map<std::string, std::string> files;

 private:
  // Holds a reference into `files`, not a copy, so the map entry must outlive any further write or
  // truncate.
  class MemoryOutputFile : public OutputFile {
   public:
    explicit MemoryOutputFile(std::string& bytes) : bytes_(bytes) {}
    FileError write(const char* data, std::size_t size, std::size_t* written) override {
      bytes_.append(data, size);
      *written = size;
      return {};
    }
    FileError truncate(std::uint64_t size) override {
      // Growing a file this way fills the new part with zero bytes.
      bytes_.resize(static_cast<std::size_t>(size));
      return {};
    }
    FileError sync() override { return {}; }
    FileError close() override { return {}; }
    FileIdentity identity() const override { return {1, 1}; }

   private:
    std::string& bytes_;
  };
};

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
