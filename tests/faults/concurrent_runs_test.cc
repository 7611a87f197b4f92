// Two runs started at the same second into the same packet directory name
// the same packet. One publishes it; the other ends with status 6 and
// leaves no trace: no packet of its own, no temporary file, no source
// deleted.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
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

constexpr int kSourcesPerSpool = 8;
const std::vector<std::string> kSameSecond = {"faketime", "-f", "2024-05-06 07:08:09"};

bool faketimeAvailable() { return std::system("command -v faketime >/dev/null 2>&1") == 0; }

TEST(ConcurrentRuns, SameSecondPublishesOnePacketAndRefusesTheOther) {
  if (!faketimeAvailable()) GTEST_SKIP() << "faketime is not installed";
  TempDir dir;
  mkdir((dir / "out").c_str(), 0755);
  const std::string spools[2] = {"first", "second"};
  std::vector<std::string> bodies[2];
  for (int run = 0; run < 2; ++run) {
    mkdir((dir / spools[run]).c_str(), 0755);
    for (int i = 0; i < kSourcesPerSpool; ++i) {
      int id = run * 100 + i;
      bodies[run].push_back(sourceBody(id, 400));
      writeFile(dir / (spools[run] + "/" + std::to_string(id) + ".msg"), bodies[run].back());
    }
    // Not quiet: the pause after the count line keeps both runs inside
    // their packets at once, so that both get past the name test.
    writeFile(dir / (spools[run] + ".cfg"),
              netmailConfiguration("out", spools[run] + "/*.msg", "DEL"));
  }

  int status[2];
  std::string output[2];
  {
    RunOptions options;
    options.workingDirectory = dir.path();
    options.wrapper = kSameSecond;
    ChildProcess first(postbagExecutable(), {"first.cfg"}, options, dir / "first.out");
    ChildProcess second(postbagExecutable(), {"second.cfg"}, options, dir / "second.out");
    status[0] = first.wait();
    status[1] = second.wait();
  }
  output[0] = readFile(dir / "first.out");
  output[1] = readFile(dir / "second.out");

  ASSERT_TRUE((status[0] == 0 && status[1] == 6) || (status[0] == 6 && status[1] == 0))
      << "statuses " << status[0] << " and " << status[1] << "\n"
      << output[0] << "\n---\n"
      << output[1];
  int winner = status[0] == 0 ? 0 : 1;
  int loser = 1 - winner;
  EXPECT_TRUE(output[winner].ends_with("\nProcess complete!\n")) << output[winner];
  EXPECT_TRUE(output[loser].ends_with("\nError -- Attempt to overwrite existing file!\n"))
      << output[loser];

  std::vector<std::string> packets = packetNames(dir / "out");
  ASSERT_EQ(packets, std::vector<std::string>{"06070809.PKT"});
  EXPECT_EQ(temporaryPacketNames(dir / "out"), std::vector<std::string>{})
      << "a temporary packet file was left behind";
  PacketContents contents = readPacket(readFile(dir / "out/06070809.PKT"));
  EXPECT_TRUE(contents.whole) << contents.fault;
  ASSERT_EQ(contents.messages.size(), static_cast<std::size_t>(kSourcesPerSpool));
  for (int i = 0; i < kSourcesPerSpool; ++i) {
    EXPECT_EQ("", firstDifference(packedText(bodies[winner][i]), contents.messages[i].text))
        << "message " << i;
  }
  EXPECT_EQ(listDirectory(dir / spools[winner]), std::vector<std::string>{});
  for (int i = 0; i < kSourcesPerSpool; ++i) {
    std::string path = dir / (spools[loser] + "/" + std::to_string(loser * 100 + i) + ".msg");
    ASSERT_TRUE(fileExists(path)) << "the refused run deleted " << path;
    EXPECT_EQ(readFile(path), bodies[loser][i]);
  }
}

}  // namespace
}  // namespace postbag::testkit
