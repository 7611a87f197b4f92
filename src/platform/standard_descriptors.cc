#include "platform/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace postbag {

void openClosedStandardDescriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // Without /dev/null (a bare chroot), the root directory holds the place:
    // every write to it fails, so nothing can reach a file there either.
    if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY);
    if (opened < 0 || opened == fd) continue;
    // The lower descriptors are open by now, so `opened` is `fd` unless
    // something unusual happened; move it there.
    ::dup2(opened, fd);
    ::close(opened);
  }
}

}  // namespace postbag
