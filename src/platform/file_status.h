#ifndef POSTBAG_PLATFORM_FILE_STATUS_H_
#define POSTBAG_PLATFORM_FILE_STATUS_H_

#include <cstddef>
#include <cstdint>

#include "types/file_error.h"

struct stat;
struct timespec;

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

// What a stat(2) result tells of the file it describes.
FileIdentity identityOf(const struct stat& st);
FileVersion versionOf(const struct stat& st);

// A time as nanoseconds since 1970-01-01 00:00 UTC.
std::int64_t nanosecondsOf(const struct timespec& time);

// Whether the effective user may create and remove entries in the directory
// `path` names relative to the directory open at `directory` (AT_FDCWD: the
// working directory): ok when it may, else why not (EACCES; EROFS for a
// read-only mount). Nothing is created to find out.
FileError checkDirectoryWritable(int directory, const char* path);

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_FILE_STATUS_H_
