#ifndef POSTBAG_PLATFORM_FILE_SYSTEM_H_
#define POSTBAG_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postbag {

// Names one file whatever path reaches it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What tells that a file is still the one that was read.
struct FileVersion {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const {
    return static_cast<std::size_t>(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
  }
};

// Why an operation on a file failed: the system's error number (an errno
// value) and its text, or, where the system reported no error, number 0 and
// the cause in words.
struct FileError {
  int number = 0;
  std::string reason;
};

// The error the system reports as `number`, with the system's text for it.
FileError systemError(int number);

// What a directory search found. `failure` is set when the directory exists
// but could not be read whole; `names` is then empty. A directory that does
// not exist is no failure: nothing matches in it.
struct FileSearch {
  std::vector<std::string> names;
  std::optional<FileError> failure;
};

// A source file opened for reading its bytes exactly as stored.
class SourceFile {
 public:
  virtual ~SourceFile() = default;

  // Reads up to `size` bytes into `buffer` and returns how many were read.
  // 0 means the end of the file; a read error counts as the end of the file.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;

  // Reads as read() does, but may hand back bytes the file already holds in
  // memory instead of copying them into `buffer`: returns a view of the next
  // bytes, valid until the next call on the file; empty at the end.
  virtual std::string_view readView(char* buffer, std::size_t size) {
    return {buffer, read(buffer, size)};
  }

  // Sets the file back to its first byte. When that fails, every later read
  // reports the end of the file, as a read error does: what follows never
  // starts in the middle of the file, and the file does not count as read
  // whole.
  virtual void rewind() = 0;

  // The file as it was when opened.
  virtual FileVersion version() const = 0;

  // Why the last read or rewind that failed did; number 0 and no reason
  // while none has failed.
  virtual FileError lastError() const { return {}; }
};

// A file being written. Every operation reports whether it fully succeeded.
class OutputFile {
 public:
  virtual ~OutputFile() = default;

  // Appends `size` bytes and returns how many reached the file; fewer than
  // `size` means the write failed.
  virtual std::size_t write(const char* data, std::size_t size) = 0;

  // Cuts the file to `size` bytes and puts the write position there.
  virtual bool truncate(std::uint64_t size) = 0;

  // Makes everything written so far durable. A failure is final: the data it
  // covered may be lost although a later sync reports success, so a caller
  // never tries again and trusts it.
  virtual bool sync() = 0;

  // Whether the system has reported that data written to this file could not
  // be written back to the disk, by a sync or by write-back started along the
  // way. Once true it stays true.
  virtual bool writeBackFailed() const { return false; }

  // Closes the file; further calls are refused. A failure counts as a failed
  // write-back: some file systems write the data back only now.
  virtual bool close() = 0;

  virtual FileIdentity identity() const = 0;

  // Why the last operation that failed did (a failed write-back included);
  // number 0 and no reason while none has failed.
  virtual FileError lastError() const { return {}; }
};

// An exclusive flock(2) lock on one open file or directory. Every process
// that opens the same file meets the same lock. The lock belongs to the open
// descriptor, so destroying this object, and the end of the process however
// it ends, releases it.
class FileLock {
 public:
  virtual ~FileLock() = default;

  // Waits while another process holds the lock, then holds it. Returns false,
  // with the system's reason in `reason`, when the file system cannot lock.
  virtual bool lock(std::string& reason) = 0;

  // Releases a lock held; the file stays open for the next lock().
  virtual void unlock() = 0;
};

class FileSystem {
 public:
  enum class PublishResult {
    kPublished,     // the file has its new name, durably
    kTargetExists,  // `to` was taken; nothing changed
    kFailed,        // the file is not under `to`
    kLeftVisible,   // the name was given but could be neither made durable nor taken back
  };

  virtual ~FileSystem() = default;

  // Whether `path` names any entry: a file, a directory, or a symbolic link,
  // also one that points nowhere.
  virtual bool exists(const std::string& path) = 0;

  // Whether `path` reaches an entry once its symbolic links are followed: a
  // link that points nowhere, or into a loop, reaches none. A file system
  // without symbolic links answers as exists() does.
  virtual bool existsFollowingLinks(const std::string& path) { return exists(path); }

