#ifndef POSTBAG_PLATFORM_DIRECTORY_SEARCH_H_
#define POSTBAG_PLATFORM_DIRECTORY_SEARCH_H_

#include <dirent.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/name_list.h"
#include "types/file_error.h"

namespace postbag {

// Whether `name` matches `pattern`: "*" matches any run of characters (also
// none), "?" exactly one character, every other character only itself.
// Letter case counts.
bool matchesNamePattern(std::string_view name, std::string_view pattern);

// Splits a file specification at its last "/": the directory part is used as
// written, the rest is the name pattern. Stores in `names` the names
// (without directory) of the regular files matching the pattern, a symbolic
// link to a regular file included, and a link whose target cannot be
// examined (a loop, an unsearchable directory), which may lead to one; never
// a name beginning with "." and never directories, devices, FIFOs, sockets
// or links that lead nowhere. Names come in ascending byte order. A
// directory that cannot be opened (ENOENT where it does not exist, ENOTDIR
// for a path through a file) or read whole, also one whose reading fails
// partway, is a failure with the system's reason, and `names` is then
// empty; an empty pattern only matches nothing. Running out of memory is no
// failed search: its std::bad_alloc passes through. `readEntry` reads the
// directory's next entry the way readdir does; tests put a failing one in
// its place.
using DirectoryEntryReader = dirent* (*)(DIR*);
FileError searchDirectoryChecked(std::string_view spec, NameList* names,
                                 DirectoryEntryReader readEntry = ::readdir);

// The same search in the directory held open as `directory`, for the names
// that match `pattern`; the directory's descriptor stays open. The search
// above reaches its directory as openDirectoryWalked does: a symbolic link
// among its components owned by another user fails the search (number 0).
FileError searchDirectoryAt(int directory, std::string_view pattern, NameList* names,
                            DirectoryEntryReader readEntry = ::readdir);

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_DIRECTORY_SEARCH_H_
