#ifndef POSTBAG_TESTS_SUPPORT_FILES_H_
#define POSTBAG_TESTS_SUPPORT_FILES_H_

// Temporary directories and whole-file reads and writes for tests that work
// on real files.

#include <string>
#include <vector>

#include "platform/name_list.h"

namespace postbag::testkit {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` under this directory.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

// The names of `list`, in its order.
inline std::vector<std::string> strings(const NameList& list) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < list.size(); ++i) names.emplace_back(list[i]);
  return names;
}
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// Names in `directory`, sorted, "." and ".." left out.
std::vector<std::string> listDirectory(const std::string& directory);
// Creates each of `relatives` under `dir`, in order, with mode 0755.
void makeDirectories(const TempDir& dir, const std::vector<std::string>& relatives);
// Sets the modification time of `path` `seconds` back from now: a packet
// directory made just before a run, and so changed within its second,
// would make the run wait for the next second first.
void backdate(const std::string& path, int seconds);
// Whether every directory above `path` lets others pass, so that an
// unprivileged user can reach it.
bool reachableByOthers(const std::string& path);

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_FILES_H_
