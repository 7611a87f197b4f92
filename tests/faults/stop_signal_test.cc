// SIGINT, SIGTERM and SIGHUP sent into runs that pack with DEL. Before the
// packet is published a signal leaves no packet and no temporary file and
// deletes nothing; once it is published the run deletes the sources of its
// messages first. Either way the run ends with that signal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faults/spool.h"
#include "support/bytes.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/packet_reader.h"
#include "support/process.h"

namespace postbag::testkit {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for any run here to end; only a run that ignores a signal
// takes it.
constexpr auto kEndBound = std::chrono::seconds(10);

// Waits until `output` shows `text`, or the run has ended.
bool waitForOutput(ChildProcess& run, const std::string& output, const std::string& text) {
  Clock::time_point bound = Clock::now() + kEndBound;
  while (Clock::now() < bound) {
    if (readFile(output).find(text) != std::string::npos) return true;
    if (run.ended()) return readFile(output).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Waits for the run to end within kEndBound: its status, or -1 when it did
// not end (it is killed then).
int waitForEnd(ChildProcess& run) {
  Clock::time_point bound = Clock::now() + kEndBound;
  while (!run.ended()) {
    if (Clock::now() >= bound) {
      run.kill(SIGKILL);
      run.wait();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return run.wait();
}

class SignalledRun : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirectories(dir, {"spool", "out"});
    for (int id = 0; id < 3; ++id) {
      writeFile(dir / ("spool/" + std::to_string(id) + ".msg"), sourceBody(id, 300));
    }
    // Not quiet: the pause after the count line is a moment before the
    // packet is published.
    writeFile(dir / "postbag.cfg", netmailConfiguration("out", "spool/*.msg", "DEL"));
  }
  std::unique_ptr<ChildProcess> start(const RunOptions& extra = {}) {
    RunOptions options = extra;
    options.workingDirectory = dir.path();
    // Never the output of an earlier run, which the new one has yet to cut.
    ::unlink((dir / "run.out").c_str());
    return std::make_unique<ChildProcess>(
        postbagExecutable(), std::vector<std::string>{"postbag.cfg"}, options, dir / "run.out");
  }
  std::vector<std::string> sources() const { return listDirectory(dir / "spool"); }

  TempDir dir;
};

TEST_F(SignalledRun, InAPauseBeforePublishingLeavesEverythingAsItWas) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    std::unique_ptr<ChildProcess> run = start();
    ASSERT_TRUE(waitForOutput(*run, dir / "run.out", "messages processed.\n"));
    run->kill(signal);
    EXPECT_EQ(waitForEnd(*run), 128 + signal) << readFile(dir / "run.out");
    EXPECT_TRUE(listDirectory(dir / "out").empty()) << "neither a packet nor a temporary file";
    EXPECT_EQ(sources(), (std::vector<std::string>{"0.msg", "1.msg", "2.msg"}));
    EXPECT_EQ(readFile(dir / "run.out").find("Process complete"), std::string::npos);
  }
}

TEST_F(SignalledRun, InTheClosingPauseEndsAfterTheDeletions) {
  std::unique_ptr<ChildProcess> run = start();
  ASSERT_TRUE(waitForOutput(*run, dir / "run.out", "Process complete!\n"));
  run->kill(SIGTERM);
  EXPECT_EQ(waitForEnd(*run), 128 + SIGTERM);
  EXPECT_EQ(packetNames(dir / "out").size(), 1u);
  EXPECT_TRUE(temporaryPacketNames(dir / "out").empty());
  EXPECT_TRUE(sources().empty());
}

// nohup leaves SIGHUP ignored, a script's background job SIGINT; such a run
// is not to be stopped by them.
TEST_F(SignalledRun, ASignalIgnoredAtTheStartStaysIgnored) {
  RunOptions options;
  options.ignoredSignals = {SIGHUP, SIGINT};
  std::unique_ptr<ChildProcess> run = start(options);
  ASSERT_TRUE(waitForOutput(*run, dir / "run.out", "messages processed.\n"));
  run->kill(SIGHUP);
  run->kill(SIGINT);
  EXPECT_EQ(waitForEnd(*run), 0) << readFile(dir / "run.out");
  EXPECT_EQ(packetNames(dir / "out").size(), 1u);
  EXPECT_TRUE(sources().empty());
}

// A stop signal that arrives after the pipe of the configuration is opened
// and before the run waits in its first read (the preload library raises it
// right after the open) ends the run at once: it is never left unseen while
// the run waits for a writer that writes nothing.
TEST_F(SignalledRun, StopSignalJustBeforeTheFirstReadOfAPipeEndsTheRun) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  int writer = ::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  RunOptions options;
  options.workingDirectory = dir.path();
  options.environment = {std::string("LD_PRELOAD=") + POSTBAG_STOP_WINDOW_SHIM,
                         "POSTBAG_SIGNAL_AFTER_OPEN=fifo", "POSTBAG_SIGNAL_LOG=" + dir / "raised"};
  ChildProcess run(postbagExecutable(), {"fifo"}, options, dir / "run.out");
  int status = waitForEnd(run);
  ::close(writer);
  EXPECT_EQ(readFile(dir / "raised"), "raised 15 after open fifo\n");
  EXPECT_EQ(status, 128 + SIGTERM)
      << "-1: still waiting in the read after " << kEndBound.count() << " s, the signal missed";
  EXPECT_EQ(readFile(dir / "run.out"), "");
}

