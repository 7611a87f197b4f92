#include "platform/path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace postbag {
namespace {

// As many links as the kernel follows in one path before it gives ELOOP.
constexpr int kLinksFollowed = 40;

// The target of the symbolic link held by `link`, read from that link
// itself, so that it is the link whose owner was looked at.
FileError readTarget(int link, std::string* target) {
  std::string text(PATH_MAX, '\0');
  ssize_t got = ::readlinkat(link, "", text.data(), text.size());
  if (got < 0) return systemError(errno);
  if (static_cast<std::size_t>(got) == text.size()) return systemError(ENAMETOOLONG);
  text.resize(static_cast<std::size_t>(got));
  *target = std::move(text);
  return {};
}

// walkPath with the number of links followed so far in `*links`.
FileError walk(int start, std::string_view path, int* links, Descriptor* file) {
  // An empty path names nothing, also as a link's target.
  if (path.empty()) return systemError(ENOENT);
  Descriptor reached;  // the component reached last; unset: still `start`
  if (path.front() == '/') {
    reached = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!reached.valid()) return systemError(errno);
  }
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    bool directoryExpected = slash != std::string_view::npos;
    if (!directoryExpected) slash = path.size();
    std::string name(path.substr(at, slash - at));
    at = slash + 1;
    if (name.empty() || name == ".") continue;
    int here = reached.valid() ? reached.get() : start;
    // ".." is never a link: it leads to the parent of the directory
    // reached, as the kernel takes it.
    Descriptor next(::openat(here, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return systemError(errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return systemError(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++*links > kLinksFollowed) return systemError(ELOOP);
      uid_t linkOwner = st.st_uid;
      std::string target;
      if (FileError error = readTarget(next.get(), &target); !error.ok()) return error;
      Descriptor behind;
      if (FileError error = walk(here, target, links, &behind); !error.ok()) return error;
      if (::fstat(behind.get(), &st) != 0) return systemError(errno);
      if (!linkMayBeFollowed(linkOwner, st.st_uid, S_ISDIR(st.st_mode))) {
        return FileError{0, kForeignLink};
      }
      next = std::move(behind);
    }
    if (directoryExpected && !S_ISDIR(st.st_mode)) return systemError(ENOTDIR);
    reached = std::move(next);
  }
  // A path of "." and "/" only names the directory it counts from.
  if (!reached.valid()) {
    reached = Descriptor(::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!reached.valid()) return systemError(errno);
  }
  *file = std::move(reached);
  return {};
}

}  // namespace

bool linkMayBeFollowed(uid_t linkOwner, uid_t targetOwner, bool toDirectory) {
  return linkOwner == ::geteuid() || linkOwner == targetOwner || (toDirectory && linkOwner == 0);
}

FileError walkPath(int start, std::string_view path, Descriptor* file) {
  *file = Descriptor();
  int links = 0;
  return walk(start, path, &links, file);
}

FileError openDirectoryWalked(const std::string& path, Descriptor* directory) {
  *directory = Descriptor();
  Descriptor reached;
  if (FileError error = walkPath(AT_FDCWD, path, &reached); !error.ok()) return error;
  // The entry reached is opened itself, not found again by a name.
  Descriptor opened(::openat(reached.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) return systemError(errno);
  *directory = std::move(opened);
  return {};
}

}  // namespace postbag
