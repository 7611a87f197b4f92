// Runs the built postbag executable in fresh temporary directories and looks
// only at what a user sees: standard output and error, exit status, files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/bytes.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/packet_reader.h"

namespace postbag::testkit {
namespace {

const std::string kSyntax =
    "\nPOSTBAG Version 2.1\n\nSyntax:\n\n POSTBAG <config_filename> <Q>uiet\n";
const std::string kCorrupted = "\nError -- POSTBAG executable is corrupted!\n";

RunOptions at(const TempDir& dir, bool fixedClock = false) {
  RunOptions options;
  options.workingDirectory = dir.path();
  options.environment = {"TZ=UTC"};
  if (fixedClock) options.wrapper = {"faketime", "-f", "@1995-03-07 14:05:09"};
  return options;
}

TEST(Executable, CommandLineAndConfigurationErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, 2, kSyntax},
      {{"a.cfg", "q", "extra"}, 2, kSyntax},
      {{"missing.cfg"}, 3, "\nError opening configuration file!\n"},
      {{"."}, 3, "\nError opening configuration file!\n"},
      // A device never ends (/dev/zero) or is no file at all.
      {{"/dev/zero"}, 3, "\nError opening configuration file!\n"},
      {{"/dev/null", "q"}, 3, "\nError opening configuration file!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no arguments" : c.arguments[0]);
    RunOptions options = at(dir);
    // Bounds a run that would read its configuration forever.
    options.wrapper = {"timeout", "10"};
    RunResult result = runPostbagExecutable(c.arguments, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

TEST(Executable, SelfTestRefusesAChangedExecutable) {
  TempDir dir;
  std::string original = readFile(postbagExecutable());
  ASSERT_GT(original.size(), 1000u);
  auto runCopy = [&](const std::string& bytes) {
    std::string copy = dir / "postbag-copy";
    writeFile(copy, bytes);
    chmod(copy.c_str(), 0755);
    return runProgram(copy, {}, at(dir));
  };
  RunResult intact = runCopy(original);
  EXPECT_EQ(intact.status, 2) << "an intact copy anywhere passes";
  EXPECT_EQ(intact.out, kSyntax);

  std::vector<std::size_t> offsets = {original.size() / 5,  original.size() / 3,
                                      original.size() / 2,  original.size() - 17,
                                      original.size() - 16, original.size() - 1};
  for (std::size_t offset : offsets) {
    SCOPED_TRACE(offset);
    std::string flipped = original;
    flipped[offset] = static_cast<char>(flipped[offset] ^ 0x20);
    RunResult result = runCopy(flipped);
    // A flip in the ELF header may keep the file from running at all.
    if (result.status == 127 || result.status >= 128) continue;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kCorrupted);
  }
  for (const std::string& changed : {original.substr(0, original.size() - 1), original + "x"}) {
    RunResult result = runCopy(changed);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kCorrupted);
  }
}

// One netmail source and a configuration that packs it, under `dir`.
void writeNetmailSpool(const TempDir& dir) {
  makeDirectories(dir, {"out", "in"});
  writeFile(dir / "in/MAIL1.MSG", "From: Jane <jane@x>\r\nSubject: Hi\r\n\r\nBody\n");
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 1:105/42.3\r\nDESTINATION_ADDR 1:105/7\r\nPASSWORD pw\r\n"
            "PACKET_PATH out\r\nPACK in/*.MSG NET ? Sysop_Desk ? DEL\r\n");
}

// The packet that packing writeNetmailSpool's source at the fixed clock gives.
std::string netmailPacket() {
  std::string header = le16(42) + le16(7) + le16(1995) + le16(2) + le16(7) + le16(14) + le16(5) +
                       le16(9) + le16(0) + le16(2) + le16(105) + le16(105) + std::string(2, '\0') +
                       std::string("pw\0\0\0\0\0\0", 8) + le16(1) + le16(1) + std::string(20, '\0');
  std::string message = le16(2) + le16(42) + le16(7) + le16(105) + le16(105) + le16(0) + le16(0) +
                        std::string("07 Mar 95  14:05:09\0", 20) + std::string("Sysop Desk\0", 11) +
                        std::string("jane@x\0", 7) + std::string("Hi\0", 3) +
                        "\x01"
                        "FMPT 3\rFrom: Jane <jane@x>\rSubject: Hi\r\rBody\r" +
                        std::string(1, '\0');
  return header + message + std::string(2, '\0');
}

