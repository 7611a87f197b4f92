#ifndef POSTBAG_PLATFORM_SPOOL_ENTRY_H_
#define POSTBAG_PLATFORM_SPOOL_ENTRY_H_

#include <sys/stat.h>

#include <string>

#include "platform/file_status.h"
#include "types/file_error.h"

// What the run may do with a name in a spool that other users write: open
// it as a source and remove it once packed. Any spool writer can put a
// symbolic link, a FIFO or a device under a name between the directory
// search and the open, or rename a new file over a source between its
// check and its removal; these calls hold against that.

namespace postbag {

// The calls below name an entry `name` of the spool directory held open as
// `directory` (see openDirectoryWalked): a directory renamed or replaced by
// a link while the run goes on leads none of them elsewhere.

// Opens `name` for reading only when it names a regular file, into `*fd`
// with the file's version in `*version`. A name that is no symbolic link is
// opened non-blocking, without following a link, and refused after unless
// it is a regular file: a spool writer can rename a FIFO of its own there,
// whose open releases a writer blocked on its other end, but no device. A
// symbolic link, which can lead anywhere, is followed as walkPath follows
// it, with O_PATH, which opens nothing, and only a regular file found
// behind it is then opened, non-blocking, through its descriptor's entry in
// `descriptorDirectory`; where that directory is missing (no /proc), by its
// name again, and checked after. A file another process holds a lease on
// fails with EWOULDBLOCK at once.
//
// A symbolic link, and every link its target passes through, is followed
// only where linkMayBeFollowed allows: where the link belongs to the
// effective user or to the owner of the file it leads to; any other link
// fails with "symbolic link owned by another user". A link that leads
// nowhere fails with what the system says (ENOENT, ELOOP, EACCES).
//
// `*sparse` (where given) tells whether the file stores fewer bytes than its
// size says, so that it has holes, or is compressed.
FileError openSpoolSource(int directory, const std::string& name,
                          const std::string& descriptorDirectory, int* fd, FileVersion* version,
                          bool* sparse = nullptr);

// Whether the run could remove the entry `name`: it may write and search
// the directory, the directory is on a writable mount, and a sticky
// directory lets the effective user remove that entry. EACCES, EROFS or
// EPERM say which of them fails. (A file or directory the system marks
// immutable or append-only is not told: its removal fails later.)
FileError checkSpoolRemoval(int directory, const std::string& name);

// The part of that check that holds for every entry of the directory, made
// once for a directory's entries: whether the run may remove entries there
// at all (`refusal` when not), and whether the entry's owner decides (a
// sticky directory of another user, the run unprivileged).
struct DirectoryRemoval {
  FileError refusal;
  bool ownerDecides = false;
};
DirectoryRemoval checkDirectoryRemoval(int directory);

// checkSpoolRemoval for the entry `name` of `directory`, whose part for the
// directory `removal` holds: a system call only where the entry's owner
// decides.
FileError checkEntryRemoval(const DirectoryRemoval& removal, int directory,
                            const std::string& name);

// Removes the entry `name` only while it still leads to `version`; a
// changed file fails with number 0 ("changed after it was read"). A
// symbolic link that leads nowhere any more is removed: it holds no mail,
// and its file went before it (a file found under several names is removed
// under each). A file renamed over `name` between the check and the
// removal is removed with it (see the window in postbag(1)).
FileError removeSpoolSource(int directory, const std::string& name, const FileVersion& version);

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_SPOOL_ENTRY_H_
