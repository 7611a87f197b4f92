#include "platform/directory_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/descriptor.h"
#include "platform/path_walk.h"
#include "text/path_parts.h"

namespace postbag {

bool matchesNamePattern(std::string_view name, std::string_view pattern) {
  // Greedy match with one backtrack point: the last "*" seen.
  std::size_t n = 0, p = 0;
  std::size_t starPattern = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starPattern = p++;
      starName = n;
    } else if (starPattern != std::string_view::npos) {
      p = starPattern + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

FileError searchDirectoryChecked(std::string_view spec, NameList* found,
                                 DirectoryEntryReader readEntry) {
  found->clear();
  std::string_view pattern = splitPath(spec).name;
  // The directory as the specification writes it, its "/" included.
  std::string directory = pattern.size() == spec.size()
                              ? "."
                              : std::string(spec.substr(0, spec.size() - pattern.size()));
  if (pattern.empty()) return {};
  Descriptor opened;
  if (FileError error = openDirectoryWalked(directory, &opened); !error.ok()) return error;
  return searchDirectoryAt(opened.get(), pattern, found, readEntry);
}

FileError searchDirectoryAt(int directory, std::string_view pattern, NameList* found,
                            DirectoryEntryReader readEntry) {
  NameList& names = *found;
  names.clear();
  if (pattern.empty()) return {};
  // The stream reads, and closes, a descriptor of its own; it shares the
  // reading position with `directory`, which is set back to the start.
  Descriptor own(::dup(directory));
  if (!own.valid()) return systemError(errno);
  // Closed however the search ends, running out of memory included.
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(own.get()), closedir);
  if (!stream) return systemError(errno);
  own.release();
  DIR* dir = stream.get();
  ::rewinddir(dir);
  int dirFd = directory;
  int readError = 0;
  for (;;) {
    // Only errno tells the end of the directory from a failed read.
    errno = 0;
    dirent* entry = readEntry(dir);
    if (entry == nullptr) {
      readError = errno;
      break;
    }
    std::string_view name(entry->d_name);
    if (name.empty() || name[0] == '.') continue;
    if (!matchesNamePattern(name, pattern)) continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      bool examined = fstatat(dirFd, entry->d_name, &st, 0) == 0;
      regular = examined && S_ISREG(st.st_mode);
      // A link whose target cannot be examined (a loop, a directory that
      // may not be searched) may lead to a source: it is yielded, so that
      // the open says why it fails. One that leads nowhere is no file.
      if (!examined && errno != ENOENT && errno != ENOTDIR) regular = true;
    }
    if (regular) names.add(name);
  }
  stream.reset();
  if (readError != 0) {
    // The names seen so far are not the directory's contents either.
    names.clear();
    return systemError(readError);
  }
  names.sort();
  names.shrinkToFit();
  return {};
}

}  // namespace postbag
