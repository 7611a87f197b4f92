// Opening and removing names in a spool that other users write, both the
// way of a system with /proc and the way of one without it.

#include "platform/spool_entry.h"
#include "platform/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/path_walk.h"
#include "support/file_error_checks.h"
#include "support/files.h"
#include "support/process.h"
#include "support/waits.h"
#include "text/path_parts.h"

namespace postbag {
namespace {

using testkit::TempDir;

// The two ways a source is opened: through the descriptor directory, and,
// where it is missing, by its name again.
const std::vector<std::string> kDescriptorDirectories = {kDescriptorDirectory, "/nonexistent/fd"};

// Opens `path` as a source the way `descriptorDirectory` selects; the bytes
// read from it, or the error.
struct Opened {
  FileError error;
  std::string bytes;
  FileVersion version;
};
Opened openAndRead(const std::string& path, const std::string& descriptorDirectory) {
  Opened opened;
  int fd = -1;
  Descriptor directory;
  opened.error = openDirectoryWalked(directoryOf(path), &directory);
  if (!opened.error.ok()) return opened;
  opened.error = openSpoolSource(directory.get(), std::string(splitPath(path).name),
                                 descriptorDirectory, &fd, &opened.version);
  if (fd >= 0) {
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) opened.bytes.append(buffer, got);
    ::close(fd);
  }
  return opened;
}

TEST(SpoolEntry, OnlyARegularFileIsOpenedEitherWay) {
  TempDir dir;
  testkit::writeFile(dir / "file", "the bytes\n");
  ::mkdir((dir / "directory").c_str(), 0755);
  ::mkfifo((dir / "fifo").c_str(), 0644);
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", (dir / "to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "directory").c_str(), (dir / "to-directory").c_str()), 0);
  struct stat file {};
  ASSERT_EQ(::stat((dir / "file").c_str(), &file), 0);

  struct Case {
    const char* name;
    int number;  // of the error; 0 with `reason` empty: opened
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"file", 0, ""},
      {"link", 0, ""},
      {"directory", EISDIR, "Is a directory"},
      {"to-directory", EISDIR, "Is a directory"},
      {"fifo", 0, "not a regular file"},
      {"to-fifo", 0, "not a regular file"},
      {"loop", ELOOP, "Too many levels of symbolic links"},
      {"dangling", ENOENT, "No such file or directory"},
      {"missing", ENOENT, "No such file or directory"},
      {"/dev/null", 0, "not a regular file"},
  };
  for (const std::string& descriptors : kDescriptorDirectories) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " through " + descriptors);
      Opened opened = openAndRead(c.name[0] == '/' ? c.name : dir / c.name, descriptors);
      EXPECT_EQ(opened.error.number, c.number);
      EXPECT_EQ(opened.error.reason, c.reason);
      if (c.reason.empty()) {
        EXPECT_EQ(opened.bytes, "the bytes\n");
        EXPECT_EQ(opened.version, versionOf(file));
      }
    }
  }
}

// A FIFO behind a link is never opened, so a writer blocked on its other end
// stays blocked.
TEST(SpoolEntry, FifoBehindALinkIsNeverOpened) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("fifo", (dir / "link").c_str()), 0);
  testkit::ChildProcess writer("/bin/sh", {"-c", "echo released > " + (dir / "fifo")});
  pid_t pid = writer.pid();
  ASSERT_TRUE(testkit::waitUntil([&] { return testkit::blockedOpeningFifo(pid); }))
      << "the writer never blocked on the FIFO";
  for (const std::string& descriptors : kDescriptorDirectories) {
    SCOPED_TRACE(descriptors);
    Opened opened = openAndRead(dir / "link", descriptors);
    EXPECT_EQ(opened.error.reason, "not a regular file");
    EXPECT_FALSE(writer.ended());
    EXPECT_TRUE(testkit::blockedOpeningFifo(pid));
  }
}

// A link that another user made to a file not its own is not followed; the
// effective user's own link, or one to its owner's file, is.
TEST(SpoolEntry, LinkIsFollowedOnlyForItsOwnerOrTheFilesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  const uid_t other = testkit::unprivilegedUid();
  TempDir dir;
  testkit::writeFile(dir / "mine", "mine\n");
  testkit::writeFile(dir / "theirs", "theirs\n");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), other, static_cast<gid_t>(-1)), 0);
  struct Case {
    const char* target;
    uid_t linkOwner;
    std::string reason;  // empty: followed
  };
  const std::vector<Case> cases = {
      {"mine", 0, ""},
      {"theirs", 0, ""},
      {"theirs", other, ""},
      {"mine", other, "symbolic link owned by another user"},
  };
  for (const std::string& descriptors : kDescriptorDirectories) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.target) + (c.linkOwner == 0 ? ", own link" : ", their link") +
                   " through " + descriptors);
      std::string link = dir / "link";
      ::unlink(link.c_str());
      ASSERT_EQ(::symlink(c.target, link.c_str()), 0);
      ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);
      Opened opened = openAndRead(link, descriptors);
      EXPECT_EQ(opened.error.reason, c.reason);
      EXPECT_EQ(opened.bytes, c.reason.empty() ? std::string(c.target) + "\n" : "");
    }
  }
}

// Removes `path` as a run removes a source of its spool.
FileError removeAt(const std::string& path, const FileVersion& version) {
  Descriptor directory;
  FileError error = openDirectoryWalked(directoryOf(path), &directory);
  if (!error.ok()) return error;
  return removeSpoolSource(directory.get(), std::string(splitPath(path).name), version);
}

TEST(SpoolEntry, RemovalTakesOnlyTheFileThatWasRead) {
  TempDir dir;
  auto versionAt = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat((dir / name).c_str(), &st), 0);
    return versionOf(st);
  };
  testkit::writeFile(dir / "read", "read\n");
  testkit::writeFile(dir / "changed", "old\n");
  ASSERT_EQ(::symlink("read", (dir / "link").c_str()), 0);
  FileVersion read = versionAt("read");
  FileVersion old = versionAt("changed");
  testkit::writeFile(dir / "changed", "new version\n");

  FileError changed = removeAt(dir / "changed", old);
  EXPECT_EQ(changed.number, 0);
  EXPECT_EQ(changed.reason, "changed after it was read");
  EXPECT_EQ(testkit::readFile(dir / "changed"), "new version\n");

  // Both names of the file go, in either order: a link whose file went
  // before it leads nowhere and holds no mail.
  EXPECT_OK(removeAt(dir / "read", read));
  EXPECT_OK(removeAt(dir / "link", read));
  FileError gone = removeAt(dir / "read", read);
  EXPECT_EQ(gone.number, ENOENT);
  EXPECT_EQ(testkit::listDirectory(dir.path()), std::vector<std::string>{"changed"});
}

}  // namespace
}  // namespace postbag
