// SIGINT, SIGTERM and SIGHUP sent into runs that pack with DEL. Before the
// packet is published a signal leaves no packet and no temporary file and
// deletes nothing; once it is published the run deletes the sources of its
// messages first. Either way the run ends with that signal. The same at
// random moments, over and over, is the soak of signal_soak_test.cc.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "faults/spool.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/process.h"
#include "support/waits.h"

namespace postbag::testkit {
namespace {

// Long enough for any run here to end; only a run that ignores a signal
// takes it.
constexpr auto kEndBound = std::chrono::seconds(10);

// Waits until `output` shows `text`, or the run has ended.
bool waitForOutput(ChildProcess& run, const std::string& output, const std::string& text) {
  auto shown = [&] { return readFile(output).find(text) != std::string::npos; };
  waitUntil([&] { return shown() || run.ended(); }, kEndBound);
  return shown();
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
    EXPECT_EQ(waitForEnd(*run, kEndBound), 128 + signal) << readFile(dir / "run.out");
    EXPECT_TRUE(listDirectory(dir / "out").empty()) << "neither a packet nor a temporary file";
    EXPECT_EQ(sources(), (std::vector<std::string>{"0.msg", "1.msg", "2.msg"}));
    EXPECT_EQ(readFile(dir / "run.out").find("Process complete"), std::string::npos);
  }
}

TEST_F(SignalledRun, InTheClosingPauseEndsAfterTheDeletions) {
  std::unique_ptr<ChildProcess> run = start();
  ASSERT_TRUE(waitForOutput(*run, dir / "run.out", "Process complete!\n"));
  run->kill(SIGTERM);
  EXPECT_EQ(waitForEnd(*run, kEndBound), 128 + SIGTERM);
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
  EXPECT_EQ(waitForEnd(*run, kEndBound), 0) << readFile(dir / "run.out");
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
  ASSERT_TRUE(waitUntil([&] { return waitingForInput(run.pid(), dir / "fifo"); }))
      << "the run never waited to read the configuration";
  run.kill(SIGINT);
  EXPECT_EQ(waitForEnd(run, kEndBound), 128 + SIGINT);
  ::close(writer);
}

// Every signal whose default would end the run where it stands, sent by the
// run's own process (a preload library) at the two moments where such an
// end loses or repeats mail: halfway through a body, with part of the
// packet in its temporary file, and right after publication, with the sent
// sources still in the spool. The run stops as at SIGTERM and then dies by
// the signal.
TEST(StopSignals, EverySignalThatWouldEndTheRunStopsItCleanly) {
  const std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT,   SIGTERM,  SIGUSR1,
                                    SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF,  SIGXCPU,
                                    SIGPOLL, SIGSTKFLT, SIGPWR,    SIGRTMIN, SIGRTMAX};
  // Beyond the packet's buffer, so that the first write to the temporary
  // file comes halfway through the body.
  const std::vector<std::string> bodies = {sourceBody(0, 300), sourceBody(1, 200 * 1024),
                                           sourceBody(2, 300)};
  for (const char* moment : {"body-written", "published"}) {
    for (int signal : signals) {
      SCOPED_TRACE(std::string(moment) + ", signal " + std::to_string(signal) + " (" +
                   strsignal(signal) + ")");
      TempDir dir;
      makeDirectories(dir, {"spool", "out"});
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        writeFile(dir / ("spool/" + std::to_string(i) + ".msg"), bodies[i]);
      }
      writeFile(dir / "postbag.cfg", netmailConfiguration("out", "spool/*.msg", "DEL"));
      backdate(dir / "out", 10);
      RunOptions options;
      options.workingDirectory = dir.path();
      options.environment = {std::string("LD_PRELOAD=") + POSTBAG_SIGNAL_SHIM,
                             "POSTBAG_RAISE_SIGNAL=" + std::to_string(signal),
                             std::string("POSTBAG_RAISE_AT=") + moment,
                             "POSTBAG_RAISE_LOG=" + dir / "raised.log"};
      RunResult result = runPostbagExecutable({"postbag.cfg", "Q"}, options);
      ASSERT_EQ(readFile(dir / "raised.log"),
                std::string(moment) + " " + std::to_string(signal) + "\n")
          << "the signal was not sent at its moment";
      EXPECT_EQ(result.status, 128 + signal) << result.out << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(temporaryPacketNames(dir / "out"), std::vector<std::string>{})
          << "a temporary packet file was left behind";
      if (std::string(moment) == "published") {
        EXPECT_EQ(packetNames(dir / "out").size(), 1u);
        EXPECT_EQ(listDirectory(dir / "spool"), std::vector<std::string>{})
            << "sent sources stay to be sent again";
      } else {
        EXPECT_EQ(packetNames(dir / "out"), std::vector<std::string>{});
        for (std::size_t i = 0; i < bodies.size(); ++i) {
          EXPECT_EQ(readFile(dir / ("spool/" + std::to_string(i) + ".msg")), bodies[i]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace postbag::testkit
