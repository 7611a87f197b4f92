#ifndef POSTBAG_PLATFORM_FILE_SYSTEM_H_
#define POSTBAG_PLATFORM_FILE_SYSTEM_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/descriptor.h"
#include "platform/file_lock.h"
#include "platform/file_status.h"
#include "platform/name_list.h"
#include "platform/spool_entry.h"
#include "types/file_error.h"

namespace postbag {

// Every fallible call below follows the error convention of
// types/file_error.h: it returns a FileError, empty on success, and hands
// its results back through pointers.

// A source file opened for reading its bytes exactly as stored.
class SourceFile {
 public:
  virtual ~SourceFile() = default;

  // Reads up to `size` bytes into `buffer` and stores in `got` how many were
  // read: 0 means the end of the file. A read that fails stores 0 as well
  // and says why.
  virtual FileError read(char* buffer, std::size_t size, std::size_t* got) = 0;

  // Reads as read() does, but may hand back bytes the file already holds in
  // memory instead of copying them into `buffer`: stores in `view` the next
  // bytes, valid until the next call on the file; empty at the end or on a
  // failure.
  virtual FileError readView(char* buffer, std::size_t size, std::string_view* view) {
    std::size_t got = 0;
    FileError error = read(buffer, size, &got);
    *view = {buffer, got};
    return error;
  }

  // Sets the file back to its first byte. When that fails, every later read
  // fails with the same error: what follows never starts in the middle of
  // the file, and the file does not count as read whole. A caller may
  // therefore leave the failure to the reads that come after.
  virtual FileError rewind() = 0;

  // The file as it was when opened.
  virtual FileVersion version() const = 0;

  // How many bytes of holes (stretches a sparse file stores nothing for,
  // which read as NUL bytes) the reads since the last rewind passed over
  // without handing them out: a file may hand out each hole as one NUL byte
  // instead of all of them. NUL bytes never reach a message, and one NUL
  // ends a heading line's text as a run of them does, so the heading lookup
  // and the body come out the same either way. With the bytes read, it tells
  // a file read to its end from one cut short.
  virtual std::uint64_t holeBytesSkipped() const { return 0; }
};

// A file being written. Every operation says whether it fully succeeded.
class OutputFile {
 public:
  virtual ~OutputFile() = default;

  // Appends `size` bytes and stores in `written` how many reached the file;
  // fewer than `size` come with the reason the write stopped.
  virtual FileError write(const char* data, std::size_t size, std::size_t* written) = 0;

  // Cuts the file to `size` bytes and puts the write position there.
  virtual FileError truncate(std::uint64_t size) = 0;

  // Makes everything written so far durable. A failure is final: the data it
  // covered may be lost although a later sync reports success, so a caller
  // never tries again and trusts it.
  virtual FileError sync() = 0;

  // What the system has reported about data written to this file that could
  // not be written back to the disk, by a sync or by write-back started
  // along the way; empty while nothing was. Once set, it stays.
  virtual FileError writeBackError() const { return {}; }

  // Closes the file; further calls are refused (EBADF). A failure counts as
  // a failed write-back: some file systems write the data back only now.
  virtual FileError close() = 0;

  virtual FileIdentity identity() const = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Whether `path` names any entry: a file, a directory, or a symbolic link,
  // also one that points nowhere. An entry that cannot be looked at counts
  // as none.
  virtual bool exists(const std::string& path) = 0;

  // Whether `path` reaches an entry once its symbolic links are followed: ok
  // when it does; a link that points nowhere, or into a loop, reaches none.
  // A file system without symbolic links answers as exists() does (ENOENT).
  virtual FileError reach(const std::string& path) {
    return exists(path) ? FileError{} : systemError(ENOENT);
  }

  // When the entry `path` names was last modified, in nanoseconds since
  // 1970-01-01 00:00 UTC, into `*nanoseconds`; a symbolic link's own. A file
  // system that keeps no times reports ENOTSUP.
  virtual FileError modificationTime(const std::string& path, std::int64_t* nanoseconds);

  // Opens a regular file (a symbolic link to one counts) for reading into
  // `file`; anything else is refused.
  virtual FileError openSource(const std::string& path, std::unique_ptr<SourceFile>* file) = 0;

  // Opens a file to be read as the configuration into `file`: a regular
  // file (a symbolic link to one counts) or a pipe, never a directory, a
  // device or a socket.
  virtual FileError openConfiguration(const std::string& path,
                                      std::unique_ptr<SourceFile>* file) = 0;

