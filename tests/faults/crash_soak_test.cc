// A run packing with DEL is killed with SIGKILL at random moments, again and
// again over the same spool. After every kill: each source that is gone has
// its whole message in a published packet, every *.PKT is whole, and a
// temporary packet left behind holds only messages whose sources are still
// there.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "faults/spool.h"
#include "support/bytes.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/packet_reader.h"
#include "support/process.h"
#include "support/soak.h"

namespace postbag::testkit {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSpoolSize = 3000;
constexpr int kMostKills = 120;
constexpr auto kSoakTime = std::chrono::seconds(30);

// A spool that killed runs pack, and what they published so far.
class KilledSpool {
 public:
  KilledSpool() {
    mkdir((dir_ / "spool").c_str(), 0755);
    mkdir((dir_ / "out").c_str(), 0755);
    mkdir((dir_ / "tossed").c_str(), 0755);
    writeFile(dir_ / "postbag.cfg", netmailConfiguration("out", "spool/*.msg", "DEL"));
  }

  // Puts a fresh batch of sources into the spool.
  void fillSpool() {
    for (int i = 0; i < kSpoolSize; ++i) {
      int id = nextId_++;
      bodies_[id] = sourceBody(id, 40 + static_cast<std::size_t>(id * 37 % 200));
      writeFile(sourcePath(id), bodies_[id]);
      waiting_.insert(id);
    }
  }

  bool spoolEmpty() const { return waiting_.empty(); }

  int packetsPublished = 0;
  int temporaryFilesLeft = 0;

  // Starts a quiet run; the caller kills it or waits for it.
  std::unique_ptr<ChildProcess> start(const std::string& outputPath = "") {
    RunOptions options;
    options.workingDirectory = dir_.path();
    return std::make_unique<ChildProcess>(
        postbagExecutable(), std::vector<std::string>{"postbag.cfg", "Q"}, options, outputPath);
  }

  // Checks what a run left behind, then clears the packet directory the way
  // a tosser does.
  void checkAfterRun(int kill) {
    SCOPED_TRACE("after kill " + std::to_string(kill));
    for (const std::string& name : packetNames(dir_ / "out")) {
      std::string path = dir_ / ("out/" + name);
      PacketContents contents = readPacket(readFile(path));
      ASSERT_TRUE(contents.whole) << name << " is not whole: " << contents.fault;
      for (const UnpackedMessage& message : contents.messages) checkPublished(message);
      std::string tossed = dir_ / ("tossed/" + std::to_string(kill) + "-" + name);
      ASSERT_EQ(::rename(path.c_str(), tossed.c_str()), 0);
      ++packetsPublished;
    }
    for (const std::string& name : temporaryPacketNames(dir_ / "out")) {
      std::string path = dir_ / ("out/" + name);
      PacketContents contents = readPacket(readFile(path));
      for (const UnpackedMessage& message : contents.messages) {
        int id = packedId(message.text);
        ASSERT_TRUE(bodies_.contains(id)) << name << " holds a message of no source";
        EXPECT_TRUE(fileExists(sourcePath(id)))
            << name << " holds message " << id << " whose source is gone";
      }
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ++temporaryFilesLeft;
    }
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      int id = *it;
      if (fileExists(sourcePath(id))) {
        ++it;
        continue;
      }
      ASSERT_TRUE(published_.contains(id))
          << "source " << id << " is gone but its message is in no published packet";
      it = waiting_.erase(it);
    }
  }

 private:
  std::string sourcePath(int id) const {
    char name[32];
    std::snprintf(name, sizeof name, "spool/%06d.msg", id);
    return dir_ / name;
  }

  void checkPublished(const UnpackedMessage& message) {
    int id = packedId(message.text);
    ASSERT_TRUE(bodies_.contains(id)) << "a published message of no source";
    EXPECT_EQ("", firstDifference(packedText(bodies_[id]), message.text))
        << "published message " << id;
    published_.insert(id);
  }

  TempDir dir_;
  int nextId_ = 0;
  std::map<int, std::string> bodies_;
  std::set<int> waiting_;    // sources not yet seen gone
  std::set<int> published_;  // ids with a whole message in a published packet
};

TEST(CrashSoak, KilledRunsNeverLoseAMessage) {
  // How long the work of one run over a full spool takes here (search,
  // packing, publishing and the deletions, up to its closing message but
  // not the pause after it), to spread the kills over all of it.
  Clock::duration wholeRun;
  {
    KilledSpool calibration;
    wholeRun = timeFullSpoolRun(calibration);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the run over a full spool failed";
    calibration.checkAfterRun(0);
    ASSERT_TRUE(calibration.spoolEmpty());
  }

  auto longest = std::chrono::duration_cast<std::chrono::microseconds>(wholeRun * 11 / 10);
  Soak soak(kMostKills, kSoakTime);
  KilledSpool spool;
  spool.fillSpool();
  int completed = 0;
  while (soak.nextRound()) {
    std::unique_ptr<ChildProcess> run = spool.start();
    // Not a wait for a state: the moment is the soak's random draw.
    std::this_thread::sleep_for(soak.momentUpTo(longest));
    run->kill(SIGKILL);
    int status = run->wait();
    ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << "status " << status;
    if (status == 0) ++completed;
    spool.checkAfterRun(soak.rounds());
    if (::testing::Test::HasFatalFailure()) return;
    if (spool.spoolEmpty()) spool.fillSpool();
  }
  char figures[256];
  std::snprintf(figures, sizeof figures,
                "a whole run takes %lld ms; %d ended before their kill, %d packets published, "
                "%d temporary packets left behind",
                static_cast<long long>(longest.count() / 1100), completed, spool.packetsPublished,
                spool.temporaryFilesLeft);
  std::printf("%s\n", soak.summary(figures).c_str());
}

}  // namespace
}  // namespace postbag::testkit
