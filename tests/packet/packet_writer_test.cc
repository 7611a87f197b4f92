#include "packet/packet_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packet/lock_wait.h"
#include "packet/msgid_serial.h"
#include "packet/packet_failure.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/platform_doubles.h"
#include "support/waits.h"

namespace postbag {
namespace {

using testkit::firstDifference;
using testkit::le16;
using testkit::listDirectory;
using testkit::readFile;

std::string cstr(const std::string& text) { return testkit::zeroTerminated(text); }

NodeAddress address(int zone, int net, int node, int point = 0) {
  return NodeAddress{static_cast<std::uint16_t>(zone), static_cast<std::uint16_t>(net),
                     static_cast<std::uint16_t>(node), static_cast<std::uint16_t>(point)};
}

// Bytes 38 to 57 of a header between two nodes: zero. With a point on
// either side: auxiliary net 0, the capability word's byte-swapped copy,
// product code high and revision minor 0, the capability word 0x0001 (Type
// 2+), both zones, both points, four zero bytes.
std::string expectedHeaderTail(const NodeAddress& from, const NodeAddress& to) {
  if (from.point == 0 && to.point == 0) return std::string(20, '\0');
  return le16(0) + std::string("\x00\x01\x00\x00\x01\x00", 6) + le16(from.zone) + le16(to.zone) +
         le16(from.point) + le16(to.point) + std::string(4, '\0');
}

std::string expectedHeader(const NodeAddress& from, const NodeAddress& to, int year, int month0,
                           int day, int hour, int minute, int second, std::string password = "") {
  password.resize(8, '\0');
  return le16(from.node) + le16(to.node) + le16(year) + le16(month0) + le16(day) + le16(hour) +
         le16(minute) + le16(second) + le16(0) + le16(2) + le16(from.net) + le16(to.net) +
         std::string(2, '\0') + password + le16(from.zone) + le16(to.zone) +
         expectedHeaderTail(from, to);
}

std::string expectedMessage(const NodeAddress& from, const NodeAddress& to, const std::string& date,
                            const std::string& toName, const std::string& fromName,
                            const std::string& subject, const std::string& text,
                            int attributes = 0) {
  return le16(2) + le16(from.node) + le16(to.node) + le16(from.net) + le16(to.net) +
         le16(attributes) + le16(0) + cstr(date) + cstr(toName) + cstr(fromName) + cstr(subject) +
         cstr(text);
}

const std::string kTerminator(2, '\0');

// One packet written into a temporary directory of its own, the clock at
// 1997-03-05 14:07:09 unless a test sets it.
struct WriterUnderTest {
  WriterUnderTest() { fake.clock.reading = {1997, 3, 5, 14, 7, 9, 0}; }

  void openPacket(const NodeAddress& from, const NodeAddress& to) {
    settings.message.origin = from;
    settings.message.destination = to;
    writer.preparePacketPath(dir.path());
    writer.createPacket();
  }

  // Sources are read `chunk` bytes at a time.
  void addMessage(const std::string& area, const MessageHeading& heading, const std::string& body,
                  std::size_t chunk = 3, const std::string& cutoffMarker = "",
                  const std::string& charset = "") {
    settings.message.cutoffMarker = cutoffMarker;
    settings.message.charset = charset;
    (void)writer.writeMessage(settings.message, area, heading,
                              std::make_unique<testkit::MemorySourceFile>(body, chunk));
  }

  std::string finish() {
    writer.finishPacket();
    return readFile(writer.packetName().path);
  }

