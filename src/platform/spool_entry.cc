#include "platform/spool_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor.h"
#include "platform/file_status.h"
#include "platform/path_walk.h"

namespace postbag {
namespace {

constexpr const char* kNotSourceType = "not a regular file";
constexpr const char* kChanged = "changed after it was read";
constexpr const char* kForeignHardLink =
    "hard link of another name, and fs.protected_hardlinks is 0";
constexpr const char* kProtectedHardLinks = "/proc/sys/fs/protected_hardlinks";

// Why the file `st` describes is no source.
FileError refusalOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return systemError(EISDIR);
  return FileError{0, kNotSourceType};
}

// Every open of a name in a spool is non-blocking: a FIFO put there has no
// writer to wait for, and a file leased by another process (F_SETLEASE)
// fails with EWOULDBLOCK at once instead of holding the run until the
// lease breaks.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The status of the open file `fd`, asked for as the removal asks for the
// status of a name (fstatat), so that the versions compared come from one
// call: a preloaded library that shifts file times (faketime does, in stat
// and fstat only) then shifts both or neither.
int statusOf(int fd, struct stat* st) { return ::fstatat(fd, "", st, AT_EMPTY_PATH); }

// Whether a user other than the effective one may add names to the
// directory `st` describes: its group or others may write it, or its owner
// is another user (root, who may put any file anywhere, aside).
bool othersMayWrite(const struct stat& st) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  return st.st_uid != ::geteuid() && st.st_uid != 0 && (st.st_mode & S_IWUSR) != 0;
}

// Whether the kernel lets a user give a file a second name only where that
// user owns it or may read and write it (fs.protected_hardlinks = 1). Read
// once; a value that cannot be read counts as no.
bool hardLinksProtected() {
  static const bool kernelProtects = [] {
    Descriptor setting(::open(kProtectedHardLinks, O_RDONLY | O_CLOEXEC));
    char value[4] = {};
    return setting.valid() && ::read(setting.get(), value, sizeof value) > 0 && value[0] == '1';
  }();
  return kernelProtects;
}

// Whether a file with more than one name may be packed from `directory`.
// Where other users may add names to the directory and the kernel lets
// anyone link any file, a second name there can be a writer's link to a
// file of the service user's that the writer could never read (its mailer's
// passwords), and the run would post it.
FileError checkHardLink(int directory) {
  struct stat dir {};
  if (::fstat(directory, &dir) != 0) return systemError(errno);
  if (!othersMayWrite(dir) || hardLinksProtected()) return {};
  return FileError{0, kForeignHardLink};
}

}  // namespace

FileError openSpoolSource(int directory, const std::string& name,
                          const std::string& descriptorDirectory, int* fd, FileVersion* version,
                          bool* sparse) {
  *fd = -1;
  // Hands out the regular file `st` describes, opened as `opened`.
  auto take = [&](const struct stat& st, Descriptor& opened) {
    if (st.st_nlink > 1) {
      if (FileError error = checkHardLink(directory); !error.ok()) return error;
    }
    *version = versionOf(st);
    if (sparse != nullptr) {
      *sparse =
          static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size);
    }
    *fd = opened.release();
    return FileError{};
  };
  // A name that is no symbolic link is opened directly: O_PATH and the
  // reopen below would double the calls of every source, for what only a
  // FIFO renamed there can gain. A writer can rename a FIFO of its own, but
  // not a device, over a source (a device node lives on another file
  // system, or in a directory the writer may not change); such a FIFO is
  // opened non-blocking, so it cannot hang the run, and then refused, but
  // that open already releases a writer blocked on its other end.
  Descriptor direct(::openat(directory, name.c_str(), kReadFlags | O_NOFOLLOW));
  if (direct.valid()) {
    struct stat st {};
    if (statusOf(direct.get(), &st) != 0) return systemError(errno);
    if (!S_ISREG(st.st_mode)) return refusalOf(st);
    return take(st, direct);
  }
  if (errno != ELOOP) return systemError(errno);

  // A symbolic link: what it leads to is reached with O_PATH, which opens
  // nothing, so that no device driver and no FIFO sees it before it has
  // been checked, and through links only their owners may follow.
  Descriptor file;
  if (FileError error = walkPath(directory, name, &file); !error.ok()) return error;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return systemError(errno);
  if (!S_ISREG(st.st_mode)) return refusalOf(st);

  // The descriptor's entry opens the inode checked above, whatever the name
  // leads to by now.
  std::string entry = descriptorDirectory + "/" + std::to_string(file.get());
  Descriptor reading(::open(entry.c_str(), kReadFlags));
  if (!reading.valid() && errno == ENOENT) {
    // Without the descriptor directory the name is opened again, its links
    // followed by the kernel: only the file checked above is taken. The
    // check below refuses a FIFO put there meanwhile, but the open itself
    // already releases a writer blocked on the FIFO's other end; /proc is
    // what avoids that.
    reading = Descriptor(::openat(directory, name.c_str(), kReadFlags));
  }
  if (!reading.valid()) return systemError(errno);
  struct stat opened {};
  if (statusOf(reading.get(), &opened) != 0) return systemError(errno);
  if (!S_ISREG(opened.st_mode)) return refusalOf(opened);
  if (!(identityOf(opened) == identityOf(st))) return FileError{0, "replaced while it was opened"};
  return take(opened, reading);
}

FileError checkSpoolRemoval(int directory, const std::string& name) {
  return checkEntryRemoval(checkDirectoryRemoval(directory), directory, name);
}

DirectoryRemoval checkDirectoryRemoval(int directory) {
  DirectoryRemoval removal;
  // access(2) also tells a read-only mount (EROFS); AT_EACCESS asks for the
  // effective user where it differs from the real one.
  int flags = ::getuid() == ::geteuid() && ::getgid() == ::getegid() ? 0 : AT_EACCESS;
  struct stat dir {};
  if (::faccessat(directory, ".", W_OK | X_OK, flags) != 0 || ::fstat(directory, &dir) != 0) {
    removal.refusal = systemError(errno);
    return removal;
  }
  uid_t user = ::geteuid();
  // In a sticky directory only the entry's owner, the directory's owner
  // and a privileged user may remove an entry.
  removal.ownerDecides = (dir.st_mode & S_ISVTX) != 0 && user != 0 && dir.st_uid != user;
  return removal;
}

FileError checkEntryRemoval(const DirectoryRemoval& removal, int directory,
                            const std::string& name) {
  if (!removal.refusal.ok() || !removal.ownerDecides) return removal.refusal;
  struct stat entry {};
  if (::fstatat(directory, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return systemError(errno);
  }
  return entry.st_uid == ::geteuid() ? FileError{} : systemError(EPERM);
}

FileError removeSpoolSource(int directory, const std::string& name, const FileVersion& version) {
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, 0) != 0) {
    int error = errno;
    // A link whose file went before it leads nowhere and holds no mail.
    if (error == ENOENT && ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return ::unlinkat(directory, name.c_str(), 0) == 0 ? FileError{} : systemError(errno);
    }
    return systemError(error);
  }
  if (!(versionOf(st) == version)) return FileError{0, kChanged};
  // A file renamed over the name between the stat and the unlink is removed
  // unread. Moving the name aside first, checking what was moved and only
  // then removing it closes that window, but costs a second change of the
  // directory per source (13 % on 20,000 sources); postbag(1) gives the
  // writer's rule that avoids it instead.
  if (::unlinkat(directory, name.c_str(), 0) != 0) return systemError(errno);
  return {};
}

}  // namespace postbag
