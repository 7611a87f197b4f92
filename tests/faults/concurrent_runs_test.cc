// Runs that meet: started together, overlapping, one after the other, on
// one machine. The packet directory lock keeps runs into one directory
// apart (every source in exactly one packet, never the same packet name
// twice); the machine-wide serial lock and the UTC clock keep MSGIDs apart
// across runs, also across packet directories and the end of summer time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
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
#include "support/waits.h"

namespace postbag::testkit {
namespace {

constexpr int kSourcesPerSpool = 8;
const std::vector<std::string> kSameSecond = {"faketime", "-f", "2024-05-06 07:08:09"};

constexpr std::string_view kMsgidPrefix = "\x01MSGID: ";

// What the published packets of `directory` carry: how often each source
// (by the id its body names) was packed, and every MSGID.
struct Delivered {
  std::map<int, int> timesPacked;
  std::vector<std::string> msgids;
  std::vector<std::string> faults;  // packets that are not whole
};

Delivered readDelivered(const std::string& directory) {
  Delivered delivered;
  for (const std::string& name : packetNames(directory)) {
    PacketContents contents = readPacket(readFile(directory + "/" + name));
    if (!contents.whole) delivered.faults.push_back(name + ": " + contents.fault);
    for (const UnpackedMessage& message : contents.messages) {
      std::string_view text = message.text;
      // Echomail: the AREA line, then the MSGID line, then the body.
      if (text.starts_with("AREA:")) {
        std::size_t msgid = text.find(kMsgidPrefix);
        std::size_t end = text.find('\r', msgid);
        if (msgid == std::string_view::npos || end == std::string_view::npos) {
          delivered.faults.push_back(name + ": echomail without its MSGID line");
          continue;
        }
        delivered.msgids.emplace_back(
            text.substr(msgid + kMsgidPrefix.size(), end - msgid - kMsgidPrefix.size()));
        text.remove_prefix(end + 1);
      }
      ++delivered.timesPacked[packedId(std::string(text))];
    }
  }
  return delivered;
}

std::vector<std::string> repeated(const std::vector<std::string>& msgids) {
  std::vector<std::string> repeats;
  std::set<std::string> seen;
  for (const std::string& msgid : msgids) {
    if (!seen.insert(msgid).second) repeats.push_back(msgid);
  }
  return repeats;
}

// `count` echomail sources in `directory` (relative to `dir`), ids from
// `firstId` on.
void writeSources(const TempDir& dir, const std::string& directory, int firstId, int count) {
  for (int id = firstId; id < firstId + count; ++id) {
    writeFile(dir / (directory + "/" + std::to_string(id) + ".msg"), sourceBody(id, 300));
  }
}

std::string echomailConfiguration(const std::string& packetDirectory, const std::string& spec) {
  return "ORIGINATION_ADDR 2:280/17\n"
         "DESTINATION_ADDR 2:280/1\n"
         "PACKET_PATH " +
         packetDirectory + "\nPACK " + spec + " LOCAL Robot All Report\n";
}

// Under a clock that stands still, two runs into one packet directory name
// the same packet: the second waits for the directory and then finds the
// first's packet under its name. It ends with status 6 and leaves no trace:
// no packet of its own, no temporary file, no source deleted.
TEST(ConcurrentRuns, SameSecondPublishesOnePacketAndRefusesTheOther) {
  if (!programAvailable("faketime")) GTEST_SKIP() << "faketime is not installed";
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
    // Not quiet: the pause after the count line keeps the first run in its
    // packet while the second starts (without the directory lock, both get
    // past the name test).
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

// A run stopped by SIGTERM right after publishing ends within its packet's
// second, without the closing pause. The run that waited for the directory
// behind it takes the lock in that second, finds the packet under its own
// name just published, and waits for the next second: it publishes a
// packet of its own, ten times of ten.
TEST(ConcurrentRuns, ARunWaitingBehindOneStoppedJustAfterPublishingNamesItsOwnPacket) {
  constexpr int kTries = 10;
  int refused = 0;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt + 1));
    TempDir dir;
    makeDirectories(dir, {"out", "first", "second"});
    writeSources(dir, "first", 1, 3);
    writeSources(dir, "second", 101, 3);
    writeFile(dir / "second.cfg", netmailConfiguration("out", "second/*.msg", "DEL"));
    // The first run reads its configuration from a pipe that the test holds
    // open: it packs, then waits in the read while the second run starts.
    ASSERT_EQ(mkfifo((dir / "first.cfg").c_str(), 0600), 0);
    int writer = ::open((dir / "first.cfg").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::string config = netmailConfiguration("out", "first/*.msg", "DEL");
    ASSERT_EQ(::write(writer, config.data(), config.size()), static_cast<ssize_t>(config.size()));

    RunOptions stopped;
    stopped.workingDirectory = dir.path();
    stopped.environment = {std::string("LD_PRELOAD=") + POSTBAG_SIGNAL_SHIM,
                           "POSTBAG_RAISE_SIGNAL=" + std::to_string(SIGTERM),
                           "POSTBAG_RAISE_AT=published", "POSTBAG_RAISE_LOG=" + dir / "raised.log"};
    RunOptions plain;
    plain.workingDirectory = dir.path();
    ChildProcess first(postbagExecutable(), {"first.cfg", "Q"}, stopped, dir / "first.out");
    ASSERT_TRUE(waitUntil([&] { return holdsFlock(first.pid(), dir / "out"); }))
        << "the first run never locked the packet directory";
    ChildProcess second(postbagExecutable(), {"second.cfg", "Q"}, plain, dir / "second.out");
    ASSERT_TRUE(waitUntil([&] { return blockedInFlock(second.pid(), dir / "out"); }))
        << "the second run never waited for the packet directory";
    ::close(writer);
    EXPECT_EQ(first.wait(), 128 + SIGTERM) << readFile(dir / "first.out");
    EXPECT_EQ(readFile(dir / "raised.log"), "published " + std::to_string(SIGTERM) + "\n");
    int status = second.wait();
    if (status == 6) {
      ++refused;
      continue;
    }
    EXPECT_EQ(status, 0) << readFile(dir / "second.out");

    EXPECT_EQ(packetNames(dir / "out").size(), 2u);
    Delivered delivered = readDelivered(dir / "out");
    EXPECT_EQ(delivered.faults, std::vector<std::string>{});
    EXPECT_EQ(delivered.timesPacked,
              (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {101, 1}, {102, 1}, {103, 1}}));
    EXPECT_EQ(listDirectory(dir / "first"), std::vector<std::string>{});
    EXPECT_EQ(listDirectory(dir / "second"), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(refused, 0) << "of " << kTries
                        << " waiting runs met \"Attempt to overwrite existing file!\"";
}

// Under a clock that stands still, a packet under the run's name that was
// modified within the clock's second looks just published, and the next
// second never comes: after its two pauses the run ends as at any existing
// packet, with status 6 and the packet untouched. It never waits for good.
TEST(ConcurrentRuns, UnderAStoppedClockAPacketJustPublishedIsRefusedAfterTwoPauses) {
  if (!programAvailable("faketime")) GTEST_SKIP() << "faketime is not installed";
  TempDir dir;
  makeDirectories(dir, {"out", "net"});
  writeSources(dir, "net", 1, 2);
  writeFile(dir / "postbag.cfg", netmailConfiguration("out", "net/*.msg", "DEL"));
  const std::string existing = dir / "out/06070809.PKT";
  writeFile(existing, "an earlier run's packet");
  std::tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 4;
  when.tm_mday = 6;
  when.tm_hour = 7;
  when.tm_min = 8;
  when.tm_sec = 9;
  const timespec times[2] = {{timegm(&when), 0}, {timegm(&when), 300'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, existing.c_str(), times, 0), 0);

  RunOptions options;
  options.workingDirectory = dir.path();
  options.environment = {"TZ=UTC"};
  options.wrapper = kSameSecond;
  ChildProcess run(postbagExecutable(), {"postbag.cfg", "Q"}, options, dir / "run.out");
  ASSERT_TRUE(waitUntil([&] { return run.ended(); })) << "the run waited for good";
  EXPECT_EQ(run.wait(), 6) << readFile(dir / "run.out");
  EXPECT_TRUE(
      readFile(dir / "run.out").ends_with("\nError -- Attempt to overwrite existing file!\n"))
      << readFile(dir / "run.out");
  EXPECT_EQ(readFile(existing), "an earlier run's packet");
  EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{"06070809.PKT"});
  EXPECT_EQ(listDirectory(dir / "net"), (std::vector<std::string>{"1.msg", "2.msg"}));
}

// A second run started while the first is packing, deleting or about to
// end waits for the packet directory and then packs only what is left.
TEST(ConcurrentRuns, OverlappingRunsWithDelPackEverySourceOnce) {
  constexpr int kEchomail = 3, kNetmail = 20, kFirstNetmailId = 100;
  const std::string config =
      "ORIGINATION_ADDR 2:280/17\n"
      "DESTINATION_ADDR 2:280/1\n"
      "PACKET_PATH out\n"
      "PACK echo/*.msg LOCAL Robot All Report DEL\n"
      "PACK net/*.msg NET Robot All Report DEL\n";
  // Offsets into the first run (in quiet mode about 300 ms of MSGID pauses,
  // then 500 ms of closing pause): packing echomail, packing netmail,
  // closing, about to end.
  for (int offsetMilliseconds : {0, 150, 400, 800}) {
    SCOPED_TRACE("second run started " + std::to_string(offsetMilliseconds) + " ms later");
    TempDir dir;
    makeDirectories(dir, {"out", "echo", "net"});
    writeSources(dir, "echo", 1, kEchomail);
    writeSources(dir, "net", kFirstNetmailId, kNetmail);
    writeFile(dir / "postbag.cfg", config);

    RunOptions options;
    options.workingDirectory = dir.path();
    int status[2];
    {
      ChildProcess first(postbagExecutable(), {"postbag.cfg", "Q"}, options, dir / "first.out");
      std::this_thread::sleep_for(std::chrono::milliseconds(offsetMilliseconds));
      ChildProcess second(postbagExecutable(), {"postbag.cfg", "Q"}, options, dir / "second.out");
      status[0] = first.wait();
      status[1] = second.wait();
    }
    EXPECT_EQ(status[0], 0) << readFile(dir / "first.out");
    EXPECT_EQ(status[1], 0) << readFile(dir / "second.out");

    Delivered delivered = readDelivered(dir / "out");
    EXPECT_EQ(delivered.faults, std::vector<std::string>{});
    std::map<int, int> once;
    for (int id = 1; id <= kEchomail; ++id) once[id] = 1;
    for (int id = kFirstNetmailId; id < kFirstNetmailId + kNetmail; ++id) once[id] = 1;
    EXPECT_EQ(delivered.timesPacked, once) << "sources lost or packed twice";
    EXPECT_EQ(delivered.msgids.size(), static_cast<std::size_t>(kEchomail));
    EXPECT_EQ(repeated(delivered.msgids), std::vector<std::string>{});
    EXPECT_EQ(listDirectory(dir / "echo"), std::vector<std::string>{});
    EXPECT_EQ(listDirectory(dir / "net"), std::vector<std::string>{});
    EXPECT_EQ(temporaryPacketNames(dir / "out"), std::vector<std::string>{});
  }
}

// Runs into different packet directories do not wait for each other, but
// they take their MSGID serials from one clock under one lock.
TEST(ConcurrentRuns, OneOriginIntoTwoPacketDirectoriesGivesDistinctMsgids) {
  constexpr int kSourcesPerRun = 5;
  TempDir dir;
  makeDirectories(dir, {"out1", "out2", "echo1", "echo2"});
  writeSources(dir, "echo1", 1, kSourcesPerRun);
  writeSources(dir, "echo2", 101, kSourcesPerRun);
  writeFile(dir / "1.cfg", echomailConfiguration("out1", "echo1/*.msg"));
  writeFile(dir / "2.cfg", echomailConfiguration("out2", "echo2/*.msg"));

  RunOptions options;
  options.workingDirectory = dir.path();
  int status[2];
  {
    ChildProcess first(postbagExecutable(), {"1.cfg", "Q"}, options, dir / "1.out");
    ChildProcess second(postbagExecutable(), {"2.cfg", "Q"}, options, dir / "2.out");
    status[0] = first.wait();
    status[1] = second.wait();
  }
  ASSERT_EQ(status[0], 0) << readFile(dir / "1.out");
  ASSERT_EQ(status[1], 0) << readFile(dir / "2.out");
  std::vector<std::string> msgids;
  for (const std::string out : {"out1", "out2"}) {
    Delivered delivered = readDelivered(dir / out);
    EXPECT_EQ(delivered.faults, std::vector<std::string>{});
    EXPECT_EQ(delivered.msgids.size(), static_cast<std::size_t>(kSourcesPerRun)) << out;
    msgids.insert(msgids.end(), delivered.msgids.begin(), delivered.msgids.end());
  }
  EXPECT_EQ(repeated(msgids), std::vector<std::string>{}) << "a hub drops these as dupes";
}

// Another user who created the serial lock file first can keep renaming a
// fresh file of their own over it. A run that opens the path then locks the
// new file while another run still holds the old one, and both would read
// the same tenth. A run's serial counts only when its lock file stayed at the
// path throughout the tenth, so ten concurrent runs of one origin against
// such an attacker still give a hundred distinct MSGIDs.
TEST(ConcurrentRuns, TenRunsAgainstALockFileRenamedOverRepeatNoMsgid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (std::string why = privateRunLockUnavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kRuns = 10;
  constexpr int kSourcesPerRun = 10;
  TempDir dir;
  for (const std::string& path : {dir.path(), postbagExecutable()}) {
    if (!reachableByOthers(path)) GTEST_SKIP() << path << " cannot be reached by another user";
  }
  ::chmod(dir.path().c_str(), 0755);
  makeDirectories(dir, {"lock"});
  ::chmod((dir / "lock").c_str(), 01777);
  for (int run = 0; run < kRuns; ++run) {
    std::string echo = "echo" + std::to_string(run), out = "out" + std::to_string(run);
    makeDirectories(dir, {echo, out});
    ::chmod((dir / echo).c_str(), 0777);
    ::chmod((dir / out).c_str(), 0777);
    writeSources(dir, echo, run * 100, kSourcesPerRun);
    writeFile(dir / (std::to_string(run) + ".cfg"), echomailConfiguration(out, echo + "/*.msg"));
  }
  // The attacker (root, so another user than the runs) owns the lock file and
  // renames a fresh one over it every 10 ms, a bounded number of times: its
  // pace, not a wait for the runs.
  const std::string lock = dir / "lock/postbag.msgid";
  auto replace = [&](int round) {
    std::string fresh = dir / ("lock/fresh" + std::to_string(round));
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      ::fchmod(fd, 0666);
      ::close(fd);
      std::rename(fresh.c_str(), lock.c_str());
    }
  };
  replace(0);
  std::atomic<bool> runsEnded = false;
  std::atomic<int> renames = 0;
  std::thread attacker([&] {
    while (renames < 400 && !runsEnded) {
      replace(++renames);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  RunOptions options;
  options.workingDirectory = dir.path();
  options.unprivileged = true;
  options.runLockDirectory = dir / "lock";
  std::vector<int> status(kRuns);
  {
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (int run = 0; run < kRuns; ++run) {
      // Each run starts two renames after the one before, so that the runs
      // open different files at the path.
      waitUntil([&] { return renames >= 2 * run; });
      runs.push_back(std::make_unique<ChildProcess>(
          postbagExecutable(), std::vector<std::string>{std::to_string(run) + ".cfg", "Q"}, options,
          dir / (std::to_string(run) + ".out")));
    }
    for (int run = 0; run < kRuns; ++run) status[run] = runs[run]->wait();
  }
  runsEnded = true;
  attacker.join();
  EXPECT_GT(renames, 1);
  std::vector<std::string> msgids;
  for (int run = 0; run < kRuns; ++run) {
    std::string output = readFile(dir / (std::to_string(run) + ".out"));
    EXPECT_EQ(status[run], 0) << output;
    Delivered delivered = readDelivered(dir / ("out" + std::to_string(run)));
    EXPECT_EQ(delivered.faults, std::vector<std::string>{});
    EXPECT_EQ(delivered.msgids.size(), static_cast<std::size_t>(kSourcesPerRun)) << output;
    msgids.insert(msgids.end(), delivered.msgids.begin(), delivered.msgids.end());
  }
  std::vector<std::string> repeats = repeated(msgids);
  EXPECT_EQ(repeats.size(), 0u) << "of " << msgids.size() << " MSGIDs; a hub drops these as dupes";
}

// Runs postbag.cfg of `dir` `runs` times one after the other, each over
// one fresh netmail source in net/, the source of run N naming id N, into
// out/, which exists.
void runBackToBack(const TempDir& dir, int runs) {
  makeDirectories(dir, {"net"});
  writeFile(dir / "postbag.cfg", netmailConfiguration("out", "net/*.msg", "DEL"));
  RunOptions options;
  options.workingDirectory = dir.path();
  for (int run = 0; run < runs; ++run) {
    writeSources(dir, "net", run, 1);
    RunResult result = runPostbagExecutable({"postbag.cfg", "Q"}, options);
    EXPECT_EQ(result.status, 0) << "run " << run << "\n" << result.out;
    EXPECT_EQ(result.err, "") << "run " << run;
  }
}

// Each run may end within the second its packet is named after; the next one
// then finds that packet just published under its name and waits for the
// next second. (Ten packets need ten seconds of the clock: the name counts
// seconds.)
TEST(ConcurrentRuns, TenBackToBackRunsPublishTenPackets) {
  constexpr int kRuns = 10;
  TempDir dir;
  makeDirectories(dir, {"out"});
  runBackToBack(dir, kRuns);
  EXPECT_EQ(packetNames(dir / "out").size(), static_cast<std::size_t>(kRuns));
  Delivered delivered = readDelivered(dir / "out");
  EXPECT_EQ(delivered.faults, std::vector<std::string>{});
  std::map<int, int> once;
  for (int id = 0; id < kRuns; ++id) once[id] = 1;
  EXPECT_EQ(delivered.timesPacked, once);
}

// A tosser or mailer that takes each packet away as soon as it appears
// leaves no packet under the name for the next run to find. A run that
// started within the second of the packet before must still wait for the
// next second: a second packet under the same name would be taken by a
// link as the first one again (and dropped), or overwrite it on the way.
TEST(ConcurrentRuns, BackToBackRunsWhosePacketsAreTakenAtOnceNeverRepeatAName) {
  constexpr int kRuns = 12;
  TempDir dir;
  makeDirectories(dir, {"out"});
  std::atomic<bool> runsEnded = false;
  std::vector<std::string> taken;
  std::map<int, int> timesPacked;
  auto takePackets = [&] {
    for (const std::string& name : packetNames(dir / "out")) {
      std::string path = dir / ("out/" + name);
      for (const UnpackedMessage& message : readPacket(readFile(path)).messages) {
        ++timesPacked[packedId(message.text)];
      }
      std::remove(path.c_str());
      taken.push_back(name);
    }
  };
  // The consumer looks every millisecond: its pace, not a wait for the runs.
  std::thread consumer([&] {
    while (!runsEnded) {
      takePackets();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  runBackToBack(dir, kRuns);
  runsEnded = true;
  consumer.join();
  takePackets();
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(),
            static_cast<std::size_t>(kRuns))
      << "distinct packet names of " << kRuns << " runs";
  std::map<int, int> once;
  for (int id = 0; id < kRuns; ++id) once[id] = 1;
  EXPECT_EQ(timesPacked, once);
}

// When summer time ends, 02:15 comes twice: first in CEST, an hour later in
// CET. Runs at both give distinct MSGIDs; the packet name and the date field
// stay in local time.
TEST(ConcurrentRuns, RunsAtBothTwoFifteensOfTheEndOfSummerTimeGiveDistinctMsgids) {
  if (!programAvailable("faketime")) GTEST_SKIP() << "faketime is not installed";
  if (!fileExists("/usr/share/zoneinfo/Europe/Berlin")) {
    GTEST_SKIP() << "the Europe/Berlin time zone (tzdata) is not installed";
  }
  TempDir dir;
  makeDirectories(dir, {"cest", "cet", "echo"});
  writeSources(dir, "echo", 1, 3);
  struct Run {
    std::string packetDirectory;
    std::string utc;  // faketime reads the moment with its zone; the clock then runs
  };
  std::vector<std::string> msgids;
  for (const Run& run :
       {Run{"cest", "2024-10-27 00:15:00 UTC"}, Run{"cet", "2024-10-27 01:15:00 UTC"}}) {
    SCOPED_TRACE(run.packetDirectory);
    writeFile(dir / "postbag.cfg", echomailConfiguration(run.packetDirectory, "echo/*.msg"));
    RunOptions options;
    options.workingDirectory = dir.path();
    options.environment = {"TZ=Europe/Berlin"};
    options.wrapper = {"faketime", run.utc};
    RunResult result = runPostbagExecutable({"postbag.cfg", "Q"}, options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The clock runs from 02:15:00 local time; a slow start (a sanitized
    // build on a busy machine) may take the packet into a later second of
    // that minute, never out of it.
    std::vector<std::string> names = packetNames(dir / run.packetDirectory);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("270215")) << names[0];
    std::string packet = readFile(dir / (run.packetDirectory + "/" + names[0]));
    PacketContents contents = readPacket(packet);
    ASSERT_TRUE(contents.whole) << contents.fault;
    ASSERT_FALSE(contents.messages.empty());
    // The date field ends the message's fixed part.
    std::size_t date = contents.messages[0].offset + kPackedMessageFixedSize - kDateFieldSize;
    EXPECT_EQ(packet.substr(date, kDateFieldSize - 3), "27 Oct 24  02:15:");
    Delivered delivered = readDelivered(dir / run.packetDirectory);
    EXPECT_EQ(delivered.msgids.size(), 3u);
    msgids.insert(msgids.end(), delivered.msgids.begin(), delivered.msgids.end());
  }
  EXPECT_EQ(repeated(msgids), std::vector<std::string>{}) << "a hub drops these as dupes";
}

// A stop signal ends the wait for the packet directory: the waiting run ends
// by that signal while the run holding the directory is still packing, and
// leaves every source to it. SIGRTMIN is also the signal of the lock wait's
// own timer, whose ticks must neither hide it nor be taken for it; a run
// started with it blocked unblocks it, and one started with it ignored (as
// nohup leaves SIGHUP) waits on and packs after the first.
struct StopSignalCase {
  const char* name;
  int signal;
  bool blockedAtStart;
  bool ignoredAtStart = false;
  friend void PrintTo(const StopSignalCase& c, std::ostream* os) { *os << c.name; }
};

class StopSignalInLockWait : public ::testing::TestWithParam<StopSignalCase> {};

TEST_P(StopSignalInLockWait, StopSignalEndsTheWaitForThePacketDirectory) {
  const StopSignalCase& c = GetParam();
  constexpr int kSources = 10;  // a second of MSGID pauses for the first run
  TempDir dir;
  makeDirectories(dir, {"out", "echo"});
  writeSources(dir, "echo", 1, kSources);
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 2:280/17\nDESTINATION_ADDR 2:280/1\nPACKET_PATH out\n"
            "PACK echo/*.msg LOCAL Robot All Report DEL\n");
  RunOptions options;
  options.workingDirectory = dir.path();
  ChildProcess first(postbagExecutable(), {"postbag.cfg", "Q"}, options, dir / "first.out");
  ASSERT_TRUE(waitUntil([&] { return holdsFlock(first.pid(), dir / "out"); }))
      << "the first run never locked the packet directory";
  RunOptions waiting = options;
  if (c.blockedAtStart) waiting.blockedSignals = {c.signal};
  if (c.ignoredAtStart) waiting.ignoredSignals = {c.signal};
  ChildProcess second(postbagExecutable(), {"postbag.cfg", "Q"}, waiting, dir / "second.out");
  ASSERT_TRUE(waitUntil([&] { return blockedInFlock(second.pid(), dir / "out"); }))
      << "the second run never waited for the packet directory";
  second.kill(c.signal);
  if (c.ignoredAtStart) {
    EXPECT_EQ(first.wait(), 0) << readFile(dir / "first.out");
    EXPECT_EQ(waitForEnd(second), 0) << readFile(dir / "second.out");
  } else {
    EXPECT_EQ(waitForEnd(second), 128 + c.signal) << readFile(dir / "second.out");
    EXPECT_FALSE(first.ended()) << "the second run waited for the first to end";
    EXPECT_EQ(readFile(dir / "second.out"), "");
    EXPECT_EQ(first.wait(), 0) << readFile(dir / "first.out");
  }
  Delivered delivered = readDelivered(dir / "out");
  std::map<int, int> once;
  for (int id = 1; id <= kSources; ++id) once[id] = 1;
  EXPECT_EQ(delivered.timesPacked, once);
  EXPECT_EQ(temporaryPacketNames(dir / "out"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(ConcurrentRuns, StopSignalInLockWait,
                         ::testing::Values(StopSignalCase{"SIGTERM", SIGTERM, false},
                                           StopSignalCase{"SIGRTMIN", SIGRTMIN, false},
                                           StopSignalCase{"SIGRTMAX", SIGRTMAX, false},
                                           StopSignalCase{"SIGRTMINBlockedAtStart", SIGRTMIN, true},
                                           StopSignalCase{"SIGRTMINIgnoredAtStart", SIGRTMIN, false,
                                                          true}),
                         [](const ::testing::TestParamInfo<StopSignalCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace postbag::testkit
