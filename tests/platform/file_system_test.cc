// The reasons the real file system gives for its failures, which the run
// shows on standard error.

#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/file_error_checks.h"
#include "support/files.h"

namespace postbag {
namespace {

// A helper that opens `path` with `open` and says why it could not.
template <typename File, typename Open>
FileError openFails(Open open, const std::string& path) {
  std::unique_ptr<File> file;
  FileError error = open(path, &file);
  // An unexpected success, or a failure that still hands out a file, becomes an ok error, which
  // the ASSERT_FALSE in the test then catches.
  if (error.ok() || file != nullptr) return {};
  return error;
}

TEST(FileSystemErrors, EachFailureGivesItsReason) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "file", "abc");
  mkdir((dir / "directory").c_str(), 0755);
  mkfifo((dir / "fifo").c_str(), 0644);
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  PosixFileSystem fs;
  auto versionOf = [&fs](const std::string& path) {
    std::unique_ptr<SourceFile> file;
    EXPECT_OK(fs.openSource(path, &file));
    return file->version();
  };
  FileVersion old = versionOf(dir / "file");
  testkit::writeFile(dir / "changed", "abc");
  FileVersion changedVersion = versionOf(dir / "changed");
  testkit::writeFile(dir / "changed", "abcd");
  auto openSource = [&fs](const std::string& path, std::unique_ptr<SourceFile>* file) {
    return fs.openSource(path, file);
  };
  auto openConfiguration = [&fs](const std::string& path, std::unique_ptr<SourceFile>* file) {
    return fs.openConfiguration(path, file);
  };
  auto createExclusive = [&fs](const std::string& path, std::unique_ptr<OutputFile>* file) {
    return fs.createExclusive(path, file);
  };

  struct Case {
    const char* what;
    std::function<FileError()> failure;  // empty when the operation did not fail
    int number;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a source that does not exist",
       [&] { return openFails<SourceFile>(openSource, dir / "missing"); }, ENOENT,
       "No such file or directory"},
      {"a directory as a source",
       [&] { return openFails<SourceFile>(openSource, dir / "directory"); }, EISDIR,
       "Is a directory"},
      {"a FIFO as a source", [&] { return openFails<SourceFile>(openSource, dir / "fifo"); }, 0,
       "not a regular file"},
      {"a directory as the configuration",
       [&] { return openFails<SourceFile>(openConfiguration, dir / "directory"); }, EISDIR,
       "Is a directory"},
      {"a configuration through a file",
       [&] { return openFails<SourceFile>(openConfiguration, dir / "file/x.cfg"); }, ENOTDIR,
       "Not a directory"},
      {"an entry that does not exist", [&] { return fs.reach(dir / "missing"); }, ENOENT,
       "No such file or directory"},
      {"creating over an existing file",
       [&] { return openFails<OutputFile>(createExclusive, dir / "file"); }, EEXIST, "File exists"},
      {"a temporary file in a missing directory",
       [&] {
         std::string path = "not emptied";
         std::unique_ptr<OutputFile> file;
         FileError error = fs.createTemporary(dir / "missing/stem", &path, &file);
         return path.empty() && file == nullptr ? error : FileError{};
       },
       ENOENT, "No such file or directory"},
      {"publishing onto an existing name",
       [&] {
         testkit::writeFile(dir / "new", "x");
         bool leftVisible = true;
         FileError error = fs.publish(dir / "new", dir / "file", &leftVisible);
         return leftVisible ? FileError{} : error;
       },
       EEXIST, "File exists"},
      {"deleting what does not exist", [&] { return fs.remove(dir / "missing"); }, ENOENT,
       "No such file or directory"},
      {"deleting a file that changed",
       [&] { return fs.removeIfUnchanged(dir / "changed", changedVersion); }, 0,
       "changed after it was read"},
      {"deleting a file that is gone", [&] { return fs.removeIfUnchanged(dir / "missing", old); },
       ENOENT, "No such file or directory"},
      {"searching a directory that cannot be read",
       [&] {
         NameList names;
         names.add("left over");
         FileError error = fs.searchFiles(dir / "loop/*", &names);
         return names.empty() ? error : FileError{};
       },
       ELOOP, "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileError error = c.failure();
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.number, c.number);
    EXPECT_EQ(error.reason, c.reason);
  }
  EXPECT_TRUE(testkit::fileExists(dir / "changed")) << "a changed file is kept";
  NameList names;
  EXPECT_EQ(fs.searchFiles(dir / "missing/*", &names).number, ENOENT)
      << "a missing directory is told from one in which nothing matches";
  EXPECT_TRUE(fs.searchFiles(dir / "missing", &names).ok())
      << "a missing file only matches nothing";
}