  // Opens a regular file (a symbolic link to one counts) for reading.
  // Returns null when it cannot be opened or is anything else.
  virtual std::unique_ptr<SourceFile> openSource(const std::string& path) = 0;

  // Opens a file to be read as the configuration: a regular file (a symbolic
  // link to one counts) or a pipe, never a directory, a device or a socket.
  // Returns null on failure.
  virtual std::unique_ptr<SourceFile> openConfiguration(const std::string& path) = 0;

  // Creates a new file for writing, never overwriting an existing entry and
  // never following a symbolic link. Returns null on failure.
  virtual std::unique_ptr<OutputFile> createExclusive(const std::string& path) = 0;

  // Creates a new file named `stem` followed by a suffix that makes the name
  // unique, ending in ".tmp"; stores its path in `path`. Null on failure.
  virtual std::unique_ptr<OutputFile> createTemporary(const std::string& stem,
                                                      std::string& path) = 0;

  // Gives the file at `from` the name `to` without ever replacing an entry
  // that `to` already names, then makes the new name durable. When the name
  // was given but cannot be made durable, it is taken back (removed while it
  // still names the file, the directory synced where possible): only
  // kPublished leaves the file visible under `to`, unless even that removal
  // fails (kLeftVisible).
  virtual PublishResult publish(const std::string& from, const std::string& to) = 0;

  // Deletes a file; reports whether it is gone.
  virtual bool remove(const std::string& path) = 0;

  // Deletes the file at `path` only while it is still `version`: a file that
  // has changed or been replaced since it was read keeps what is new in it.
  virtual bool removeIfUnchanged(const std::string& path, const FileVersion& version) = 0;

  // The directory search: the names of the regular files that match the
  // last component of `spec`, in ascending byte order, with its outcome, so
  // that a directory that could not be read is told from one in which
  // nothing matched. See directory_search.h.
  virtual FileSearch searchFiles(std::string_view spec) = 0;

  // Why the last of the operations above that failed did so: each failure
  // sets it (removeIfUnchanged also for a file that changed), so it is read
  // right after the failure it explains.
  virtual FileError lastError() const { return {}; }

  // Opens the directory `path` to be locked. Null on failure, with the
  // system's reason in `reason`; `reason` stays empty when `path` is no
  // directory, which leaves nothing to lock.
  virtual std::unique_ptr<FileLock> openDirectoryLock(const std::string& path,
                                                      std::string& reason) = 0;

  // Opens the lock file at `path`, a regular file that every user may open:
  // created with mode 0666 whatever the umask when missing, never through a
  // symbolic link. Null on failure, with the system's reason in `reason`.
  virtual std::unique_ptr<FileLock> openLockFile(const std::string& path, std::string& reason) = 0;
};

// The real file system through POSIX calls.
class PosixFileSystem : public FileSystem {
 public:
  bool exists(const std::string& path) override;
  bool existsFollowingLinks(const std::string& path) override;
  std::unique_ptr<SourceFile> openSource(const std::string& path) override;
  std::unique_ptr<SourceFile> openConfiguration(const std::string& path) override;
  std::unique_ptr<OutputFile> createExclusive(const std::string& path) override;
  std::unique_ptr<OutputFile> createTemporary(const std::string& stem, std::string& path) override;
  PublishResult publish(const std::string& from, const std::string& to) override;
  bool remove(const std::string& path) override;
  bool removeIfUnchanged(const std::string& path, const FileVersion& version) override;
  FileSearch searchFiles(std::string_view spec) override;
  FileError lastError() const override { return lastError_; }
  std::unique_ptr<FileLock> openDirectoryLock(const std::string& path,
                                              std::string& reason) override;
  std::unique_ptr<FileLock> openLockFile(const std::string& path, std::string& reason) override;

 protected:
  // Makes the entries of the directory holding `path` durable.
  virtual bool syncDirectoryOf(const std::string& path);

  // Records why an operation failed, for lastError().
  void setLastError(FileError error) { lastError_ = std::move(error); }

 private:
  // Records errno as the reason of the failure that just happened.
  void recordErrno();

  FileError lastError_;
};

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_FILE_SYSTEM_H_