  testkit::TempDir dir;
  testkit::FakePlatform fake;
  RunSettings settings;
  PacketWriter writer{settings, fake.platform};
};

// The fixture is one writer; a table of cases makes a WriterUnderTest a case.
class PacketWriterTest : public ::testing::Test, protected WriterUnderTest {};

// Runs `step`, which must end in a PacketFailure of `kind`.
template <typename Step>
void expectPacketFailure(PacketFailure::Kind kind, Step step) {
  try {
    step();
    ADD_FAILURE() << "no PacketFailure";
  } catch (const PacketFailure& failure) {
    EXPECT_EQ(failure.kind, kind);
  }
}

TEST_F(PacketWriterTest, HeaderOfAnEmptyPacket) {
  fake.clock.reading = {1995, 3, 7, 14, 5, 9, 42};
  openPacket(address(1, 105, 42), address(1, 105, 7));
  const unsigned char bytes[] = {0x2A, 0x00, 0x07, 0x00, 0xCB, 0x07, 0x02, 0x00, 0x07, 0x00,
                                 0x0E, 0x00, 0x05, 0x00, 0x09, 0x00, 0x00, 0x00, 0x02, 0x00,
                                 0x69, 0x00, 0x69, 0x00, 0x00, 0x00, 0,    0,    0,    0,
                                 0,    0,    0,    0,    0x01, 0x00, 0x01, 0x00};
  std::string expected(reinterpret_cast<const char*>(bytes), sizeof bytes);
  expected += std::string(20, '\0') + kTerminator;
  EXPECT_EQ(writer.packetName().fileName, "07140509.PKT");
  EXPECT_EQ(fake.console.output, "\nWriting file: " + dir.path() + "/07140509.PKT");
  EXPECT_EQ(firstDifference(expected, finish()), "");
}

// A point's packet names the point: the header takes the Type 2+ form as
// soon as either side has a point, and stays the Type 2 header between two
// nodes. The bytes of the first case are the robot 2:5020/1234.7 writing to
// its boss 2:5020/1234, 25 December 2026, 03:04:05, password PW.
TEST_F(PacketWriterTest, HeaderCarriesThePointsOfEitherSide) {
  struct Case {
    std::string what;
    NodeAddress from, to;
    std::string tail;  // bytes 34 to 57
  };
  const std::string zones("\x02\x00\x02\x00", 4);
  const std::string type2Plus = std::string("\x00\x00\x00\x01\x00\x00\x01\x00", 8) + zones;
  const std::vector<Case> cases = {
      {"from a point", address(2, 5020, 1234, 7), address(2, 5020, 1234),
       zones + type2Plus + std::string("\x07\x00\x00\x00", 4) + std::string(4, '\0')},
      {"to a point", address(2, 5020, 1234), address(2, 5020, 1234, 300),
       zones + type2Plus + std::string("\x00\x00\x2C\x01", 4) + std::string(4, '\0')},
      {"point 65535 to point 1", address(2, 5020, 1234, 65535), address(2, 5020, 1234, 1),
       zones + type2Plus + std::string("\xFF\xFF\x01\x00", 4) + std::string(4, '\0')},
      {"node to node", address(2, 5020, 1234), address(2, 5020, 1), zones + std::string(20, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterUnderTest w;
    w.fake.clock.reading = {2026, 12, 25, 3, 4, 5, 0};
    w.settings.password = {'P', 'W'};
    w.openPacket(c.from, c.to);
    std::string expected = le16(c.from.node) + le16(c.to.node) +
                           std::string(
                               "\xEA\x07\x0B\x00\x19\x00\x03\x00\x04\x00\x05\x00"
                               "\x00\x00\x02\x00",
                               16) +
                           "\x9C\x13\x9C\x13" + std::string(2, '\0') + "PW" + std::string(6, '\0') +
                           c.tail + kTerminator;
    ASSERT_EQ(expected.size(), kPacketHeaderSize + 2);
    EXPECT_EQ(firstDifference(expected, w.finish()), "");
  }
}

TEST_F(PacketWriterTest, PasswordIsZeroFilledOrFillsAllEightBytes) {
  for (const std::string& password : {std::string("secret"), std::string("EIGHTCHR")}) {
    WriterUnderTest w;
    RunSettings& s = w.settings;
    s.message.origin = s.message.destination = address(2, 280, 17);
    std::copy(password.begin(), password.end(), s.password.begin());
    w.writer.preparePacketPath(w.dir.path() + "/");
    EXPECT_EQ(w.writer.packetName().path, w.dir.path() + "/05140709.PKT");
    w.writer.createPacket();
    std::string expected =
        expectedHeader(s.message.origin, s.message.destination, 1997, 2, 5, 14, 7, 9, password) +
        kTerminator;
    EXPECT_EQ(firstDifference(expected, w.finish()), "");
  }
}

// With a character set, its line follows the MSGID line directly, ahead of
// the body. The serial reads UTC; the packet name, its header and the date
// field keep local time (in Berlin in winter, UTC + 1).
TEST_F(PacketWriterTest, EchomailMessageWithAllItsLines) {
  struct Case {
    const char* name;
    std::string charset;
    std::string body;
    std::string opening;  // the text up to the body
    std::string bodyText;
    int localHour = 14;
    bool utcApart = false;  // else one clock serves both
  };
  const std::vector<Case> cases = {
      {"no character set", "", "Hi\r\n", "AREA:LOCAL\r\x01MSGID: 2:280/17.0 29CBA6A6\r", "Hi\r"},
      // UTF-8 Cyrillic and German letters.
      {"utf-8", "UTF-8 4",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, Gr\xC3\xBC\xC3\x9F"
       "e\r\n",
       "AREA:LOCAL\r\x01MSGID: 2:280/17.0 29CBA6A6\r\x01"
       "CHRS: UTF-8 4\r",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, Gr\xC3\xBC\xC3\x9F"
       "e\r"},
      {"local time UTC + 1", "", "Hi\r\n", "AREA:LOCAL\r\x01MSGID: 2:280/17.0 29CBA6A6\r", "Hi\r",
       15, true},
  };
  NodeAddress from = address(2, 280, 17), to = address(2, 280, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterUnderTest w;
    w.fake.clock.reading = {1997, 3, 5, c.localHour, 7, 9, 0};
    w.openPacket(from, to);
    ClockReading serialReading{1997, 3, 5, 14, 7, 12, 47};
    if (c.utcApart) {
      w.fake.clock.utcReading = serialReading;
    } else {
      w.fake.clock.queued.push_back(serialReading);
    }
    w.addMessage("LOCAL", {"All", "Robot", "Report", false}, c.body, 3, "", c.charset);
    std::string hour = std::to_string(c.localHour);
    EXPECT_EQ(w.writer.packetName().fileName, "05" + hour + "0709.PKT");
    // 2*321408001 + 2*26784000 + 5*864000 + 14*36000 + 7*600 + 12*10 + 4 = 701212326
    std::string text = c.opening + c.bodyText +
                       "\r--- POSTBAG version 2.0\r"
                       " * Origin: Autoposted at (2:280/17.0)\rSEEN-BY: 280/17\r\x01PATH: 280/17\r";
    std::string expected =
        expectedHeader(from, to, 1997, 2, 5, c.localHour, 7, 9) +
        expectedMessage(from, to, "05 Mar 97  " + hour + ":07:09", "All", "Robot", "Report", text) +
        kTerminator;
    EXPECT_EQ(firstDifference(expected, w.finish()), "");
    EXPECT_EQ(w.fake.delay.pauses, std::vector<int>{100});
  }
}

// Text in any character set arrives whole, 0xA1 included (UTF-8 "С" is
// D0 A1, Latin-1 "¡" is A1); a body line spelling "SEEN-BY:" is indented in
// echomail, where a tosser would take it for the message's SEEN-BY list, and
// in netmail too, whose such lines a JAM base moves out of the text into
// SEEN-BY subfields.
TEST_F(PacketWriterTest, BodyTextInEchomailAndNetmail) {
  struct BodyCase {
    const char* name;
    std::string body;
    std::string marker;
    std::string text;  // the body as packed, in both kinds of message
  };
  const std::string utf8 = "\xD0\xA1\xD0\xB0\xD0\xBD\xD0\xBA\xD1\x82, M\xC3\xA1laga";
  const std::string latin1 = "\xA1Hola, M\xE1laga!";
  const std::vector<BodyCase> cases = {
      {"high bytes", utf8 + "\r\n" + latin1 + "\n", "", utf8 + "\r" + latin1 + "\r"},
      {"seen-by at every line start",
       "SEEN-BY: 1/1\r\nx SEEN-BY: 2/2\r\nSEEN-BY: 3/3\nSEEN-BY: 4/4\rSEEN-BY:", "",
       " SEEN-BY: 1/1\rx SEEN-BY: 2/2\r SEEN-BY: 3/3\r SEEN-BY: 4/4\r SEEN-BY:"},
      {"marker line spelling seen-by", "SEEN-BY: 1/1\nSEEN-BY: 2/2\nrest", "SEEN-BY: 2",
       " SEEN-BY: 1/1\rSEEN-BY: 2"},
  };
  const std::string closing =
      "\r--- POSTBAG version 2.0\r * Origin: Autoposted at (2:280/17.0)\rSEEN-BY: 280/17\r"
      "\x01PATH: 280/17\r";
  for (const BodyCase& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4}, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(c.name) + ", read " + std::to_string(chunk) + " at a time");
      WriterUnderTest w;
      NodeAddress from = address(2, 280, 17), to = address(2, 280, 1);
      w.openPacket(from, to);
      w.fake.clock.queued.push_back({1997, 3, 5, 14, 7, 12, 47});
      w.addMessage("LOCAL", {"All", "Robot", "Report", false}, c.body, chunk, c.marker);
      w.addMessage("NET", {"Bob", "Robot", "Report", false}, c.body, chunk, c.marker);
      std::string expected =
          expectedHeader(from, to, 1997, 2, 5, 14, 7, 9) +
          expectedMessage(from, to, "05 Mar 97  14:07:09", "All", "Robot", "Report",
                          "AREA:LOCAL\r\x01MSGID: 2:280/17.0 29CBA6A6\r" + c.text + closing) +
          expectedMessage(from, to, "05 Mar 97  14:07:09", "Bob", "Robot", "Report", c.text) +
          kTerminator;
      EXPECT_EQ(firstDifference(expected, w.finish()), "");
    }
  }
}

TEST_F(PacketWriterTest, SmallestSerialAndSerialsAfterMidnight) {
  NodeAddress from = address(1, 2, 3, 4);
  fake.clock.reading = {2000, 12, 31, 23, 59, 59, 0};
  openPacket(from, from);
  // Midnight on the first of January of a year divisible by five, and a
  // reading a day later: the date terms follow the reading, not the packet.
  fake.clock.queued.push_back({2025, 1, 1, 0, 0, 0, 0});
  fake.clock.queued.push_back({2026, 1, 1, 0, 0, 1, 99});
  addMessage("A", {"All", "R", "S", false}, "");
  addMessage("A", {"All", "R", "S", false}, "");
  std::string packet = finish();
  EXPECT_NE(packet.find("\x01MSGID: 1:2/3.4 000D2F00\r"), std::string::npos);
  // 1*321408001 + 1*864000 + 1*10 + 9
  EXPECT_NE(packet.find("\x01MSGID: 1:2/3.4 13357B14\r"), std::string::npos);
  EXPECT_NE(packet.find("31 Dec 00  23:59:59"), std::string::npos);
}

struct NetmailCase {
  const char* name;
  NodeAddress from;
  NodeAddress to;
  std::string area;
  bool incomplete;
  std::string body;
  std::string expectedText;
  std::string charset = "";
};

TEST_F(PacketWriterTest, NetmailTexts) {
  const std::string warning =
      "POSTBAG was unable to fill a critical header field\r"
      "in the message below. Please intervene and forward\r"
      "this message manually.\r- - - - - -\r\r";
  const std::vector<NetmailCase> cases = {
      {"no points: body alone", address(1, 2, 3), address(1, 2, 4), "NET", false, "Hi\r\n", "Hi\r"},
      {"empty source: empty text", address(1, 2, 3), address(1, 2, 4), "net", false, "", ""},
      {"destination point", address(1, 2, 3), address(1, 2, 4, 5), "Net", false, "x",
       "\x01TOPT 5\rx"},
      {"both points", address(1, 2, 3, 3), address(1, 2, 4, 5), "NET", false, "x",
       "\x01TOPT 5\r\x01"
       "FMPT 3\rx"},
      {"incomplete heading in an echo area", address(1, 2, 3, 3), address(1, 2, 4), "LOCAL", true,
       "x",
       "\x01"
       "FMPT 3\r" +
           warning + "x"},
      {"body opening with AREA gets INTL", address(1, 2, 3), address(1, 4, 5), "NET", false,
       "AREA:FAKE\r\nx", "\x01INTL 1:4/5 1:2/3\rAREA:FAKE\rx"},
      {"dropped bytes do not hide AREA", address(1, 2, 3), address(1, 4, 5), "NET", false,
       std::string("AR\0EA\0:x", 8), "\x01INTL 1:4/5 1:2/3\rAREA:x"},
      {"AREA behind a control line needs no INTL", address(1, 2, 3), address(1, 4, 5, 1), "NET",
       false, "AREA:FAKE", "\x01TOPT 1\rAREA:FAKE"},
      {"short body that only begins like AREA", address(1, 2, 3), address(1, 4, 5), "NET", false,
       "AREA", "AREA"},
      {"netmail between zones opens with INTL", address(1, 2, 3, 3), address(3, 4, 5, 5), "NET",
       false, "AREA:x",
       "\x01INTL 3:4/5 1:2/3\r\x01TOPT 5\r\x01"
       "FMPT 3\rAREA:x"},
      {"control line from the source is defused", address(1, 2, 3), address(1, 4, 5), "NET", false,
       "\x01INTL 9:9/9 9:9/9\r\n", "@INTL 9:9/9 9:9/9\r"},
      {"charset line alone", address(1, 2, 3), address(1, 2, 4), "NET", false, "Hi\r\n",
       "\x01"
       "CHRS: LATIN-1 2\rHi\r",
       "LATIN-1 2"},
      {"charset line behind the point lines", address(1, 2, 3, 3), address(1, 2, 4, 5), "NET",
       false, "x",
       "\x01TOPT 5\r\x01"
       "FMPT 3\r\x01"
       "CHRS: UTF-8 4\rx",
       "UTF-8 4"},
      {"charset line behind INTL between zones", address(1, 2, 3, 3), address(3, 4, 5, 5), "NET",
       false, "x",
       "\x01INTL 3:4/5 1:2/3\r\x01TOPT 5\r\x01"
       "FMPT 3\r\x01"
       "CHRS: UTF-8 4\rx",
       "UTF-8 4"},
      {"charset line ahead of the warning block", address(1, 2, 3, 3), address(1, 2, 4), "LOCAL",
       true, "x",
       "\x01"
       "FMPT 3\r\x01"
       "CHRS: CP866 2\r" +
           warning + "x",
       "CP866 2"},
      {"charset line opens the text: AREA needs no INTL", address(1, 2, 3), address(1, 4, 5), "NET",
       false, "AREA:FAKE\r\nx",
       "\x01"
       "CHRS: UTF-8 4\rAREA:FAKE\rx",
       "UTF-8 4"},
  };
  for (const NetmailCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriterUnderTest w;
    w.openPacket(c.from, c.to);
    MessageHeading heading{c.incomplete ? "Sysop" : "Bob", "Alice", "Hello", c.incomplete};
    w.addMessage(c.area, heading, c.body, 2, "", c.charset);
    std::string expected = expectedHeader(c.from, c.to, 1997, 2, 5, 14, 7, 9) +
                           expectedMessage(c.from, c.to, "05 Mar 97  14:07:09", heading.toName,
                                           "Alice", "Hello", c.expectedText) +
                           kTerminator;
    EXPECT_EQ(firstDifference(expected, w.finish()), "");
    EXPECT_TRUE(w.fake.delay.pauses.empty());
  }
}

// Each message verb changes its own part of a message and nothing else;
// all of them off, a message is what it always was. The serial, where a
// netmail message takes one, is read under the same lock and followed by
// the same pause as echomail's.
TEST_F(PacketWriterTest, MessageVerbsShapeWholePackets) {
  struct Case {
    const char* name;
    std::string area;
    std::function<void(MessageSettings&)> set;
    NodeAddress to;
    int utcOffsetMinutes;
    int attributes;  // of the fixed part
    std::string text;
    std::vector<int> pauses;
  };
  const NodeAddress from = address(2, 280, 17), node = address(2, 280, 1);
  const NodeAddress point = address(2, 280, 1, 5), otherZone = address(3, 4, 5);
  const std::string msgid = "\x01MSGID: 2:280/17.0 29CBA6A6\r";
  auto echomail = [](const std::string& opening, const std::string& origin) {
    return "AREA:LOCAL\r\x01MSGID: 2:280/17.0 29CBA6A6\r" + opening +
           "Hi\r\r--- POSTBAG version 2.0\r * Origin: " + origin +
           " (2:280/17.0)\rSEEN-BY: 280/17\r\x01PATH: 280/17\r";
  };
  auto none = [](MessageSettings&) {};
  auto all = [](MessageSettings& s) {
    s.netmailAttributes = 0x5003;
    s.originText = "My BBS, Somewhere";
    s.netmailMsgid = true;
    s.tzutc = true;
  };
  const std::vector<Case> cases = {
      {"netmail, no verb", "NET", none, node, 60, 0, "Hi\r", {}},
      {"echomail, no verb", "LOCAL", none, node, 60, 0, echomail("", "Autoposted at"), {100}},
      {"ATTRIBUTES in netmail",
       "NET",
       [](MessageSettings& s) { s.netmailAttributes = 0x0003; },
       node,
       0,
       0x0003,
       "Hi\r",
       {}},
      {"ATTRIBUTES: echomail keeps 0",
       "LOCAL",
       [](MessageSettings& s) { s.netmailAttributes = 0x5003; },
       node,
       0,
       0,
       echomail("", "Autoposted at"),
       {100}},
      {"ORIGIN in echomail",
       "LOCAL",
       [](MessageSettings& s) { s.originText = "My BBS"; },
       node,
       0,
       0,
       echomail("", "My BBS"),
       {100}},
      {"ORIGIN: netmail has no origin line",
       "NET",
       [](MessageSettings& s) { s.originText = "My BBS"; },
       node,
       0,
       0,
       "Hi\r",
       {}},
      {"NETMAIL_MSGID ahead of the point lines",
       "NET",
       [](MessageSettings& s) { s.netmailMsgid = true; },
       point,
       0,
       0,
       msgid + "\x01TOPT 5\rHi\r",
       {100}},
      {"NETMAIL_MSGID ahead of INTL",
       "NET",
       [](MessageSettings& s) { s.netmailMsgid = true; },
       otherZone,
       0,
       0,
       msgid + "\x01INTL 3:4/5 2:280/17\rHi\r",
       {100}},
      {"NETMAIL_MSGID: echomail as ever",
       "LOCAL",
       [](MessageSettings& s) { s.netmailMsgid = true; },
       node,
       0,
       0,
       echomail("", "Autoposted at"),
       {100}},
      {"TZUTC in netmail, west",
       "NET",
       [](MessageSettings& s) { s.tzutc = true; },
       node,
       -300,
       0,
       "\x01TZUTC: -0500\rHi\r",
       {}},
      {"TZUTC in echomail, behind CHRS",
       "LOCAL",
       [](MessageSettings& s) {
         s.tzutc = true;
         s.charset = "UTF-8 4";
       },
       node,
       330,
       0,
       echomail("\x01"
                "CHRS: UTF-8 4\r\x01TZUTC: 0530\r",
                "Autoposted at"),
       {100}},
      {"every verb, netmail",
       "NET",
       all,
       point,
       120,
       0x5003,
       msgid + "\x01TOPT 5\r\x01TZUTC: 0200\rHi\r",
       {100}},
      {"every verb, echomail",
       "LOCAL",
       all,
       point,
       120,
       0,
       echomail("\x01TZUTC: 0200\r", "My BBS, Somewhere"),
       {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterUnderTest w;
    w.fake.clock.reading.utcOffsetMinutes = c.utcOffsetMinutes;
    c.set(w.settings.message);
    w.openPacket(from, c.to);
    w.fake.clock.queued.push_back({1997, 3, 5, 14, 7, 12, 47});
    (void)w.writer.writeMessage(w.settings.message, c.area, {"All", "Robot", "Report", false},
                                std::make_unique<testkit::MemorySourceFile>("Hi\r\n", 2));
    std::string expected = expectedHeader(from, c.to, 1997, 2, 5, 14, 7, 9) +
                           expectedMessage(from, c.to, "05 Mar 97  14:07:09", "All", "Robot",
                                           "Report", c.text, c.attributes) +
                           kTerminator;
    EXPECT_EQ(firstDifference(expected, w.finish()), "");
    EXPECT_EQ(w.fake.delay.pauses, c.pauses);
  }
}

TEST(TzutcOffset, HoursAndMinutesWithAMinusWestOfGreenwich) {
  struct Case {
    int minutes;
    const char* text;
  };
  const Case cases[] = {{0, "0000"},    {60, "0100"},   {120, "0200"},   {330, "0530"},
                        {345, "0545"},  {570, "0930"},  {630, "1030"},   {825, "1345"},
                        {840, "1400"},  {-30, "-0030"}, {-210, "-0330"}, {-300, "-0500"},
                        {-720, "-1200"}};
  for (const Case& c : cases) EXPECT_EQ(tzutcOffset(c.minutes), c.text) << c.minutes;
}

TEST_F(PacketWriterTest, AreaTagsThatOnlyBeginWithNetAreEchomail) {
  openPacket(address(1, 2, 3), address(1, 2, 3));
  addMessage("NETWORK", {"All", "R", "S", false}, "");
  addMessage("NET2", {"All", "R", "S", false}, "");
  std::string packet = finish();
  EXPECT_NE(packet.find("AREA:NETWORK\r"), std::string::npos);
  EXPECT_NE(packet.find("AREA:NET2\r"), std::string::npos);
}

TEST_F(PacketWriterTest, TwoDigitYearsInTheDateField) {
  for (int year : {2000, 2013, 1999}) {
    WriterUnderTest w;
    w.fake.clock.reading = {year, 12, 31, 0, 0, 0, 0};
    w.openPacket(address(1, 2, 3), address(1, 2, 3));
    w.addMessage("NET", {"a", "b", "c", false}, "");
    std::string date = "31 Dec " + std::to_string(year % 100 + 100).substr(1) + "  00:00:00";
    EXPECT_EQ(w.finish().substr(kPacketHeaderSize + 14, 20), cstr(date));
  }
}

// The header takes the origin, the packet's own destination (PACKET_TO_ADDR)
// and the password as they stand when the packet is created; the messages
// go to their own destination, as it stands when each is written.
TEST_F(PacketWriterTest, HeaderKeepsAddressesOfItsCreationLaterMessagesTakeNewOnes) {
  NodeAddress first = address(1, 105, 42), hub = address(1, 105, 1), second = address(2, 5, 6, 7);
  settings.packetDestination = hub;
  openPacket(first, first);
  settings.message.origin = settings.message.destination = second;
  settings.packetDestination = address(3, 3, 3);
  settings.password = {'n', 'e', 'w'};
  addMessage("NET", {"a", "b", "c", false}, "");
  std::string expected = expectedHeader(first, hub, 1997, 2, 5, 14, 7, 9) +
                         expectedMessage(second, second, "05 Mar 97  14:07:09", "a", "b", "c",
                                         "\x01INTL 2:5/6 2:5/6\r\x01TOPT 7\r\x01"
                                         "FMPT 7\r") +
                         kTerminator;
  EXPECT_EQ(firstDifference(expected, finish()), "");
}

// A system that reads a message without INTL takes its zones from the
// packet header, or from its own zone: netmail carries INTL unless its
// origin zone, its destination zone and both zones of the header are one.
TEST_F(PacketWriterTest, IntlFollowsThePacketHeaderToo) {
  struct Case {
    const char* name;
    NodeAddress from, to;
    std::optional<NodeAddress> packetTo;
    std::string expectedText;
  };
  const std::vector<Case> cases = {
      {"one zone via a hub in another", address(1, 123, 456), address(1, 123, 500),
       address(2, 5020, 2), "\x01INTL 1:123/500 1:123/456\rx"},
      {"the reverse: another zone's hub", address(2, 5020, 1234), address(2, 5020, 2),
       address(1, 123, 1), "\x01INTL 2:5020/2 2:5020/1234\rx"},
      {"point via its boss, all one zone", address(2, 5020, 1234, 7), address(2, 5030, 1, 5),
       address(2, 5020, 1234),
       "\x01TOPT 5\r\x01"
       "FMPT 7\rx"},
      {"no hub, one zone", address(2, 5020, 1234), address(2, 5030, 1), std::nullopt, "x"},
      {"no hub, two zones", address(2, 5020, 1234), address(1, 123, 500), std::nullopt,
       "\x01INTL 1:123/500 2:5020/1234\rx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterUnderTest w;
    w.settings.packetDestination = c.packetTo;
    w.openPacket(c.from, c.to);
    MessageHeading heading{"Bob", "Alice", "Hello", false};
    w.addMessage("NET", heading, "x");
    std::string expected = expectedHeader(c.from, c.packetTo.value_or(c.to), 1997, 2, 5, 14, 7, 9) +
                           expectedMessage(c.from, c.to, "05 Mar 97  14:07:09", "Bob", "Alice",
                                           "Hello", c.expectedText) +
                           kTerminator;
    EXPECT_EQ(firstDifference(expected, w.finish()), "");
  }
}

// Nets, nodes and points from 32768 to 65535 are written in every text line
// as the unsigned numbers the header holds.
TEST_F(PacketWriterTest, NumbersAbove32767AreWrittenUnsigned) {
  NodeAddress from = address(2, 40000, 65535, 65535), to = address(3, 32768, 50000, 65535);
  openPacket(from, to);
  fake.clock.queued.push_back({1997, 3, 5, 14, 7, 12, 47});
  addMessage("LOCAL", {"All", "Robot", "Report", false}, "Hi\r\n");
  addMessage("NET", {"Bob", "Alice", "Hello", false}, "x");
  std::string echo =
      "AREA:LOCAL\r\x01MSGID: 2:40000/65535.65535 29CBA6A6\rHi\r"
      "\r--- POSTBAG version 2.0\r"
      " * Origin: Autoposted at (2:40000/65535.65535)\r"
      "SEEN-BY: 40000/65535\r\x01PATH: 40000/65535\r";
  std::string net =
      "\x01INTL 3:32768/50000 2:40000/65535\r\x01TOPT 65535\r\x01"
      "FMPT 65535\rx";
  std::string expected =
      expectedHeader(from, to, 1997, 2, 5, 14, 7, 9) +
      expectedMessage(from, to, "05 Mar 97  14:07:09", "All", "Robot", "Report", echo) +
      expectedMessage(from, to, "05 Mar 97  14:07:09", "Bob", "Alice", "Hello", net) + kTerminator;
  EXPECT_EQ(firstDifference(expected, finish()), "");
}

// A long directory is tested and used as written: its 67-character prefix,
// an existing directory of its own, never receives the packet.
TEST_F(PacketWriterTest, PacketDirectoryIsUsedWhole) {
  std::string prefix = dir.path() + "/" + std::string(66 - dir.path().size(), 'd');
  ASSERT_EQ(prefix.size(), 67u);
  ASSERT_EQ(mkdir(prefix.c_str(), 0755), 0);
  for (std::size_t length : {68u, 79u}) {
    SCOPED_TRACE(length);
    std::string whole = prefix + std::string(length - prefix.size(), 'e');
    WriterUnderTest w;
    w.fake.clock.reading = {1997, 6, 5, 9, 3, 1, 0};
    w.settings.message.origin = w.settings.message.destination = address(1, 2, 3);
    expectPacketFailure(PacketFailure::Kind::kOutputPathNotFound,
                        [&] { w.writer.preparePacketPath(whole); });
    EXPECT_TRUE(w.writer.packetPathAccepted());

    ASSERT_EQ(mkdir(whole.c_str(), 0755), 0);
    WriterUnderTest v;
    v.fake.clock.reading = {1997, 6, 5, 9, 3, 1, 0};
    v.settings.message.origin = v.settings.message.destination = address(1, 2, 3);
    v.writer.preparePacketPath(whole);
    EXPECT_EQ(v.writer.packetName().path, whole + "/05090301.PKT");
    EXPECT_EQ(v.writer.packetName().time.month, 5);
    v.writer.createPacket();
    v.finish();
    EXPECT_EQ(listDirectory(whole), std::vector<std::string>{"05090301.PKT"});
  }
  EXPECT_EQ(listDirectory(prefix), std::vector<std::string>{});
}

TEST_F(PacketWriterTest, MissingDirectoryEndsTheRun) {
  expectPacketFailure(PacketFailure::Kind::kOutputPathNotFound,
                      [&] { writer.preparePacketPath(dir / "missing"); });
  EXPECT_TRUE(writer.packetPathAccepted());
}

// The directory is looked for through its symbolic links: a link that leads
// nowhere names no directory, a link to one is that directory.
TEST_F(PacketWriterTest, PacketDirectoryThroughSymbolicLinks) {
  struct Case {
    const char* name;
    const char* target;  // of the link "out"
    bool found;
  };
  const std::vector<Case> cases = {
      {"dangling link", "nowhere", false},
      {"link to itself", "out", false},
      {"link to a directory", "real", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterUnderTest w;
    testkit::makeDirectories(w.dir, {"real"});
    ASSERT_EQ(symlink(c.target, (w.dir / "out").c_str()), 0);
    w.settings.message.origin = w.settings.message.destination = address(1, 2, 3);
    if (!c.found) {
      expectPacketFailure(PacketFailure::Kind::kOutputPathNotFound,
                          [&] { w.writer.preparePacketPath(w.dir / "out"); });
      EXPECT_FALSE(testkit::fileExists(w.dir / "nowhere"));
      continue;
    }
    w.writer.preparePacketPath(w.dir / "out");
    w.writer.createPacket();
    w.finish();
    EXPECT_EQ(listDirectory(w.dir / "real"), std::vector<std::string>{"05140709.PKT"});
  }
}

TEST_F(PacketWriterTest, ExistingPacketIsNeverOverwritten) {
  settings.message.origin = settings.message.destination = address(1, 2, 3);
  writer.preparePacketPath(dir.path());
  testkit::writeFile(writer.packetName().path, "precious");
  expectPacketFailure(PacketFailure::Kind::kPacketExists, [&] { writer.createPacket(); });
  EXPECT_EQ(fake.console.output, "\nWriting file: " + writer.packetName().path);
  EXPECT_EQ(readFile(writer.packetName().path), "precious");
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"05140709.PKT"});
}

TEST_F(PacketWriterTest, DanglingLinkCountsAsExistingPacket) {
  settings.message.origin = settings.message.destination = address(1, 2, 3);
  writer.preparePacketPath(dir.path());
  ASSERT_EQ(symlink("nowhere", writer.packetName().path.c_str()), 0);
  expectPacketFailure(PacketFailure::Kind::kPacketExists, [&] { writer.createPacket(); });
  EXPECT_FALSE(testkit::fileExists(dir / "nowhere"));
}

TEST_F(PacketWriterTest, PacketDirectoryThatIsAFileCannotTakeAPacket) {
  testkit::writeFile(dir / "plain", "");
  settings.message.origin = settings.message.destination = address(1, 2, 3);
  writer.preparePacketPath(dir / "plain");
  expectPacketFailure(PacketFailure::Kind::kCannotCreate, [&] { writer.createPacket(); });
}

TEST_F(PacketWriterTest, PacketIsHiddenUntilPublished) {
  openPacket(address(1, 2, 3), address(1, 2, 3));
  addMessage("NET", {"a", "b", "c", false}, "body");
  std::vector<std::string> during = listDirectory(dir.path());
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].rfind(".postbag-05140709.", 0), 0u) << during[0];
  EXPECT_EQ(during[0].substr(during[0].size() - 4), ".tmp");
  finish();
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"05140709.PKT"});
  EXPECT_EQ(writer.publishedEnd(), writer.lastMessageEnd());
}

