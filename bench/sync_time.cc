// sync_time: a preload library that adds up the wall time a process spends
// waiting for its data to reach the disk, for bench/run.
//
//   POSTBAG_SYNC_TIME_FILE=FILE LD_PRELOAD=libsync_time.so COMMAND...
//
// fsync, fdatasync and sync_file_range behave as always; at exit one line is
// appended to FILE: the microseconds spent in them, and how many calls.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

long long totalMicroseconds = 0;
long long calls = 0;

long long nowMicroseconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1'000;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Times one call of the real function.
template <typename Function, typename... Arguments>
int timed(Function real, Arguments... arguments) {
  long long start = nowMicroseconds();
  int result = real(arguments...);
  totalMicroseconds += nowMicroseconds() - start;
  ++calls;
  return result;
}

__attribute__((destructor)) void report() {
  const char* path = std::getenv("POSTBAG_SYNC_TIME_FILE");
  if (path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "ae")) {
    std::fprintf(file, "%lld %lld\n", totalMicroseconds, calls);
    std::fclose(file);
  }
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  return timed(real, fd);
}

int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  return timed(real, fd);
}

int sync_file_range(int fd, off_t offset, off_t count, unsigned int flags) {
  static auto real = next<int (*)(int, off_t, off_t, unsigned int)>("sync_file_range");
  return timed(real, fd, offset, count, flags);
}

}  // extern "C"
