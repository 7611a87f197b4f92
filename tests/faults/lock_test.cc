// Locks that another local user can touch: the machine-wide MSGID serial
// lock file in /run/lock, which any user may create first or hold, and the
// packet directory, which any user who may read it can lock. Each run gets a
// /run/lock of its own (a mount namespace) and runs as an unprivileged user,
// the test being the other user.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "faults/spool.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/process.h"
#include "support/waits.h"

namespace postbag::testkit {
namespace {

constexpr int kSources = 3;
const std::string kSerialLock = "/run/lock/postbag.msgid";

class LockedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    if (std::string why = privateRunLockUnavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const std::string& path : {dir.path(), postbagExecutable()}) {
      if (!reachableByOthers(path)) GTEST_SKIP() << path << " cannot be reached by another user";
    }
    ::chmod(dir.path().c_str(), 0755);
    makeDirectories(dir, {"lock", "in", "out"});
    // As /run/lock is: every user may create files, only their owner remove them.
    ::chmod((dir / "lock").c_str(), 01777);
    ::chmod((dir / "in").c_str(), 0777);
    ::chmod((dir / "out").c_str(), 0777);
    writeSources();
  }

  void writeSources() {
    for (int id = 1; id <= kSources; ++id) {
      writeFile(dir / ("in/" + std::to_string(id) + ".msg"), sourceBody(id, 200));
    }
  }

  // A configuration that packs the spool with DEL, as echomail or netmail.
  void writeConfiguration(const std::string& area) {
    writeFile(dir / "postbag.cfg",
              "ORIGINATION_ADDR 2:280/17\nDESTINATION_ADDR 2:280/1\n"
              "PACKET_PATH out\nPACK in/*.msg " +
                  area + " Robot All Report DEL\n");
  }

  RunOptions options() const {
    RunOptions options;
    options.workingDirectory = dir.path();
    options.unprivileged = true;
    options.runLockDirectory = dir / "lock";
    return options;
  }

  TempDir dir;
};

// Whatever another user put at the lock file's path first, an echomail run
// never takes a serial without the lock: it ends with status 9 before
// anything is published, every source kept, and says which lock and why.
// Netmail takes no serial and is packed as ever.
TEST_F(LockedRun, EchomailEndsBeforePublishingWhereTheSerialLockCannotBeHad) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a file of another user it may not read",
       [](const std::string& path) {
         writeFile(path, "");
         ::chmod(path.c_str(), 0600);
       },
       "Permission denied"},
      {"a symbolic link",
       [this](const std::string& path) {
         writeFile(dir / "elsewhere", "");
         ::chmod((dir / "elsewhere").c_str(), 0666);
         ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path.c_str()), 0);
       },
       "Too many levels of symbolic links"},
      // Its owner could keep a second name for it and rename that back over
      // a file a run holds, so that two runs read the same tenth.
      {"a file of another user, open to all",
       [](const std::string& path) {
         writeFile(path, "");
         ::chmod(path.c_str(), 0666);
         ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
       },
       "owned by another user"},
      {"a pipe", [](const std::string& path) { ::mkfifo(path.c_str(), 0666); },
       "not a regular file"},
      {"a directory", [](const std::string& path) { ::mkdir(path.c_str(), 0777); },
       "Is a directory"},
  };
  const std::string placed = dir / "lock/postbag.msgid";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.place(placed);
    writeConfiguration("LOCAL");
    RunResult echomail = runProgram(postbagExecutable(), {"postbag.cfg", "Q"}, options());
    EXPECT_EQ(echomail.status, 9) << echomail.out;
    EXPECT_EQ(echomail.err,
              "postbag: " + kSerialLock + ": cannot lock MSGID serials: " + c.reason + "\n");
    EXPECT_EQ(echomail.out.find("Process complete!"), std::string::npos) << echomail.out;
    EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{})
        << "neither a packet nor a temporary file";
    EXPECT_EQ(listDirectory(dir / "in").size(), static_cast<std::size_t>(kSources))
        << "every source kept";

    writeConfiguration("NET");
    RunResult netmail = runProgram(postbagExecutable(), {"postbag.cfg", "Q"}, options());
    EXPECT_EQ(netmail.status, 0) << netmail.out << netmail.err;
    EXPECT_EQ(netmail.err, "");
    EXPECT_EQ(packetNames(dir / "out").size(), 1u);
    EXPECT_EQ(listDirectory(dir / "in"), std::vector<std::string>{});

    for (const std::string& name : listDirectory(dir / "out")) {
      std::remove((dir / ("out/" + name)).c_str());
    }
    if (::rmdir(placed.c_str()) != 0) std::remove(placed.c_str());
    writeSources();
  }
}

