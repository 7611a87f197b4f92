/*
 * Marks a file as complete by appending a trailer, a magic value followed by a 64-bit FNV-1a
 * checksum of the bytes before it, and later tells whether the two still agree. Sealing and
 * checking both look for the trailer at the file's end first, then hash the content in blocks.
 * Both read with pread at explicit offsets, so the seek to the end that measures the file does not
 * disturb them.
 */
#include "seal/executable_seal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace postbag {
namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// Checksum of the first `length` bytes of `fd` into `sum`, which stays
// empty when the file ends before `length`.
FileError checksumPrefix(int fd, std::uint64_t length, std::optional<std::uint64_t>* sum) {
  sum->reset();
  std::vector<unsigned char> block(1 << 16);
  std::uint64_t state = kFnvStart;
  std::uint64_t done = 0;
  // `want` stops the last read at `length`, which keeps a trailing seal out of its own checksum:
  // for 100000 bytes the reads ask for 65536, then 34464.
  while (done < length) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
    ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return systemError(errno);
    // An early end is no system error: the caller sees success with `sum` empty.
    if (got == 0) return {};
    state = fnv1a(state, block.data(), static_cast<std::size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  *sum = state;
  return {};
}

// Reads the last kSealSize bytes of a file of `fileSize` bytes into `seal`
// and stores in `found` whether they are a seal.
FileError readSeal(int fd, off_t fileSize, unsigned char seal[kSealSize], bool* found) {
  *found = false;
  // Too short to hold a seal; going on would make the offset below negative.
  if (fileSize < static_cast<off_t>(kSealSize)) return {};
  ssize_t got = ::pread(fd, seal, kSealSize, fileSize - static_cast<off_t>(kSealSize));
  if (got < 0) return systemError(errno);
  *found = got == static_cast<ssize_t>(kSealSize) &&
           std::memcmp(seal, kSealMagic.data(), kSealMagic.size()) == 0;
  return {};
}

// `error` with its reason prefixed by what could not be done to `path`.
FileError failedTo(const char* what, const std::string& path, FileError error) {
  error.reason = std::string(what) + " " + path + ": " + error.reason;
  return error;
}

}  // namespace

// Taking and returning the state lets a file be hashed block by block: "ab" and then "c" gives the
// same result as "abc". The product wraps modulo 2^64.
std::uint64_t fnv1a(std::uint64_t state, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    state ^= data[i];
    state *= kFnvPrime;
  }
  return state;
}

FileError checkExecutableSeal(const std::string& path, bool* intact) {
  *intact = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError(errno);
  off_t size = ::lseek(fd, 0, SEEK_END);
  unsigned char seal[kSealSize];
  bool found = false;
  std::optional<std::uint64_t> sum;
  FileError error = size < 0 ? systemError(errno) : readSeal(fd, size, seal, &found);
  if (error.ok() && found) {
    error = checksumPrefix(fd, static_cast<std::uint64_t>(size) - kSealSize, &sum);
  }
  // Opened only for reading: closing it cannot lose anything.
  ::close(fd);
  // A file without a seal, or one that shrank meanwhile, returns success with `intact` false; an
  // error means it could not be read.
  if (!error.ok() || !sum) return error;
  std::uint64_t stored = 0;
  // Lowest byte first, whatever the machine's byte order: 34 12 and six zero bytes (hex) give
  // 0x1234. Each byte is widened before the shift, which reaches 56 bits.
  for (std::size_t i = 0; i < 8; ++i) stored |= std::uint64_t{seal[8 + i]} << (8 * i);
  *intact = stored == *sum;
  return {};
}

FileError sealExecutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return failedTo("cannot open", path, systemError(errno));
  off_t size = ::lseek(fd, 0, SEEK_END);
  unsigned char seal[kSealSize];
  bool found = false;
  std::optional<std::uint64_t> sum;
  FileError error = size < 0 ? systemError(errno) : readSeal(fd, size, seal, &found);
  // The whole file is hashed here; the check subtracts kSealSize from the grown size and so covers
  // the same bytes.
  if (error.ok() && !found) error = checksumPrefix(fd, static_cast<std::uint64_t>(size), &sum);
  if (!error.ok()) {
    error = failedTo("cannot read", path, error);
  } else if (found) {
    error = FileError{0, path + " is sealed already"};
  } else if (!sum) {
    error = FileError{0, "cannot read " + path + ": it ended early"};
  } else {
    std::memcpy(seal, kSealMagic.data(), kSealMagic.size());
    for (std::size_t i = 0; i < 8; ++i) seal[8 + i] = static_cast<unsigned char>(*sum >> (8 * i));
    ssize_t put = ::pwrite(fd, seal, kSealSize, size);
    if (put != static_cast<ssize_t>(kSealSize)) {
      error = failedTo("cannot write", path,
                       put < 0 ? systemError(errno) : FileError{0, "the seal was cut short"});
    }
  }
  // A failed close is reported only when nothing failed earlier, so the first error stays.
  if (::close(fd) != 0 && error.ok()) error = failedTo("cannot close", path, systemError(errno));
  return error;
}

}  // namespace postbag
