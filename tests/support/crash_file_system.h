#ifndef POSTBAG_TESTS_SUPPORT_CRASH_FILE_SYSTEM_H_
#define POSTBAG_TESTS_SUPPORT_CRASH_FILE_SYSTEM_H_

// A file system held in memory that can crash: it keeps what was synced apart
// from what was only written, so that a test can see what a power loss at
// any moment would leave.
//
// File data is durable once the file is synced; a name is durable once its
// directory is synced, which publish() does for the new name as the real one
// does. remove() and everything else change only what the running program
// sees. crash() drops everything that is not durable: the harshest of the
// states a crash may leave.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/uncontended_lock.h"

namespace postbag::testkit {

class CrashFileSystem : public FileSystem {
 public:
  // Paths are as the program gives them, with "/" between components;
  // directories must exist before files are made in them.
  using Files = std::map<std::string, std::string>;  // path to contents

  CrashFileSystem();

  // Adds a directory or a file that was durable before the run.
  void addDirectory(const std::string& path);
  void addFile(const std::string& path, const std::string& contents);

  // The files the running program sees, and those a crash now would leave.
  Files visibleFiles() const;
  Files durableFiles() const;

  // Loses everything that was not durable; open files keep writing into
  // what is left, as if their program went on.
  void crash();

  // Every change that matters for a crash, in order ("write PATH", "sync PATH",
  // "publish FROM TO", "sync directory DIR", "remove PATH", ...).
  std::vector<std::string> operations;

  // Writes past this many bytes in all fail, as on a full disk.
  std::uint64_t writeLimit = static_cast<std::uint64_t>(-1);

  // Called after every change with its number (from 1), so that a test can
  // take the durable state at each moment a crash could come.
  std::function<void(std::size_t)> afterChange;

  bool exists(const std::string& path) override;
  FileError openSource(const std::string& path, std::unique_ptr<SourceFile>* file) override;
  FileError openConfiguration(const std::string& path, std::unique_ptr<SourceFile>* file) override;
  FileError createExclusive(const std::string& path, std::unique_ptr<OutputFile>* file) override;
  // The crashes explored write no log.
  FileError openForAppending(const std::string&, std::unique_ptr<OutputFile>* file) override {
    file->reset();
    return FileError{0, "no log in the crash model"};
  }
  FileError createTemporary(const std::string& stem, std::string* path,
                            std::unique_ptr<OutputFile>* file) override;
  FileError publish(const std::string& from, const std::string& to, bool* leftVisible) override;
  FileError remove(const std::string& path) override;
  FileError removeIfUnchanged(const std::string& path, const FileVersion& version) override;
  FileError searchFiles(std::string_view spec, NameList* names) override;
  // Locks change nothing a crash leaves: granted at once, never recorded.
  FileError openDirectoryLock(const std::string&, std::unique_ptr<FileLock>* lock) override {
    *lock = std::make_unique<UncontendedLock>();
    return {};
  }
  FileError openLockFile(const std::string&, std::unique_ptr<FileLock>* lock) override {
    *lock = std::make_unique<UncontendedLock>();
    return {};
  }

 private:
  friend class CrashOutputFile;

  struct Inode {
    bool directory = false;
    std::string durable;
    std::string visible;
    std::int64_t modified = 0;
  };
  struct Directory {
    std::map<std::string, std::uint64_t> durable;  // name to inode
    std::map<std::string, std::uint64_t> visible;
  };

  std::uint64_t newInode(bool directory, const std::string& contents);
  Directory* directoryOf(const std::string& path);
  const std::uint64_t* visibleInode(const std::string& path);
  Files files(bool durable) const;
  void changed(const std::string& what);

  std::map<std::uint64_t, Inode> inodes_;
  std::map<std::string, Directory> directories_;  // by path, "" for the top
  std::uint64_t nextInode_ = 1;
  std::uint64_t bytesWritten_ = 0;
  std::int64_t clock_ = 0;
};

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_CRASH_FILE_SYSTEM_H_