// A check ends as the run of the same configuration ends wherever that shows
// without writing: a serial lock the run may not use (status 9, where a
// message takes a serial: echomail, netmail under NETMAIL_MSGID), a packet
// directory in which it may not create the packet (7). The
// check runs first and changes nothing, so the run that follows meets the
// same tree; both say the same on standard error (the packet's name aside,
// which comes from the clock).
TEST_F(LockedRun, CheckEndsAsTheRunOfTheSameConfigurationEnds) {
  const std::string placed = dir / "lock/postbag.msgid";
  const std::string cannotLock = "postbag: " + kSerialLock + ": cannot lock MSGID serials: ";
  struct Case {
    const char* name;
    const char* area;
    std::function<void()> place;
    int status;
    std::string err;
    std::string verbs = "";  // lines ahead of the configuration
  };
  const std::vector<Case> cases = {
      {"nothing in the way", "LOCAL", [] {}, 0, ""},
      {"netmail, a pipe in the lock file's place", "NET",
       [&] { ASSERT_EQ(::mkfifo(placed.c_str(), 0666), 0); }, 0, ""},
      {"netmail with its own MSGID, a pipe in the lock file's place", "NET",
       [&] { ASSERT_EQ(::mkfifo(placed.c_str(), 0666), 0); }, 9,
       cannotLock + "not a regular file\n", "NETMAIL_MSGID\n"},
      {"a readable file of another user", "LOCAL",
       [&] {
         writeFile(placed, "");
         ::chmod(placed.c_str(), 0644);
         ASSERT_EQ(::chown(placed.c_str(), 4242, 4242), 0);
       },
       9, cannotLock + "owned by another user\n"},
      {"a file it may not read", "LOCAL",
       [&] {
         writeFile(placed, "");
         ::chmod(placed.c_str(), 0600);
       },
       9, cannotLock + "Permission denied\n"},
      {"a pipe", "LOCAL", [&] { ASSERT_EQ(::mkfifo(placed.c_str(), 0666), 0); }, 9,
       cannotLock + "not a regular file\n"},
      {"a directory", "LOCAL", [&] { ASSERT_EQ(::mkdir(placed.c_str(), 0777), 0); }, 9,
       cannotLock + "Is a directory\n"},
      {"a symbolic link", "LOCAL",
       [&] {
         writeFile(dir / "elsewhere", "");
         ::chmod((dir / "elsewhere").c_str(), 0666);
         ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), placed.c_str()), 0);
       },
       9, cannotLock + "Too many levels of symbolic links\n"},
      {"no lock file, in a directory it may not write", "LOCAL",
       [&] { ::chmod((dir / "lock").c_str(), 0755); }, 9, cannotLock + "Permission denied\n"},
      {"a packet directory it may not write", "LOCAL",
       [&] { ::chmod((dir / "out").c_str(), 0555); }, 7,
       "postbag: out/DDHHMMSS.PKT: cannot create: Permission denied\n"},
      // Neither locked nor its entries made durable: the packet is written
      // whole and then not published.
      {"a packet directory it may write but not read", "LOCAL",
       [&] { ::chmod((dir / "out").c_str(), 0333); }, 7,
       "postbag: out: packet directory not locked against other runs: Permission denied\n"
       "postbag: out/DDHHMMSS.PKT: cannot publish: Permission denied\n"},
  };
  // The packet's name as the clock made it.
  auto named = [](const std::string& err) {
    static const std::regex kPacket(R"([0-9]{8}\.PKT)");
    return std::regex_replace(err, kPacket, "DDHHMMSS.PKT");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.place();
    writeConfiguration(c.area);
    writeFile(dir / "postbag.cfg", c.verbs + readFile(dir / "postbag.cfg"));
    RunResult check = runProgram(postbagExecutable(), {"--check", "postbag.cfg"}, options());
    EXPECT_EQ(check.status, c.status) << check.out << check.err;
    EXPECT_EQ(named(check.err), c.err);
    if (c.status == 0) {
      EXPECT_NE(check.out.find("\npacket: out/"), std::string::npos) << check.out;
      EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{}) << "the check wrote";
    }
    RunResult run = runProgram(postbagExecutable(), {"postbag.cfg", "Q"}, options());
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(run.status, check.status) << "the check's status is the run's";
    EXPECT_EQ(named(run.err), named(check.err));

    ::chmod((dir / "lock").c_str(), 01777);
    ::chmod((dir / "out").c_str(), 0777);
    for (const std::string& name : listDirectory(dir / "out")) {
      std::remove((dir / ("out/" + name)).c_str());
    }
    if (::rmdir(placed.c_str()) != 0) std::remove(placed.c_str());
    std::remove((dir / "elsewhere").c_str());
    writeSources();
  }
}

