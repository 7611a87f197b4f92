#ifndef POSTBAG_TEXT_PATH_PARTS_H_
#define POSTBAG_TEXT_PATH_PARTS_H_

#include <string>
#include <string_view>

namespace postbag {

// A path split at its last "/": `directory` is what comes before it and
// `name` what comes after it. Without a "/", `directory` is empty and `name`
// the whole path; "/x" gives an empty `directory` too, and so `directory`
// alone cannot tell "x" from "/x" (directoryOf can).
struct PathParts {
  std::string_view directory;
  std::string_view name;
};
PathParts splitPath(std::string_view path);

// The directory that holds the entry `path` names, as a system call takes
// it: "." for a bare name, "/" for an entry of the root, otherwise the part
// before the last "/".
std::string directoryOf(std::string_view path);

}  // namespace postbag

#endif  // POSTBAG_TEXT_PATH_PARTS_H_
