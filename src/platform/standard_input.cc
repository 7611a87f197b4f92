#include "platform/standard_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/descriptor.h"
#include "platform/file_status.h"
#include "platform/spool_entry.h"
#include "platform/stop_signals.h"

namespace postbag {
namespace {

// The block the input is copied through: the size of the message writer's
// own read block, so that a message from standard input needs no more
// memory than one from a file.
constexpr std::size_t kCopyBlockSize = 256 * 1024;

// The copy: a regular file of this process alone.
class SpooledInput : public SourceFile {
 public:
  SpooledInput(Descriptor fd, FileVersion version) : fd_(std::move(fd)), version_(version) {}

  FileError read(char* buffer, std::size_t size, std::size_t* got) override {
    *got = 0;
    for (;;) {
      ssize_t result = ::read(fd_.get(), buffer, size);
      if (result >= 0) {
        *got = static_cast<std::size_t>(result);
        return {};
      }
      if (errno == EINTR && processStopSignal() == 0) continue;
      return systemError(errno);
    }
  }

  FileError rewind() override {
    if (::lseek(fd_.get(), 0, SEEK_SET) == 0) return {};
    return systemError(errno);
  }

  FileVersion version() const override { return version_; }

 private:
  Descriptor fd_;
  FileVersion version_;
};

bool isDevNull(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

// An unnamed file in `directory`, open for reading and writing.
FileError openSpool(const std::string& directory, Descriptor* fd) {
  *fd = Descriptor(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd->valid()) return {};
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return systemError(errno);
  std::string stem = directory + (directory.ends_with('/') ? "" : "/") + ".postbag-stdin." +
                     std::to_string(::getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = stem + "." + std::to_string(attempt) + ".tmp";
    *fd =
        Descriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd->valid()) {
      ::unlink(path.c_str());
      return {};
    }
    if (errno != EEXIST) break;
  }
  return systemError(errno);
}

FileError writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR && processStopSignal() == 0) continue;
      return systemError(errno);
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return {};
}

// Copies standard input to its end into `spool`.
FileError copyInput(bool waitable, int spool) {
  std::unique_ptr<char[]> block(new char[kCopyBlockSize]);
  for (;;) {
    // A pipe or socket is waited on where a stop signal cannot slip in
    // unseen; the read after it then never blocks. A descriptor another
    // process made non-blocking is waited on again.
    if (waitable) {
      if (FileError waited = awaitInput(STDIN_FILENO); !waited.ok()) return waited;
    }
    ssize_t got = ::read(STDIN_FILENO, block.get(), kCopyBlockSize);
    if (got == 0) return {};
    if (got < 0) {
      int error = errno;
      if (error == EINTR && processStopSignal() == 0) continue;
      if ((error == EAGAIN || error == EWOULDBLOCK) && waitable) continue;
      return systemError(error);
    }
    if (FileError error = writeAll(spool, block.get(), static_cast<std::size_t>(got));
        !error.ok()) {
      return FileError{error.number, "cannot keep a copy of it: " + error.reason};
    }
  }
}

}  // namespace

FileError copyStandardInput(const std::string& spoolDirectory,
                            const std::vector<FileIdentity>& configurations,
                            std::unique_ptr<SourceFile>* file) {
  file->reset();
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return systemError(errno);
  if (::isatty(STDIN_FILENO) == 1)
    return FileError{ENOTTY,
                     "standard input is a terminal (PACK - reads a pipe or a redirected file)"};
  if (std::find(configurations.begin(), configurations.end(), identityOf(st)) !=
      configurations.end()) {
    return FileError{0, "standard input is the configuration file"};
  }
  bool waitable = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  if (S_ISDIR(st.st_mode)) return systemError(EISDIR);
  if (!waitable && !S_ISREG(st.st_mode) && !isDevNull(st)) {
    return FileError{0, "standard input is a device other than /dev/null"};
  }
  Descriptor spool;
  if (FileError error = openSpool(spoolDirectory, &spool); !error.ok()) {
    return FileError{error.number,
                     "cannot keep a copy of it in " + spoolDirectory + ": " + error.reason};
  }
  FileError error = copyInput(waitable, spool.get());
  struct stat copied {};
  if (error.ok() && ::fstat(spool.get(), &copied) != 0) error = systemError(errno);
  if (error.ok() && ::lseek(spool.get(), 0, SEEK_SET) != 0) error = systemError(errno);
  if (!error.ok()) return error;
  *file = std::make_unique<SpooledInput>(std::move(spool), versionOf(copied));
  return {};
}

}  // namespace postbag
