// A FidoNet network of real programs on the loopback interface: a point and
// two nodes, each with its own binkd (the mailer) and its own crashmail (the
// tosser), all from their Debian packages, started by the test and stopped
// by their process ids.
//
//   point 2:5020/1234.7 --binkd--> node A 2:5020/1234 --binkd--> node B 2:5030/1
//
// postbag runs at the point, which sends everything to its boss A
// (PACKET_TO_ADDR), and at A, which sends to B. A's crashmail tosses the
// point's packet from its protected inbound, files the echomail, routes the
// netmail to B and packs both for B; binkd carries them, with A's own
// packet, to B, whose crashmail tosses them. Every session has its session
// password and every link its packet password. At B every message must
// arrive exactly once, whole.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/process.h"
#include "support/waits.h"
#include "tosser/binkd_node.h"
#include "tosser/crashmail_node.h"
#include "tosser/jam_base.h"

namespace postbag::testkit {
namespace {

const std::string kPoint = "2:5020/1234.7";
const std::string kNodeA = "2:5020/1234";
const std::string kNodeB = "2:5030/1";
const std::string kPointOfB = "2:5030/1.5";
const std::string kOtherZone = "1:105/7";
const std::string kArea = "PB.TEST";
// Session passwords (binkd) and packet passwords (crashmail, postbag).
const std::string kPointSession = "PSESSION", kLinkSession = "ABSESS";
const std::string kPointPacket = "PPKT", kLinkPacket = "ABPKT";

const std::string kTear = "\r--- POSTBAG version 2.0\r";

std::string hexBytes(const std::string& bytes, std::size_t from, std::size_t count) {
  std::string text;
  for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", static_cast<unsigned char>(bytes[i]));
    text += hex;
  }
  return text;
}

// One message as it is to land at the far end.
struct Expected {
  std::string subject;  // tells the messages apart
  bool echomail = false;
  std::string from, to;
  std::string origin, destination;  // destination: netmail only
  std::string msgId;                // echomail only
  std::vector<std::string> kludges;
  std::string text;
};

// What the routing node added: crashmail puts a Via line into netmail it
// routes. Everything else must be what postbag wrote.
bool addedOnTheWay(const std::string& kludge) { return kludge.rfind("Via ", 0) == 0; }

void expectLanded(const Expected& e, const JamMessage& m) {
  SCOPED_TRACE(e.subject);
  EXPECT_EQ(m.attribute & (kJamTypeEcho | kJamTypeNet), e.echomail ? kJamTypeEcho : kJamTypeNet);
  EXPECT_EQ(m.one(JamField::kSenderName), e.from);
  EXPECT_EQ(m.one(JamField::kReceiverName), e.to);
  EXPECT_EQ(m.one(JamField::kOriginAddress), e.origin);
  EXPECT_EQ(m.one(JamField::kDestinationAddress), e.destination);
  EXPECT_EQ(m.one(JamField::kMsgId), e.msgId);
  std::vector<std::string> kludges;
  for (const std::string& kludge : m.all(JamField::kFtsKludge)) {
    if (!addedOnTheWay(kludge)) kludges.push_back(kludge);
  }
  EXPECT_EQ(kludges, e.kludges);
  EXPECT_EQ(firstDifference(e.text, m.text), "")
      << "\n  expected text: " << visible(e.text) << "\n  landed text:   " << visible(m.text);
}

// The messages of `area` by subject; each subject must land exactly once.
void expectArea(const CrashmailNode& node, const std::string& area,
                const std::vector<Expected>& expected) {
  SCOPED_TRACE("area " + area);
  std::vector<JamMessage> landed = node.messages(area);
  std::map<std::string, std::vector<const JamMessage*>> bySubject;
  for (const JamMessage& m : landed) bySubject[m.one(JamField::kSubject)].push_back(&m);
  EXPECT_EQ(landed.size(), expected.size());
  for (const Expected& e : expected) {
    const auto& found = bySubject[e.subject];
    ASSERT_EQ(found.size(), 1u) << "\"" << e.subject << "\" landed " << found.size() << " times";
    expectLanded(e, *found[0]);
  }
}

RunOptions runIn(const std::string& directory) {
  RunOptions options;
  options.workingDirectory = directory;
  options.environment = {"TZ=UTC"};
  return options;
}

// Runs postbag in `directory` on its postbag.cfg, which is to write one
// packet into directory/packets, and returns that packet's path.
std::string packOnePacket(const std::string& directory) {
  RunResult run = runPostbagExecutable({"postbag.cfg", "q"}, runIn(directory));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> packets = listDirectory(directory + "/packets");
  EXPECT_EQ(packets.size(), 1u) << joined(packets) << "\n" << run.out << run.err;
  return packets.size() == 1 ? directory + "/packets/" + packets[0] : "";
}

void expectCleanToss(const TossReport& report, const std::string& who, int messages) {
  SCOPED_TRACE(who + "'s toss");
  EXPECT_TRUE(report.clean()) << "crashmail logged:" << joined(report.problems) << "\n"
                              << report.console;
  EXPECT_EQ(report.readMessages, messages);
  EXPECT_EQ(report.badMessages, 0);
  EXPECT_EQ(report.duplicateMessages, 0);
  EXPECT_EQ(report.leftInInbound, std::vector<std::string>{}) << "every packet tossed and gone";
}

class PointNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!binkdAvailable(&why) || !crashmailAvailable(&why)) GTEST_SKIP() << why;
  }
};