TEST_F(PacketWriterTest, NameTakenWhileWritingEndsWithoutOverwriting) {
  openPacket(address(1, 2, 3), address(1, 2, 3));
  addMessage("NET", {"a", "b", "c", false}, "body");
  testkit::writeFile(writer.packetName().path, "other run");
  expectPacketFailure(PacketFailure::Kind::kPacketExists, [&] { writer.finishPacket(); });
  EXPECT_EQ(readFile(writer.packetName().path), "other run");
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"05140709.PKT"});
}

TEST_F(PacketWriterTest, FailedWriteIsSalvagedUpToTheLastWholeMessage) {
  NodeAddress a = address(1, 2, 3);
  std::string header = expectedHeader(a, a, 1997, 2, 5, 14, 7, 9);
  std::string first = expectedMessage(a, a, "05 Mar 97  14:07:09", "a", "b", "c", "one");
  std::string big(200000, 'x');
  // Room for the header, the first message and part of the second.
  fake.fileSystem.writeLimit = header.size() + first.size() + 1000;
  openPacket(a, a);
  addMessage("NET", {"a", "b", "c", false}, "one");
  std::uint64_t firstEnd = writer.lastMessageEnd();
  expectPacketFailure(PacketFailure::Kind::kCannotWrite, [&] {
    addMessage("NET", {"a", "b", "c", false}, big);
    writer.finishPacket();
  });
  std::optional<std::uint64_t> published = writer.salvage();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(*published, firstEnd);
  EXPECT_EQ(firstDifference(header + first + kTerminator, readFile(writer.packetName().path)), "");
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"05140709.PKT"});
}

