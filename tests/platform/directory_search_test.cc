#include "platform/directory_search.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/files.h"

namespace postbag {
namespace {

// The names a search of `spec` finds; a failed search fails the test.
std::vector<std::string> namesFound(const std::string& spec) {
  NameList names;
  FileError error = searchDirectoryChecked(spec, &names);
  EXPECT_TRUE(error.ok()) << spec << ": " << error.reason;
  return testkit::strings(names);
}

TEST(DirectorySearch, NamePatterns) {
  struct Case {
    std::string name, pattern;
    bool matches;
  };
  // The pattern must cover the whole name; case counts and brackets are plain characters. For
  // abcabd against *abd the star cannot settle for nothing, since c then meets d, so it has to
  // stretch over abc before the rest fits.
  const std::vector<Case> cases = {
      {"NOTE1.MSG", "NOTE?.MSG", true},
      {"NOTE12.MSG", "NOTE?.MSG", false},
      {"NOTE1.MSG", "*", true},
      {"NOTE1.MSG", "*.MSG", true},
      {"NOTE1.MSG", "*.msg", false},
      {"a", "a*", true},
      {"abcabd", "*abd", true},
      {"abc", "a*b*c*", true},
      {"abc", "a*d", false},
      {"x.y.z", "*.*", true},
      {"[a]", "[a]", true},
      {"a", "[a]", false},
      {"", "*", true},
      {"ab", "?", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " ~ " + c.pattern);
    EXPECT_EQ(matchesNamePattern(c.name, c.pattern), c.matches);
  }
}

TEST(DirectorySearch, YieldsRegularFilesInByteOrder) {
  testkit::TempDir dir;
  for (const char* name : {"b.txt", "B.txt", "a.txt", "\xC3\xA9.txt", ".hidden.txt", "c.dat"}) {
    testkit::writeFile(dir / name, "x");
  }
  ASSERT_EQ(mkdir((dir / "sub.txt").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.txt").c_str(), 0644), 0);
  ASSERT_EQ(symlink("a.txt", (dir / "link.txt").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir / "dangling.txt").c_str()), 0);
  ASSERT_EQ(symlink("sub.txt", (dir / "dirlink.txt").c_str()), 0);
  std::vector<std::string> expected = {"B.txt", "a.txt", "b.txt", "link.txt", "\xC3\xA9.txt"};
  EXPECT_EQ(namesFound(dir / "*.txt"), expected);
  EXPECT_TRUE(namesFound(dir.path() + "/").empty());
}

TEST(DirectorySearch, RelativeSpecificationSearchesTheCurrentDirectory) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "N1.MSG", "x");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::vector<std::string> found = namesFound("N?.MSG");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(found, std::vector<std::string>{"N1.MSG"});
}

// Hands out the directory's first entries, then fails the way readdir does:
// a null entry with errno set.
int entriesBeforeFailure = 0;
dirent* readdirFailingPartway(DIR* dir) {
  if (entriesBeforeFailure-- <= 0) {
    errno = EIO;
    return nullptr;
  }
  return readdir(dir);
}

TEST(DirectorySearch, DirectoryReadingThatFailsPartwayYieldsNothing) {
  testkit::TempDir dir;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) testkit::writeFile(dir / name, "x");
  // Every entry read, then the failure: the names seen so far are not the
  // directory's contents either.
  for (int before : {0, 1, 5}) {
    SCOPED_TRACE(before);
    entriesBeforeFailure = before;
    NameList names;
    names.add("left over");
    FileError error = searchDirectoryChecked(dir / "*.txt", &names, readdirFailingPartway);
    EXPECT_EQ(error.number, EIO);
    EXPECT_EQ(testkit::strings(names), std::vector<std::string>{});
  }
  EXPECT_EQ(namesFound(dir / "*.txt"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

// A directory that is missing or cannot be read is told from one in which
// nothing matched; the names seen before a failure are never handed out.
TEST(DirectorySearch, CheckedSearchTellsAFailureFromNoMatch) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "a.txt", "x");
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  mkdir((dir / "closed").c_str(), 0);
  struct Case {
    std::string spec;
    DirectoryEntryReader reader;
    std::vector<std::string> names;
    std::string failure;  // the reason; empty: no failure
  };
  const std::vector<Case> cases = {
      {dir / "*.txt", ::readdir, {"a.txt"}, ""},
      {dir / "*.none", ::readdir, {}, ""},
      {dir / "missing/*.txt", ::readdir, {}, "No such file or directory"},
      {dir / "a.txt/*.txt", ::readdir, {}, "Not a directory"},
      // A named file that is not there is no failure: nothing matches.
      {dir / "missing.txt", ::readdir, {}, ""},
      {dir.path() + "/", ::readdir, {}, ""},
      {dir / "loop/*.txt", ::readdir, {}, "Too many levels of symbolic links"},
      {dir / "closed/*.txt", ::readdir, {}, geteuid() == 0 ? "" : "Permission denied"},
      {dir / "*.txt", readdirFailingPartway, {}, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    entriesBeforeFailure = 5;
    NameList names;
    names.add("left over");
    FileError error = searchDirectoryChecked(c.spec, &names, c.reader);
    EXPECT_EQ(testkit::strings(names), c.names);
    EXPECT_EQ(error.reason, c.failure);
  }
}

}  // namespace
}  // namespace postbag
