/*
 * Splits paths at the last slash purely as text, without asking the file system.
 */
#include "text/path_parts.h"

namespace postbag {

PathParts splitPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string directoryOf(std::string_view path) {
  PathParts parts = splitPath(path);
  // Equal sizes mean that there is no slash, since a slash belongs to neither part.
  if (parts.name.size() == path.size()) return ".";
  if (parts.directory.empty()) return "/";
  return std::string(parts.directory);
}

}  // namespace postbag
