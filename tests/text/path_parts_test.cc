#include "text/path_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace postbag {
namespace {

// The directory search opens directoryOf's answer and the pack job puts
// the directory part in front of every found name, so the root, a bare
// name and doubled slashes must come out as the system reads them.
TEST(PathParts, SplitAtTheLastSlash) {
  struct Case {
    std::string path;
    std::string directory;  // splitPath
    std::string name;
    std::string directoryOf;
  };
  const std::vector<Case> cases = {
      {"spool/*.txt", "spool", "*.txt", "spool"},
      {"/var/spool/a.txt", "/var/spool", "a.txt", "/var/spool"},
      {"*.txt", "", "*.txt", "."},
      {"/a.txt", "", "a.txt", "/"},
      {"spool/", "spool", "", "spool"},
      {"a//b", "a/", "b", "a/"},
      {"", "", "", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PathParts parts = splitPath(c.path);
    EXPECT_EQ(parts.directory, c.directory);
    EXPECT_EQ(parts.name, c.name);
    EXPECT_EQ(directoryOf(c.path), c.directoryOf);
  }
}

}  // namespace
}  // namespace postbag
