// The disk fills while postbag packs with DEL: the run ends with status 7,
// what reached the disk whole is published as a packet that ends with its
// terminator right after its last complete message, exactly the sources of
// those messages are deleted, and every other source stays as it was.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "faults/spool.h"
#include "support/bytes.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/packet_reader.h"
#include "support/process.h"

namespace postbag::testkit {
namespace {

constexpr int kSourceCount = 40;
constexpr std::string_view kWriteError = "\nError -- unable to write packet file!\n";
constexpr std::string_view kCreateError = "\nError -- unable to create packet file!\n";

// A spool whose messages together fill more than two of the writer's 64 KiB
// buffers, so that the disk can fill in the middle of a run.
class FullDiskRun {
 public:
  FullDiskRun() {
    mkdir((dir_ / "spool").c_str(), 0755);
    mkdir((dir_ / "out").c_str(), 0755);
    // Not changed within the run's second, which would make it wait for the next.
    backdate(dir_ / "out", 10);
    std::size_t end = kPacketHeaderBytes;
    messageEnds_.push_back(end);
    for (int i = 0; i < kSourceCount; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "m%03d.msg", i);
      names_.push_back(name);
      bodies_.push_back(sourceBody(i, 1500 + static_cast<std::size_t>(i * 977 % 3500)));
      writeFile(dir_ / ("spool/" + names_.back()), bodies_.back());
      end += packedMessageSize(bodies_.back());
      messageEnds_.push_back(end);
    }
    writeFile(dir_ / "postbag.cfg", netmailConfiguration("out", "spool/*.msg", "DEL"));
  }

  // A file-size limit is set as a shell's "ulimit -f" sets it: the runner
  // leaves SIGXFSZ at its default action, so only postbag itself can keep
  // the signal from ending the run.
  RunResult run(long fileSizeLimit = -1) {
    RunOptions options;
    options.workingDirectory = dir_.path();
    options.fileSizeLimit = fileSizeLimit;
    return runPostbagExecutable({"postbag.cfg", "Q"}, options);
  }

  std::string packetDirectory() const { return dir_ / "out"; }

  // End of message `count` in a whole packet; 58, the header's end, for 0.
  std::size_t messageEnd(std::size_t count) const { return messageEnds_[count]; }

  // Checks that nothing is lost and the packet, if any, is whole; returns
  // the number of messages published.
  std::size_t expectNothingLost() const {
    std::vector<std::string> packets = packetNames(packetDirectory());
    EXPECT_LE(packets.size(), 1u);
    EXPECT_EQ(temporaryPacketNames(packetDirectory()), std::vector<std::string>{})
        << "a temporary packet file was left behind";
    std::size_t published = 0;
    if (!packets.empty()) {
      std::string bytes = readFile(packetDirectory() + "/" + packets[0]);
      PacketContents contents = readPacket(bytes);
      EXPECT_TRUE(contents.whole) << packets[0] << ": " << contents.fault;
      published = contents.messages.size();
      EXPECT_LE(published, names_.size());
      for (std::size_t i = 0; i < published && i < names_.size(); ++i) {
        EXPECT_EQ("", firstDifference(packedText(bodies_[i]), contents.messages[i].text))
            << "message " << i << " of the packet";
      }
      if (published <= names_.size()) {
        EXPECT_EQ(bytes.size(), messageEnd(published) + 2)
            << "the terminator does not follow the last complete message";
      }
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
      std::string path = dir_ / ("spool/" + names_[i]);
      if (i < published) {
        EXPECT_FALSE(fileExists(path)) << names_[i] << " is packed but was not deleted";
      } else {
        EXPECT_TRUE(fileExists(path)) << names_[i] << " was deleted but is not in a packet";
        if (fileExists(path)) {
          EXPECT_EQ(readFile(path), bodies_[i]) << names_[i] << " changed";
        }
      }
    }
    return published;
  }

 private:
  TempDir dir_;
  std::vector<std::string> names_;
  std::vector<std::string> bodies_;
  std::vector<std::size_t> messageEnds_;
};

// A failed write to the packet: status 7, its console message, and one line
// on standard error with the packet's path and `reason`.
void expectWriteFailure(const RunResult& result, const std::string& reason) {
  EXPECT_EQ(result.status, 7) << result.out;
  EXPECT_TRUE(result.out.ends_with(kWriteError)) << result.out;
  EXPECT_EQ(result.out.find("Process complete!"), std::string::npos) << result.out;
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex("postbag: out/[0-9]{8}\\.PKT: cannot write: " + reason + "\n")))
      << result.err;
}

