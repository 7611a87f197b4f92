#ifndef POSTBAG_PLATFORM_PATH_WALK_H_
#define POSTBAG_PLATFORM_PATH_WALK_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/descriptor.h"
#include "types/file_error.h"

// Paths through directories that other users write. The kernel follows
// every symbolic link of a path, and any user who may write one of its
// directories (a sticky public spool, say) can put a link there that leads
// the run into a directory of the service user's own. These calls reach a
// path one component at a time and follow a link only where its owner may
// point the run there.

namespace postbag {

// What a run that refuses a link says.
inline constexpr const char* kForeignLink = "symbolic link owned by another user";

// Whether a symbolic link owned by `linkOwner` that leads to a file owned by
// `targetOwner` is followed: where the link belongs to the effective user,
// or to the owner of the file it leads to, who could have given the run
// that file anyway. A link of anybody else leads the run to a file its owner
// could not hand it. A link that leads to a directory is followed where
// root owns it, too: root, who may put anything anywhere, is no neighbour,
// and a system's own links (/srv/ftn made a link to a disk of its own)
// belong to it.
bool linkMayBeFollowed(uid_t linkOwner, uid_t targetOwner, bool toDirectory);

// Opens what `path` names, counted from the directory `start` (AT_FDCWD:
// the working directory; an absolute `path` from "/"), with O_PATH into
// `*file`, which opens nothing: no device and no FIFO sees it. Every
// component is opened relative to the one before without following it;
// a symbolic link among them, the last included, is followed only as
// linkMayBeFollowed allows (its target counts from the link's directory and
// is reached the same way, at most 40 links in all, as the kernel's ELOOP),
// and fails with kForeignLink otherwise. Other failures are the system's
// (ENOENT, ENOTDIR, EACCES, ELOOP).
FileError walkPath(int start, std::string_view path, Descriptor* file);

// Opens the directory `path` reached as walkPath reaches it, for reading
// its entries and as the base of calls relative to it (O_RDONLY |
// O_DIRECTORY), into `*directory`. ENOTDIR when it is no directory.
FileError openDirectoryWalked(const std::string& path, Descriptor* directory);

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_PATH_WALK_H_