TEST(Executable, NetmailPacketByteForByte) {
  TempDir dir;
  writeNetmailSpool(dir);
  RunResult result = runPostbagExecutable({"postbag.cfg"}, at(dir, true));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out,
            "\nPACK in/*.MSG NET ? Sysop_Desk ? DEL\nWriting file: out/07140509.PKT"
            "\n1 messages processed.\n\nProcess complete!\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{"07140509.PKT"});
  EXPECT_EQ(firstDifference(netmailPacket(), readFile(dir / "out/07140509.PKT")), "");
  EXPECT_FALSE(fileExists(dir / "in/MAIL1.MSG"));
}

// `packet` with the date and time fields of netmailPacket(), for a run
// under the real clock.
std::string atTheFixedClock(std::string packet) {
  const std::string fixed = netmailPacket();
  constexpr std::size_t kHeaderDate = 4, kHeaderDateBytes = 12;
  constexpr std::size_t kMessageDate = kPacketHeaderBytes + 14, kMessageDateBytes = 20;
  for (auto [at, size] :
       {std::pair{kHeaderDate, kHeaderDateBytes}, std::pair{kMessageDate, kMessageDateBytes}}) {
    if (packet.size() >= at + size) packet.replace(at, size, fixed, at, size);
  }
  return packet;
}

// Started with a standard descriptor closed (by a daemon or a careless
// scheduler), the run writes the same packet: the files it opens must not
// take the place of the console. faketime opens files of its own before the
// run starts, which fill closed descriptors, so the runs with standard input
// and output both closed go under the real clock.
TEST(Executable, ClosedStandardDescriptorsLeaveThePacketAlone) {
  struct Case {
    std::vector<int> closed;
    bool fixedClock;
  };
  const std::vector<Case> cases = {
      {{0}, true}, {{1}, true}, {{2}, true}, {{0, 1, 2}, true}, {{0, 1}, false}, {{0, 1, 2}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (int fd : c.closed) shown += " " + std::to_string(fd);
    SCOPED_TRACE("closed:" + shown + (c.fixedClock ? " under faketime" : ""));
    TempDir dir;
    writeNetmailSpool(dir);
    RunOptions options = at(dir, c.fixedClock);
    options.closedDescriptors = c.closed;
    RunResult result = runPostbagExecutable({"postbag.cfg"}, options);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::vector<std::string> packets = listDirectory(dir / "out");
    ASSERT_EQ(packets.size(), 1u);
    if (c.fixedClock) {
      EXPECT_EQ(packets[0], "07140509.PKT");
    }
    EXPECT_EQ(
        firstDifference(netmailPacket(), atTheFixedClock(readFile(dir / "out/" + packets[0]))), "");
    EXPECT_FALSE(fileExists(dir / "in/MAIL1.MSG"));
  }
}

TEST(Executable, OutputPathAndExistingPacket) {
  TempDir dir;
  mkdir((dir / "out").c_str(), 0755);
  writeFile(dir / "N1.TXT", "x");
  writeFile(dir / "missing.cfg", "ORIGINATION_ADDR 1:2/3\nPACKET_PATH nowhere\n");
  RunResult missing = runPostbagExecutable({"missing.cfg"}, at(dir, true));
  EXPECT_EQ(missing.status, 5);
  EXPECT_EQ(missing.out, "\nError -- output path not found!\n");

  writeFile(dir / "out/07140509.PKT", "precious");
  writeFile(dir / "exists.cfg",
            "ORIGINATION_ADDR 1:2/3\nPACKET_PATH out/\nPACK N?.TXT NET a b c DEL\n");
  RunResult exists = runPostbagExecutable({"exists.cfg", "quiet"}, at(dir, true));
  EXPECT_EQ(exists.status, 6);
  EXPECT_EQ(exists.out,
            "\nWriting file: out/07140509.PKT\nError -- Attempt to overwrite existing file!\n");
  EXPECT_EQ(readFile(dir / "out/07140509.PKT"), "precious");
  EXPECT_TRUE(fileExists(dir / "N1.TXT"));
  EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{"07140509.PKT"});
}

