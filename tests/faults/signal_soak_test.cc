// The signal soak: DEL runs over a spool of echomail and netmail, each sent
// one of the three stop signals at a random moment, over and over. Every
// message must reach exactly one published packet: a source that is gone
// must be in one, a source that is still there in none, and no packet may
// hold a message that an earlier one held.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faults/spool.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/packet_reader.h"
#include "support/process.h"
#include "support/soak.h"
#include "support/waits.h"

namespace postbag::testkit {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for any run here to end; only a run that ignores a signal
// takes it.
constexpr auto kEndBound = std::chrono::seconds(10);

constexpr int kNetmailSources = 1200;
constexpr int kEchomailSources = 3;  // each takes the 100 ms serial pause
constexpr int kSignalsPerKind = 24;
// About a second a run: every signal in about 80 s here, fewer on a slower
// machine.
constexpr auto kSoakTime = std::chrono::seconds(120);

// A spool that signalled runs pack, and what they delivered so far.
class SignalledSpool {
 public:
  SignalledSpool() {
    makeDirectories(dir_, {"spool", "out"});
    writeFile(dir_ / "postbag.cfg",
              "ORIGINATION_ADDR 2:280/17\nDESTINATION_ADDR 2:280/1\nPACKET_PATH out\n"
              "PACK spool/*.ech SOAK.TEST Robot All Report DEL\n"
              "PACK spool/*.msg NET Robot All Report DEL\n");
  }

  void fillSpool() {
    for (int i = 0; i < kNetmailSources + kEchomailSources; ++i) {
      int id = nextId_++;
      bodies_[id] = sourceBody(id, 40 + static_cast<std::size_t>(id * 37 % 200));
      writeFile(sourcePath(id, i < kEchomailSources), bodies_[id]);
      waiting_[id] = i < kEchomailSources;
    }
    sources += kNetmailSources + kEchomailSources;
  }

  bool spoolEmpty() const { return waiting_.empty(); }

  std::unique_ptr<ChildProcess> start(const std::string& outputPath = "") {
    RunOptions options;
    options.workingDirectory = dir_.path();
    return std::make_unique<ChildProcess>(
        postbagExecutable(), std::vector<std::string>{"postbag.cfg", "Q"}, options, outputPath);
  }

  // Takes in what a run left behind and clears the packet directory, as a
  // tosser would.
  void takeIn() {
    for (const std::string& name : packetNames(dir_ / "out")) {
      std::string path = dir_ / ("out/" + name);
      PacketContents contents = readPacket(readFile(path));
      EXPECT_TRUE(contents.whole) << name << ": " << contents.fault;
      for (const UnpackedMessage& message : contents.messages) takeInMessage(message);
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ++packetsPublished;
    }
    for (const std::string& name : temporaryPacketNames(dir_ / "out")) {
      ASSERT_EQ(::unlink((dir_ / ("out/" + name)).c_str()), 0);
      ++temporaryFilesLeft;
    }
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      auto [id, echomail] = *it;
      bool present = fileExists(sourcePath(id, echomail));
      if (present && published_.contains(id)) {
        // Published and still there: the next run packs it again. Counted
        // once, here; the copy it gets is not counted twice.
        ++duplicated;
        ::unlink(sourcePath(id, echomail).c_str());
        present = false;
      }
      if (present) {
        ++it;
        continue;
      }
      if (!published_.contains(id)) ++lost;
      it = waiting_.erase(it);
    }
  }

  int sources = 0;
  int lost = 0;
  int duplicated = 0;
  int temporaryFilesLeft = 0;
  int packetsPublished = 0;

 private:
  std::string sourcePath(int id, bool echomail) const {
    char name[32];
    std::snprintf(name, sizeof name, "spool/%06d.%s", id, echomail ? "ech" : "msg");
    return dir_ / name;
  }

