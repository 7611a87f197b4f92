/*
 * Writes small packets into a temporary directory, lets `Outbound::attachPackets` queue them, and
 * reads the mailer's flow files back from the real file system. The addresses that `headerBytes`
 * puts into a packet decide which flow file must name it. Full disks, failed syncs, stop signals
 * and the passing of time are played through `FakePlatform`, which also records the pauses and
 * diagnostics the tests compare, so faults and callbacks have to be set on it before the attach
 * call. Each call builds a new `Outbound`, and one run learns of an earlier one only from what is
 * on disk.
 */
#include "packet/outbound.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "packet/lock_wait.h"
#include "packet/packet_failure.h"
#include "packet/run_stopped.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/platform_doubles.h"

namespace postbag {
namespace {

using testkit::firstDifference;
using testkit::le16;
using testkit::readFile;
using testkit::writeFile;

// A packet header from `from` to `to` as packet_file.cc writes it: type 2+
// (capability word and its swapped copy) when either side has a point.
std::string headerBytes(const NodeAddress& from, const NodeAddress& to) {
  // Both packet types share these first 38 bytes: the nodes at offsets 0 and 2, the type at 18,
  // the nets at 20 and 22, the zones at 34 and 36.
  std::string h = le16(from.node) + le16(to.node) + std::string(14, '\0') + le16(2) +
                  le16(from.net) + le16(to.net) + std::string(10, '\0') + le16(from.zone) +
                  le16(to.zone);
  // Either branch adds 20 bytes, so a header is 58 bytes long with or without points. In the
  // longer form the swapped copy is at offset 40, the capability word at 44, the zones again at 46
  // and 48, and the points at 50 and 52. PacketHeaderAddresses overwrites bytes by these offsets,
  // so a field moved here must be moved there too.
  if (from.point == 0 && to.point == 0) return h + std::string(20, '\0');
  return h + le16(0) + le16(0x0100) + le16(0) + le16(1) + le16(from.zone) + le16(to.zone) +
         le16(from.point) + le16(to.point) + std::string(4, '\0');
}

// The fields are zone, net, node and point. Net 5020 is 139c in hexadecimal and node 1234 is 04d2,
// which gives the name 139c04d2 in the paths expected below.
constexpr NodeAddress kPoint{2, 5020, 1234, 7};
constexpr NodeAddress kBoss{2, 5020, 1234, 0};

// One case of a table: a fresh packet directory holding one packet from the
// point to its boss, and an empty outbound.
struct OnePacket {
  OnePacket() {
    testkit::makeDirectories(dir, {"packets", "ob"});
    // Attaching needs the addresses and no message, so the packet is just its header and the two
    // zero bytes that end it, 60 bytes in all.
    writeFile(packet, headerBytes(kPoint, kBoss) + std::string(2, '\0'));
  }
  std::vector<Attachment> attach(bool* allAttached) {
    return Outbound(settings, fake.platform).attachPackets(dir / "packets", allAttached);
  }
  // Must stay ahead of `packet` and `settings`: members are initialised in the order they are
  // declared, and both of those build their paths from the directory.
  testkit::TempDir dir;
  testkit::FakePlatform fake;
  std::string packet = dir / "packets/05010101.PKT";
  OutboundSettings settings{dir / "ob", FlowFlavour::kNormal};
};

TEST(Outbound, NamesFollowTheBinkleyStyle) {
  struct Case {
    NodeAddress from, to;
    std::string outbound;
    FlowFlavour flavour;
    std::string flowFile;
  };
  const NodeAddress point{2, 5020, 1234, 7};
  // The name is net and node as four hexadecimal digits each. A destination in another zone than
  // the sender's adds the zone to the outbound's name in three digits, so zone 255 turns "ob/"
  // into "ob.0ff", the closing slash dropped. A destination that is a point gets a file of eight
  // digits inside a .pnt directory named after its node. The flavour decides only the first letter
  // of the extension.
  const std::vector<Case> cases = {
      {point, {2, 5020, 1234, 0}, "/ob", FlowFlavour::kNormal, "/ob/139c04d2.flo"},
      {{2, 5020, 1234, 0}, point, "/ob", FlowFlavour::kCrash, "/ob/139c04d2.pnt/00000007.clo"},
      {point, {1, 123, 500, 0}, "/ob", FlowFlavour::kHold, "/ob.001/007b01f4.hlo"},
      {point, {255, 1, 2, 3}, "ob/", FlowFlavour::kDirect, "ob.0ff/00010002.pnt/00000003.dlo"},
      {point,
       {2, 65535, 40000, 65535},
       "ob",
       FlowFlavour::kImmediate,
       "ob/ffff9c40.pnt/0000ffff.ilo"},
      {{1, 1, 1, 0},
       {2, 5020, 1234, 0},
       "/var/ob",
       FlowFlavour::kNormal,
       "/var/ob.002/139c04d2.flo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flowFile);
    EXPECT_EQ(flowFilePath({c.outbound, c.flavour}, c.from, c.to), c.flowFile);
  }
}

TEST(Outbound, PacketHeaderAddresses) {
  struct Case {
    const char* name;
    std::string header;
    NodeAddress from, to;
  };
  const NodeAddress point{2, 5020, 1234, 7}, boss{2, 5020, 1234, 0}, far{1, 40000, 65535, 0};
  std::string swappedCopyWrong = headerBytes(point, boss);
  // Offsets 40 and 41 hold the swapped copy, while the capability word at 44 still says 1. With
  // the two in disagreement the point fields must be ignored, so the sender reads as 1234 and not
  // as 1234.7.
  swappedCopyWrong[40] = 0;
  swappedCopyWrong[41] = 0;
  const std::vector<Case> cases = {
      {"type 2+ with points", headerBytes(point, boss), point, boss},
      {"type 2 between nodes", headerBytes(boss, far), boss, far},
      {"capability copy disagrees: no points", swappedCopyWrong, boss, boss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeAddress from, to;
    ASSERT_TRUE(readPacketAddresses(c.header, &from, &to));
    EXPECT_EQ(from, c.from);
    EXPECT_EQ(to, c.to);
  }
  NodeAddress from, to;
  // One byte short of the 58 that a header takes, which is the longest input that must still be
  // refused.
  EXPECT_FALSE(readPacketAddresses(headerBytes(boss, boss).substr(0, 57), &from, &to));
}

// A point's packet directory and its mailer's outbound, on the real file
// system with faults on demand.
class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::makeDirectories(dir, {"packets", "ob"});
    fake.fileSystem.limitAppending = true;
  }

  // Publishes a packet for `to` under `name`; returns its absolute path.
  std::string addPacket(const std::string& name, const NodeAddress& to) {
    writeFile(dir / ("packets/" + name), headerBytes(kPoint, to) + std::string(2, '\0'));
    return dir / ("packets/" + name);
  }

  std::vector<Attachment> attach(bool* allAttached, FlowFlavour flavour = FlowFlavour::kNormal) {
    // The settings are rebuilt on each call, so that one test can attach to the same outbound in
    // several flavours.
    settings = {dir / "ob", flavour};
    Outbound outbound(settings, fake.platform);
    return outbound.attachPackets(dir / "packets", allAttached);
  }

  std::string flow(const std::string& relative) {
    // A missing flow file reads as "(none)", which keeps it apart from one that exists and is
    // empty.
    return testkit::fileExists(dir / relative) ? readFile(dir / relative) : "(none)";
  }

  testkit::TempDir dir;
  testkit::FakePlatform fake;
  OutboundSettings settings;
};

TEST_F(OutboundTest, EveryPacketIsAttachedOnceToItsOwnDestination) {
  std::string first = addPacket("05010101.PKT", kBoss);
  std::string other = addPacket("05010102.PKT", {1, 123, 500, 0});
  std::string toPoint = addPacket("05010103.PKT", {2, 5030, 1, 5});
  // Its header is good and names the boss, so only the file name can keep it out. Were it taken,
  // there would be four attachments instead of three.
  writeFile(dir / "packets/.postbag-05010104.1.0.tmp", headerBytes(kPoint, kBoss));
  bool all = false;
  std::vector<Attachment> made = attach(&all, FlowFlavour::kCrash);
  EXPECT_TRUE(all);
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].packet, first);
  EXPECT_EQ(made[0].flowFile, dir / "ob/139c04d2.clo");
  EXPECT_EQ(firstDifference("^" + first + "\n", flow("ob/139c04d2.clo")), "");
  EXPECT_EQ(firstDifference("^" + other + "\n", flow("ob.001/007b01f4.clo")), "");
  EXPECT_EQ(firstDifference("^" + toPoint + "\n", flow("ob/13a60001.pnt/00000005.clo")), "");
  // The packet for zone 1 does not show here, because its flow file is in ob.001, a directory
  // beside ob and not inside it.
  EXPECT_EQ(testkit::listDirectory(dir / "ob"),
            (std::vector<std::string>{"139c04d2.clo", "13a60001.pnt"}))
      << "no busy flag left";
  EXPECT_TRUE(fake.delay.pauses.empty());

