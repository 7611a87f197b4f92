#ifndef POSTBAG_PLATFORM_FILE_LOCK_H_
#define POSTBAG_PLATFORM_FILE_LOCK_H_

#include <memory>
#include <string>

#include "types/file_error.h"

namespace postbag {

// An exclusive flock(2) lock on one open file or directory. Every process
// that opens the same file meets the same lock. The lock belongs to the open
// descriptor, so destroying this object, and the end of the process however
// it ends, releases it.
class FileLock {
 public:
  virtual ~FileLock() = default;

  // Takes the lock; while another process holds it, waits for it at most
  // `milliseconds` (0: not at all), counted as relative time, and less when
  // a stop signal arrives meanwhile. `*taken` tells whether the lock is held
  // now. A lock file counts as taken only while its path still names the
  // file locked: a file put in its place is opened and locked instead. An
  // error means the lock cannot be had at all: the file system cannot lock,
  // or what now stands at the lock file's path cannot be opened as one.
  virtual FileError lock(int milliseconds, bool* taken) = 0;

  // Whether the lock taken still keeps out every run that locks the same
  // path: false once another file has taken the place of a lock file, since
  // a run that opens the path now locks that one. A directory's lock does.
  virtual bool stillAtPath() { return true; }

  // Releases a lock held; the file stays open for the next lock().
  virtual FileError unlock() = 0;
};

// The lock of the directory `path` (see FileSystem::openDirectoryLock).
FileError openPosixDirectoryLock(const std::string& path, std::unique_ptr<FileLock>* lock);

// The lock file at `path` (see FileSystem::openLockFile).
FileError openPosixLockFile(const std::string& path, std::unique_ptr<FileLock>* lock);

// Whether the lock file open at `fd` keeps out every run that locks its
// path: a regular file (EISDIR for a directory, "not a regular file" for
// anything else), owned by root or by the effective user ("owned by another
// user"). Every lock file is asked this before it is used, by a run and by a
// check alike.
FileError checkLockFileTrusted(int fd);

// What openPosixLockFile(path) would meet, found without creating, locking
// or changing anything (see FileSystem::checkLockFile).
FileError checkPosixLockFile(const std::string& path);

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_FILE_LOCK_H_
