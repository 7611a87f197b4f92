// Reaching paths one component at a time: which links are followed, and
// what a walk that fails says.

#include "platform/path_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/file_error_checks.h"
#include "support/files.h"
#include "support/process.h"

namespace postbag {
namespace {

using testkit::TempDir;

// Each link is made as root and given its owner afterwards, then every path is walked from one
// descriptor of DIR. A link of the effective user is followed; another user's link is followed
// only to something that user owns, as t is, and not to a/b, which is root's.
TEST(PathWalk, LinkAmongTheComponentsIsFollowedOnlyWhereItsOwnerMayPointThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and directories two owners";
  const uid_t other = testkit::unprivilegedUid();
  TempDir dir;
  testkit::makeDirectories(dir, {"a", "a/b", "a/b/c", "t"});
  testkit::writeFile(dir / "a/b/c/file", "x");
  ASSERT_EQ(::chown((dir / "t").c_str(), other, static_cast<gid_t>(-1)), 0);
  struct Link {
    const char* name;
    const char* target;
    uid_t owner;
  };
  // A target is resolved from the directory that holds its link: a/up goes from a to DIR and down
  // to a/b. The chain link is root's own, yet its walk is refused at the second link,
  // theirs-to-mine.
  const std::vector<Link> links = {
      {"mine", "a/b", 0},
      {"theirs-to-mine", "a/b", other},
      {"theirs-to-theirs", "t", other},
      {"chain", "theirs-to-mine", 0},
      {"a/up", "../a/b", 0},
      {"loop", "loop", 0},
  };
  for (const Link& link : links) {
    ASSERT_EQ(::symlink(link.target, (dir / link.name).c_str()), 0);
    // lchown changes the link itself, where chown would follow it and change the target's owner; a
    // group of -1 leaves the group as it is.
    ASSERT_EQ(::lchown((dir / link.name).c_str(), link.owner, static_cast<gid_t>(-1)), 0);
  }
  struct Case {
    std::string path;     // relative to DIR unless absolute
    std::string reaches;  // relative to DIR; "" when the walk fails
    int number;           // of the error
    std::string reason;
  };
  // This refusal comes from no system call, so its rows expect number 0 along with a reason.
  const std::string foreign = "symbolic link owned by another user";
  const std::vector<Case> cases = {
      {"a/b/c", "a/b/c", 0, ""},
      {"a/b/c/", "a/b/c", 0, ""},
      {"./a//b/./c", "a/b/c", 0, ""},
      {"a/../a/b/c/file", "a/b/c/file", 0, ""},
      {dir / "a/b/c", "a/b/c", 0, ""},
      {"mine/c", "a/b/c", 0, ""},
      {"a/up/c", "a/b/c", 0, ""},
      {"theirs-to-theirs", "t", 0, ""},
      {"theirs-to-mine/c", "", 0, foreign},
      {"theirs-to-mine", "", 0, foreign},
      {"chain/c", "", 0, foreign},
      {"loop/c", "", ELOOP, std::strerror(ELOOP)},
      {"a/b/c/file/x", "", ENOTDIR, std::strerror(ENOTDIR)},
      {"a/missing/c", "", ENOENT, std::strerror(ENOENT)},
  };
  int start = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(start, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Descriptor reached;
    FileError error = walkPath(start, c.path, &reached);
    EXPECT_EQ(error.number, c.number);
    EXPECT_EQ(error.reason, c.reason);
    if (!c.reaches.empty()) {
      struct stat got {};
      struct stat wanted {};
      ASSERT_TRUE(reached.valid());
      ASSERT_EQ(::fstat(reached.get(), &got), 0);
      // The expected path goes through no link. Inode numbers are unique only within one file
      // system, so the device is compared too.
      ASSERT_EQ(::stat((dir / c.reaches).c_str(), &wanted), 0);
      EXPECT_EQ(got.st_ino, wanted.st_ino);
      EXPECT_EQ(got.st_dev, wanted.st_dev);
    } else {
      EXPECT_FALSE(reached.valid());
    }
  }
  ::close(start);
}

TEST(PathWalk, DirectoryIsOpenedForReadingOrRefused) {
  TempDir dir;
  testkit::makeDirectories(dir, {"spool"});
  testkit::writeFile(dir / "file", "x");
  Descriptor opened;
  ASSERT_OK(openDirectoryWalked(dir / "spool", &opened));
  int flags = ::fcntl(opened.get(), F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  // O_RDONLY is zero on Linux, so an O_PATH descriptor would pass the access mode check above;
  // this one tells them apart.
  EXPECT_EQ(flags & O_PATH, 0) << "its entries can be read";
  // The descriptor still holds the spool directory here, so the failed call has to clear it.
  EXPECT_EQ(openDirectoryWalked(dir / "file", &opened).number, ENOTDIR);
  EXPECT_FALSE(opened.valid());
}

}  // namespace
}  // namespace postbag