TEST_F(PacketWriterTest, FailureBeforeTheHeaderReachedDiskLeavesNothing) {
  fake.fileSystem.writeLimit = 10;
  openPacket(address(1, 2, 3), address(1, 2, 3));
  expectPacketFailure(PacketFailure::Kind::kCannotWrite, [&] { writer.finishPacket(); });
  EXPECT_FALSE(writer.salvage().has_value());
  EXPECT_TRUE(listDirectory(dir.path()).empty());
}

// Once a sync, write-back, close or publish of the packet has failed,
// nothing of it is published, and no second sync is tried: a sync that
// succeeds after a failed one proves nothing about the data.
TEST_F(PacketWriterTest, FailedSyncOrPublishPublishesNothing) {
  struct Case {
    const char* what;
    std::function<void(testkit::FaultingFileSystem&)> fault;
    bool largeMessage;  // a second message past the write buffer
  };
  // Room for the header, the first message and part of the second.
  const std::uint64_t room = 58 + 60 + 1000;
  const Case cases[] = {
      {"every sync fails", [](auto& fs) { fs.failSync = true; }, false},
      {"publish fails", [](auto& fs) { fs.failPublish = true; }, false},
      {"the first sync fails, a second would succeed", [](auto& fs) { fs.syncFailures = 1; },
       false},
      {"the close fails", [](auto& fs) { fs.failClose = true; }, false},
      {"the write-back fails, syncs succeed", [](auto& fs) { fs.writeBackFailsAt = 100; }, false},
      {"the write-back fails during a large message", [](auto& fs) { fs.writeBackFailsAt = 1000; },
       true},
      {"the directory sync after the rename fails", [](auto& fs) { fs.failDirectorySync = true; },
       false},
      {"a write fails, then the salvage's sync",
       [&](auto& fs) {
         fs.writeLimit = room;
         fs.syncFailures = 1;
       },
       true},
      {"a write fails after the write-back failed",
       [&](auto& fs) {
         fs.writeLimit = room;
         fs.writeBackFailsAt = 10;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterUnderTest w;
    c.fault(w.fake.fileSystem);
    w.openPacket(address(1, 2, 3), address(1, 2, 3));
    expectPacketFailure(PacketFailure::Kind::kCannotWrite, [&] {
      w.addMessage("NET", {"a", "b", "c", false}, "one");
      if (c.largeMessage) w.addMessage("NET", {"a", "b", "c", false}, std::string(200000, 'x'));
      w.writer.finishPacket();
    });
    EXPECT_FALSE(w.writer.salvage().has_value());
    EXPECT_TRUE(listDirectory(w.dir.path()).empty());
    EXPECT_FALSE(w.writer.publishedEnd().has_value());
    EXPECT_LE(w.fake.fileSystem.syncs, 1);
  }
}

// Where the name given cannot be made durable nor taken back, the packet
// stays visible although the run reports it as not written: standard error
// says so, as its messages will be packed again.
TEST_F(PacketWriterTest, PacketThatCannotBeWithdrawnIsReported) {
  fake.fileSystem.failDirectorySync = true;
  fake.fileSystem.unremovable = {dir / "05140709.PKT"};
  openPacket(address(1, 2, 3), address(1, 2, 3));
  addMessage("NET", {"a", "b", "c", false}, "one");
  expectPacketFailure(PacketFailure::Kind::kCannotWrite, [&] { writer.finishPacket(); });
  EXPECT_FALSE(writer.salvage().has_value());
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"05140709.PKT"});
  ASSERT_EQ(fake.diagnostics.lines.size(), 1u);
  EXPECT_TRUE(fake.diagnostics.lines[0].starts_with(dir / "05140709.PKT: "))
      << fake.diagnostics.lines[0];
}