  // Opens standard input as the source of one message into `file` (see
  // standard_input.h), keeping its copy in `spoolDirectory`. A file system
  // of a process without standard input has none (ENOTSUP).
  virtual FileError openStandardInput(const std::string& spoolDirectory,
                                      std::unique_ptr<SourceFile>* file);

  // Creates a new file for writing into `file`, never overwriting an
  // existing entry (EEXIST) and never following a symbolic link, with mode
  // 0640 less the umask (never readable by others).
  virtual FileError createExclusive(const std::string& path, std::unique_ptr<OutputFile>* file) = 0;

  // Opens the regular file at `path` for appending, creating it with mode
  // 0640 (less the umask) when missing; never through a symbolic link, and
  // never anything but a regular file (a FIFO or device in its place is not
  // opened for writing). The file must belong to the effective user and
  // have one link, and is reached as walkPath reaches a directory (a
  // symbolic link among the directories followed only where its owner may
  // lead the run there): one owned by another user, with a second name, or
  // behind another user's link is refused (number 0) before anything is
  // written.
  virtual FileError openForAppending(const std::string& path,
                                     std::unique_ptr<OutputFile>* file) = 0;

  // Opens the regular file at `path` for appending as openForAppending does,
  // but as a queue that other programs share (a mailer's flow file): one
  // that another user owns, or that has a second name, is opened too, and
  // a missing one is created with mode 0660 less the umask, so that a
  // mailer of the same group may rewrite it. Never through a symbolic link,
  // never anything but a regular file.
  virtual FileError openSharedForAppending(const std::string& path,
                                           std::unique_ptr<OutputFile>* file) {
    return openForAppending(path, file);
  }

  // Creates a new file named `stem` followed by a suffix that makes the name
  // unique, ending in ".tmp", into `file`, and stores its path in `path`
  // (emptied on failure).
  virtual FileError createTemporary(const std::string& stem, std::string* path,
                                    std::unique_ptr<OutputFile>* file) = 0;

  // Gives the file at `from` the name `to` without ever replacing an entry
  // that `to` already names (EEXIST: nothing changed), then makes the new
  // name durable. When the name was given but cannot be made durable, it is
  // taken back (removed while it still names the file, the directory synced
  // where possible) and the failed sync is the error: only success leaves
  // the file visible under `to`, unless even that removal fails, which sets
  // `leftVisible`. `leftVisible` is false on every other outcome.
  virtual FileError publish(const std::string& from, const std::string& to, bool* leftVisible) = 0;

  // Deletes a file.
  virtual FileError remove(const std::string& path) = 0;

  // Deletes the file at `path` only while it is still `version`: a file that
  // has changed or been replaced since it was read keeps what is new in it,
  // which fails with number 0.
  virtual FileError removeIfUnchanged(const std::string& path, const FileVersion& version) = 0;

  // Whether the run could delete the entry `path` (see checkSpoolRemoval):
  // ok when it could, else why not. A file system without owners and modes
  // lets every entry go.
  virtual FileError checkRemoval(const std::string& /*path*/) { return {}; }

  // The directory search: stores in `names` the names of the regular files
  // that match the last component of `spec`, in ascending byte order. A
  // directory that exists but could not be read whole fails and leaves
  // `names` empty, so that it is told from one in which nothing matched. See
  // directory_search.h.
  virtual FileError searchFiles(std::string_view spec, NameList* names) = 0;

  // Makes the directory `path` (mode 0777 less the umask) unless a directory
  // is there already, and then makes its name durable. Anything else in its
  // place is refused (ENOTDIR). A file system without directories of its
  // own refuses it (ENOTSUP).
  virtual FileError createDirectory(const std::string& /*path*/) { return systemError(ENOTSUP); }

  // Makes the entries of the directory holding `path` durable: a file just
  // created there survives a crash under its name.
  virtual FileError syncDirectoryOf(const std::string& /*path*/) { return {}; }

  // The absolute path of the directory `directory`, with its symbolic links
  // resolved, into `absolute`.
  virtual FileError absoluteDirectory(const std::string& directory, std::string* absolute) {
    *absolute = directory;
    return directory.starts_with('/') ? FileError{} : systemError(ENOTSUP);
  }

  // Opens the directory `path` to be locked into `lock`. ENOTDIR when `path`
  // is no directory, which leaves nothing to lock.
  virtual FileError openDirectoryLock(const std::string& path, std::unique_ptr<FileLock>* lock) = 0;

