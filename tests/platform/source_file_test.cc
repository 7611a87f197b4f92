#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/file_system.h"
#include "support/files.h"

namespace postbag {
namespace {

// A FIFO cannot be set back to its start: lseek fails there as it would on
// any file that cannot seek. The bytes behind the read position must never
// pass for the file's first bytes.
TEST(SourceFile, FailedRewindReadsAsTheEndOfTheFile) {
  testkit::TempDir dir;
  std::string fifo = dir / "config";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so that opening it for reading does not wait.
  int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "abcdef", 6), 6);

  PosixFileSystem fileSystem;
  std::unique_ptr<SourceFile> file = fileSystem.openConfiguration(fifo);
  ASSERT_NE(file, nullptr);
  char buffer[16];
  ASSERT_EQ(file->read(buffer, 2), 2u);
  file->rewind();
  EXPECT_EQ(file->read(buffer, sizeof buffer), 0u);
  ::close(writer);
}

TEST(SourceFile, RewindSetsARegularFileBackToItsStart) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "source", "abcdef");
  PosixFileSystem fileSystem;
  std::unique_ptr<SourceFile> file = fileSystem.openSource(dir / "source");
  ASSERT_NE(file, nullptr);
  char buffer[16];
  ASSERT_EQ(file->read(buffer, 4), 4u);
  file->rewind();
  ASSERT_EQ(file->read(buffer, sizeof buffer), 6u);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

}  // namespace
}  // namespace postbag
