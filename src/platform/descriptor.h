#ifndef POSTBAG_PLATFORM_DESCRIPTOR_H_
#define POSTBAG_PLATFORM_DESCRIPTOR_H_

#include <unistd.h>

#include <utility>

namespace postbag {

// A file descriptor that is closed with its owner, unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor now, for a caller that must know how the close
  // went: close(2)'s result, 0 or -1 with errno set. The descriptor is
  // released either way (on Linux even after EINTR).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_DESCRIPTOR_H_