TEST(FileSystemErrors, OutputFileAfterCloseRefusesWithItsReason) {
  testkit::TempDir dir;
  PosixFileSystem fs;
  std::unique_ptr<OutputFile> file;
  ASSERT_OK(fs.createExclusive(dir / "out", &file));
  ASSERT_NE(file, nullptr);
  ASSERT_OK(file->close());
  std::size_t written = 1;
  for (const std::function<FileError()>& step : std::vector<std::function<FileError()>>{
           [&] { return file->write("x", 1, &written); }, [&] { return file->sync(); },
           [&] { return file->truncate(0); }, [&] { return file->close(); }}) {
    FileError error = step();
    EXPECT_EQ(error.number, EBADF);
    EXPECT_EQ(error.reason, "Bad file descriptor");
  }
  EXPECT_EQ(written, 0u);
}

// Whether a file could be deleted, asked without deleting it. Refusals by
// permission and by a sticky directory need another user and are tested
// end to end (UnprivilegedExecutable); this is what root meets too.
TEST(FileSystemChecks, CheckRemovalTellsWhatADeletionWouldMeet) {
  testkit::TempDir dir;
  ::mkdir((dir / "spool").c_str(), 0755);
  ::mkdir((dir / "readonly").c_str(), 0755);
  testkit::writeFile(dir / "spool/A.MSG", "a");
  bool mounted = geteuid() == 0 && ::mount("tmpfs", (dir / "readonly").c_str(), "tmpfs",
                                           MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  // Unmounted however the test ends, before the directory is removed; lazily,
  // since the file system under test keeps the directories it reached open
  // and a plain umount would fail busy and leave the mount behind.
  struct Unmount {
    std::string path;
    bool mounted;
    ~Unmount() {
      if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{dir / "readonly", mounted};
  struct Case {
    std::string path;
    std::string reason;  // empty: it could be deleted
  };
  std::vector<Case> cases = {
      {dir / "spool/A.MSG", ""},
      {dir / "nowhere/A.MSG", "No such file or directory"},
  };
  if (mounted) cases.push_back({dir / "readonly/A.MSG", "Read-only file system"});
  PosixFileSystem fileSystem;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileSystem.checkRemoval(c.path).reason, c.reason);
  }
  EXPECT_TRUE(testkit::fileExists(dir / "spool/A.MSG")) << "asking deletes nothing";
  // A bare name is in the current directory.
  std::string here = std::filesystem::current_path();
  ASSERT_EQ(::chdir((dir / "spool").c_str()), 0);
  EXPECT_EQ(fileSystem.checkRemoval("A.MSG").reason, "");
  ASSERT_EQ(::chdir(here.c_str()), 0);
  if (!mounted) GTEST_SKIP() << "cannot mount a read-only tmpfs here (needs root)";
}

// A spool directory is reached once, at its search, and every later open
// and deletion in it is made in that directory: one renamed meanwhile and
// replaced, by a link to another directory or by another directory that
// holds a second name of the same file, leads neither elsewhere.
TEST(SpoolDirectory, ReplacedDirectoryLeadsNoOpenAndNoDeletionElsewhere) {
  struct Case {
    const char* what;
    bool link;  // spool/ becomes a link to private/, else private/ is renamed to spool/
  };
  for (const Case& c :
       {Case{"a link in its place", true}, Case{"a directory in its place", false}}) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    testkit::makeDirectories(dir, {"spool", "private"});
    testkit::writeFile(dir / "spool/a.msg", "spooled\n");
    testkit::writeFile(dir / "private/b.msg", "private\n");
    ASSERT_EQ(::link((dir / "spool/a.msg").c_str(), (dir / "private/a.msg").c_str()), 0);
    PosixFileSystem fs;
    NameList names;
    ASSERT_TRUE(fs.searchFiles(dir / "spool/*.msg", &names).ok());
    ASSERT_EQ(testkit::strings(names), std::vector<std::string>{"a.msg"});
    std::unique_ptr<SourceFile> source;
    ASSERT_TRUE(fs.openSource(dir / "spool/a.msg", &source).ok());
    FileVersion version = source->version();
    source.reset();

    ASSERT_EQ(::rename((dir / "spool").c_str(), (dir / "old").c_str()), 0);
    if (c.link) {
      ASSERT_EQ(::symlink("private", (dir / "spool").c_str()), 0);
    } else {
      ASSERT_EQ(::rename((dir / "private").c_str(), (dir / "spool").c_str()), 0);
    }
    EXPECT_EQ(fs.openSource(dir / "spool/b.msg", &source).number, ENOENT)
        << "the file of the other directory is not opened";
    EXPECT_TRUE(fs.removeIfUnchanged(dir / "spool/a.msg", version).ok());
    EXPECT_EQ(testkit::listDirectory(dir / "old"), std::vector<std::string>{});
    EXPECT_EQ(testkit::listDirectory(dir / "spool"), (std::vector<std::string>{"a.msg", "b.msg"}))
        << "the second name elsewhere is kept";
  }
}

}  // namespace
}  // namespace postbag
