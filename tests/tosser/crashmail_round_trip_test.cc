// Round trip through a real tosser: postbag packs a spool into a packet, and
// crashmail, a FidoNet tosser independent of postbag, tosses it into JAM
// message bases; what landed there is read back message by message.
//
// The node layout of every test: postbag runs for point 2:280/17.3 and writes
// its packets to node 2:280/1 (PACKET_TO_ADDR), run by crashmail, whose point
// 2:280/1.5 gets the netmail. The packet header carries the point (Type 2+),
// so crashmail sees the packet come from 2:280/17.3, the link it knows with
// the packet password, and go to 2:280/1, itself.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/bytes.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/waits.h"
#include "tosser/crashmail_node.h"
#include "tosser/jam_base.h"

namespace postbag::testkit {
namespace {

const std::string kPointAddress = "2:280/17.3";  // postbag's origin
const std::string kPointsNode = "2:280/17";      // the point's own node
const std::string kNodeAddress = "2:280/1";      // crashmail's node, the packet's destination
const std::string kBossPoint = "2:280/1.5";      // the netmail's destination
const std::string kPassword = "SECRET";

// The lines behind every echomail body, as crashmail keeps them in the text.
// It takes the AREA line as the area, and the MSGID, SEEN-BY and PATH lines
// out of the text into subfields.
const std::string kTearAndOrigin =
    "\r--- POSTBAG version 2.0\r * Origin: Autoposted at (2:280/17.3)\r";
// crashmail adds its own node, 280/1, to the SEEN-BY and PATH lines it
// imports, so 17 here is what postbag wrote.
const std::string kSeenBy = "280/1 17";
const std::string kPath = "280/17 1";
const std::string kWarningBlock =
    "POSTBAG was unable to fill a critical header field\r"
    "in the message below. Please intervene and forward\r"
    "this message manually.\r- - - - - -\r\r";

CrashmailNodeSetup nodeSetup() {
  CrashmailNodeSetup setup;
  setup.address = kNodeAddress;
  setup.alsoImported = {kBossPoint};
  setup.feedAddress = kPointAddress;  // the packet's origin
  setup.feedPassword = kPassword;
  setup.echoAreas = {"LOCAL.NEWS", "CHAT.ECHO"};
  return setup;
}

RunOptions runIn(const TempDir& dir) {
  RunOptions options;
  options.workingDirectory = dir.path();
  options.environment = {"TZ=UTC"};
  return options;
}

// What the packet header says, as crashmail should read it back.
struct PacketFacts {
  std::string name;
  std::time_t date = 0;             // header date and time, as seconds since 1970 (UTC)
  std::string logDate;              // the same as crashmail logs it: DD-Mon-YY HH:MM:SS
  std::vector<std::string> msgIds;  // every MSGID line's value, in packet order
};

int le16At(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

PacketFacts packetFacts(const std::string& directory, const std::string& name) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string bytes = readFile(directory + "/" + name);
  PacketFacts facts;
  facts.name = name;
  if (bytes.size() < 58) return facts;
  // Header offsets 4 to 15: year, month 0 to 11, day, hour, minute, second.
  std::tm when{};
  when.tm_year = le16At(bytes, 4) - 1900;
  when.tm_mon = le16At(bytes, 6);
  when.tm_mday = le16At(bytes, 8);
  when.tm_hour = le16At(bytes, 10);
  when.tm_min = le16At(bytes, 12);
  when.tm_sec = le16At(bytes, 14);
  facts.date = timegm(&when);
  char logDate[32];
  std::snprintf(logDate, sizeof logDate, "%02d-%s-%02d %02d:%02d:%02d", when.tm_mday,
                kMonths[when.tm_mon % 12], (when.tm_year + 1900) % 100, when.tm_hour, when.tm_min,
                when.tm_sec);
  facts.logDate = logDate;
  facts.msgIds = msgIdsOf(bytes);
  return facts;
}

// One message as it should land in crashmail's message base.
struct Landing {
  bool echomail = false;
  std::string from;
  std::string to;
  std::string subject;
  std::string origin = kPointAddress;
  std::string destination;  // netmail only; echomail has none
  std::string msgId;        // echomail only
  std::time_t date = 0;
  std::string text;
  std::vector<std::string> kludges;  // the other control lines kept, without their 0x01
};

void expectLanded(const Landing& expected, const JamMessage& landed) {
  EXPECT_EQ(landed.attribute & (kJamTypeEcho | kJamTypeNet),
            expected.echomail ? kJamTypeEcho : kJamTypeNet)
      << "kind: echomail " << expected.echomail;
  EXPECT_EQ(landed.one(JamField::kSenderName), expected.from);
  EXPECT_EQ(landed.one(JamField::kReceiverName), expected.to);
  EXPECT_EQ(landed.one(JamField::kSubject), expected.subject);
  EXPECT_EQ(landed.one(JamField::kOriginAddress), expected.origin);
  EXPECT_EQ(landed.one(JamField::kDestinationAddress), expected.destination);
  EXPECT_EQ(landed.one(JamField::kMsgId), expected.msgId);
  EXPECT_EQ(landed.one(JamField::kSeenBy2d), expected.echomail ? kSeenBy : "");
  EXPECT_EQ(landed.one(JamField::kPath2d), expected.echomail ? kPath : "");
  EXPECT_EQ(static_cast<std::time_t>(landed.dateWritten), expected.date) << "message date";
  EXPECT_EQ(landed.all(JamField::kFtsKludge), expected.kludges);
  // Every other control line was understood: none is left over as a kludge
  // of its own, and nothing else was stored.
  const std::set<JamField> known = {JamField::kOriginAddress, JamField::kDestinationAddress,
                                    JamField::kSenderName,    JamField::kReceiverName,
                                    JamField::kMsgId,         JamField::kSubject,
                                    JamField::kSeenBy2d,      JamField::kPath2d,
                                    JamField::kFtsKludge};
  std::vector<std::string> others;
  for (const JamSubfield& subfield : landed.subfields) {
    if (!known.count(static_cast<JamField>(subfield.id))) {
      others.push_back(std::to_string(subfield.id) + " " + visible(subfield.data));
    }
  }
  EXPECT_EQ(others, std::vector<std::string>{});
  EXPECT_EQ(firstDifference(expected.text, landed.text), "")
      << "\n  expected text: " << visible(expected.text)
      << "\n  landed text:   " << visible(landed.text);
}

void expectArea(const CrashmailNode& node, const std::string& area,
                const std::vector<Landing>& expected) {
  SCOPED_TRACE("area " + area);
  std::vector<JamMessage> landed = node.messages(area);
  ASSERT_EQ(landed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1) + " of " + area);
    expectLanded(expected[i], landed[i]);
  }
}