// The packet directory is the PACKET_PATH text as written, also past 67
// characters: an existing directory named by its first 67 characters never
// receives the packet, and a link that leads nowhere is no directory.
TEST(Executable, PacketPathIsUsedWhole) {
  const std::string prefix(67, 'p');
  struct Case {
    std::string what;
    std::string packetPath;
    bool made;  // the directory exists
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"68 characters", prefix + "8", true, 0,
       "\nWriting file: " + prefix + "8/07140509.PKT\nProcess complete!\n"},
      {"79 characters, the longest field", prefix + std::string(12, '9'), true, 0,
       "\nWriting file: " + prefix + std::string(12, '9') + "/07140509.PKT\nProcess complete!\n"},
      {"68 characters, missing", prefix + "x", false, 5, "\nError -- output path not found!\n"},
      {"dangling link", "dangling", false, 5, "\nError -- output path not found!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    mkdir((dir / prefix).c_str(), 0755);
    if (c.made) mkdir((dir / c.packetPath).c_str(), 0755);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    writeFile(dir / "N1.TXT", "x");
    writeFile(dir / "postbag.cfg", "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + c.packetPath +
                                       "\nPACK N1.TXT NET a b c DEL\n");
    RunResult result = runPostbagExecutable({"postbag.cfg", "Q"}, at(dir, true));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(listDirectory(dir / prefix), std::vector<std::string>{});
    EXPECT_EQ(fileExists(dir / "N1.TXT"), !c.made) << "packed and deleted only into a directory";
    if (c.made) {
      EXPECT_EQ(listDirectory(dir / c.packetPath), std::vector<std::string>{"07140509.PKT"});
    }
    EXPECT_FALSE(fileExists(dir / "nowhere"));
  }
}

TEST(Executable, FullDiskEndsWithStatus7AndLosesNothing) {
  TempDir dir;
  mkdir((dir / "out").c_str(), 0755);
  mkdir((dir / "in").c_str(), 0755);
  for (int i = 0; i < 20; ++i) {
    writeFile(dir / ("in/F" + std::to_string(100 + i)),
              std::string(30000, static_cast<char>('A' + i)));
  }
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 1:2/3\nPACKET_PATH out\nPACK in/F* NET a b c DEL\n");
  RunOptions options = at(dir);
  options.fileSizeLimit = 200000;
  RunResult result = runPostbagExecutable({"postbag.cfg", "Q"}, options);
  EXPECT_EQ(result.status, 7);
  EXPECT_NE(result.out.find("\nError -- unable to write packet file!\n"), std::string::npos);
  EXPECT_EQ(result.out.find("Process complete"), std::string::npos);

  std::vector<std::string> packets = listDirectory(dir / "out");
  ASSERT_EQ(packets.size(), 1u) << "the whole messages are published, no temporary file is left";
  std::string packet = readFile(dir / "out/" + packets[0]);
  EXPECT_LE(packet.size(), 200000u);
  EXPECT_EQ(packet.substr(packet.size() - 3), std::string(3, '\0'));
  std::vector<std::string> left = listDirectory(dir / "in");
  EXPECT_LT(left.size(), 20u);
  EXPECT_GT(left.size(), 0u);
  for (int i = 0; i < 20; ++i) {
    std::string name = "F" + std::to_string(100 + i);
    bool packed = packet.find(std::string(30000, static_cast<char>('A' + i))) != std::string::npos;
    bool kept = fileExists(dir / ("in/" + name));
    EXPECT_NE(packed, kept) << name << ": a source is deleted exactly when its message is whole";
  }
}

TEST(Executable, ShippedExampleRuns) {
  TempDir dir;
  std::string copy = "cp -r " + sourceDirectory() + "/examples/. " + dir.path();
  ASSERT_EQ(std::system(copy.c_str()), 0);
  mkdir((dir / "outbound").c_str(), 0755);
  RunResult result = runPostbagExecutable({"postbag.cfg", "Q"}, at(dir));
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.err, "");
  std::vector<std::string> packets = listDirectory(dir / "outbound");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), 12u);
  std::string packet = readFile(dir / "outbound/" + packets[0]);
  EXPECT_NE(packet.find("AREA:LOCAL.NEWS\r"), std::string::npos);
  EXPECT_NE(packet.find("POSTBAG was unable to fill a critical header field\r"), std::string::npos);
  EXPECT_TRUE(listDirectory(dir / "spool/mail").empty());
  EXPECT_EQ(listDirectory(dir / "spool/news").size(), 2u);
}

}  // namespace
}  // namespace postbag::testkit
