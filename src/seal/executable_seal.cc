#include "seal/executable_seal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace postbag {
namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// Checksum of the first `length` bytes of `fd`. Returns 0, or the errno
// value of a failed read, or -1 when the file ends before `length`.
int checksumPrefix(int fd, std::uint64_t length, std::uint64_t* sum) {
  std::vector<unsigned char> block(1 << 16);
  std::uint64_t state = kFnvStart;
  std::uint64_t done = 0;
  while (done < length) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
    ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return -1;
    state = fnv1a(state, block.data(), static_cast<std::size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  *sum = state;
  return 0;
}

// Reads the last kSealSize bytes of a file of `fileSize` bytes. Returns 0,
// or the errno value of a failed read, or -1 when there is no seal there.
int readSeal(int fd, off_t fileSize, unsigned char seal[kSealSize]) {
  if (fileSize < static_cast<off_t>(kSealSize)) return -1;
  ssize_t got = ::pread(fd, seal, kSealSize, fileSize - static_cast<off_t>(kSealSize));
  if (got < 0) return errno;
  if (got != static_cast<ssize_t>(kSealSize)) return -1;
  return std::memcmp(seal, kSealMagic.data(), kSealMagic.size()) == 0 ? 0 : -1;
}

}  // namespace

std::uint64_t fnv1a(std::uint64_t state, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    state ^= data[i];
    state *= kFnvPrime;
  }
  return state;
}

SealCheck checkExecutableSeal(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {SealVerdict::kUnreadable, errno};
  off_t size = ::lseek(fd, 0, SEEK_END);
  unsigned char seal[kSealSize];
  std::uint64_t sum = 0;
  int result = size < 0 ? errno : readSeal(fd, size, seal);
  if (result == 0) result = checksumPrefix(fd, static_cast<std::uint64_t>(size) - kSealSize, &sum);
  ::close(fd);
  if (result > 0) return {SealVerdict::kUnreadable, result};
  if (result < 0) return {SealVerdict::kBroken, 0};
  std::uint64_t stored = 0;
  for (std::size_t i = 0; i < 8; ++i) stored |= std::uint64_t{seal[8 + i]} << (8 * i);
  return {stored == sum ? SealVerdict::kIntact : SealVerdict::kBroken, 0};
}

bool verifyExecutableSeal(const std::string& path) {
  return checkExecutableSeal(path).verdict == SealVerdict::kIntact;
}

bool sealExecutable(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  off_t size = ::lseek(fd, 0, SEEK_END);
  unsigned char seal[kSealSize];
  std::uint64_t sum = 0;
  bool ok = false;
  if (readSeal(fd, size, seal) == 0) {
    *error = path + " is sealed already";
  } else if (checksumPrefix(fd, static_cast<std::uint64_t>(size), &sum) != 0) {
    *error = "cannot read " + path;
  } else {
    std::memcpy(seal, kSealMagic.data(), kSealMagic.size());
    for (std::size_t i = 0; i < 8; ++i) seal[8 + i] = static_cast<unsigned char>(sum >> (8 * i));
    ok = ::pwrite(fd, seal, kSealSize, size) == static_cast<ssize_t>(kSealSize);
    if (!ok) *error = "cannot write " + path;
  }
  ok = ::close(fd) == 0 && ok;
  return ok;
}

}  // namespace postbag