struct SourceFile {
  std::string path;
  std::string bytes;
};

// A sysop's spool: a daily report posted to LOCAL.NEWS on every run, mail
// carried in from the Internet, and a notice for the node itself.
const std::vector<SourceFile> kSpool = {
    // CR LF lines, and a cut-off marker whose line and all behind it stay out.
    {"spool/news/1-report.txt",
     "Daily report\r\nAll systems nominal.\r\n--cut--\r\nnot for the echo\r\n"},
    // LF-only lines, one of them starting with 0x01 as a forged MSGID.
    {"spool/news/2-unix.txt", "Line one\n\x01MSGID: 9:9/9 forged\nLine three\n"},
    {"spool/news/3-empty.txt", ""},
    {"spool/chat/1-hello.txt",
     "From: Jane Doe <jane@example.org>\r\nTo: All\r\nSubject: Hello chat\r\n\r\n"
     "Hi everybody.\r\n"},
    // Names and subject at their longest: 36, 36 and 72 bytes with their
    // zero bytes, the most a packed message holds.
    {"spool/chat/2-longest.txt",
     "From: " + std::string(40, 'f') + "@example.org\r\nTo: " + std::string(40, 't') +
         "@example.org\r\nSubject: " + std::string(80, 's') + "\r\n\r\nLong.\r\n"},
    // No Subject line: the heading is incomplete.
    {"spool/chat/3-nosubject.txt",
     "From: bob@example.org\nTo: carol@example.org\n\nWhere is the subject?\n"},
    {"spool/mail/1-point.txt",
     "From: Jane <jane@example.org>\r\nTo: Bob Smith <bob@example.org>\r\n"
     "Subject: Point to point\r\n\r\nSee you.\r\n"},
    // A netmail body opening like echomail, behind the TOPT line.
    {"spool/mail/2-areafirst.txt",
     "AREA:LOCAL.NEWS\r\nFrom: eve@example.org\r\nTo: bob@example.org\r\n"
     "Subject: Not echomail\r\n"},
    {"spool/node/notice.txt", "Node notice\r\n"},
    // The same from node to node: nothing but the body would stand before it.
    {"spool/boss/agenda.txt", "AREA:LOCAL.NEWS\r\nnot echomail either\r\n"},
};

// The packet goes straight into crashmail's inbound, as on a real node.
const std::string kConfiguration =
    "ORIGINATION_ADDR 2:280/17.3\n"
    "DESTINATION_ADDR 2:280/1.5\n"
    "PASSWORD SECRET\n"
    "PACKET_TO_ADDR 2:280/1\n"
    "STRIP --cut--\n"
    "PACKET_PATH node/inbound\n"
    "PACK spool/news/*.txt LOCAL.NEWS Robot All Daily_report\n"
    "PACK spool/chat/*.txt CHAT.ECHO ? ? ?\n"
    "PACK spool/mail/*.txt NET ? ? ? DEL\n"
    "DESTINATION_ADDR 2:280/1\n"
    "PACK spool/node/*.txt NET Robot Sysop Node_notice\n"
    "ORIGINATION_ADDR 2:280/17\n"
    "DESTINATION_ADDR 2:280/1\n"
    "PACK spool/boss/*.txt NET Robot Sysop Agenda\n";