// A run that finds a lock held says so on standard error once it has
// waited five seconds, naming the lock, and goes on when the holder lets go.
// The cases wait five seconds each, so each is a test of its own and they
// run side by side.
struct HeldLockCase {
  const char* name;
  const char* lock;
  std::string held;   // what the test locks, in the test's directory
  std::string named;  // what the run names
  bool clockStopped;  // under a clock that stands still, the monotonic one too
  friend void PrintTo(const HeldLockCase& c, std::ostream* os) { *os << c.lock; }
};

class HeldLock : public LockedRun, public ::testing::WithParamInterface<HeldLockCase> {};

TEST_P(HeldLock, WaitForAHeldLockIsAnnouncedAndEndsWhenItIsReleased) {
  const HeldLockCase& c = GetParam();
  writeConfiguration("LOCAL");
  RunOptions runOptions = options();
  if (c.clockStopped) {
    if (!programAvailable("faketime")) GTEST_SKIP() << "faketime is not installed";
    runOptions.wrapper = {"faketime", "-f", "2024-05-06 07:08:09"};
  }
  const std::string held = dir / c.held;
  // Not inherited by the run, which would then hold the lock itself.
  int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  if (holder < 0) holder = ::open(held.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(holder, 0);
  ::fchmod(holder, c.held == "out" ? 0777 : 0666);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const std::string output = dir / "run.out";
  ChildProcess run(postbagExecutable(), {"postbag.cfg", "Q"}, runOptions, output);
  const std::string announcement =
      "postbag: " + c.named + ": waiting for a lock held by another process\n";
  bool announced =
      waitUntil([&] { return readFile(output).find(announcement) != std::string::npos; });
  EXPECT_TRUE(announced) << readFile(output);
  EXPECT_FALSE(run.ended()) << "the run waits while the lock is held";
  ::close(holder);
  if (!announced) return;  // the ChildProcess ends the run that waits silently
  EXPECT_EQ(run.wait(), 0) << readFile(output);
  std::string said = readFile(output);
  EXPECT_EQ(said.find(announcement), said.rfind(announcement)) << "said once";
  EXPECT_EQ(packetNames(dir / "out").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(LockedRun, HeldLock,
                         ::testing::Values(HeldLockCase{"PacketDirectory", "the packet directory",
                                                        "out", "out", false},
                                           HeldLockCase{"SerialLock", "the serial lock",
                                                        "lock/postbag.msgid", kSerialLock, false},
                                           // faketime stops the monotonic clock as well: a wait
                                           // that watched only a clock would never reach its five
                                           // seconds, nor its five minutes; the relative time it
                                           // paused does.
                                           HeldLockCase{"SerialLockUnderAStoppedClock",
                                                        "the serial lock, the clock stopped",
                                                        "lock/postbag.msgid", kSerialLock, true}),
                         [](const ::testing::TestParamInfo<HeldLockCase>& info) {
                           return std::string(info.param.name);
                         });

// The serial lock file's owner (here root, whom the run trusts) can keep a
// run from its lock in ways that each try alone never shows: by renaming a
// file it holds locked over the path again and again, so that every try
// takes a file the run may lock only to find another in its place. However
// the tries and replaced files add up, the wait is one: said once after
// five seconds and given up after five minutes of the run's monotonic time,
// with status 9, nothing published, every source kept. faketime runs the
// run's clocks, timers and pauses sixty times as fast, so that five minutes
// pass in five seconds of the test's; the attacker's pace is the test's own.
TEST_F(LockedRun, EveryStallOfTheSerialLockEndsWithStatus9AfterFiveMinutes) {
  if (!programAvailable("faketime")) GTEST_SKIP() << "faketime is not installed";
  const std::string path = dir / "lock/postbag.msgid";
  int fresh = 0;
  // A new file of the attacker's own, open to all; locked when `hold`.
  auto newFile = [&](bool hold) {
    std::string name = dir / ("lock/fresh" + std::to_string(++fresh));
    int fd = ::open(name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ::fchmod(fd, 0666);
    if (hold) ::flock(fd, LOCK_EX);
    return std::make_pair(fd, name);
  };
  using Attacker = std::function<void(const std::atomic<bool>& ended)>;
  struct Case {
    const char* name;
    Attacker attack;
    // How many times as fast as the test's the run's time goes: a tenth of
    // the run's must stay long enough for the attacker to rename a file.
    const char* speed;
  };
  const std::vector<Case> cases = {
      {"a file held locked renamed over the path every millisecond",
       [&](const std::atomic<bool>& ended) {
         auto [held, name] = newFile(true);
         std::rename(name.c_str(), path.c_str());
         for (int round = 0; round < 100'000 && !ended; ++round) {
           auto [next, nextName] = newFile(true);
           std::rename(nextName.c_str(), path.c_str());
           ::close(held);
           held = next;
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         ::close(held);
       },
       "x60"},
  };
  writeConfiguration("LOCAL");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions runOptions = options();
    runOptions.wrapper = {"faketime", "-f", std::string("+0 ") + c.speed};
    std::remove(path.c_str());
    const std::string output = dir / "stall.out";
    std::remove(output.c_str());
    std::atomic<bool> ended = false;
    ChildProcess run(postbagExecutable(), {"postbag.cfg", "Q"}, runOptions, output);
    std::thread attacker([&] { c.attack(ended); });
    // Five minutes of the run's are ten seconds here at most; half a
    // minute is three times that.
    int status = waitForEnd(run, std::chrono::seconds(30));
    ended = true;
    attacker.join();
    // Standard error's lines; standard output's share the file.
    std::string said;
    std::istringstream lines(readFile(output));
    for (std::string line; std::getline(lines, line);) {
      std::size_t at = line.find("postbag: ");
      if (at != std::string::npos) said += line.substr(at) + "\n";
    }
    EXPECT_EQ(status, 9) << said;
    const std::string waiting =
        "postbag: " + kSerialLock + ": waiting for a lock held by another process\n";
    const std::string gaveUp = "postbag: " + kSerialLock + ": gave up waiting for a lock after ";
    EXPECT_TRUE(said.ends_with(waiting + gaveUp + "300 s\n") ||
                said.ends_with(waiting + gaveUp + "301 s\n"))
        << said;
    std::size_t announced = 0;
    for (std::size_t at = said.find(waiting); at != std::string::npos;
         at = said.find(waiting, at + 1)) {
      ++announced;
    }
    EXPECT_LE(announced, static_cast<std::size_t>(kSources)) << "once per wait";
    EXPECT_EQ(said.find(gaveUp), said.rfind(gaveUp));
    EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{})
        << "neither a packet nor a temporary file";
    EXPECT_EQ(listDirectory(dir / "in").size(), static_cast<std::size_t>(kSources))
        << "every source kept";
    for (const std::string& name : listDirectory(dir / "out")) {
      std::remove((dir / ("out/" + name)).c_str());
    }
    writeSources();
  }
}

}  // namespace
}  // namespace postbag::testkit
