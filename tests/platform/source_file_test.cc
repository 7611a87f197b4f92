#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/file_error_checks.h"
#include "support/files.h"

namespace postbag {
namespace {

// A FIFO cannot be set back to its start: lseek fails there as it would on
// any file that cannot seek. The bytes behind the read position must never
// pass for the file's first bytes.
TEST(SourceFile, FailedRewindFailsEveryLaterRead) {
  testkit::TempDir dir;
  std::string fifo = dir / "config";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so that opening it for reading does not wait.
  int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "abcdef", 6), 6);

  PosixFileSystem fileSystem;
  std::unique_ptr<SourceFile> file;
  ASSERT_OK(fileSystem.openConfiguration(fifo, &file));
  ASSERT_NE(file, nullptr);
  char buffer[16];
  std::size_t got = 0;
  ASSERT_OK(file->read(buffer, 2, &got));
  ASSERT_EQ(got, 2u);
  FileError rewound = file->rewind();
  EXPECT_EQ(rewound.number, ESPIPE);
  for (int read = 0; read < 2; ++read) {
    FileError error = file->read(buffer, sizeof buffer, &got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(error.number, ESPIPE);
    EXPECT_EQ(error.reason, "Illegal seek");
  }
  ::close(writer);
}

TEST(SourceFile, RewindSetsARegularFileBackToItsStart) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "source", "abcdef");
  PosixFileSystem fileSystem;
  std::unique_ptr<SourceFile> file;
  ASSERT_OK(fileSystem.openSource(dir / "source", &file));
  char buffer[16];
  std::size_t got = 0;
  ASSERT_OK(file->read(buffer, 4, &got));
  ASSERT_EQ(got, 4u);
  ASSERT_OK(file->rewind());
  ASSERT_OK(file->read(buffer, sizeof buffer, &got));
  ASSERT_EQ(got, 6u);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

// Only a regular file or a pipe ends; a device such as /dev/zero would be
// read forever.
TEST(ConfigurationFile, OnlyARegularFileOrAPipeOpens) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "postbag.cfg", "PACKET_PATH out\n");
  ASSERT_EQ(symlink("postbag.cfg", (dir / "link.cfg").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  int writer = ::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = dir / "socket";
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string path;
    bool opens;
  };
  const std::vector<Case> cases = {
      {dir / "postbag.cfg", true}, {dir / "link.cfg", true}, {dir / "fifo", true},
      {"/dev/zero", false},        {"/dev/null", false},     {dir.path(), false},
      {socketPath, false},         {dir / "missing", false},
  };
  PosixFileSystem fileSystem;
  for (const Case& c : cases) {
    std::unique_ptr<SourceFile> file;
    FileError error = fileSystem.openConfiguration(c.path, &file);
    EXPECT_EQ(error.ok(), c.opens) << c.path;
    EXPECT_EQ(file != nullptr, c.opens) << c.path;
  }
  ::close(socketFd);
  ::close(writer);
}

}  // namespace
}  // namespace postbag