// Echomail messages per packet: the three news files, then two chat files.
constexpr std::size_t kEchomailPerRun = 5;

struct RunLandings {
  std::vector<Landing> news;
  std::vector<Landing> chat;
  std::vector<Landing> netmail;
};

// What one run of kConfiguration lands. The mail files are deleted by the
// first run, so only that run packs them.
RunLandings landingsOfRun(const PacketFacts& packet, bool firstRun) {
  auto echo = [&](std::size_t msgIdIndex, std::string from, std::string to, std::string subject,
                  std::string body) {
    Landing landing;
    landing.echomail = true;
    landing.from = std::move(from);
    landing.to = std::move(to);
    landing.subject = std::move(subject);
    landing.msgId = msgIdIndex < packet.msgIds.size() ? packet.msgIds[msgIdIndex] : "";
    landing.date = packet.date;
    landing.text = body + kTearAndOrigin;
    return landing;
  };
  auto net = [&](std::string from, std::string to, std::string subject, std::string destination,
                 std::string text) {
    Landing landing;
    landing.from = std::move(from);
    landing.to = std::move(to);
    landing.subject = std::move(subject);
    landing.destination = std::move(destination);
    landing.date = packet.date;
    landing.text = std::move(text);
    return landing;
  };
  RunLandings run;
  run.news = {
      echo(0, "Robot", "All", "Daily report", "Daily report\rAll systems nominal.\r--cut--"),
      echo(1, "Robot", "All", "Daily report", "Line one\r@MSGID: 9:9/9 forged\rLine three\r"),
      // An empty source: nothing but the tear line's own CR before it.
      echo(2, "Robot", "All", "Daily report", ""),
  };
  run.chat = {echo(3, "jane@example.org", "All", "Hello chat",
                   "From: Jane Doe <jane@example.org>\rTo: All\rSubject: Hello chat\r\r"
                   "Hi everybody.\r"),
              echo(4, std::string(35, 'f'), std::string(35, 't'), std::string(71, 's'),
                   "From: " + std::string(40, 'f') + "@example.org\rTo: " + std::string(40, 't') +
                       "@example.org\rSubject: " + std::string(80, 's') + "\r\rLong.\r")};
  run.netmail.push_back(net("bob@example.org", "Sysop", "Unknown", kBossPoint,
                            kWarningBlock + "From: bob@example.org\rTo: carol@example.org\r\r"
                                            "Where is the subject?\r"));
  if (firstRun) {
    run.netmail.push_back(net("jane@example.org", "bob", "Point to point", kBossPoint,
                              "From: Jane <jane@example.org>\rTo: Bob Smith <bob@example.org>\r"
                              "Subject: Point to point\r\rSee you.\r"));
    run.netmail.push_back(net("eve@example.org", "bob", "Not echomail", kBossPoint,
                              "AREA:LOCAL.NEWS\rFrom: eve@example.org\rTo: bob@example.org\r"
                              "Subject: Not echomail\r"));
  }
  run.netmail.push_back(net("Robot", "Sysop", "Node notice", kNodeAddress, "Node notice\r"));
  // The INTL line postbag put ahead of this body was taken as an address.
  run.netmail.push_back(
      net("Robot", "Sysop", "Agenda", kNodeAddress, "AREA:LOCAL.NEWS\rnot echomail either\r"));
  run.netmail.back().origin = kPointsNode;
  return run;
}

// Every test tosses with crashmail; CI installs it, so a missing one fails.
class CrashmailRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(crashmailAvailable(&why)) << why;
  }
};