// Wherever an unpublished packet's temporary file is removed and cannot be,
// standard error names the file left behind; what the run does is
// unchanged.
TEST(PacketWriterCleanup, TemporaryFileThatCannotBeRemovedIsReported) {
  struct Case {
    const char* what;
    bool failPublish;
    std::function<void(std::unique_ptr<PacketWriter>&)> discard;
  };
  const Case cases[] = {
      {"the publication fails", true,
       [](auto& writer) {
         EXPECT_THROW(writer->finishPacket(), PacketFailure);
         EXPECT_FALSE(writer->salvage().has_value());
       }},
      {"the packet is abandoned", false, [](auto& writer) { writer->abandonPacket(); }},
      {"the writer ends with the packet unpublished", false, [](auto& writer) { writer.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    testkit::FakePlatform fake;
    fake.clock.reading = {1997, 3, 5, 14, 7, 9, 0};
    std::string temporary = dir / (".postbag-05140709." + std::to_string(getpid()) + ".0.tmp");
    fake.fileSystem.unremovable = {temporary};
    fake.fileSystem.failPublish = c.failPublish;
    RunSettings settings;
    settings.message.origin = settings.message.destination = address(1, 2, 3);
    auto writer = std::make_unique<PacketWriter>(settings, fake.platform);
    writer->preparePacketPath(dir.path());
    writer->createPacket();
    ASSERT_EQ(listDirectory(dir.path()),
              std::vector<std::string>{temporary.substr(dir.path().size() + 1)});
    c.discard(writer);
    writer.reset();
    EXPECT_EQ(
        fake.diagnostics.lines,
        std::vector<std::string>{temporary + ": temporary file not removed: Permission denied"});
    EXPECT_TRUE(testkit::fileExists(temporary));
  }
}

// After running out of memory, a flush of the buffered messages that fails
// is said on standard error, and the whole messages that reached the file
// are still published.
TEST_F(PacketWriterTest, FailedFlushBeforeSalvageIsReported) {
  openPacket(address(1, 2, 3), address(1, 2, 3));
  addMessage("NET", {"a", "b", "c", false}, "one");
  std::uint64_t firstEnd = writer.lastMessageEnd();
  addMessage("NET", {"a", "b", "c", false}, "two");
  // Both messages are still in the buffer; the file takes the first whole.
  fake.fileSystem.writeLimit = firstEnd + 5;
  std::optional<std::uint64_t> published = writer.salvageWholeMessages();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(*published, firstEnd);
  EXPECT_EQ(fake.diagnostics.lines,
            std::vector<std::string>{writer.packetName().path +
                                     ": cannot write: No space left on device"});
  std::string expected = expectedHeader(address(1, 2, 3), address(1, 2, 3), 1997, 2, 5, 14, 7, 9) +
                         expectedMessage(address(1, 2, 3), address(1, 2, 3), "05 Mar 97  14:07:09",
                                         "a", "b", "c", "one") +
                         kTerminator;
  EXPECT_EQ(firstDifference(expected, readFile(writer.packetName().path)), "");
}

TEST_F(PacketWriterTest, FailedRewindAfterTheHeadingLookupCutsTheBodyShort) {
  openPacket(address(1, 2, 3), address(1, 2, 3));
  auto source = std::make_unique<testkit::MemorySourceFile>("Subject: Hello\nBody\n");
  source->failRewind = true;
  PackLine line{"PACK", "x", "NET", "Robot", "All", "?", ""};
  HeadingModes modes = decideHeadingModes(line);
  MessageHeading heading = resolveMessageHeading(line, modes, *source, TextCut::kUndeclared);
  EXPECT_EQ(heading.subject, "Hello");
  // Nothing of the body starts mid-file, and the source is not read whole.
  EXPECT_FALSE(
      writer.writeMessage(settings.message, "NET", heading, std::move(source)).sourceError.ok());
  std::string expected = expectedHeader(address(1, 2, 3), address(1, 2, 3), 1997, 2, 5, 14, 7, 9) +
                         expectedMessage(address(1, 2, 3), address(1, 2, 3), "05 Mar 97  14:07:09",
                                         "All", "Robot", "Hello", "") +
                         kTerminator;
  EXPECT_EQ(firstDifference(expected, finish()), "");
}

// A clock and pauses that log into one list with the locks, to show the
// order of the calls.
struct LoggingClock : testkit::FixedClock {
  ClockReading now() override {
    log->push_back("local time");
    return FixedClock::now();
  }
  ClockReading utcNow() override {
    log->push_back("utc");
    return FixedClock::utcNow();
  }
  std::vector<std::string>* log = nullptr;
};

struct LoggingDelay : testkit::RecordingDelay {
  void pause(int milliseconds) override { log->push_back("pause " + std::to_string(milliseconds)); }
  std::vector<std::string>* log = nullptr;
};

// A packet in `dir` with `count` echomail messages.
void writeEchomailPacket(const testkit::TempDir& dir, RunSettings& settings, Platform& platform,
                         int count) {
  PacketWriter writer(settings, platform);
  writer.preparePacketPath(dir.path());
  writer.createPacket();
  for (int message = 0; message < count; ++message) {
    (void)writer.writeMessage(settings.message, "LOCAL", {"All", "R", "S", false},
                              std::make_unique<testkit::MemorySourceFile>("x"));
  }
  writer.finishPacket();
}

// The packet directory is locked before the packet time is read, and held;
// each serial is read and paused for under the serial lock, so no other run
// reads the same tenth.
TEST(PacketWriterLocks, DirectoryLockedBeforePacketTimeSerialsReadUnderTheSerialLock) {
  testkit::TempDir dir;
  testkit::FakePlatform fake;
  std::vector<std::string> log;
  LoggingClock clock;
  LoggingDelay delay;
  clock.log = delay.log = fake.fileSystem.events = &log;
  clock.utcReading = clock.reading;
  Platform platform{fake.console, clock, delay, fake.fileSystem, fake.diagnostics};
  RunSettings settings;
  settings.message.origin = settings.message.destination = address(1, 2, 3);
  writeEchomailPacket(dir, settings, platform, 2);

  ASSERT_EQ(log.size(), 10u);
  std::string serialLock = log[2].substr(5);
  EXPECT_TRUE(serialLock == "/run/lock/postbag.msgid" || serialLock == "/tmp/postbag.msgid")
      << serialLock;
  const std::vector<std::string> expected = {
      "lock " + dir.path(), "local time",           "lock " + serialLock, "utc",
      "pause 100",          "unlock " + serialLock, "lock " + serialLock, "utc",
      "pause 100",          "unlock " + serialLock};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(fake.diagnostics.lines, std::vector<std::string>{});
}

// Where the packet directory cannot be locked, the run goes on without the
// lock and says so once.
TEST(PacketWriterLocks, RunGoesOnWithoutADirectoryLockItCannotHave) {
  struct Case {
    const char* name;
    bool unopenable;  // else opens, but the file system cannot lock
    std::string reason;
  };
  for (const Case& c : {Case{"directory cannot be opened", true, "Permission denied"},
                        Case{"file system without locks", false, "Operation not supported"}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::FakePlatform fake;
    fake.clock.reading = {1997, 3, 5, 14, 7, 9, 0};
    (c.unopenable ? fake.fileSystem.unopenableLocks
                  : fake.fileSystem.unsupportedLocks) = {dir.path()};
    RunSettings settings;
    settings.message.origin = settings.message.destination = address(1, 2, 3);
    writeEchomailPacket(dir, settings, fake.platform, 3);
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"05140709.PKT"});
    EXPECT_EQ(fake.delay.pauses, (std::vector<int>{100, 100, 100}));
    EXPECT_EQ(fake.diagnostics.lines,
              std::vector<std::string>{
                  dir.path() + ": packet directory not locked against other runs: " + c.reason});
  }
}

// A serial lock that cannot be released is said once and closed, which
// releases it, so that no other run waits for this one to end; each later
// serial is still taken under the lock, of the file opened again.
TEST(PacketWriterLocks, SerialLockThatCannotBeReleasedIsReportedAndClosed) {
  testkit::TempDir dir;
  testkit::FakePlatform fake;
  fake.clock.reading = {1997, 3, 5, 14, 7, 9, 0};
  fake.fileSystem.unreleasableLocks = {"/run/lock/postbag.msgid", "/tmp/postbag.msgid"};
  // How many locks this process holds on the serial lock file, as
  // /proc/locks shows it.
  auto serialLocksHeld = [&fake] {
    return testkit::flocksHeld(
        ::getpid(), fake.fileSystem.lockFileOf(fake.fileSystem.lockEvents.at(1).substr(5)));
  };
  std::vector<int> heldInPauses;
  fake.delay.duringPause = [&](int) { heldInPauses.push_back(serialLocksHeld()); };
  RunSettings settings;
  settings.message.origin = settings.message.destination = address(1, 2, 3);
  writeEchomailPacket(dir, settings, fake.platform, 3);
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"05140709.PKT"});
  EXPECT_EQ(fake.delay.pauses, (std::vector<int>{100, 100, 100}));
  ASSERT_EQ(fake.fileSystem.lockEvents.size(), 4u) << "the serial lock is taken each time";
  EXPECT_EQ(heldInPauses, (std::vector<int>{1, 1, 1}))
      << "1: the serial under its lock; 2: a lock that could not be released was left held";
  std::string serialLock = fake.fileSystem.lockEvents[1].substr(5);
  EXPECT_EQ(
      fake.diagnostics.lines,
      std::vector<std::string>{
          serialLock + ": MSGID serial lock not released; its file is closed and opened again: "
                       "No locks available"});
}

