// The reasons the real file system gives for its failures, which the run
// shows on standard error.

#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"

namespace postbag {
namespace {

TEST(FileSystemErrors, EachFailureLeavesItsReason) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "file", "abc");
  mkdir((dir / "directory").c_str(), 0755);
  mkfifo((dir / "fifo").c_str(), 0644);
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  PosixFileSystem fs;
  FileVersion old = fs.openSource(dir / "file")->version();
  testkit::writeFile(dir / "changed", "abc");
  FileVersion changedVersion = fs.openSource(dir / "changed")->version();
  testkit::writeFile(dir / "changed", "abcd");

  struct Case {
    const char* what;
    std::function<bool()> fails;  // true when the operation failed
    int number;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a source that does not exist", [&] { return !fs.openSource(dir / "missing"); }, ENOENT,
       "No such file or directory"},
      {"a directory as a source", [&] { return !fs.openSource(dir / "directory"); }, EISDIR,
       "Is a directory"},
      {"a FIFO as a source", [&] { return !fs.openSource(dir / "fifo"); }, 0, "not a regular file"},
      {"a directory as the configuration", [&] { return !fs.openConfiguration(dir / "directory"); },
       EISDIR, "Is a directory"},
      {"a configuration through a file", [&] { return !fs.openConfiguration(dir / "file/x.cfg"); },
       ENOTDIR, "Not a directory"},
      {"an entry that does not exist", [&] { return !fs.exists(dir / "missing"); }, ENOENT,
       "No such file or directory"},
      {"creating over an existing file", [&] { return !fs.createExclusive(dir / "file"); }, EEXIST,
       "File exists"},
      {"a temporary file in a missing directory",
       [&] {
         std::string path;
         return !fs.createTemporary(dir / "missing/stem", path) && path.empty();
       },
       ENOENT, "No such file or directory"},
      {"publishing onto an existing name",
       [&] {
         testkit::writeFile(dir / "new", "x");
         return fs.publish(dir / "new", dir / "file") == FileSystem::PublishResult::kTargetExists;
       },
       EEXIST, "File exists"},
      {"deleting what does not exist", [&] { return !fs.remove(dir / "missing"); }, ENOENT,
       "No such file or directory"},
      {"deleting a file that changed",
       [&] { return !fs.removeIfUnchanged(dir / "changed", changedVersion); }, 0,
       "changed after it was read"},
      {"deleting a file that is gone", [&] { return !fs.removeIfUnchanged(dir / "missing", old); },
       ENOENT, "No such file or directory"},
      {"searching a directory that cannot be read",
       [&] { return fs.searchFiles(dir / "loop/*").failure.has_value(); }, ELOOP,
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.fails());
    EXPECT_EQ(fs.lastError().number, c.number);
    EXPECT_EQ(fs.lastError().reason, c.reason);
  }
  EXPECT_TRUE(testkit::fileExists(dir / "changed")) << "a changed file is kept";
  EXPECT_EQ(fs.searchFiles(dir / "missing/*").failure, std::nullopt)
      << "a missing directory matches nothing";
}

TEST(FileSystemErrors, OutputFileAfterCloseRefusesWithItsReason) {
  testkit::TempDir dir;
  PosixFileSystem fs;
  std::unique_ptr<OutputFile> file = fs.createExclusive(dir / "out");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->lastError().reason, "");
  ASSERT_TRUE(file->close());
  for (const std::function<bool()>& step : std::vector<std::function<bool()>>{
           [&] { return file->write("x", 1) == 1; }, [&] { return file->sync(); },
           [&] { return file->truncate(0); }, [&] { return file->close(); }}) {
    EXPECT_FALSE(step());
    EXPECT_EQ(file->lastError().number, EBADF);
    EXPECT_EQ(file->lastError().reason, "Bad file descriptor");
  }
}

}  // namespace
}  // namespace postbag