TEST_F(CrashmailRoundTrip, TwoRunsTossedTogetherLandMessageByMessage) {
  TempDir dir;
  makeDirectories(
      dir, {"node", "spool", "spool/news", "spool/chat", "spool/mail", "spool/node", "spool/boss"});
  CrashmailNode node(dir / "node", nodeSetup());
  for (const SourceFile& source : kSpool) writeFile(dir / source.path, source.bytes);
  writeFile(dir / "postbag.cfg", kConfiguration);

  // Two runs one after the other, as a scheduler starts them; a packet is
  // named after its second, so the second run starts in a later one.
  LocalClock clock;
  for (int run = 0; run < 2; ++run) {
    if (run > 0) {
      ClockReading ended = clock.now();
      ASSERT_TRUE(waitUntil([&] { return clock.now().second != ended.second; }))
          << "the clock stands still";
    }
    RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, runIn(dir));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
  }
  std::vector<std::string> packets = listDirectory(node.inbound());
  ASSERT_EQ(packets.size(), 2u) << joined(packets);
  std::vector<PacketFacts> facts;
  for (const std::string& name : packets) {
    ASSERT_TRUE(std::regex_match(name, std::regex(R"(\d{8}\.PKT)"))) << name;
    facts.push_back(packetFacts(node.inbound(), name));
    ASSERT_EQ(facts.back().msgIds.size(), kEchomailPerRun) << name;
  }
  // In the order of the runs, which is not the order of the names when the
  // month ends in between.
  std::sort(facts.begin(), facts.end(),
            [](const PacketFacts& a, const PacketFacts& b) { return a.date < b.date; });

  TossReport report = node.toss();

  EXPECT_TRUE(report.clean()) << "crashmail logged:" << joined(report.problems) << "\n"
                              << report.console;
  // Oldest first, each from the known node with a password, dated as its
  // header says.
  ASSERT_EQ(report.tossed.size(), 2u) << joined(report.tossed);
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const std::string expected = "Tossing " + facts[i].name + " \\(\\d+K\\) from 2:280/17\\.3 \\(" +
                                 facts[i].logDate + "\\) / pw, 4d";
    EXPECT_TRUE(std::regex_match(report.tossed[i], std::regex(expected)))
        << report.tossed[i] << "\n  expected: " << expected;
  }
  RunLandings first = landingsOfRun(facts[0], true);
  RunLandings second = landingsOfRun(facts[1], false);
  const int total =
      static_cast<int>(first.news.size() + first.chat.size() + first.netmail.size() +
                       second.news.size() + second.chat.size() + second.netmail.size());
  EXPECT_EQ(report.readMessages, total);
  EXPECT_EQ(report.importedMessages, total);
  EXPECT_EQ(report.badMessages, 0);
  EXPECT_EQ(report.duplicateMessages, 0);
  EXPECT_EQ(report.leftInInbound, std::vector<std::string>{}) << "every packet tossed and gone";

  auto both = [](std::vector<Landing> a, const std::vector<Landing>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  expectArea(node, "LOCAL.NEWS", both(first.news, second.news));
  expectArea(node, "CHAT.ECHO", both(first.chat, second.chat));
  expectArea(node, "NETMAIL", both(first.netmail, second.netmail));
  expectArea(node, "BAD", {});

  // The same report posted twice is no duplicate: every MSGID differs.
  std::set<std::string> msgIds;
  for (const PacketFacts& packet : facts) {
    for (const std::string& msgId : packet.msgIds) {
      EXPECT_TRUE(std::regex_match(msgId, std::regex(R"(2:280/17\.3 [0-9A-F]{8})"))) << msgId;
      EXPECT_TRUE(msgIds.insert(msgId).second) << "repeated MSGID " << msgId;
    }
  }
}

// A packet of one echomail and one netmail message, written by postbag.
std::string packetOfTwoMessages(const TempDir& dir) {
  makeDirectories(dir, {"out", "spool"});
  writeFile(dir / "spool/1-echo.txt", "Hello echo\r\n");
  writeFile(dir / "spool/2-net.txt", "Hello point\r\n");
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 2:280/17.3\nDESTINATION_ADDR 2:280/1.5\nPASSWORD SECRET\n"
            "PACKET_TO_ADDR 2:280/1\nPACKET_PATH out\n"
            "PACK spool/1-echo.txt LOCAL.NEWS Robot All Greeting\n"
            "PACK spool/2-net.txt NET Robot Bob Point_mail\n");
  RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, runIn(dir));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  std::vector<std::string> names = listDirectory(dir / "out");
  EXPECT_EQ(names.size(), 1u) << joined(names);
  return names.empty() ? "" : readFile(dir / ("out/" + names.front()));
}

// Where `line` starts in `packet`, failing the test when it is not there.
std::size_t offsetOf(const std::string& packet, const std::string& line) {
  std::size_t at = packet.find(line);
  EXPECT_NE(at, std::string::npos) << visible(line) << " not in the packet";
  return at == std::string::npos ? 0 : at;
}

std::string breakPassword(std::string packet) {
  packet[26] = 'X';  // header offset 26: the 8-byte password
  return packet;
}

std::string breakEchomailTerminator(std::string packet) {
  const std::string kLastLine = "\x01PATH: 280/17\r";
  packet[offsetOf(packet, kLastLine) + kLastLine.size()] = ' ';
  return packet;
}

std::string dropPacketTerminator(std::string packet) { return packet.substr(0, packet.size() - 2); }

std::string breakPacketType(std::string packet) {
  packet[18] = 3;  // header offset 18: packet type 2
  return packet;
}

std::string addressToAnotherNode(std::string packet) {
  packet[2] = 2;  // header offset 2: destination node 1
  return packet;
}

std::string sendFromAnotherNode(std::string packet) {
  packet[0] = 18;  // header offset 0: origin node 17
  return packet;
}

std::string msgIdAheadOfArea(std::string packet) {
  const std::string kArea = "AREA:LOCAL.NEWS\r";
  std::size_t area = offsetOf(packet, kArea);
  std::size_t msgIdEnd = packet.find('\r', area + kArea.size()) + 1;
  std::string msgId = packet.substr(area + kArea.size(), msgIdEnd - area - kArea.size());
  return packet.replace(area, msgIdEnd - area, msgId + kArea);
}

