#include "platform/file_status.h"

#include <sys/stat.h>
#include <time.h>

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

}  // namespace postbag