// A configuration read from a pipe whose writer never writes: the run waits
// in the read, and a signal ends that wait.
TEST_F(SignalledRun, EndsAWaitForTheConfiguration) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  int writer = ::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  RunOptions options;
  options.workingDirectory = dir.path();
  ChildProcess run(postbagExecutable(), {"fifo"}, options, dir / "run.out");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run.kill(SIGINT);
  EXPECT_EQ(waitForEnd(run), 128 + SIGINT);
  ::close(writer);
}

// The soak: DEL runs over a spool of echomail and netmail, each sent one of
// the three signals at a random moment, over and over. Every message must
// reach exactly one published packet: a source that is gone must be in
// one, a source that is still there in none, and no packet may hold a
// message that an earlier one held.
constexpr int kNetmailSources = 1200;
constexpr int kEchomailSources = 3;  // each takes the 100 ms serial pause
constexpr int kSignalsPerKind = 24;

class Soak {
 public:
  Soak() {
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

unsigned soakSeed() {
  if (const char* seed = std::getenv("POSTBAG_SOAK_SEED")) return std::strtoul(seed, nullptr, 10);
  return std::random_device{}();
}

TEST(SignalSoak, SignalledRunsNeitherLoseNorDuplicateMail) {
  // How long one run over a full spool takes up to its closing message.
  Clock::duration wholeRun;
  {
    Soak calibration;
    calibration.fillSpool();
    int status = -1;
    std::string output;
    wholeRun = timeToClosingMessage([&](const std::string& out) { return calibration.start(out); },
                                    status, output);
    ASSERT_EQ(status, 0) << output;
  }

  unsigned seed = soakSeed();
  SCOPED_TRACE("POSTBAG_SOAK_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(wholeRun).count();
  // Most moments fall anywhere in the run; a third into its last fifth, where
  // the packet is published and the sources deleted.
  std::uniform_int_distribution<long> anywhere(0, whole * 11 / 10);
  std::uniform_int_distribution<long> nearTheEnd(whole * 8 / 10, whole * 11 / 10);
  std::vector<int> signals;
  for (int i = 0; i < kSignalsPerKind; ++i)
    signals.insert(signals.end(), {SIGINT, SIGTERM, SIGHUP});
  std::shuffle(signals.begin(), signals.end(), random);

  Soak soak;
  soak.fillSpool();
  std::map<int, int> endedBySignal;
  int endedBeforeTheSignal = 0;
  Clock::duration longestReaction{};
  for (std::size_t n = 0; n < signals.size(); ++n) {
    int signal = signals[n];
    SCOPED_TRACE("signal " + std::to_string(n + 1) + ": " + strsignal(signal));
    long delay = n % 3 == 0 ? nearTheEnd(random) : anywhere(random);
    std::unique_ptr<ChildProcess> run = soak.start();
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    Clock::time_point sent = Clock::now();
    run->kill(signal);
    int status = waitForEnd(*run);
    longestReaction = std::max(longestReaction, Clock::now() - sent);
    ASSERT_TRUE(status == 128 + signal || status == 0) << "status " << status;
    if (status == 0) {
      ++endedBeforeTheSignal;
    } else {
      ++endedBySignal[signal];
    }
    soak.takeIn();
    if (::testing::Test::HasFatalFailure()) return;
    if (soak.spoolEmpty()) soak.fillSpool();
  }
  // The rest, packed by a run that nothing stops.
  std::unique_ptr<ChildProcess> last = soak.start();
  ASSERT_EQ(waitForEnd(*last), 0);
  soak.takeIn();
  EXPECT_TRUE(soak.spoolEmpty());

  std::printf(
      "[ soak     ] %zu signals sent (%d SIGINT, %d SIGTERM, %d SIGHUP ended a run; %d runs "
      "ended before theirs; a whole run takes %lld ms, the longest end after a signal %lld ms): "
      "%d sources, %d lost, %d duplicated, %d temporary files left, %d packets published\n",
      signals.size(), endedBySignal[SIGINT], endedBySignal[SIGTERM], endedBySignal[SIGHUP],
      endedBeforeTheSignal, static_cast<long long>(whole / 1000),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(longestReaction).count()),
      soak.sources, soak.lost, soak.duplicated, soak.temporaryFilesLeft, soak.packetsPublished);
  EXPECT_EQ(soak.lost, 0);
  EXPECT_EQ(soak.duplicated, 0);
  EXPECT_EQ(soak.temporaryFilesLeft, 0);
}

}  // namespace
}  // namespace postbag::testkit