  void takeInMessage(const UnpackedMessage& message) {
    // An echomail text opens with its AREA and MSGID lines.
    std::size_t at = message.text.find("message ");
    int id = at == std::string::npos ? -1 : packedId(message.text.substr(at));
    ASSERT_TRUE(bodies_.contains(id)) << "a published message of no source";
    EXPECT_NE(message.text.find(packedText(bodies_[id])), std::string::npos)
        << "published message " << id << " is not its source";
    if (!published_.insert(id).second) ++duplicated;
  }

  TempDir dir_;
  int nextId_ = 0;
  std::map<int, std::string> bodies_;
  std::map<int, bool> waiting_;  // sources not yet seen gone, echomail or not
  std::set<int> published_;
};

TEST(SignalSoak, SignalledRunsNeitherLoseNorDuplicateMail) {
  // How long one run over a full spool takes up to its closing message.
  Clock::duration wholeRun;
  {
    SignalledSpool calibration;
    wholeRun = timeFullSpoolRun(calibration);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the run over a full spool failed";
  }

  std::vector<int> signals;
  for (int i = 0; i < kSignalsPerKind; ++i)
    signals.insert(signals.end(), {SIGINT, SIGTERM, SIGHUP});
  Soak soak(static_cast<int>(signals.size()), kSoakTime);
  std::shuffle(signals.begin(), signals.end(), soak.random());
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(wholeRun);

  SignalledSpool spool;
  spool.fillSpool();
  std::map<int, int> endedBySignal;
  int endedBeforeTheSignal = 0;
  Clock::duration longestReaction{};
  for (std::size_t n = 0; n < signals.size() && soak.nextRound(); ++n) {
    int signal = signals[n];
    SCOPED_TRACE("signal " + std::to_string(n + 1) + ": " + strsignal(signal));
    // Most moments fall anywhere in the run; a third into its last fifth,
    // where the packet is published and the sources deleted.
    std::chrono::microseconds moment = n % 3 == 0 ? whole * 8 / 10 + soak.momentUpTo(whole * 3 / 10)
                                                  : soak.momentUpTo(whole * 11 / 10);
    std::unique_ptr<ChildProcess> run = spool.start();
    // Not a wait for a state: the moment is the soak's random draw.
    std::this_thread::sleep_for(moment);
    Clock::time_point sent = Clock::now();
    run->kill(signal);
    int status = waitForEnd(*run, kEndBound);
    longestReaction = std::max(longestReaction, Clock::now() - sent);
    ASSERT_TRUE(status == 128 + signal || status == 0) << "status " << status;
    if (status == 0) {
      ++endedBeforeTheSignal;
    } else {
      ++endedBySignal[signal];
    }
    spool.takeIn();
    if (::testing::Test::HasFatalFailure()) return;
    if (spool.spoolEmpty()) spool.fillSpool();
  }
  // The rest, packed by a run that nothing stops.
  std::unique_ptr<ChildProcess> last = spool.start();
  ASSERT_EQ(waitForEnd(*last, kEndBound), 0);
  spool.takeIn();
  EXPECT_TRUE(spool.spoolEmpty());

  char figures[512];
  std::snprintf(
      figures, sizeof figures,
      "%d SIGINT, %d SIGTERM, %d SIGHUP ended a run; %d runs ended before their signal; a whole "
      "run takes %lld ms, the longest end after a signal %lld ms; %d sources, %d lost, "
      "%d duplicated, %d temporary files left, %d packets published",
      endedBySignal[SIGINT], endedBySignal[SIGTERM], endedBySignal[SIGHUP], endedBeforeTheSignal,
      static_cast<long long>(whole.count() / 1000),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(longestReaction).count()),
      spool.sources, spool.lost, spool.duplicated, spool.temporaryFilesLeft,
      spool.packetsPublished);
  std::printf("%s\n", soak.summary(figures).c_str());
  EXPECT_EQ(spool.lost, 0);
  EXPECT_EQ(spool.duplicated, 0);
  EXPECT_EQ(spool.temporaryFilesLeft, 0);
}

}  // namespace
}  // namespace postbag::testkit