constexpr const char* kFileTooLarge = "File too large";

// Where the limit falls: `afterMessages` messages (0: the header) and
// `extra` bytes more.
struct LimitCase {
  const char* what;
  std::size_t afterMessages;
  long extra;
};

TEST(DiskFull, FileSizeLimitKeepsEveryMessageWhoseSourceIsGone) {
  const LimitCase cases[] = {
      {"the second message is cut", 1, 100},
      {"the terminator fits exactly behind the tenth message", 10, 2},
      {"one byte short of the terminator behind the tenth message", 10, 1},
      {"a message ends exactly at the limit", 10, 0},
      {"the first full buffer is cut", 0, 65536 + 10 - 58},
      {"the second full buffer is cut", 0, 2 * 65536 + 10 - 58},
      {"every message fits, the terminator does not", kSourceCount, 0},
      {"every message fits, one byte of the terminator", kSourceCount, 1},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    FullDiskRun run;
    long limit = static_cast<long>(run.messageEnd(c.afterMessages)) + c.extra;
    ASSERT_LT(limit, static_cast<long>(run.messageEnd(kSourceCount) + 2));
    RunResult result = run.run(limit);
    expectWriteFailure(result, kFileTooLarge);
    std::size_t published = run.expectNothingLost();

    // Whatever reached the file whole is published when its terminator
    // fits behind it; a salvage may only ever publish less, never more.
    std::size_t whole = 0;
    while (whole < kSourceCount && static_cast<long>(run.messageEnd(whole + 1)) <= limit) ++whole;
    if (static_cast<long>(run.messageEnd(whole)) + 2 <= limit) {
      EXPECT_EQ(published, whole);
    } else {
      EXPECT_LE(published, whole == 0 ? 0 : whole - 1);
    }
  }
}

// Regression guard: a file-size limit raises SIGXFSZ at the failing write,
// which ends a process that does not ignore it before the write can report
// the failure: no message, no salvage, a temporary file left behind. Every
// file-size limit case here guards it, as the runner leaves the signal at
// its default action; this one names it.
TEST(DiskFull, UlimitWithoutIgnoredSignalEndsInStatus7) {
  FullDiskRun run;
  RunResult result = run.run(static_cast<long>(run.messageEnd(10)) + 100);
  expectWriteFailure(result, kFileTooLarge);
  EXPECT_EQ(run.expectNothingLost(), 10u);
}

TEST(DiskFull, RoomForTheWholePacketEndsNormally) {
  FullDiskRun run;
  RunResult result = run.run(static_cast<long>(run.messageEnd(kSourceCount)) + 2);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(result.out.ends_with("\nProcess complete!\n")) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(run.expectNothingLost(), static_cast<std::size_t>(kSourceCount));
}

// A small tmpfs for the packet directory; skips the test where mounting is
// not permitted (the file-size-limit cases stand in for it there).
class TmpfsMount {
 public:
  TmpfsMount(const std::string& at, const char* size) : at_(at) {
    std::string options = std::string("size=") + size + ",mode=0755";
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~TmpfsMount() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string error_;
};

TEST(DiskFull, TmpfsFillsWhilePacking) {
  FullDiskRun run;
  TmpfsMount tmpfs(run.packetDirectory(), "64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  RunResult result = run.run();
  expectWriteFailure(result, "No space left on device");
  std::size_t published = run.expectNothingLost();
  EXPECT_GT(published, 0u) << "64 KiB hold some of the messages";
  EXPECT_LT(published, static_cast<std::size_t>(kSourceCount));
}

TEST(DiskFull, TmpfsFullBeforeTheHeaderPublishesNothing) {
  FullDiskRun run;
  TmpfsMount tmpfs(run.packetDirectory(), "16k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  {
    std::ofstream filler(run.packetDirectory() + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // The last partial block may still hold a few bytes; take them too.
  {
    std::ofstream filler(run.packetDirectory() + "/filler2", std::ios::binary);
    while (filler.put('x')) filler.flush();
  }
  RunResult result = run.run();
  EXPECT_EQ(result.status, 7) << result.out;
  EXPECT_TRUE(result.out.ends_with(kWriteError) || result.out.ends_with(kCreateError))
      << result.out;
  EXPECT_TRUE(std::regex_match(
      result.err,
      std::regex("postbag: out/[0-9]{8}\\.PKT: cannot (create|write): No space left on device\n")))
      << result.err;
  EXPECT_EQ(run.expectNothingLost(), 0u);
}

}  // namespace
}  // namespace postbag::testkit