  // Opens the lock file at `path` into `lock`, a regular file that every
  // user may open: created with mode 0666 whatever the umask when missing,
  // never through a symbolic link. Anything else in its place (a directory,
  // a pipe, a file this user may not read, a file owned by another user
  // than root or the effective user: see checkLockFileTrusted) is an error.
  virtual FileError openLockFile(const std::string& path, std::unique_ptr<FileLock>* lock) = 0;

  // What openLockFile(path) would meet, found without creating, locking or
  // changing anything: the file that stands at `path` is opened for reading
  // and asked what a run asks it; a missing one needs a directory in which
  // the run may create it. A file system whose lock files are always had
  // answers ok.
  virtual FileError checkLockFile(const std::string& /*path*/) { return {}; }

  // Whether the run may create and remove files in the directory `path`
  // (see checkDirectoryWritable): nothing is created to find out. A file
  // system without owners and modes lets every directory be written.
  virtual FileError checkWritableDirectory(const std::string& /*path*/) { return {}; }
};

// Where the kernel shows a process its own descriptors as names that open
// the very file each descriptor holds.
inline constexpr const char* kDescriptorDirectory = "/proc/self/fd";

// The real file system through POSIX calls.
//
// A spool directory, the directory part of a search's specification or of a
// source's path, is reached once, component by component (see
// openDirectoryWalked), at its first search or open, and held open for as
// long as the file system lives: every later open, check and removal of a
// name in it is made relative to that descriptor, so that a directory
// renamed or replaced by a link meanwhile leads none of them elsewhere.
class PosixFileSystem : public FileSystem {
 public:
  // Sources are opened through `descriptorDirectory` (see openSpoolSource);
  // tests name a missing one to run the way of a system without /proc.
  explicit PosixFileSystem(std::string descriptorDirectory = kDescriptorDirectory)
      : descriptorDirectory_(std::move(descriptorDirectory)) {}

  bool exists(const std::string& path) override;
  FileError reach(const std::string& path) override;
  FileError modificationTime(const std::string& path, std::int64_t* nanoseconds) override;
  FileError openSource(const std::string& path, std::unique_ptr<SourceFile>* file) override;
  FileError openConfiguration(const std::string& path, std::unique_ptr<SourceFile>* file) override;
  FileError openStandardInput(const std::string& spoolDirectory,
                              std::unique_ptr<SourceFile>* file) override;
  FileError createExclusive(const std::string& path, std::unique_ptr<OutputFile>* file) override;
  FileError openForAppending(const std::string& path, std::unique_ptr<OutputFile>* file) override;
  FileError openSharedForAppending(const std::string& path,
                                   std::unique_ptr<OutputFile>* file) override;
  FileError createTemporary(const std::string& stem, std::string* path,
                            std::unique_ptr<OutputFile>* file) override;
  FileError publish(const std::string& from, const std::string& to, bool* leftVisible) override;
  FileError remove(const std::string& path) override;
  FileError removeIfUnchanged(const std::string& path, const FileVersion& version) override;
  FileError checkRemoval(const std::string& path) override;
  FileError searchFiles(std::string_view spec, NameList* names) override;
  FileError openDirectoryLock(const std::string& path, std::unique_ptr<FileLock>* lock) override;
  FileError openLockFile(const std::string& path, std::unique_ptr<FileLock>* lock) override;
  FileError checkLockFile(const std::string& path) override;
  FileError checkWritableDirectory(const std::string& path) override;
  FileError createDirectory(const std::string& path) override;
  FileError syncDirectoryOf(const std::string& path) override;
  FileError absoluteDirectory(const std::string& directory, std::string* absolute) override;

 private:
  // A spool directory reached: its descriptor, and what it lets the run
  // remove, checked at the first removal check after each search of it.
  struct SpoolDirectory {
    Descriptor descriptor;
    std::optional<DirectoryRemoval> removal;
  };

  // The spool directory that holds `path` into `*directory` and the name of
  // the entry in it into `*name`.
  FileError spoolDirectoryOf(std::string_view path, SpoolDirectory** directory, std::string* name);

  std::string descriptorDirectory_;
  // The files opened as configurations: standard input that is one of them
  // holds configuration lines, not a message.
  std::vector<FileIdentity> configurations_;
  // The spool directories reached, by the directory part of the paths that
  // name them as written ("" for the working directory).
  std::unordered_map<std::string, SpoolDirectory> spoolDirectories_;
};

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_FILE_SYSTEM_H_
