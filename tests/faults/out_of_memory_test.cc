// Runs under an address-space limit (ulimit -v). One whose PACK line matches
// so many names that their list does not fit ends like a failed write: the
// whole messages are published, only their sources deleted, status 7, and
// no temporary file is left. One that runs out before any packet exists
// says so on standard error as well as on the console.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "faults/spool.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/packet_reader.h"
#include "support/process.h"

#if defined(__SANITIZE_ADDRESS__)
#define POSTBAG_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POSTBAG_ADDRESS_SANITIZER 1
#endif
#endif

namespace postbag::testkit {
namespace {

constexpr int kSmallSources = 5;
constexpr int kMatchingNames = 100'000;
// Long names, so that their list takes about 10 MiB.
const std::string kNameStem(60, 'n');
constexpr long kMebibyte = 1 << 20;
// Above the least limit under which a small run succeeds; far below what
// the list of names takes.
constexpr long kHeadroom = 2 * kMebibyte;

TEST(OutOfMemory, HugeMatchEndsLikeAFailedWrite) {
#ifdef POSTBAG_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and cannot run under "
                  "RLIMIT_AS";
#endif
  TempDir dir;
  makeDirectories(dir, {"in", "big", "out", "calibration"});
  std::map<int, std::string> bodies;
  for (int id = 0; id < kSmallSources; ++id) {
    bodies[id] = sourceBody(id, 200);
    writeFile(dir / ("in/" + std::to_string(id) + ".msg"), bodies[id]);
  }
  for (int i = 0; i < kMatchingNames; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%06d", i);
    std::string path = dir / ("big/" + kNameStem + name + ".msg");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }

  // The least limit, in steps of 1 MiB, under which packing the small
  // sources alone succeeds here.
  writeFile(dir / "small.cfg", netmailConfiguration("calibration", "in/*.msg", ""));
  RunOptions options;
  options.workingDirectory = dir.path();
  long least = -1;
  for (long limit = 4 * kMebibyte; limit <= 256 * kMebibyte && least < 0; limit += kMebibyte) {
    options.addressSpaceLimit = limit;
    if (runPostbagExecutable({"small.cfg", "Q"}, options).status == 0) least = limit;
    for (const std::string& name : listDirectory(dir / "calibration")) {
      ::unlink((dir / ("calibration/" + name)).c_str());
    }
  }
  ASSERT_GT(least, 0) << "no run succeeded under any limit up to 256 MiB";

  writeFile(dir / "postbag.cfg", netmailConfiguration("out", "in/*.msg", "DEL") +
                                     "PACK big/*.msg NET Robot All Report DEL\n");
  options.addressSpaceLimit = least + kHeadroom;
  RunResult result = runPostbagExecutable({"postbag.cfg", "Q"}, options);
  EXPECT_EQ(result.status, 7) << result.out << result.err;
  EXPECT_TRUE(result.out.ends_with("\nError -- out of memory!\n")) << result.out;
  EXPECT_TRUE(std::regex_match(
      result.err,
      std::regex("postbag: out/[0-9]{8}\\.PKT: not finished: Cannot allocate memory\n")))
      << result.err;

  EXPECT_TRUE(temporaryPacketNames(dir / "out").empty()) << "a temporary file was left";
  std::vector<std::string> packets = packetNames(dir / "out");
  ASSERT_EQ(packets.size(), 1u);
  PacketContents contents = readPacket(readFile(dir / ("out/" + packets[0])));
  EXPECT_TRUE(contents.whole) << contents.fault;
  std::map<int, int> published;
  for (const UnpackedMessage& message : contents.messages) ++published[packedId(message.text)];
  for (const auto& [id, body] : bodies) {
    bool kept = fileExists(dir / ("in/" + std::to_string(id) + ".msg"));
    EXPECT_NE(kept, published[id] == 1) << "source " << id;
  }
  // The big sources are empty: each packed one is a message without an id.
  std::size_t bigKept = listDirectory(dir / "big").size();
  EXPECT_EQ(bigKept + static_cast<std::size_t>(published[-1]),
            static_cast<std::size_t>(kMatchingNames))
      << "every big source is kept or published";
  std::printf(
      "[ memory   ] limit %ld KiB (least for a small run %ld KiB): %zu messages "
      "published, %zu of %d matching sources kept\n",
      options.addressSpaceLimit / 1024, least / 1024, contents.messages.size(), bigKept,
      kMatchingNames);
}

// Every limit from the least under which postbag starts at all up to one
// under which the run succeeds: each one that ends the run for want of
// memory before a packet exists says so on standard error, naming the
// configuration, and leaves no packet and every source.
TEST(OutOfMemory, EndBeforeAnyPacketHasItsLineOnStandardError) {
#ifdef POSTBAG_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and cannot run under "
                  "RLIMIT_AS";
#endif
  struct Case {
    const char* name;
    std::string configuration;
  };
  const std::vector<Case> cases = {
      {"no packet path yet", "; nothing to pack\n"},
      {"a PACK line that matches", netmailConfiguration("out", "in/*.msg", "DEL")},
  };
  constexpr long kStep = 32 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeDirectories(dir, {"in", "out"});
    writeFile(dir / "in/1.msg", sourceBody(1, 200));
    writeFile(dir / "postbag.cfg", c.configuration);
    RunOptions options;
    options.workingDirectory = dir.path();
    int endings = 0;
    bool succeeded = false;
    for (long limit = 2 * kMebibyte; limit <= 256 * kMebibyte && !succeeded; limit += kStep) {
      options.addressSpaceLimit = limit;
      RunResult result = runPostbagExecutable({"postbag.cfg", "Q"}, options);
      succeeded = result.status == 0;
      // Nothing else on the console: the run ended before it named a packet.
      if (result.out != "\nError -- out of memory!\n") continue;
      ++endings;
      SCOPED_TRACE(limit);
      EXPECT_EQ(result.status, 7);
      EXPECT_EQ(result.err, "postbag: postbag.cfg: not finished: Cannot allocate memory\n");
      EXPECT_TRUE(listDirectory(dir / "out").empty());
      EXPECT_TRUE(fileExists(dir / "in/1.msg"));
    }
    EXPECT_TRUE(succeeded) << "no run succeeded under any limit up to 256 MiB";
    EXPECT_GT(endings, 0) << "no limit ended a run before its packet for want of memory";
    std::printf("[ memory   ] %s: %d limits, %ld KiB apart, ended the run before its packet\n",
                c.name, endings, kStep / 1024);
  }
}

}  // namespace
}  // namespace postbag::testkit
