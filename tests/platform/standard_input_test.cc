/*
 * Points descriptor 0 at pipes, sockets, files and devices in turn, runs the code that copies
 * standard input, and checks the SourceFile or the FileError that comes back. The tests that list
 * the spool directory also check that no new name is in it. Each test makes its descriptor first,
 * hands it to StandardInputReplaced, and lets that object's scope bound the time the process has
 * another standard input. Where a thread writes the input, it runs while the copy reads and is
 * joined before the old input returns.
 */
#include "platform/standard_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "support/files.h"

namespace postbag {
namespace {

// Puts `fd` in the place of standard input for one test and the old one
// back after.
class StandardInputReplaced {
 public:
  // Takes over `fd`: the dup has to come first, since dup2 closes what descriptor 0 was.
  // Afterwards descriptor 0 alone stands for the test's input, so callers must not close `fd`
  // themselves.
  explicit StandardInputReplaced(int fd) : saved_(::dup(STDIN_FILENO)) {
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  ~StandardInputReplaced() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::string readAll(SourceFile& file) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    // Set to zero on each round, so that a failed read that leaves it alone ends the loop instead
    // of repeating for ever.
    std::size_t got = 0;
    EXPECT_TRUE(file.read(buffer, sizeof buffer, &got).ok());
    if (got == 0) return bytes;
    bytes.append(buffer, got);
  }
}

// Input of each kind a robot may hand over comes through whole, can be read
// again from its start, has its size, and leaves nothing in the directory.
TEST(StandardInput, EveryKindOfInputComesThroughWhole) {
  // These 786,449 bytes exceed the 64 KiB a Linux pipe holds by default, so the writer has to wait
  // for the copy to read. The odd 17 bytes make the last block a short one.
  std::string large(3 * 256 * 1024 + 17, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
  // is 1792 + 1 = 1793, stored as 1. Blocks lost or swapped therefore show.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  struct Case {
    const char* name;
    std::string bytes;
    // Makes the descriptor standard input reads and starts what writes it;
    // the writer is joined once the copy is made.
    std::function<int(const std::string& bytes, testkit::TempDir& dir, std::thread* writer)> open;
  };
  // The thread owns the write end and its own copy of the bytes. Closing that end is what gives
  // the reader its end of input; without it the copy would wait for ever.
  auto pipeInput = [](const std::string& bytes, testkit::TempDir&, std::thread* writer) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    *writer = std::thread([bytes, in = ends[1]] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        // Pieces of at most 999 bytes make the reader meet short reads that fit no round buffer
        // size.
        ssize_t put =
            ::write(in, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 999));
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
      }
      ::close(in);
    });
    return ends[0];
  };
  auto socketInput = [](const std::string& bytes, testkit::TempDir&, std::thread* writer) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    *writer = std::thread([bytes, in = ends[1]] {
      EXPECT_EQ(::write(in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(in);
    });
    return ends[0];
  };
  auto fileInput = [](const std::string& bytes, testkit::TempDir& dir, std::thread*) {
    testkit::writeFile(dir / "input", bytes);
    return ::open((dir / "input").c_str(), O_RDONLY);
  };
  auto nullInput = [](const std::string&, testkit::TempDir&, std::thread*) {
    return ::open("/dev/null", O_RDONLY);
  };
  const Case cases[] = {
      {"pipe", "To: Sysop\r\nHi\r\n", pipeInput},
      {"pipe, several blocks", large, pipeInput},
      {"empty pipe", "", pipeInput},
      {"socket", "From: robot\nreport\n", socketInput},
      {"regular file", large, fileInput},
      {"/dev/null", "", nullInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir input;
    testkit::TempDir spool;
    std::thread writer;
    std::unique_ptr<SourceFile> file;
    FileError error;
    {
      // The join stands inside the block because leaving it closes the read end, and a writer
      // still at work would then get SIGPIPE. It also precedes the asserts, which return from the
      // test: destroying a joinable thread ends the process.
      StandardInputReplaced replaced(c.open(c.bytes, input, &writer));
      error = copyStandardInput(spool.path(), {}, &file);
      if (writer.joinable()) writer.join();
    }
    ASSERT_TRUE(error.ok()) << error.reason;
    ASSERT_NE(file, nullptr);
    // Checked while `file` is still open, so the copy may have no name even during its use.
    // Descriptor 0 is the old input again by now.
    EXPECT_EQ(testkit::listDirectory(spool.path()), std::vector<std::string>{});
    EXPECT_EQ(file->version().size, c.bytes.size());
    EXPECT_TRUE(readAll(*file) == c.bytes);
    ASSERT_TRUE(file->rewind().ok());
    EXPECT_TRUE(readAll(*file) == c.bytes);
  }
}

TEST(StandardInput, TerminalsDevicesAndDirectoriesAreRefused) {
  struct Case {
    const char* name;
    std::function<int()> open;
    int number;
    const char* reason;
  };
  const Case cases[] = {
      {"terminal",
       [] {
         int master = ::posix_openpt(O_RDWR | O_NOCTTY);
         // The slave side can be opened only after both calls; a failure here becomes a skip
         // below.
         if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
         // The master stays open (leaked for the test's length) so the
         // terminal lives.
         return ::open(::ptsname(master), O_RDONLY | O_NOCTTY);
       },
       ENOTTY, "standard input is a terminal (PACK - reads a pipe or a redirected file)"},
      {"device", [] { return ::open("/dev/zero", O_RDONLY); }, 0,
       "standard input is a device other than /dev/null"},
      {"directory", [] { return ::open("/", O_RDONLY | O_DIRECTORY); }, EISDIR, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = c.open();
    // The skip returns from the whole test, so later cases do not run either.
    if (fd < 0) GTEST_SKIP() << c.name << " cannot be opened here: " << std::strerror(errno);
    testkit::TempDir spool;
    std::unique_ptr<SourceFile> file;
    StandardInputReplaced replaced(fd);
    // /dev/zero has no end, so the refusal must come before any attempt to copy it whole.
    FileError error = copyStandardInput(spool.path(), {}, &file);
    EXPECT_EQ(error.number, c.number);
    EXPECT_EQ(error.reason, c.reason);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(testkit::listDirectory(spool.path()), std::vector<std::string>{});
  }
}

// A configuration read from standard input (postbag /dev/stdin) holds
// configuration lines; PACK - there would pack what the reader has not read
// yet.
TEST(StandardInput, TheConfigurationIsNoMessage) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "postbag.cfg", "PACK - NET a b c\n");
  PosixFileSystem fileSystem;
  std::unique_ptr<SourceFile> configuration;
  ASSERT_TRUE(fileSystem.openConfiguration(dir / "postbag.cfg", &configuration).ok());
  // A second descriptor on the same file: it shares the file with `configuration`, but not the
  // descriptor.
  StandardInputReplaced replaced(::open((dir / "postbag.cfg").c_str(), O_RDONLY));
  std::unique_ptr<SourceFile> file;
  FileError error = fileSystem.openStandardInput(dir.path(), &file);
  EXPECT_EQ(error.reason, "standard input is the configuration file");
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(testkit::listDirectory(dir.path()), std::vector<std::string>{"postbag.cfg"});
}

TEST(StandardInput, ASpoolDirectoryThatCannotHoldTheCopyIsSaid) {
  // With its write end closed at once the pipe is empty and at its end, so reading cannot block
  // and the missing directory is what fails.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[1]);
  testkit::TempDir dir;
  StandardInputReplaced replaced(ends[0]);
  std::unique_ptr<SourceFile> file;
  FileError error = copyStandardInput(dir / "missing", {}, &file);
  EXPECT_EQ(error.number, ENOENT);
  EXPECT_EQ(error.reason,
            "cannot keep a copy of it in " + (dir / "missing") + ": No such file or directory");
}

}  // namespace
}  // namespace postbag
