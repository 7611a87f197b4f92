#include "platform/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace postbag {

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FileVersion versionOf(const struct stat& st) {
  return FileVersion{identityOf(st), static_cast<std::uint64_t>(st.st_size),
                     nanosecondsOf(st.st_mtim)};
}

std::int64_t nanosecondsOf(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileError checkDirectoryWritable(int directory, const char* path) {
  // access(2) also tells a read-only mount (EROFS); AT_EACCESS asks for the
  // effective user where it differs from the real one.
  int flags = ::getuid() == ::geteuid() && ::getgid() == ::getegid() ? 0 : AT_EACCESS;
  if (::faccessat(directory, path, W_OK | X_OK, flags) != 0) return systemError(errno);
  return {};
}

}  // namespace postbag
