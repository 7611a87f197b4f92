// The message verbs and PACK - as a user meets them: the built postbag run
// in a fresh directory, under faketime's clock and the time zones of TZ.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/check_listing.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/packet_reader.h"
#include "support/process.h"

namespace postbag::testkit {
namespace {

// The TZUTC line of a message text, "" when it has none.
std::string tzutcOf(const std::string& text) {
  std::size_t at = text.find("\x01TZUTC: ");
  if (at == std::string::npos) return "";
  at += 8;
  return text.substr(at, text.find('\r', at) - at);
}

// The offset that GNU date gives for the same moment (faketime's clock
// stopped there, in the same zone), written as a TZUTC line writes it: no
// "+". A clock left running could pass into the next offset before date
// reads it on a loaded machine.
std::string offsetByDate(const std::string& zone, const std::string& start) {
  TempDir dir;
  RunOptions options;
  options.environment = {"TZ=" + zone};
  options.wrapper = {"faketime", "-f", start};
  RunResult date = runProgram("date", {"+%z"}, options);
  std::string offset = date.out.substr(0, date.out.find('\n'));
  if (!offset.empty() && offset[0] == '+') offset.erase(0, 1);
  return offset;
}

bool zoneInstalled(const std::string& zone) {
  return zone == "UTC" || ::access(("/usr/share/zoneinfo/" + zone).c_str(), R_OK) == 0;
}

// Every message, netmail and echomail, says the offset of its own date field
// from UTC: the zone's at the packet's time, summer time and half and
// quarter hours included, whatever the wall clock does while the run goes
// on. The Berlin run starts a second before summer time begins and passes
// into it: its later messages are written at 03:00 (the log says so), and
// they, too, are dated 01:59:59 with the offset of that time, 0100.
TEST(TzutcLine, OffsetOfTheDateFieldUnderEachZone) {
  if (!programAvailable("faketime")) GTEST_SKIP() << "faketime is not installed";
  struct Case {
    const char* zone;
    const char* start;  // local time in `zone`
    const char* offset;
    const char* dateField;
  };
  const Case cases[] = {
      {"UTC", "2024-01-15 12:00:00", "0000", "15 Jan 24  12:00:00"},
      {"America/New_York", "2024-01-15 07:00:00", "-0500", "15 Jan 24  07:00:00"},
      {"Europe/Berlin", "2024-01-15 13:00:00", "0100", "15 Jan 24  13:00:00"},
      {"Europe/Berlin", "2024-07-15 14:00:00", "0200", "15 Jul 24  14:00:00"},
      {"Europe/Berlin", "2024-03-31 01:59:59", "0100", "31 Mar 24  01:59:59"},
      {"Europe/Berlin", "2024-03-31 03:00:00", "0200", "31 Mar 24  03:00:00"},
      {"Europe/Berlin", "2024-10-27 01:59:59", "0200", "27 Oct 24  01:59:59"},
      {"Europe/Berlin", "2024-10-27 03:00:00", "0100", "27 Oct 24  03:00:00"},
      {"Asia/Kolkata", "2024-01-15 17:30:00", "0530", "15 Jan 24  17:30:00"},
      {"Australia/Adelaide", "2024-01-15 22:30:00", "1030", "15 Jan 24  22:30:00"},
      {"Australia/Adelaide", "2024-07-15 21:30:00", "0930", "15 Jul 24  21:30:00"},
      {"America/St_Johns", "2024-01-15 08:30:00", "-0330", "15 Jan 24  08:30:00"},
      {"Asia/Kathmandu", "2024-01-15 17:45:00", "0545", "15 Jan 24  17:45:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.start);
    if (!zoneInstalled(c.zone)) {
      GTEST_SKIP() << "time zone " << c.zone << " is not installed (package tzdata)";
    }
    // The expectation agrees with the zone's rules as date reads them.
    EXPECT_EQ(offsetByDate(c.zone, c.start), c.offset);
    TempDir dir;
    makeDirectories(dir, {"out", "in"});
    writeFile(dir / "in/A.MSG", "Hi\r\n");
    // Across the change the run is not quiet: each PACK line pauses 500 ms
    // after its count, so the third line's message is written more than a
    // second after the packet time.
    bool crossing = std::string(c.start) == "2024-03-31 01:59:59";
    writeFile(dir / "postbag.cfg",
              "LOG_FILE run.log\nORIGINATION_ADDR 2:280/17\nPACKET_PATH out\nTZUTC\n"
              "PACK in/*.MSG NET a b c\nPACK in/*.MSG LOCAL a b c\n" +
                  std::string(crossing ? "PACK in/*.MSG NET a b c\n" : ""));
    RunOptions options;
    options.workingDirectory = dir.path();
    // File times stay the real ones, years after the clock: the tree just
    // made never counts as changed within the run's second.
    options.environment = {std::string("TZ=") + c.zone, "NO_FAKE_STAT=1"};
    // The clock stands at the start, so that a run slow to reach its packet
    // on a loaded machine still dates it there. Across the change it must
    // move; it runs at a quarter of the real pace, and the run may take up
    // to four real seconds before it reads the packet time. Sleeps are
    // stretched to match, so the pauses still move it 500 ms each.
    options.wrapper = {"faketime", "-f",
                       crossing ? std::string("@") + c.start + " x0.25" : std::string(c.start)};
    RunResult run = runPostbagExecutable(crossing ? std::vector<std::string>{"postbag.cfg"}
                                                  : std::vector<std::string>{"postbag.cfg", "Q"},
                                         options);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> packets = listDirectory(dir / "out");
    ASSERT_EQ(packets.size(), 1u);
    std::string bytes = readFile(dir / ("out/" + packets[0]));
    PacketContents packet = readPacket(bytes);
    ASSERT_TRUE(packet.whole) << packet.fault;
    ASSERT_EQ(packet.messages.size(), crossing ? 3u : 2u);
    for (const UnpackedMessage& m : packet.messages) {
      EXPECT_EQ(bytes.substr(m.offset + 14, 19), c.dateField);
      EXPECT_EQ(tzutcOf(m.text), c.offset);
    }
    if (crossing) {
      std::string log = readFile(dir / "run.log");
      EXPECT_NE(log.find("2024-03-31 03:00:0"), std::string::npos) << log;
    }
  }
}

// What a pipe, a redirected file or /dev/null hands to PACK - is packed as a
// file of the same bytes is: the same heading lookup, body rules, cut-off
// marker and character set, byte for byte.
TEST(PackFromStandardInput, MessageAsFromAFileOfTheSameBytes) {
  if (!programAvailable("faketime")) GTEST_SKIP() << "faketime is not installed";
  std::string large;
  for (int i = 0; large.size() < 600 * 1024; ++i) large += "line " + std::to_string(i) + "\r\n";
  struct Case {
    const char* name;
    std::string input;
    const char* how;  // "pipe", "file" or "null"
    std::string settings;
    std::string fields;  // AREA FROM TO SUBJECT
  };
  const std::vector<Case> cases = {
      {"pipe, fixed heading", "Hello\r\nworld\n", "pipe", "", "NET Robot Sysop Report"},
      {"pipe, heading looked up past the first block",
       large + "Subject: late\r\nFrom: Jane <jane@example.org>\r\n", "pipe", "", "NET ? Sysop ?"},
      {"pipe, cut-off marker and character set",
       "Gr\xC3\xBC\xC3\x9F"
       "e\r\n---\r\ntail\r\n",
       "pipe", "STRIP ---\nCHARSET UTF-8 4\n", "NET Robot All Report"},
      {"pipe, heading missing: to the Sysop", "no heading\n", "pipe", "", "NET ? ? ?"},
      {"redirected file", large, "file", "", "NET Robot Sysop Report"},
      {"empty pipe: an empty message", "", "pipe", "", "NET Robot Sysop Report"},
      {"/dev/null: an empty message", "", "null", "", "NET Robot Sysop Report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packetOf = [&](bool fromStandardInput) {
      TempDir dir;
      makeDirectories(dir, {"out"});
      writeFile(dir / "input", c.input);
      writeFile(dir / "postbag.cfg", "ORIGINATION_ADDR 2:280/17\nPACKET_PATH out\n" + c.settings +
                                         "PACK " + (fromStandardInput ? "-" : "input") + " " +
                                         c.fields + "\n");
      RunOptions options;
      options.workingDirectory = dir.path();
      options.environment = {"TZ=UTC", "NO_FAKE_STAT=1"};
      // The clock stands still: both runs name and date their packets in
      // the same second however long a loaded machine makes them take.
      options.wrapper = {"faketime", "-f", "1995-03-07 14:05:09"};
      std::string how = fromStandardInput ? c.how : "null";
      if (how == "file") options.standardInputPath = dir / "input";
      if (how == "pipe") {
        // A real pipe, as a shell makes one.
        options.wrapper.insert(options.wrapper.begin(),
                               {"sh", "-c", "cat input | exec \"$@\"", "sh"});
      }
      RunResult run = runPostbagExecutable({"postbag.cfg", "Q"}, options);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(listDirectory(dir.path()),
                (std::vector<std::string>{"input", "out", "postbag.cfg"}));
      return readFile(dir / "out/07140509.PKT");
    };
    std::string expected = packetOf(false);
    ASSERT_GT(expected.size(), kPacketHeaderBytes);
    EXPECT_EQ(firstDifference(expected, packetOf(true)), "");
  }
}

// PACK - refuses what cannot be a message: a terminal, where nobody types
// one for a batch run; DEL, since standard input cannot be deleted; a second
// PACK - line, which would find the input read. A file named "-" is packed
// as "./-".
TEST(PackFromStandardInput, RefusalsAndAFileNamedMinus) {
  TempDir dir;
  makeDirectories(dir, {"out"});
  writeFile(dir / "-", "the file named minus\r\n");
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 2:280/17\nPACKET_PATH out\nPACK - NET a b c DEL\n"
            "PACK - NET a b c\nPACK - NET a b c\nPACK ./- NET a b c DEL\n");
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  RunOptions options;
  options.workingDirectory = dir.path();
  options.standardInputPath = ::ptsname(master);
  RunResult run = runPostbagExecutable({"postbag.cfg", "Q"}, options);
  ::close(master);
  EXPECT_EQ(run.status, 8);
  EXPECT_EQ(run.err,
            "postbag: postbag.cfg:3: bad line: DEL on PACK -: standard input cannot be deleted\n"
            "postbag: -: not packed: standard input is a terminal (PACK - reads a pipe or a "
            "redirected file)\n"
            "postbag: -: not packed: standard input was read by an earlier PACK - line\n");
  EXPECT_FALSE(fileExists(dir / "-")) << "./- was packed and deleted";
  std::vector<std::string> packets = listDirectory(dir / "out");
  ASSERT_EQ(packets.size(), 1u);
  PacketContents packet = readPacket(readFile(dir / ("out/" + packets[0])));
  ASSERT_TRUE(packet.whole) << packet.fault;
  ASSERT_EQ(packet.messages.size(), 1u);
  EXPECT_EQ(packet.messages[0].text, "the file named minus\r");
}

// A check lists, and the log of a run records, what each message carries
// of the message verbs, as the run writes it.
TEST(MessageVerbs, CheckAndLogShowWhatEachMessageCarries) {
  if (!programAvailable("faketime")) GTEST_SKIP() << "faketime is not installed";
  if (!zoneInstalled("Asia/Kolkata")) GTEST_SKIP() << "time zone Asia/Kolkata is not installed";
  TempDir dir;
  makeDirectories(dir, {"out", "in"});
  writeFile(dir / "in/A.MSG", "Hi\r\n");
  writeFile(dir / "postbag.cfg",
            "LOG_FILE run.log\nORIGINATION_ADDR 2:280/17\nPACKET_PATH out\n"
            "ATTRIBUTES Private Crash\nORIGIN My BBS, Somewhere\nNETMAIL_MSGID\nTZUTC\n"
            "PACK in/*.MSG NET a b c\nPACK in/*.MSG LOCAL a b c\n");
  RunOptions options;
  options.workingDirectory = dir.path();
  options.environment = {"TZ=Asia/Kolkata", "NO_FAKE_STAT=1"};
  options.wrapper = {"faketime", "-f", "@2024-01-15 17:30:00"};
  RunResult check = runPostbagExecutable({"--check", "postbag.cfg"}, options);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(
      check.out,
      listingNetmail("in/A.MSG", "2:280/17.0", "a", "b", "c", true, false,
                     listingShape("Private Crash", "none", "2:280/17.0 serial", "0530")) +
          listingMessage("in/A.MSG", "LOCAL", "a", "b", "c", true, false,
                         listingShape("none", "My BBS, Somewhere", "2:280/17.0 serial", "0530")) +
          listingPacket("out/15173000.PKT", "2:280/17.0", "2:280/17.0", "none"));

  RunResult run = runPostbagExecutable({"postbag.cfg", "Q"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  std::string log = readFile(dir / "run.log");
  const std::regex netmail(
      "packed in/A.MSG as NET from \"a\" to \"b\" at 2:280/17.0 subject \"c\", attributes "
      "Private Crash, MSGID 2:280/17.0 [0-9A-F]{8}, TZUTC 0530, 3 body bytes\n");
  const std::regex echomail(
      "packed in/A.MSG in LOCAL from \"a\" to \"b\" subject \"c\", MSGID 2:280/17.0 "
      "[0-9A-F]{8}, TZUTC 0530, origin \"My BBS, Somewhere\", 3 body bytes\n");
  EXPECT_TRUE(std::regex_search(log, netmail)) << log;
  EXPECT_TRUE(std::regex_search(log, echomail)) << log;
}

}  // namespace
}  // namespace postbag::testkit