// What crashmail checks: each change of one thing in a good packet is either
// refused (logged, and the packet renamed to *.pkt.bad) or misfiled. The
// intact packet first shows that the harness alone complains of nothing.
TEST_F(CrashmailRoundTrip, BrokenPacketsAreRefusedOrMisfiled) {
  TempDir source;
  const std::string good = packetOfTwoMessages(source);
  ASSERT_FALSE(good.empty());

  struct Case {
    std::string what;
    std::function<std::string(std::string)> change;
    int copies;                          // of the changed packet in the inbound
    std::string complaint;               // a problem line holds it; "" for a clean log
    bool refused;                        // renamed to *.pkt.bad
    std::size_t echomail, netmail, bad;  // messages in LOCAL.NEWS, NETMAIL, BAD
  };
  auto same = [](std::string packet) { return packet; };
  const std::vector<Case> cases = {
      {"intact", same, 1, "", false, 1, 1, 0},
      {"wrong header password", breakPassword, 1, "Wrong password", true, 0, 0, 0},
      // The text runs on into the next message, whose node number is then
      // read as its message type; what came before is imported all the same.
      {"echomail not ended by its zero byte", breakEchomailTerminator, 1,
       "Unknown message type 17 for message #2", true, 1, 0, 0},
      {"packet terminator missing", dropPacketTerminator, 1, "Packet header too short", true, 1, 1,
       0},
      {"packet type 3", breakPacketType, 1, "is not a Type-2 packet", true, 0, 0, 0},
      {"header addressed to 2:280/2", addressToAnotherNode, 1, "Addressed to 2:280/2.0, not to me",
       true, 0, 0, 0},
      {"header from 2:280/18.3, which does not feed the area", sendFromAnotherNode, 1,
       "2:280/18.3 doesn't receive LOCAL.NEWS", false, 0, 1, 1},
      // No complaint at all: the text does not open with AREA, so it is
      // netmail to the node.
      {"MSGID line ahead of the AREA line", msgIdAheadOfArea, 1, "", false, 0, 2, 0},
      {"the same packet twice", same, 2, "Duplicate message in LOCAL.NEWS", false, 1, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    CrashmailNode node(dir.path(), nodeSetup());
    const std::string changed = c.change(good);
    for (int copy = 0; copy < c.copies; ++copy) {
      writeFile(node.inbound() + "/1234567" + std::to_string(copy) + ".pkt", changed);
    }
    TossReport report = node.toss();
    if (c.complaint.empty()) {
      EXPECT_TRUE(report.clean()) << "crashmail logged:" << joined(report.problems);
    } else {
      EXPECT_TRUE(std::any_of(report.problems.begin(), report.problems.end(),
                              [&](const std::string& problem) {
                                return problem.find(c.complaint) != std::string::npos;
                              }))
          << "no \"" << c.complaint << "\" among:" << joined(report.problems);
    }
    EXPECT_EQ(report.leftInInbound, c.refused ? std::vector<std::string>{"12345670.pkt.bad"}
                                              : std::vector<std::string>{});
    EXPECT_EQ(node.messages("LOCAL.NEWS").size(), c.echomail);
    EXPECT_EQ(node.messages("NETMAIL").size(), c.netmail);
    EXPECT_EQ(node.messages("BAD").size(), c.bad);
  }
}

// crashmail takes any name of 8 characters and ".pkt" in any case from its
// inbound; postbag's published names are such names, and the name it writes a
// packet under until it is complete (.postbag-DDHHMMSS.<pid>.<n>.tmp) is not.
TEST_F(CrashmailRoundTrip, TossesPublishedPacketNamesOnly) {
  TempDir source;
  const std::string packet = packetOfTwoMessages(source);
  ASSERT_FALSE(packet.empty());
  struct Case {
    std::string name;
    bool tossed;
  };
  const std::vector<Case> cases = {
      {"05140709.PKT", true},
      {"05140709.pkt", true},
      {".postbag-05140709.4242.0.tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CrashmailNode node(dir.path(), nodeSetup());
    writeFile(node.inbound() + "/" + c.name, packet);
    TossReport report = node.toss();
    EXPECT_TRUE(report.clean()) << "crashmail logged:" << joined(report.problems);
    EXPECT_EQ(report.tossed.size(), c.tossed ? 1u : 0u) << joined(report.tossed);
    EXPECT_EQ(report.leftInInbound,
              c.tossed ? std::vector<std::string>{} : std::vector<std::string>{c.name});
    EXPECT_EQ(node.messages("LOCAL.NEWS").size() + node.messages("NETMAIL").size(),
              c.tossed ? 2u : 0u);
  }
}

// Netmail between zones needs an INTL line (FTS-4001): a packed message holds
// only nets and nodes, and a tosser takes a netmail without INTL to lie wholly
// in the zone the packet came from. crashmail would read the first case as
// going to 1:280/1.5 and the second as going to 2:105/7, and lose both.
TEST_F(CrashmailRoundTrip, InterzoneNetmailKeepsItsZones) {
  struct Landed {
    std::string subject;
    std::string origin;
    std::string destination;
    bool operator==(const Landed&) const = default;
  };
  struct Case {
    std::string what;
    std::string feed;  // the packet header's origin
    std::string configuration;
    std::vector<Landed> netmail;
  };
  const std::string kStart = "PASSWORD SECRET\nPACKET_TO_ADDR 2:280/1\nPACKET_PATH node/inbound\n";
  const std::vector<Case> cases = {
      {"from zone 1 to zone 2",
       "1:105/17.3",
       "ORIGINATION_ADDR 1:105/17.3\nDESTINATION_ADDR 2:280/1.5\n" + kStart +
           "PACK note.txt NET Robot Bob Across\n",
       {{"Across", "1:105/17.3", "2:280/1.5"}}},
      {"to zone 1 in a packet begun for zone 2",
       "2:280/17.3",
       "ORIGINATION_ADDR 2:280/17.3\nDESTINATION_ADDR 2:280/1.5\n" + kStart +
           "PACK note.txt NET Robot Bob Within\nDESTINATION_ADDR 1:105/7\n"
           "PACK note.txt NET Robot Bob Across\n",
       {{"Within", "2:280/17.3", "2:280/1.5"}, {"Across", "2:280/17.3", "1:105/7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    makeDirectories(dir, {"node"});
    CrashmailNodeSetup setup = nodeSetup();
    setup.feedAddress = c.feed;
    setup.alsoImported = {kBossPoint, "1:105/7"};
    setup.echoAreas = {};
    CrashmailNode node(dir / "node", setup);
    writeFile(dir / "note.txt", "Hello\r\n");
    writeFile(dir / "postbag.cfg", c.configuration);
    RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, runIn(dir));
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    TossReport report = node.toss();

    EXPECT_TRUE(report.clean()) << "crashmail logged:" << joined(report.problems);
    std::vector<Landed> landed;
    for (const JamMessage& message : node.messages("NETMAIL")) {
      landed.push_back({message.one(JamField::kSubject), message.one(JamField::kOriginAddress),
                        message.one(JamField::kDestinationAddress)});
      EXPECT_EQ(message.all(JamField::kFtsKludge), std::vector<std::string>{});
      EXPECT_EQ(message.text, "Hello\r");
    }
    std::string shown;
    for (const Landed& l : landed) {
      shown += "\n  " + l.subject + ", " + l.origin + ", " + l.destination;
    }
    EXPECT_TRUE(landed == c.netmail) << "landed in NETMAIL (subject, from, to):" << shown;
    EXPECT_EQ(node.messages("BAD").size(), 0u);
  }
}

// Runs postbag on dir/postbag.cfg, which is to publish one packet into the
// inbound of `node`, and gives the facts of that packet.
void runToOnePacket(const TempDir& dir, const CrashmailNode& node, PacketFacts& packet) {
  RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, runIn(dir));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  std::vector<std::string> packets = listDirectory(node.inbound());
  ASSERT_EQ(packets.size(), 1u) << joined(packets);
  packet = packetFacts(node.inbound(), packets[0]);
}

// A message in UTF-8 that says so: crashmail takes the CHRS line (FTS-5003)
// out of the text and keeps it as a kludge of the message, and the text
// lands byte for byte, in echomail and in netmail.
TEST_F(CrashmailRoundTrip, Utf8TextLandsWithItsCharset) {
  TempDir dir;
  makeDirectories(dir, {"node", "spool"});
  CrashmailNode node(dir / "node", nodeSetup());
  // Cyrillic, German and Spanish letters.
  const std::string body =
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xB8\xD0\xB7 "
      "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD1\x8B\r\nGr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln, \xC3\xB1"
      "and\xC3\xBA\r\n";
  const std::string text =
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xB8\xD0\xB7 "
      "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD1\x8B\rGr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln, \xC3\xB1"
      "and\xC3\xBA\r";
  writeFile(dir / "spool/utf8.txt", body);
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 2:280/17.3\nDESTINATION_ADDR 2:280/1.5\nPASSWORD SECRET\n"
            "PACKET_TO_ADDR 2:280/1\nPACKET_PATH node/inbound\nCHARSET UTF-8 4\n"
            "PACK spool/utf8.txt LOCAL.NEWS Robot All Greeting\n"
            "PACK spool/utf8.txt NET Robot Bob Greeting\n");
  PacketFacts packet;
  ASSERT_NO_FATAL_FAILURE(runToOnePacket(dir, node, packet));
  ASSERT_EQ(packet.msgIds.size(), 1u);

  TossReport report = node.toss();

  EXPECT_TRUE(report.clean()) << "crashmail logged:" << joined(report.problems);
  Landing echo;
  echo.echomail = true;
  echo.from = "Robot";
  echo.to = "All";
  echo.subject = "Greeting";
  echo.msgId = packet.msgIds[0];
  echo.date = packet.date;
  echo.text = text + kTearAndOrigin;
  echo.kludges = {"CHRS: UTF-8 4"};
  Landing net = echo;
  net.echomail = false;
  net.to = "Bob";
  net.msgId = "";
  net.destination = kBossPoint;
  net.text = text;
  expectArea(node, "LOCAL.NEWS", {echo});
  expectArea(node, "NETMAIL", {net});
  expectArea(node, "BAD", {});
}

// Today's mail is mostly not ASCII, and its text is not the tosser's to
// read: UTF-8 letters (Cyrillic "С" is D0 A1, "á" is C3 A1) arrive whole, a
// subject cut to its field keeps whole characters, and a body line spelling
// "SEEN-BY:" is not merged into the message's SEEN-BY list, whose nodes a
// tosser would then never send the message to; in netmail, not moved out of
// the text into SEEN-BY subfields.
TEST_F(CrashmailRoundTrip, TextArrivesIntactAndBodySeenByStaysText) {
  TempDir dir;
  makeDirectories(dir, {"node"});
  CrashmailNode node(dir / "node", nodeSetup());
  // 40 two-byte characters: 80 bytes, of which 70 fit.
  std::string subject;
  for (int i = 0; i < 40; ++i) subject += "\xD0\xA1";
  const std::string body = "From: Jane <jane@example.org>\r\nTo: All\nSubject: " + subject +
                           "\r\n\r\n\xD0\xA1\xD0\xB0\xD0\xBD\xD0\xBA\xD1\x82, M\xC3\xA1laga\r\n"
                           "SEEN-BY: 1/1 2/2\r\nPATH: 1/1\nSEEN-BY: 3/3\n";
  writeFile(dir / "note.txt", body);
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 2:280/17.3\nDESTINATION_ADDR 2:280/1\nPASSWORD SECRET\n"
            "PACKET_PATH node/inbound\nPACK note.txt LOCAL.NEWS ? ? ?\nPACK note.txt NET ? ? ?\n");
  PacketFacts packet;
  ASSERT_NO_FATAL_FAILURE(runToOnePacket(dir, node, packet));

  TossReport report = node.toss();

  EXPECT_TRUE(report.clean()) << "crashmail logged:" << joined(report.problems);
  Landing expected;
  expected.echomail = true;
  expected.from = "jane@example.org";
  expected.to = "All";
  expected.subject = subject.substr(0, 70);
  expected.msgId = packet.msgIds.empty() ? "" : packet.msgIds[0];
  expected.date = packet.date;
  expected.text = "From: Jane <jane@example.org>\rTo: All\rSubject: " + subject +
                  "\r\r\xD0\xA1\xD0\xB0\xD0\xBD\xD0\xBA\xD1\x82, M\xC3\xA1laga\r"
                  " SEEN-BY: 1/1 2/2\rPATH: 1/1\r SEEN-BY: 3/3\r" +
                  kTearAndOrigin;
  EXPECT_EQ(node.messages("BAD").size(), 0u) << report.console;
  expectArea(node, "LOCAL.NEWS", {expected});
  Landing net = expected;
  net.echomail = false;
  net.msgId = "";
  net.destination = kNodeAddress;
  net.text = expected.text.substr(0, expected.text.size() - kTearAndOrigin.size());
  expectArea(node, "NETMAIL", {net});
}

}  // namespace
}  // namespace postbag::testkit