// A serial counts only when the lock file stayed at its path through the
// serial's tenth: another file in its place means another run may have
// locked that one and read the same tenth, so the serial is taken again,
// a tenth later, under the lock of the file now at the path.
TEST(PacketWriterLocks, SerialTakenAgainWhenTheLockFileWasReplacedMeanwhile) {
  testkit::TempDir dir;
  testkit::FakePlatform fake;
  fake.clock.utcReading = ClockReading{1997, 3, 5, 14, 7, 12, 47};
  fake.clock.utcQueued = {{1997, 3, 5, 14, 7, 12, 0}, {1997, 3, 5, 14, 7, 12, 10}};
  RunSettings settings;
  settings.message.origin = settings.message.destination = address(1, 2, 3);
  std::string serialLock =
      testkit::fileExists("/run/lock") ? "/run/lock/postbag.msgid" : "/tmp/postbag.msgid";
  fake.fileSystem.replacedLocks[serialLock] = 2;
  writeEchomailPacket(dir, settings, fake.platform, 1);
  ASSERT_EQ(listDirectory(dir.path()).size(), 1u);
  std::string packet = dir.path() + "/" + listDirectory(dir.path())[0];
  EXPECT_EQ(fake.delay.pauses, (std::vector<int>{100, 100, 100}));
  const std::vector<std::string> expected = {
      "lock " + dir.path(),   "lock " + serialLock, "unlock " + serialLock, "lock " + serialLock,
      "unlock " + serialLock, "lock " + serialLock, "unlock " + serialLock};
  EXPECT_EQ(fake.fileSystem.lockEvents, expected);
  // The third reading, 14:07:12.47, gives the serial written.
  std::string bytes = readFile(packet);
  EXPECT_NE(bytes.find("MSGID: 1:2/3.0 " + std::string("29CBA6A6")), std::string::npos)
      << "the serial of the third reading";
  EXPECT_EQ(fake.diagnostics.lines, std::vector<std::string>{});
}