TEST_F(PointNetwork, PointAndNodeMailCrossesTwoMailersAndTwoTossers) {
  TempDir dir;
  makeDirectories(dir,
                  {"point", "point/tosser", "point/mailer", "point/packets", "point/spool", "a",
                   "a/tosser", "a/mailer", "a/packets", "a/spool", "b", "b/tosser", "b/mailer"});
  const int portA = freeLoopbackPort(), portB = freeLoopbackPort();
  ASSERT_NE(portA, 0);
  ASSERT_NE(portB, 0);
  ASSERT_NE(portA, portB);

  // Each tosser is fed by the next node towards the point, with that
  // link's packet password, and carries the echo area.
  auto tosserSetup = [](const std::string& address, const std::string& feed,
                        const std::string& password) {
    CrashmailNodeSetup setup;
    setup.address = address;
    setup.feedAddress = feed;
    setup.feedPassword = password;
    setup.echoAreas = {kArea};
    return setup;
  };
  CrashmailNode pointTosser(dir / "point/tosser", tosserSetup(kPoint, kNodeA, kPointPacket));
  CrashmailNodeSetup aSetup = tosserSetup(kNodeA, kPoint, kPointPacket);
  aSetup.links = {{kNodeB, kLinkPacket}};
  aSetup.routes = {{"*:*/*.*", kNodeB + ".0"}};
  CrashmailNode aTosser(dir / "a/tosser", aSetup);
  CrashmailNodeSetup bSetup = tosserSetup(kNodeB, kNodeA, kLinkPacket);
  bSetup.alsoImported = {kPointOfB, kOtherZone};
  CrashmailNode bTosser(dir / "b/tosser", bSetup);

  BinkdNode pointMailer(
      dir / "point/mailer",
      {kPoint, pointTosser.inbound(), pointTosser.outbound(), {{kNodeA, kPointSession, portA}}}, 0);
  BinkdNode aMailer(dir / "a/mailer",
                    {kNodeA,
                     aTosser.inbound(),
                     aTosser.outbound(),
                     {{kPoint, kPointSession, 0}, {kNodeB, kLinkSession, portB}}},
                    portA);
  BinkdNode bMailer(dir / "b/mailer",
                    {kNodeB, bTosser.inbound(), bTosser.outbound(), {{kNodeA, kLinkSession, 0}}},
                    portB);
  std::string why;
  ASSERT_TRUE(aMailer.startServer(&why)) << why;
  ASSERT_TRUE(bMailer.startServer(&why)) << why;

  // The point: a robot's echomail, netmail to a point of B and netmail to
  // another zone, in UTF-8. Its bodies hold "SEEN-BY:" lines.
  const std::string utf8 =
      "Gr\xC3\xBC\xC3\x9F"
      "e, \xD0\x9C\xD0\xB8\xD1\x80!";
  writeFile(dir / "point/spool/1-echo.txt",
            "From: Robot <robot@point.example>\r\nTo: All\r\nSubject: Point news\r\n\r\n" + utf8 +
                "\r\nSEEN-BY: 1/1 2/2\r\n");
  writeFile(dir / "point/spool/2-net.txt",
            "From: Robot <robot@point.example>\r\nTo: Bob Smith <bob@b.example>\r\n"
            "Subject: To a point of B\r\n\r\nSEEN-BY: 5030/1\r\nHello Bob.\r\n");
  writeFile(dir / "point/spool/3-zone.txt", "Across zones.\n");
  const std::string pointConfiguration =
      "ORIGINATION_ADDR " + kPoint + "\nPACKET_TO_ADDR " + kNodeA + "\nPASSWORD " + kPointPacket +
      "\nCHARSET UTF-8 4\nPACKET_PATH packets\n"
      "PACK spool/1-echo.txt " +
      kArea +
      " ? ? ?\n"
      "DESTINATION_ADDR " +
      kPointOfB +
      "\nPACK spool/2-net.txt NET ? ? ?\n"
      "DESTINATION_ADDR " +
      kOtherZone + "\nPACK spool/3-zone.txt NET Robot Sysop Other_zone\n";
  writeFile(dir / "point/postbag.cfg", pointConfiguration);
  // Node A's own robot, in CP866 ("Привет" is 8F E0 A8 A2 A5 E2).
  const std::string cp866 = "\x8F\xE0\xA8\xA2\xA5\xE2!";
  writeFile(dir / "a/spool/1-echo.txt", cp866 + "\r\n");
  writeFile(dir / "a/spool/2-net.txt", "Node notice.\r\n");
  writeFile(dir / "a/postbag.cfg", "ORIGINATION_ADDR " + kNodeA + "\nDESTINATION_ADDR " + kNodeB +
                                       "\nPASSWORD " + kLinkPacket +
                                       "\nCHARSET CP866 2\nPACKET_PATH packets\n"
                                       "PACK spool/1-echo.txt " +
                                       kArea +
                                       " Node_Robot All Node_news\n"
                                       "PACK spool/2-net.txt NET Node_Robot Sysop Node_notice\n");

  // The point packs and calls its boss.
  const std::string pointPacketPath = packOnePacket(dir / "point");
  ASSERT_FALSE(pointPacketPath.empty());
  const std::string pointPacket = readFile(pointPacketPath);
  ASSERT_GE(pointPacket.size(), 58u);
  std::printf("point's packet, header bytes 38-57: %s\n", hexBytes(pointPacket, 38, 20).c_str());
  const std::vector<std::string> pointMsgIds = msgIdsOf(pointPacket);
  ASSERT_EQ(pointMsgIds.size(), 1u);
  pointMailer.send(pointPacketPath, kNodeA);
  EXPECT_EQ(pointMailer.call(), 0) << pointMailer.log();
  EXPECT_EQ(listDirectory(aMailer.unprotectedInbound()), std::vector<std::string>{})
      << "the session with the point is protected";

  // A tosses the point's mail and packs it for B.
  TossReport aToss = aTosser.toss();
  expectCleanToss(aToss, "node A", 3);
  ASSERT_EQ(aToss.tossed.size(), 1u) << joined(aToss.tossed);
  EXPECT_NE(aToss.tossed[0].find(" from " + kPoint + " "), std::string::npos) << aToss.tossed[0];
  EXPECT_NE(aToss.tossed[0].find(" / pw"), std::string::npos) << aToss.tossed[0];
  EXPECT_EQ(aTosser.messages(kArea).size(), 1u);

  // A's robot packs for B; A calls B with all of it.
  const std::string aPacketPath = packOnePacket(dir / "a");
  ASSERT_FALSE(aPacketPath.empty());
  const std::vector<std::string> aMsgIds = msgIdsOf(readFile(aPacketPath));
  ASSERT_EQ(aMsgIds.size(), 1u);
  aMailer.send(aPacketPath, kNodeB);
  EXPECT_EQ(aMailer.call(), 0) << aMailer.log();
  EXPECT_EQ(listDirectory(bMailer.unprotectedInbound()), std::vector<std::string>{});

  TossReport bToss = bTosser.toss();
  expectCleanToss(bToss, "node B", 5);

  // Nothing comes back to the point: A does not export the point's echomail
  // to the point it came from.
  EXPECT_EQ(pointMailer.call(kNodeA), 0) << pointMailer.log();
  TossReport pointToss = pointTosser.toss();
  EXPECT_TRUE(pointToss.tossed.empty()) << joined(pointToss.tossed);

  const std::string pointOrigin = " * Origin: Autoposted at (" + kPoint + ")\r";
  const std::string aOrigin = " * Origin: Autoposted at (" + kNodeA + ".0)\r";
  expectArea(bTosser, kArea,
             {{"Point news",
               true,
               "robot@point.example",
               "All",
               kPoint,
               "",
               pointMsgIds[0],
               {"CHRS: UTF-8 4"},
               "From: Robot <robot@point.example>\rTo: All\rSubject: Point news\r\r" + utf8 +
                   "\r SEEN-BY: 1/1 2/2\r" + kTear + pointOrigin},
              {"Node news",
               true,
               "Node Robot",
               "All",
               kNodeA,
               "",
               aMsgIds[0],
               {"CHRS: CP866 2"},
               cp866 + "\r" + kTear + aOrigin}});
  expectArea(bTosser, "NETMAIL",
             {{"To a point of B",
               false,
               "robot@point.example",
               "bob",
               kPoint,
               kPointOfB,
               "",
               {"CHRS: UTF-8 4"},
               "From: Robot <robot@point.example>\rTo: Bob Smith <bob@b.example>\r"
               "Subject: To a point of B\r\r SEEN-BY: 5030/1\rHello Bob.\r"},
              {"Other zone",
               false,
               "Robot",
               "Sysop",
               kPoint,
               kOtherZone,
               "",
               {"CHRS: UTF-8 4"},
               "Across zones.\r"},
              {"Node notice",
               false,
               "Node Robot",
               "Sysop",
               kNodeA,
               kNodeB,
               "",
               {"CHRS: CP866 2"},
               "Node notice.\r"}});
  expectArea(bTosser, "BAD", {});
  std::printf("at B: %zu echomail, %zu netmail, %zu bad; read %d, imported %d, duplicates %d\n",
              bTosser.messages(kArea).size(), bTosser.messages("NETMAIL").size(),
              bTosser.messages("BAD").size(), bToss.readMessages, bToss.importedMessages,
              bToss.duplicateMessages);

  // A packet with a wrong packet password is refused at A, and nothing of
  // it is filed.
  writeFile(dir / "point/spool/1-echo.txt", "Not from the point at all.\r\n");
  std::string wrong = pointConfiguration;
  wrong.replace(wrong.find("PASSWORD " + kPointPacket), 9 + kPointPacket.size(), "PASSWORD WRONG");
  writeFile(dir / "point/postbag.cfg", wrong);
  const std::string wrongPacketPath = packOnePacket(dir / "point");
  ASSERT_FALSE(wrongPacketPath.empty());
  pointMailer.send(wrongPacketPath, kNodeA);
  EXPECT_EQ(pointMailer.call(), 0) << pointMailer.log();
  TossReport refused = aTosser.toss();
  bool saidWrongPassword = false;
  for (const std::string& problem : refused.problems) {
    if (problem.find("Wrong password") != std::string::npos) {
      saidWrongPassword = true;
      std::printf("node A refused the packet: %s\n", problem.c_str());
    }
  }
  EXPECT_TRUE(saidWrongPassword) << "crashmail logged:" << joined(refused.problems);
  ASSERT_EQ(refused.leftInInbound.size(), 1u) << joined(refused.leftInInbound);
  EXPECT_TRUE(refused.leftInInbound[0].ends_with(".bad")) << refused.leftInInbound[0];
  EXPECT_EQ(aTosser.messages(kArea).size(), 1u) << "nothing of the refused packet was filed";
  EXPECT_EQ(aTosser.messages("BAD").size(), 0u);

  aMailer.stopServer();
  bMailer.stopServer();
}