namespace postbag::testkit {
namespace {

// JAM's attribute bits for what a packed message's attribute word says
// (FTS-0001 Private, Crash, ReturnReceiptRequest), and the one crashmail
// sets on every message it imports; JAM has none for an audit request.
constexpr std::uint32_t kJamPrivate = 0x00000004;
constexpr std::uint32_t kJamSent = 0x00000010;
constexpr std::uint32_t kJamCrash = 0x00000100;
constexpr std::uint32_t kJamReceiptRequest = 0x00010000;

// Runs postbag on `packLines` with every message verb set, under Kolkata's
// clock, into the inbound of `node`, whose one packet it names in `packet`.
void packWithEveryVerb(const TempDir& dir, const CrashmailNode& node, const std::string& packLines,
                       std::string* packet) {
  writeFile(dir / "spool/note.txt", "Hello\r\n");
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 2:280/17.3\nDESTINATION_ADDR 2:280/1.5\nPASSWORD SECRET\n"
            "PACKET_TO_ADDR 2:280/1\nPACKET_PATH node/inbound\n"
            "ATTRIBUTES Private Crash ReturnReceiptRequest AuditRequest\n"
            "ORIGIN My BBS, Somewhere\nNETMAIL_MSGID\nTZUTC\n" +
                packLines);
  RunOptions options = runIn(dir);
  options.environment = {"TZ=Asia/Kolkata"};
  RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  std::vector<std::string> packets = listDirectory(node.inbound());
  ASSERT_EQ(packets.size(), 1u) << joined(packets);
  *packet = packets[0];
}

// Every message verb set, a netmail and an echomail message: crashmail
// stores each as postbag wrote it. The netmail's attribute word lands in the
// stored message's attributes and its MSGID in the base's MSGID field; the
// echomail's origin line stays in its text with the node's own text; the
// TZUTC line of both, the offset of Kolkata, is kept with the message.
TEST_F(CrashmailRoundTrip, MessageVerbsLandAsWritten) {
  TempDir dir;
  makeDirectories(dir, {"node", "spool"});
  CrashmailNode node(dir / "node", nodeSetup());
  std::string packetName;
  ASSERT_NO_FATAL_FAILURE(packWithEveryVerb(dir, node,
                                            "PACK spool/note.txt LOCAL.NEWS Robot All Greeting\n"
                                            "PACK spool/note.txt NET Robot Bob Greeting\n",
                                            &packetName));
  PacketFacts packet = packetFacts(node.inbound(), packetName);
  ASSERT_EQ(packet.msgIds.size(), 2u);

  TossReport report = node.toss();

  EXPECT_TRUE(report.clean()) << "crashmail logged:" << joined(report.problems);
  Landing echo;
  echo.echomail = true;
  echo.from = "Robot";
  echo.to = "All";
  echo.subject = "Greeting";
  echo.msgId = packet.msgIds[0];
  echo.date = packet.date;
  echo.text = "Hello\r\r--- POSTBAG version 2.0\r * Origin: My BBS, Somewhere (2:280/17.3)\r";
  echo.kludges = {"TZUTC: 0530"};
  Landing net = echo;
  net.echomail = false;
  net.to = "Bob";
  net.msgId = packet.msgIds[1];
  net.destination = kBossPoint;
  net.text = "Hello\r";
  expectArea(node, "LOCAL.NEWS", {echo});
  expectArea(node, "NETMAIL", {net});
  expectArea(node, "BAD", {});
  std::vector<JamMessage> echomail = node.messages("LOCAL.NEWS");
  std::vector<JamMessage> netmail = node.messages("NETMAIL");
  ASSERT_EQ(echomail.size(), 1u);
  ASSERT_EQ(netmail.size(), 1u);
  // Echomail keeps attribute 0: crashmail adds only its own mark.
  EXPECT_EQ(echomail[0].attribute & ~(kJamTypeEcho | kJamTypeNet), kJamSent);
  EXPECT_EQ(netmail[0].attribute & ~(kJamTypeEcho | kJamTypeNet),
            kJamPrivate | kJamCrash | kJamReceiptRequest | kJamSent);
}

// A stored message's attribute bits (FTS-0001): the four postbag writes,
// and the Sent bit crashmail sets on what it imports.
constexpr int kMsgPrivate = 0x0001;
constexpr int kMsgCrash = 0x0002;
constexpr int kMsgSent = 0x0008;
constexpr int kMsgReturnReceiptRequest = 0x1000;
constexpr int kMsgAuditRequest = 0x4000;

// The zero-terminated text at `at` of a stored message's bytes.
std::string cStringAt(const std::string& bytes, std::size_t at) {
  return bytes.substr(at, bytes.find('\0', at) - at);
}

// The same netmail into a *.msg base (FTS-0001 stored messages): the
// attribute word lands whole, AuditRequest too, and the control lines stay
// in the text as written, MSGID first.
TEST_F(CrashmailRoundTrip, NetmailVerbsLandInAMsgFile) {
  TempDir dir;
  makeDirectories(dir, {"node", "spool"});
  CrashmailNodeSetup setup = nodeSetup();
  setup.netmailInMsgFiles = true;
  CrashmailNode node(dir / "node", setup);
  std::string packetName;
  ASSERT_NO_FATAL_FAILURE(
      packWithEveryVerb(dir, node, "PACK spool/note.txt NET Robot Bob Greeting\n", &packetName));
  const std::string packetBytes = readFile(node.inbound() + "/" + packetName);
  PacketFacts packet = packetFacts(node.inbound(), packetName);
  ASSERT_EQ(packet.msgIds.size(), 1u);

  TossReport report = node.toss();

  EXPECT_TRUE(report.clean()) << "crashmail logged:" << joined(report.problems);
  std::vector<std::pair<std::string, std::string>> files = node.netmailFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string& stored = files[0].second;
  // Stored message: From 36, To 36, Subject 72, date 20 bytes, then the
  // numbers; the attribute word at 186, the text from 190.
  ASSERT_GT(stored.size(), 190u);
  EXPECT_EQ(cStringAt(stored, 0), "Robot");
  EXPECT_EQ(cStringAt(stored, 36), "Bob");
  EXPECT_EQ(cStringAt(stored, 72), "Greeting");
  // The date field as the packet's message carries it, behind the 58-byte header.
  EXPECT_EQ(stored.substr(144, 20), packetBytes.substr(58 + 14, 20));
  EXPECT_EQ(le16At(stored, 186),
            kMsgPrivate | kMsgCrash | kMsgReturnReceiptRequest | kMsgAuditRequest | kMsgSent);
  EXPECT_EQ(firstDifference("\x01MSGID: " + packet.msgIds[0] +
                                "\r\x01TOPT 5\r\x01"
                                "FMPT 3\r\x01TZUTC: 0530\rHello\r",
                            cStringAt(stored, 190)),
            "")
      << visible(cStringAt(stored, 190));
}

}  // namespace
}  // namespace postbag::testkit
