#include "platform/spool_entry.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/descriptor.h"
#include "platform/file_status.h"
#include "text/path_parts.h"

namespace postbag {
namespace {

constexpr const char* kNotSourceType = "not a regular file";
constexpr const char* kForeignLink = "symbolic link owned by another user";
constexpr const char* kChanged = "changed after it was read";

// Why the file `st` describes is no source.
FileError refusalOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return systemError(EISDIR);
  return FileError{0, kNotSourceType};
}

// Where the link held by `link` (found at `path`) leads, read from that
// link itself, so that it is the link whose owner is checked: a relative
// target counts from the link's directory.
FileError linkTarget(int link, const std::string& path, std::string* target) {
  std::string text(PATH_MAX, '\0');
  ssize_t got = ::readlinkat(link, "", text.data(), text.size());
  if (got < 0) return systemError(errno);
  if (static_cast<std::size_t>(got) == text.size()) return systemError(ENAMETOOLONG);
  text.resize(static_cast<std::size_t>(got));
  *target = text.starts_with('/') ? text : directoryOf(path) + "/" + text;
  return {};
}

}  // namespace

FileError openSpoolSource(const std::string& path, const std::string& descriptorDirectory, int* fd,
                          FileVersion* version) {
  *fd = -1;
  // A name that is no symbolic link is opened directly: O_PATH and the
  // reopen below would double the calls of every source, for what only a
  // FIFO renamed there can gain. A writer can rename a FIFO of its own, but
  // not a device, over a source (a device node lives on another file
  // system, or in a directory the writer may not change); such a FIFO is
  // opened non-blocking, so it cannot hang the run, and then refused, but
  // that open already releases a writer blocked on its other end.
  Descriptor direct(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (direct.valid()) {
    struct stat st {};
    if (::fstat(direct.get(), &st) != 0) return systemError(errno);
    if (!S_ISREG(st.st_mode)) return refusalOf(st);
    *version = versionOf(st);
    *fd = direct.release();
    return {};
  }
  if (errno != ELOOP) return systemError(errno);

  // A symbolic link: it is taken with O_PATH, which opens nothing, so that
  // no device driver and no FIFO sees it before it has been checked.
  Descriptor file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return systemError(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return systemError(errno);
  std::string named = path;  // the name that leads to the file
  int nameFlags = O_NOFOLLOW;
  if (S_ISLNK(st.st_mode)) {
    uid_t linkOwner = st.st_uid;
    if (FileError error = linkTarget(file.get(), path, &named); !error.ok()) return error;
    file = Descriptor(::open(named.c_str(), O_PATH | O_CLOEXEC));
    if (!file.valid()) return systemError(errno);
    if (::fstat(file.get(), &st) != 0) return systemError(errno);
    if (linkOwner != ::geteuid() && linkOwner != st.st_uid) return FileError{0, kForeignLink};
    nameFlags = 0;
  }
  if (!S_ISREG(st.st_mode)) return refusalOf(st);

  // The descriptor's entry opens the inode checked above, whatever the name
  // leads to by now.
  std::string entry = descriptorDirectory + "/" + std::to_string(file.get());
  Descriptor reading(::open(entry.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!reading.valid() && errno == ENOENT) {
    // Without the descriptor directory the name is opened again. O_NONBLOCK
    // keeps a FIFO put there meanwhile from hanging the run, and the check
    // below refuses it, but the open itself already releases a writer
    // blocked on the FIFO's other end; /proc is what avoids that.
    reading =
        Descriptor(::open(named.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nameFlags));
  }
  if (!reading.valid()) return systemError(errno);
  struct stat opened {};
  if (::fstat(reading.get(), &opened) != 0) return systemError(errno);
  if (!S_ISREG(opened.st_mode)) return refusalOf(opened);
  if (!(identityOf(opened) == identityOf(st))) return FileError{0, "replaced while it was opened"};
  *version = versionOf(opened);
  *fd = reading.release();
  return {};
}

FileError checkSpoolRemoval(const std::string& path) {
  std::string directory = directoryOf(path);
  // access(2) also tells a read-only mount (EROFS); AT_EACCESS asks for the
  // effective user where it differs from the real one.
  int flags = ::getuid() == ::geteuid() && ::getgid() == ::getegid() ? 0 : AT_EACCESS;
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, flags) != 0) return systemError(errno);
  struct stat dir {};
  if (::stat(directory.c_str(), &dir) != 0) return systemError(errno);
  uid_t user = ::geteuid();
  // In a sticky directory only the entry's owner, the directory's owner
  // and a privileged user may remove an entry.
  if ((dir.st_mode & S_ISVTX) == 0 || user == 0 || dir.st_uid == user) return {};
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return systemError(errno);
  return entry.st_uid == user ? FileError{} : systemError(EPERM);
}

FileError removeSpoolSource(const std::string& path, const FileVersion& version) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int error = errno;
    // A link whose file went before it leads nowhere and holds no mail.
    if (error == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return ::unlink(path.c_str()) == 0 ? FileError{} : systemError(errno);
    }
    return systemError(error);
  }
  if (!(versionOf(st) == version)) return FileError{0, kChanged};
  // A file renamed over `path` between the stat and the unlink is removed
  // unread. Moving the name aside first, checking what was moved and only
  // then removing it closes that window, but costs a second change of the
  // directory per source (13 % on 20,000 sources); postbag(1) gives the
  // writer's rule that avoids it instead.
  if (::unlink(path.c_str()) != 0) return systemError(errno);
  return {};
}

}  // namespace postbag