// A point with binkd and no tosser of its own: postbag attaches its packet
// to the boss's flow file in binkd's outbound (OUTBOUND), binkd sends it at
// the next call and deletes it, and the boss's binkd takes it into the
// protected inbound that the boss's crashmail tosses.
TEST_F(PointNetwork, PointWithoutATosserSendsThroughItsOutbound) {
  TempDir dir;
  makeDirectories(dir,
                  {"point", "point/inbound", "point/outbound", "point/mailer", "point/wrong-mailer",
                   "point/packets", "point/spool", "a", "a/tosser", "a/mailer"});
  const int portA = freeLoopbackPort();
  ASSERT_NE(portA, 0);
  CrashmailNodeSetup aSetup;
  aSetup.address = kNodeA;
  aSetup.feedAddress = kPoint;
  aSetup.feedPassword = kPointPacket;
  aSetup.echoAreas = {kArea};
  CrashmailNode aTosser(dir / "a/tosser", aSetup);
  BinkdNode aMailer(dir / "a/mailer",
                    {kNodeA, aTosser.inbound(), aTosser.outbound(), {{kPoint, kPointSession, 0}}},
                    portA);
  const std::string outbound = dir / "point/outbound";
  BinkdNode pointMailer(dir / "point/mailer",
                        {kPoint, dir / "point/inbound", outbound, {{kNodeA, kPointSession, portA}}},
                        0);
  std::string why;
  ASSERT_TRUE(aMailer.startServer(&why)) << why;

  writeFile(dir / "point/spool/1-echo.txt",
            "From: Robot <robot@point.example>\r\nTo: All\r\nSubject: Point news\r\n\r\nNews.\r\n");
  writeFile(dir / "point/spool/2-net.txt", "Hello boss.\r\n");
  auto configuration = [&](const std::string& password) {
    return "ORIGINATION_ADDR " + kPoint + "\nPACKET_TO_ADDR " + kNodeA + "\nPASSWORD " + password +
           "\nOUTBOUND " + outbound + "\nPACKET_PATH packets\nPACK spool/1-echo.txt " + kArea +
           " ? ? ? DEL\nDESTINATION_ADDR " + kNodeA +
           "\nPACK spool/2-net.txt NET Robot Sysop Hello DEL\n";
  };
  writeFile(dir / "point/postbag.cfg", configuration(kPointPacket));
  const std::string packetPath = packOnePacket(dir / "point");
  ASSERT_FALSE(packetPath.empty());
  const std::string packets = std::filesystem::canonical(dir / "point/packets").string();
  const std::string flow = outbound + "/139c04d2.flo";
  const std::string packetName = packetPath.substr(packetPath.rfind('/') + 1);
  EXPECT_EQ(readFile(flow), "^" + packets + "/" + packetName + "\n");
  EXPECT_EQ(listDirectory(outbound), std::vector<std::string>{"139c04d2.flo"});
  std::printf("point's outbound after the run: %s\n  139c04d2.flo: %s", outbound.c_str(),
              readFile(flow).c_str());
  const std::vector<std::string> msgIds = msgIdsOf(readFile(packetPath));
  ASSERT_EQ(msgIds.size(), 1u);

  // A session password the boss does not know: the session is refused and
  // the packet stays listed for the next call.
  BinkdNode wrongMailer(dir / "point/wrong-mailer",
                        {kPoint, dir / "point/inbound", outbound, {{kNodeA, "WRONGPW", portA}}}, 0);
  wrongMailer.call();
  EXPECT_EQ(listDirectory(aTosser.inbound()), std::vector<std::string>{});
  EXPECT_EQ(listDirectory(aMailer.unprotectedInbound()), std::vector<std::string>{});
  EXPECT_NE(aMailer.log().find("incorrect password"), std::string::npos) << aMailer.log();
  EXPECT_TRUE(fileExists(packetPath)) << wrongMailer.log();
  EXPECT_EQ(readFile(flow), "^" + packets + "/" + packetName + "\n");

  // The right one: sent once, deleted, and its line gone.
  EXPECT_EQ(pointMailer.call(), 0) << pointMailer.log();
  EXPECT_FALSE(fileExists(packetPath)) << pointMailer.log();
  EXPECT_TRUE(!fileExists(flow) || readFile(flow).find(packetName) == std::string::npos)
      << readFile(flow);
  EXPECT_EQ(listDirectory(aMailer.unprotectedInbound()), std::vector<std::string>{});
  TossReport toss = aTosser.toss();
  expectCleanToss(toss, "the boss", 2);
  expectArea(aTosser, kArea,
             {{"Point news",
               true,
               "robot@point.example",
               "All",
               kPoint,
               "",
               msgIds[0],
               {},
               "From: Robot <robot@point.example>\rTo: All\rSubject: Point news\r\rNews.\r" +
                   kTear + " * Origin: Autoposted at (" + kPoint + ")\r"}});
  expectArea(aTosser, "NETMAIL",
             {{"Hello", false, "Robot", "Sysop", kPoint, kNodeA, "", {}, "Hello boss.\r"}});
  std::printf(
      "at the boss: %zu echomail, %zu netmail, %zu bad; read %d, imported %d, "
      "duplicates %d\n",
      aTosser.messages(kArea).size(), aTosser.messages("NETMAIL").size(),
      aTosser.messages("BAD").size(), toss.readMessages, toss.importedMessages,
      toss.duplicateMessages);

  // A busy flag that a stand-in mailer holds: the run publishes its packet,
  // waits (and says so after five seconds), and attaches once the flag goes.
  writeFile(dir / "point/spool/1-echo.txt",
            "From: Robot\r\nTo: All\r\nSubject: More\r\n\r\nMore.\r\n");
  writeFile(outbound + "/139c04d2.bsy", "");
  ChildProcess held(postbagExecutable(), {"postbag.cfg", "q"}, runIn(dir / "point"),
                    dir / "held.out");
  ASSERT_TRUE(waitUntil([&] {
    return readFile(dir / "held.out").find("waiting for a busy flag held by another process") !=
               std::string::npos ||
           held.ended();
  }));
  EXPECT_FALSE(held.ended()) << readFile(dir / "held.out");
  std::vector<std::string> published = listDirectory(dir / "point/packets");
  ASSERT_EQ(published.size(), 1u) << "published before the wait";
  EXPECT_FALSE(fileExists(flow)) << "nothing listed while the flag is held";
  ASSERT_EQ(std::remove((outbound + "/139c04d2.bsy").c_str()), 0);
  EXPECT_EQ(waitForEnd(held), 0) << readFile(dir / "held.out");
  EXPECT_EQ(readFile(flow), "^" + packets + "/" + published[0] + "\n");
  EXPECT_EQ(pointMailer.call(), 0) << pointMailer.log();
  expectCleanToss(aTosser.toss(), "the boss, second packet", 1);
  EXPECT_EQ(aTosser.messages(kArea).size(), 2u);

  // A wrong packet password: binkd carries the packet, crashmail refuses it
  // and files nothing.
  writeFile(dir / "point/spool/1-echo.txt",
            "From: Robot\r\nTo: All\r\nSubject: Forged\r\n\r\nNot from the point.\r\n");
  writeFile(dir / "point/postbag.cfg", configuration("WRONG"));
  ASSERT_FALSE(packOnePacket(dir / "point").empty());
  EXPECT_EQ(pointMailer.call(), 0) << pointMailer.log();
  TossReport refused = aTosser.toss();
  bool saidWrongPassword = false;
  for (const std::string& problem : refused.problems) {
    saidWrongPassword = saidWrongPassword || problem.find("Wrong password") != std::string::npos;
  }
  EXPECT_TRUE(saidWrongPassword) << "crashmail logged:" << joined(refused.problems);
  EXPECT_EQ(aTosser.messages(kArea).size(), 2u) << "nothing of the refused packet was filed";
  EXPECT_EQ(listDirectory(dir / "point/packets"), std::vector<std::string>{});
  aMailer.stopServer();
}

}  // namespace
}  // namespace postbag::testkit
