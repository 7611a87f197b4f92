// OUTBOUND as a user meets it: the built postbag hands its packet, and one an
// earlier run left unattached, to the mailer's outbound; a check says where
// it would; the log records it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/process.h"

namespace postbag::testkit {
namespace {

// The header of a packet from 1:2/3.1 to 1:2/9, with its terminator.
std::string leftPacket() {
  return le16(3) + le16(9) + std::string(14, '\0') + le16(2) + le16(2) + le16(2) +
         std::string(10, '\0') + le16(1) + le16(1) + le16(0) + le16(0x0100) + le16(0) + le16(1) +
         le16(1) + le16(1) + le16(1) + le16(0) + std::string(4, '\0') + std::string(2, '\0');
}

// A run in `dir` at `time` (faketime's form). File times stay the real ones,
// decades after the clock: the tree the test has just made never counts as
// changed within the run's second.
RunOptions runAt(const TempDir& dir, const std::string& time) {
  RunOptions options;
  options.workingDirectory = dir.path();
  options.environment = {"TZ=UTC", "NO_FAKE_STAT=1"};
  options.wrapper = {"faketime", "-f", time};
  return options;
}

TEST(OutboundRun, PacketsAreAttachedOnceAndACheckSaysWhere) {
  TempDir dir;
  makeDirectories(dir, {"in", "out", "ob"});
  writeFile(dir / "in/A.MSG", "Body A\n");
  writeFile(dir / "out/01010101.PKT", leftPacket());
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 1:2/3.1\nPACKET_TO_ADDR 1:2/3\nOUTBOUND ob hold\nLOG_FILE run.log\n"
            "PACKET_PATH out\nPACK in/*.MSG NET a b c DEL\n");
  RunOptions options = runAt(dir, "1995-03-07 14:05:09");
  const std::string absolute = std::filesystem::canonical(dir.path()).string();

  RunResult check = runPostbagExecutable({"--check", "postbag.cfg"}, options);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(check.out.ends_with(
      "packet: out/07140509.PKT\norigin: 1:2/3.1\ndestination: 1:2/3.0\npassword: none\n"
      "attach: ob/00020003.hlo\n"))
      << check.out;
  EXPECT_EQ(listDirectory(dir / "ob"), std::vector<std::string>{});

  RunResult run = runPostbagExecutable({"postbag.cfg", "q"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(listDirectory(dir / "ob"), (std::vector<std::string>{"00020003.hlo", "00020009.hlo"}));
  EXPECT_EQ(
      firstDifference("^" + absolute + "/out/07140509.PKT\n", readFile(dir / "ob/00020003.hlo")),
      "");
  EXPECT_EQ(
      firstDifference("^" + absolute + "/out/01010101.PKT\n", readFile(dir / "ob/00020009.hlo")),
      "");
  std::string log = readFile(dir / "run.log");
  for (const std::string& line :
       {"attached " + absolute + "/out/01010101.PKT to ob/00020009.hlo",
        "attached " + absolute + "/out/07140509.PKT to ob/00020003.hlo"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  // Nothing left to pack: the run attaches nothing a second time.
  options = runAt(dir, "1995-03-07 14:06:09");
  RunResult again = runPostbagExecutable({"postbag.cfg", "q"}, options);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "\nNo files to pack!\n") << again.out;
  EXPECT_EQ(readFile(dir / "ob/00020003.hlo"), "^" + absolute + "/out/07140509.PKT\n");
  EXPECT_EQ(readFile(dir / "ob/00020009.hlo"), "^" + absolute + "/out/01010101.PKT\n");
}

// A packet that cannot be attached is said and ends the run with status 8;
// the packet and the deletions stand, and the next run attaches it.
TEST(OutboundRun, PacketNotAttachedIsReportedAndAttachedByTheNextRun) {
  TempDir dir;
  makeDirectories(dir, {"in", "out"});
  writeFile(dir / "in/A.MSG", "Body A\n");
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 1:2/3\nDESTINATION_ADDR 1:2/9\nOUTBOUND ob\nPACKET_PATH out\n"
            "PACK in/*.MSG NET a b c DEL\n");
  RunOptions options = runAt(dir, "1995-03-07 14:05:09");
  const std::string packet = std::filesystem::canonical(dir.path()).string() + "/out/07140509.PKT";

  RunResult run = runPostbagExecutable({"postbag.cfg", "q"}, options);
  EXPECT_EQ(run.status, 8);
  EXPECT_EQ(run.out, "\nWriting file: out/07140509.PKT\nProcess complete!\n");
  EXPECT_EQ(run.err, "postbag: ob/00020009.flo: packet " + packet +
                         " not attached: No such file or directory\n");
  EXPECT_EQ(listDirectory(dir / "in"), std::vector<std::string>{});
  EXPECT_TRUE(fileExists(packet));

  makeDirectories(dir, {"ob"});
  options = runAt(dir, "1995-03-07 14:06:09");
  RunResult next = runPostbagExecutable({"postbag.cfg", "q"}, options);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(readFile(dir / "ob/00020009.flo"), "^" + packet + "\n");
}

// The packet goes to the destination its header names, which the addresses
// stand at when the packet is created: a PACKET_TO_ADDR line after the PACK
// line changes neither the header nor the flow file, in the check as in the
// run.
TEST(OutboundRun, ACheckNamesTheFlowFileOfTheHeader) {
  TempDir dir;
  makeDirectories(dir, {"in", "out", "ob"});
  writeFile(dir / "in/A.MSG", "Body A\n");
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 1:2/3.1\nPACKET_TO_ADDR 1:2/3\nOUTBOUND ob\nPACKET_PATH out\n"
            "PACK in/*.MSG NET a b c\nPACKET_TO_ADDR 1:2/4\n");
  RunOptions options;
  options.workingDirectory = dir.path();
  options.environment = {"TZ=UTC", "NO_FAKE_STAT=1"};
  options.wrapper = {"faketime", "-f", "1995-03-07 14:05:09"};

  RunResult check = runPostbagExecutable({"--check", "postbag.cfg"}, options);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(check.out.ends_with(
      "packet: out/07140509.PKT\norigin: 1:2/3.1\ndestination: 1:2/3.0\npassword: none\n"
      "attach: ob/00020003.flo\n"))
      << check.out;

  RunResult run = runPostbagExecutable({"postbag.cfg", "q"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(listDirectory(dir / "ob"), std::vector<std::string>{"00020003.flo"});
}

}  // namespace
}  // namespace postbag::testkit