  // Listed already, in any flavour: never a second time.
  std::string second = addPacket("05010201.PKT", kBoss);
  // All four packets are still in the directory. The first three are listed in .clo files, and a
  // search of the .flo file alone would miss them and queue them again.
  made = attach(&all, FlowFlavour::kNormal);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].packet, second);
  EXPECT_EQ(flow("ob/139c04d2.clo"), "^" + first + "\n");
  EXPECT_EQ(flow("ob/139c04d2.flo"), "^" + second + "\n");
  // Nothing new was attached, yet the result is still a success: a packet that is listed already
  // counts as attached.
  EXPECT_TRUE(attach(&all).empty());
  EXPECT_TRUE(all);
}

// What a mailer or an editor left in the flow file stays; a line naming the
// packet counts whatever it opens with and however it ends.
TEST_F(OutboundTest, LinesAlreadyThereAreKept) {
  struct Case {
    const char* name;
    std::string before;  // PACKET stands for the packet's path
    std::string after;   // "": unchanged
  };
  const std::vector<Case> cases = {
      {"empty file", "", "^PACKET\n"},
      {"other lines", "^/x/a.pkt\n#/x/b.tic\n", "^/x/a.pkt\n#/x/b.tic\n^PACKET\n"},
      {"last line without its end", "^/x/a.pkt", "^/x/a.pkt\n^PACKET\n"},
      {"listed with CR LF", "^/x/a.pkt\r\n^PACKET\r\n", ""},
      {"listed to be kept", "PACKET\n", ""},
      {"listed as sent", "~PACKET\n", ""},
      {"a longer path is another file", "^PACKET.old\n", "^PACKET.old\n^PACKET\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnePacket t;
    auto withPath = [&](std::string text) {
      // The search starts again from the beginning after each replacement, so it ends only because
      // the path put in does not contain the upper-case word PACKET itself.
      for (std::size_t at; (at = text.find("PACKET")) != std::string::npos;) {
        text.replace(at, 6, t.packet);
      }
      return text;
    };
    writeFile(t.dir / "ob/139c04d2.flo", withPath(c.before));
    bool all = false;
    t.attach(&all);
    EXPECT_TRUE(all);
    // An empty `after` means that the file must keep its old bytes, which is how the cases with a
    // listed packet are written.
    std::string expected = withPath(c.after.empty() ? c.before : c.after);
    EXPECT_EQ(firstDifference(expected, readFile(t.dir / "ob/139c04d2.flo")), "");
  }
}

// A busy flag another process holds is waited for, said after five seconds,
// and never removed; once it goes the packet is attached, unless the mailer
// sent it meanwhile.
TEST_F(OutboundTest, BusyFlagOfAnotherProcessIsWaitedFor) {
  struct Case {
    const char* name;
    int releasedAfterPauses;
    bool packetSentMeanwhile;
  };
  const std::vector<Case> cases = {
      {"released at once", 1, false},
      {"released after a minute", 600, false},
      {"mailer sent the packet meanwhile", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnePacket t;
    testkit::FakePlatform& f = t.fake;
    const testkit::TempDir& d = t.dir;
    writeFile(d / "ob/139c04d2.bsy", "");
    f.delay.duringPause = [&](int milliseconds) {
      EXPECT_EQ(milliseconds, kLockWaitTickMilliseconds);
      // The pause in progress is already in the count. With 1 the flag therefore goes during the
      // first pause and no second one follows.
      if (static_cast<int>(f.delay.pauses.size()) < c.releasedAfterPauses) return;
      // The packet disappears while the run is still waiting, so its existence has to be checked
      // again once the flag is taken. Otherwise the mailer would be left a flow file that names
      // nothing.
      if (c.packetSentMeanwhile) std::remove(t.packet.c_str());
      std::remove((d / "ob/139c04d2.bsy").c_str());
    };
    bool all = false;
    std::vector<Attachment> made = t.attach(&all);
    EXPECT_TRUE(all);
    EXPECT_EQ(static_cast<int>(f.delay.pauses.size()), c.releasedAfterPauses);
    EXPECT_EQ(made.size(), c.packetSentMeanwhile ? 0u : 1u);
    EXPECT_EQ(testkit::fileExists(d / "ob/139c04d2.flo"), !c.packetSentMeanwhile);
    EXPECT_FALSE(testkit::fileExists(d / "ob/139c04d2.bsy"));
    std::vector<std::string> said;
    // The whole list is compared, so a long wait must be reported exactly once and not again at
    // later ticks, and a short wait must leave no line.
    if (c.releasedAfterPauses > kLockWaitAnnouncedAfterTicks) {
      said.push_back((d / "ob/139c04d2.bsy") + ": waiting for a busy flag held by another process");
    }
    EXPECT_EQ(f.diagnostics.lines, said);
  }
}

TEST_F(OutboundTest, BusyFlagNeverClearedEndsTheRunAfterFiveMinutesAndStays) {
  addPacket("05010101.PKT", kBoss);
  writeFile(dir / "ob/139c04d2.bsy", "binkd");
  try {
    bool all = false;
    attach(&all);
    // Reached only if `attach` returns. Without it the test would pass when nothing is thrown.
    ADD_FAILURE() << "no PacketFailure";
  } catch (const PacketFailure& failure) {
    EXPECT_EQ(failure.kind, PacketFailure::Kind::kLockNotTaken);
    EXPECT_EQ(failure.path, dir / "ob/139c04d2.bsy");
  }
  EXPECT_EQ(static_cast<int>(fake.delay.pauses.size()), kLockWaitTicks);
  EXPECT_EQ(flow("ob/139c04d2.bsy"), "binkd") << "another process's flag stays";
  EXPECT_EQ(flow("ob/139c04d2.flo"), "(none)");
}

TEST_F(OutboundTest, StopSignalEndsTheWaitAndLeavesTheFlag) {
  addPacket("05010101.PKT", kBoss);
  writeFile(dir / "ob/139c04d2.bsy", "binkd");
  fake.delay.duringPause = [&](int) {
    // The signal arrives during the seventh pause, and the count of seven below shows that the
    // wait ends there without starting an eighth.
    if (fake.delay.pauses.size() == 7) fake.stopSignals.signal = SIGTERM;
  };
  bool all = false;
  EXPECT_THROW(attach(&all), RunStopped);
  EXPECT_EQ(fake.delay.pauses.size(), 7u);
  EXPECT_EQ(flow("ob/139c04d2.bsy"), "binkd");
  EXPECT_EQ(flow("ob/139c04d2.flo"), "(none)");
}

// A full disk or a failed sync leaves the packet for the next run: the flow
// file is cut back to what it held, so that the mailer never reads half a
// line, and the flag goes.
TEST_F(OutboundTest, FailedAppendLeavesNoHalfLineAndTheNextRunAttaches) {
  struct Case {
    const char* name;
    std::uint64_t writeLimit;
    bool failSync;
    std::string flowAfterFailure;
  };
  const std::vector<Case> cases = {
      {"disk full within the line", 10, false, "^/x/a.pkt\n"},
      {"disk full at the line", 0, false, "^/x/a.pkt\n"},
      {"sync fails", static_cast<std::uint64_t>(-1), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnePacket t;
    testkit::FakePlatform& f = t.fake;
    const testkit::TempDir& d = t.dir;
    const std::string& packet = t.packet;
    writeFile(d / "ob/139c04d2.flo", "^/x/a.pkt\n");
    f.fileSystem.limitAppending = true;
    f.fileSystem.writeLimit = c.writeLimit;
    f.fileSystem.failSync = c.failSync;
    // Starts as true so that the false expected below can only have come from the call.
    bool all = true;
    EXPECT_TRUE(t.attach(&all).empty());
    EXPECT_FALSE(all);
    ASSERT_EQ(f.diagnostics.lines.size(), 1u);
    EXPECT_NE(f.diagnostics.lines[0].find(": packet " + packet + " not attached: "),
              std::string::npos)
        << f.diagnostics.lines[0];
    if (!c.flowAfterFailure.empty()) {
      EXPECT_EQ(readFile(d / "ob/139c04d2.flo"), c.flowAfterFailure);
    }
    EXPECT_FALSE(testkit::fileExists(d / "ob/139c04d2.bsy"));

    // A fresh platform carries none of the faults, while the directory is the one the failed run
    // left. The packet's line must then be there exactly once, even if the failed sync came after
    // the line was written.
    testkit::FakePlatform next;
    Outbound(t.settings, next.platform).attachPackets(d / "packets", &all);
    EXPECT_TRUE(all);
    EXPECT_EQ(firstDifference("^/x/a.pkt\n^" + packet + "\n", readFile(d / "ob/139c04d2.flo")), "");
  }
}

// A flow file is the mailer's queue as much as postbag's: one the mailer
// made (another user's, as binkd runs under its own) is appended to, and a
// new one lets the mailer's group rewrite it.
TEST_F(OutboundTest, FlowFileIsSharedWithTheMailer) {
  std::string packet = addPacket("05010101.PKT", kBoss);
  bool all = false;
  attach(&all);
  struct stat st {};
  ASSERT_EQ(stat((dir / "ob/139c04d2.flo").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to zero and put back at once. It belongs
  // to the whole process, and files made in between would get wider permissions.
  mode_t mask = umask(0);
  umask(mask);
  // With a mask of 022 this expects 0640, and with 002 it expects 0660.
  EXPECT_EQ(st.st_mode & 0777, 0660 & ~mask);

  // Changing a file's owner takes root, so the rest runs only there. The mode check above has been
  // made by then in either case.
  if (geteuid() != 0) GTEST_SKIP() << "a flow file of another user needs root to make";
  constexpr uid_t kNobody = 65534;
  std::string other = addPacket("05010102.PKT", kBoss);
  ASSERT_EQ(chown((dir / "ob/139c04d2.flo").c_str(), kNobody, kNobody), 0);
  attach(&all);
  EXPECT_TRUE(all) << (fake.diagnostics.lines.empty() ? "" : fake.diagnostics.lines[0]);
  EXPECT_EQ(flow("ob/139c04d2.flo"), "^" + packet + "\n^" + other + "\n");
}

TEST_F(OutboundTest, WhatCannotBeAttachedIsSaidAndTheRestIsAttached) {
  // Five bytes, where a header takes 58. Its name comes before the good packet's, so a run that
  // gave up at the first fault would attach nothing.
  writeFile(dir / "packets/05010101.PKT", "short");
  std::string good = addPacket("05010102.PKT", kBoss);
  bool all = true;
  std::vector<Attachment> made = attach(&all);
  EXPECT_FALSE(all);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].packet, good);
  EXPECT_EQ(fake.diagnostics.lines,
            std::vector<std::string>{(dir / "packets/05010101.PKT") +
                                     ": not attached: shorter than a packet header"});

  // An outbound that is not there is the mailer's to make.
  testkit::FakePlatform f;
  OutboundSettings missing{dir / "nowhere", FlowFlavour::kNormal};
  Outbound(missing, f.platform).attachPackets(dir / "packets", &all);
  EXPECT_FALSE(all);
  EXPECT_FALSE(testkit::fileExists(dir / "nowhere"));
}

}  // namespace
}  // namespace postbag