// The lock file's owner holds the lock for 200 s, and whenever the run has
// taken it, puts another file it holds in its place during the run's
// tenth: the serial does not count, and the run waits for the new file.
// The retries are one wait: said once after five seconds, given up five
// minutes after its start, however often a lock was taken meanwhile.
TEST(PacketWriterLocks, RetriesOfASerialAreOneWaitOfFiveMinutes) {
  testkit::FakePlatform fake;
  MsgidSerial serials(fake.platform);
  const std::string serialLock =
      testkit::fileExists("/run/lock") ? "/run/lock/postbag.msgid" : "/tmp/postbag.msgid";
  constexpr int kHeldTries = 2000;  // 200 s in ticks of a tenth
  int heldSince = 0;
  fake.fileSystem.heldLocks = {serialLock};
  fake.fileSystem.duringLockWait = [&](const std::string&) {
    if (fake.fileSystem.heldLockTries - heldSince == kHeldTries) fake.fileSystem.heldLocks.clear();
  };
  fake.delay.duringPause = [&](int) {
    // The serial's tenth: another file, held, now stands at the path.
    fake.fileSystem.replacedLocks[serialLock] = 1;
    fake.fileSystem.heldLocks = {serialLock};
    heldSince = fake.fileSystem.heldLockTries;
  };
  try {
    serials.take();
    ADD_FAILURE() << "a serial was taken";
  } catch (const PacketFailure& failure) {
    EXPECT_EQ(failure.kind, PacketFailure::Kind::kLockNotTaken);
    EXPECT_EQ(failure.what, "gave up waiting for a lock after 300 s");
  }
  EXPECT_EQ(fake.clock.monotonic, kLockWaitBoundMilliseconds);
  EXPECT_EQ(fake.delay.pauses, std::vector<int>{kMsgidPauseMilliseconds}) << "one serial read";
  EXPECT_EQ(fake.diagnostics.lines, std::vector<std::string>{serialLock + ": " + kWaitingForLock});
}

}  // namespace
}  // namespace postbag
