/*
 * Runs configuration text held in memory through ConfigReader and compares what comes out with
 * tables of expected results. The first group of tests reads pieces only, through readPieces, with
 * a chosen read size and an optional read failure. Most of the others go through interpret, which
 * reads a piece, numbers it, hands it to interpretLine and gathers the settings, hand-overs,
 * console text and diagnostics in an Outcome. The reader and RecordingActions share one
 * RunSettings there, so that the recorder can copy the settings as they stand at each PACK line.
 * The last tests call the address parser and the text helpers directly.
 */
#include "config/config_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "config/node_address.h"
#include "support/file_error_checks.h"
#include "support/platform_doubles.h"
#include "text/text_util.h"

namespace postbag {
namespace {

using testkit::MemorySourceFile;

// Records the hand-overs; accepting a packet path marks it accepted, as the
// packet writer does.
class RecordingActions : public ConfigActions {
 public:
  // `settings` must be the object the reader under test writes to. With another one the copies
  // taken at PACK lines would show defaults instead of what the lines before had set.
  explicit RecordingActions(RunSettings& settings) : settings_(settings) {}
  void acceptPacketPath(const std::string& directory) override { packetPaths.push_back(directory); }
  // The first hand-over turns this true for good, since paths are only ever added. A PACKET_PATH
  // line the reader refuses is not handed over, so it leaves the answer false and a later line can
  // still be accepted.
  bool packetPathAccepted() const override { return !packetPaths.empty(); }
  void acceptPackLine(const PackLine& line) override {
    packLines.push_back(line);
    // Copied now, because later lines change the shared settings: a look at them after the run
    // would show only the final state, not what this PACK line was carried out with.
    charsetsAtPackLines.push_back(settings_.message.charset);
    messagesAtPackLines.push_back(settings_.message);
  }
  void acceptLogFile(const std::string& path) override { logFiles.push_back(path); }
  std::vector<std::string> packetPaths;
  std::vector<std::string> logFiles;
  std::vector<PackLine> packLines;
  // The charset setting each PACK line was carried out with.
  std::vector<std::string> charsetsAtPackLines;
  // The message settings each PACK line was carried out with.
  std::vector<MessageSettings> messagesAtPackLines;

 private:
  // Not owned. It refers to the caller's settings, which have to outlive this object.
  RunSettings& settings_;
};

// Every piece `reader` reads up to the end of its file, and why reading
// ended early (ok() at the end of the file).
std::vector<std::string> readAllPieces(ConfigReader& reader, FileError* readError) {
  // Pieces are collected as they come, a line's "\n" included, so a comparison shows where a line
  // was split and whether its end was read.
  std::vector<std::string> pieces;
  std::string piece;
  for (bool ended = false;;) {
    *readError = reader.readLine(&piece, &ended);
    // The end is tested before the error, because the call that meets the end is the one that may
    // carry a read error. That error stays in `readError` for the caller, and what `piece` holds
    // then is not collected.
    if (ended) return pieces;
    EXPECT_TRUE(readError->ok()) << "an error returned with a piece: " << readError->reason;
    // Stored by copy, as the same `piece` is handed to the next readLine call.
    pieces.push_back(piece);
  }
}

// `bytes` read `chunk` bytes at a time, failing (EIO) once `failAfter` have
// been read.
std::vector<std::string> readPieces(const std::string& bytes, std::size_t chunk,
                                    FileError* readError,
                                    std::size_t failAfter = static_cast<std::size_t>(-1)) {
  // A small `chunk` puts read boundaries inside lines and byte sequences, which shows whether the
  // reader keeps its state from one read to the next.
  MemorySourceFile file(bytes, chunk);
  // The default of -1 becomes the largest std::size_t, which no text here reaches, so reads fail
  // only for a caller that asks for it.
  file.failAfter = failAfter;
  RunSettings settings;
  RecordingActions actions(settings);
  testkit::CapturingConsole console;
  testkit::CapturingDiagnostics diagnostics;
  ConfigReader reader(file, settings, actions, console, diagnostics, "c.cfg");
  // The settings, actions and console exist only because the reader's constructor takes them; no
  // line is interpreted here.
  return readAllPieces(reader, readError);
}

// For texts that must read without an error: a failure is reported here, and the pieces are
// returned all the same for the caller's comparison.
std::vector<std::string> readPieces(const std::string& bytes, std::size_t chunk) {
  FileError readError;
  std::vector<std::string> pieces = readPieces(bytes, chunk, &readError);
  EXPECT_TRUE(readError.ok()) << readError.reason;
  return pieces;
}

// The rules that turn bytes into pieces: which bytes are dropped, what ends the text and where a
// long line is split.
TEST(ConfigReader, TextRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> pieces;
  };
  // 150 characters split into 131 and 19, and the "\n" goes with the second piece.
  const std::string line150(150, 'a');
  // Exactly a full piece. The "\n" no longer fits and comes as a piece of its own, so this one
  // line of text yields two pieces.
  const std::string line131(131, 'b');
  // In the NUL case the length 9 is passed because a plain literal would end at the NUL. The
  // piece's text stops there, so "cd" and also the "\n" are lost, and the result is "ab" rather
  // than "ab\n". In the case with a CR inside the mark, the three mark bytes are left once the CR
  // is dropped, yet they stay: the mark is recognised in the bytes as they stand in the file.
  const std::vector<Case> cases = {
      {"crlf and lf alike", "one\r\ntwo\nthree", {"one\n", "two\n", "three"}},
      {"cr dropped anywhere", "o\rne\r\r\n", {"one\n"}},
      {"ctrl-z ends the file", "one\n\x1Atwo\n", {"one\n"}},
      {"file starting with ctrl-z is empty", "\x1Aone\n", {}},
      {"nul ends the piece's text only", std::string("ab\0cd\nef\n", 9), {"ab", "ef\n"}},
      {"150 characters give two pieces",
       line150 + "\n",
       {line150.substr(0, 131), line150.substr(131) + "\n"}},
      {"131 characters give an lf piece", line131 + "\n", {line131, "\n"}},
      {"cr does not count towards the 131", std::string(131, '\r') + "x\n", {"x\n"}},
      {"empty file", "", {}},
      {"byte order mark at the start skipped", "\xEF\xBB\xBFone\r\ntwo\n", {"one\n", "two\n"}},
      {"byte order mark does not count towards the 131",
       "\xEF\xBB\xBF" + line131 + "\n",
       {line131, "\n"}},
      {"byte order mark alone is an empty file", "\xEF\xBB\xBF", {}},
      {"byte order mark then ctrl-z", "\xEF\xBB\xBF\x1Aone\n", {}},
      {"byte order mark on a later line stays",
       "one\n\xEF\xBB\xBFtwo\n",
       {"one\n", "\xEF\xBB\xBFtwo\n"}},
      {"second byte order mark stays", "\xEF\xBB\xBF\xEF\xBB\xBFx", {"\xEF\xBB\xBFx"}},
      {"cr inside is no byte order mark", "\xEF\r\xBB\xBFx", {"\xEF\xBB\xBFx"}},
      {"part of a byte order mark stays", "\xEF\xBBx\n", {"\xEF\xBBx\n"}},
  };
  // Reads of one byte split the byte order mark; reads of five do not.
  for (std::size_t chunk : {1u, 5u}) {
    for (const Case& c : cases) {
      // Names both the case and the read size, since the same table runs twice and a failure may
      // show with one size only.
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      EXPECT_EQ(readPieces(c.bytes, chunk), c.pieces);
    }
  }
}

// A read error ends the file where it happens: the pieces before it, the
// one cut short by it included, are read, and the call that meets the end
// returns the error.
TEST(ConfigReader, ReadErrorEndsTheFileAndIsReturnedAtItsEnd) {
  // `pieces` is what must still arrive before the failure, and `error` the number the ending call
  // returns, 0 for none.
  struct Case {
    const char* name;
    std::size_t failAfter;
    std::vector<std::string> pieces;
    int error;
  };
  // 14 bytes, with line starts at 0, 4 and 8. A failure after 6 bytes leaves "one\n" and "tw"; one
  // after 8 falls between two lines, so no partial piece comes.
  const std::string bytes = "one\ntwo\nthree\n";
  const std::vector<Case> cases = {
      {"at the first byte", 0, {}, EIO},
      {"within a line", 6, {"one\n", "tw"}, EIO},
      {"at a line start", 8, {"one\n", "two\n"}, EIO},
      {"never", bytes.size(), {"one\n", "two\n", "three\n"}, 0},
  };
  // With reads of 4 bytes the failure after 6 lies inside the second read, and the two bytes
  // before it must still reach the reader.
  for (std::size_t chunk : {1u, 4u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      FileError readError;
      // This call fills `readError`, so it has to come before the check of the number.
      EXPECT_EQ(readPieces(bytes, chunk, &readError, c.failAfter), c.pieces);
      EXPECT_EQ(readError.number, c.error);
    }
  }
}

// Runs a whole configuration through the reader with line numbers as the
// run driver counts them.
struct Outcome {
  // The state after the last line. What held at a given PACK line is in the two vectors with
  // AtPackLines in their names, which run parallel to `packLines`.
  RunSettings settings;
  std::vector<std::string> packetPaths;
  std::vector<PackLine> packLines;
  std::vector<std::string> charsetsAtPackLines;
  std::vector<MessageSettings> messagesAtPackLines;
  std::vector<std::string> logFiles;
  std::string console;
  std::vector<std::string> diagnostics;
  // The reader's own count of reports, compared with the number of diagnostics so that neither can
  // change without the other.
  std::int64_t reports = 0;
};

// Carries a whole text through the read and interpret loop with file name "c.cfg", which the
// expected diagnostics begin with. No failure is set up, so a read error fails the test.
Outcome interpret(const std::string& text) {
  Outcome outcome;
  MemorySourceFile file(text);
  // Bound to the same settings object as the reader below, which is what makes the copies at PACK
  // lines meaningful.
  RecordingActions actions(outcome.settings);
  testkit::CapturingConsole console;
  testkit::CapturingDiagnostics diagnostics;
  ConfigReader reader(file, outcome.settings, actions, console, diagnostics, "c.cfg");
  std::string piece;
  bool ended = false;
  // The number goes up by one per piece, not per line of text: a line of 140 characters takes two
  // numbers, and the line after it is counted two further on.
  for (std::int64_t number = 1;; ++number) {
    EXPECT_OK(reader.readLine(&piece, &ended));
    // Leaves before interpretLine, as the call that reports the end yields no piece to carry out.
    if (ended) break;
    reader.interpretLine(piece, number);
  }
  // The recorders are local to this function, so their contents are copied out before they go.
  outcome.packetPaths = actions.packetPaths;
  outcome.packLines = actions.packLines;
  outcome.charsetsAtPackLines = actions.charsetsAtPackLines;
  outcome.messagesAtPackLines = actions.messagesAtPackLines;
  outcome.logFiles = actions.logFiles;
  outcome.console = console.output;
  outcome.diagnostics = diagnostics.lines;
  outcome.reports = reader.reports();
  return outcome;
}

// The console text for one refused line. It starts with a newline and ends without one, so the
// text for several refused lines is the plain concatenation, as in bad(2) + bad(3).
std::string bad(int line) {
  return "\nBad line or configuration verbs out of sequence -- line " + std::to_string(line) +
         "!\nContinuing...";
}

// The line on standard error that goes with the bad-line message.
std::string refused(int line, const std::string& reason) {
  // Only refused lines carry "bad line: ". Remarks on lines that are still carried out have the
  // same "c.cfg:N: " start without it.
  return "c.cfg:" + std::to_string(line) + ": bad line: " + reason;
}

// Each refused line must give one console message, one diagnostic with its reason and one count,
// all under the same line number.
TEST(ConfigReader, BadLinesAreReportedWithTheirNumbersAndReasons) {
  struct Case {
    const char* name;
    std::string text;
    std::string console;
    std::vector<std::string> diagnostics;
  };
  const std::string ok = "ORIGINATION_ADDR 1:2/3\nPACKET_PATH out\n";
  // 40 Cyrillic letters and an underscore: 81 bytes, over the 71 of a Subject.
  std::string cyrillic;
  // The underscore joins the letters into one field, as a blank there would split it. Two bytes
  // for each of 40 letters and one more give 81, so the limit of 71 is seen to count bytes; in
  // characters, 41 would have fitted.
  for (int i = 0; i < 40; ++i) cyrillic += i == 20 ? "_\xD0\xB0" : "\xD0\xB0";
  // The verb counts as field 1, so "PACK a b c d" has 5 fields. The field numbers in the capacity
  // messages count the same way.
  const std::string tooFewFields = "too few fields: PACK needs 6, the line has 5";
  const std::string destinationFirst =
      "DESTINATION_ADDR before an ORIGINATION_ADDR line with a zone other than 0";
  const std::string charsetRule =
      "CHARSET needs an identifier of 1 to 8 letters, digits, \"-\" and \"_\", and a level from "
      "1 to 4";
  const std::vector<Case> cases = {
      {"comments and empty lines count",
       "; c\n\n   \n  ; remark\nBOGUS\n",
       bad(5),
       {refused(5, "unknown verb \"BOGUS\"")}},
      {"tab before a comment makes it bad",
       "\t; remark\n",
       bad(1),
       {refused(1, "unknown verb \";\"")}},
      {"tabs only", "\t\t\n", bad(1), {refused(1, "no verb")}},
      {"verb case does not matter",
       "password x\nPassword y\nPASSWORD: z\n",
       bad(3),
       {refused(3, "unknown verb \"PASSWORD:\"")}},
      {"whole verb must match",
       ok + "PACKETS a b c d e\n",
       bad(3),
       {refused(3, "unknown verb \"PACKETS\"")}},
      {"destination before origin",
       "DESTINATION_ADDR 1:2/3\n",
       bad(1),
       {refused(1, destinationFirst)}},
      {"zone 0 origin blocks the rest",
       "ORIGINATION_ADDR 0:1/2\nDESTINATION_ADDR 1:2/3\nPACKET_PATH o\n",
       bad(2) + bad(3),
       {refused(2, destinationFirst),
        refused(3, "PACKET_PATH before an address line with a zone other than 0")}},
      {"packet path needs an argument",
       "ORIGINATION_ADDR 1:2/3\nPACKET_PATH\n",
       bad(2),
       {refused(2, "PACKET_PATH without a directory")}},
      {"second packet path",
       ok + "PACKET_PATH out\n",
       bad(3),
       {refused(3, "a second PACKET_PATH line")}},
      {"pack before packet path",
       "PACK a b c d e\n",
       bad(1),
       {refused(1, "PACK before an accepted PACKET_PATH line")}},
      {"pack with five fields", ok + "PACK a b c d\n", bad(3), {refused(3, tooFewFields)}},
      {"field over its capacity",
       ok + "PACK a " + std::string(20, 'T') + " c d e\n",
       bad(3),
       {refused(3, "field 3 is 20 bytes, more than 19")}},
      {"subject over its capacity in bytes",
       ok + "PACK a NET b c " + cyrillic + "\n",
       bad(3),
       {refused(3, "field 6 is 81 bytes, more than 71")}},
      {"verb over its capacity",
       std::string(20, 'P') + "\n",
       bad(1),
       {refused(1, "field 1 is 20 bytes, more than 19")}},
      {"delete word over its capacity",
       ok + "PACK a b c d e DELE\n",
       bad(3),
       {refused(3, "field 7 is 4 bytes, more than 3")}},
      {"long line counts one per piece",
       std::string(140, 'x') + "\nBOGUS\n",
       bad(1) + bad(2) + bad(3),
       {refused(1, "field 1 is 131 bytes, more than 19"), refused(2, "unknown verb \"xxxxxxxxx\""),
        refused(3, "unknown verb \"BOGUS\"")}},
      {"charset without level", "CHARSET UTF-8\n", bad(1), {refused(1, charsetRule)}},
      {"charset without id", "CHARSET\n", bad(1), {refused(1, charsetRule)}},
      {"verb after a byte order mark",
       "\xEF\xBB\xBFORIGINATION_ADDR 1:2/3\nPACKET_PATH o\nBOGUS\n",
       bad(3),
       {refused(3, "unknown verb \"BOGUS\"")}},
      {"byte order mark later is part of the verb",
       "; c\n\xEF\xBB\xBFPASSWORD x\n",
       bad(2),
       {refused(2, "unknown verb \"\xEF\xBB\xBFPASSWORD\"")}},
      {"log file without a path", "LOG_FILE\n", bad(1), {refused(1, "LOG_FILE without a path")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = interpret(c.text);
    EXPECT_EQ(o.console, c.console);
    EXPECT_EQ(o.diagnostics, c.diagnostics);
    // Holds because each refused line in this table writes exactly one diagnostic.
    EXPECT_EQ(o.reports, static_cast<std::int64_t>(c.diagnostics.size()));
  }
}

// Lines that are carried out as written, but not as a sysop may have meant
// them, are reported and counted; the console stays as it is.
TEST(ConfigReader, IgnoredFieldsAndMisreadAddressesAreReported) {
  struct Case {
    std::string line;  // line 3, after an origin and a packet path
    std::vector<std::string> diagnostics;
  };
  auto said = [](const std::string& what) { return "c.cfg:3: " + what; };
  const std::string afterTwo = said("fields after field 2 ignored");
  // An address is reported when its text does not say what was read. A missing point and leading
  // zeros are no misreading, but a sign is, even in "+2", which reads as 2. Values keep their low
  // 16 bits: 65536 becomes 0, 65537 becomes 1 and -1 becomes 65535. Zone 0 is reported for the two
  // destinations but not for ORIGINATION_ADDR. Where a line earns two remarks, the address comes
  // before the ignored fields.
  const std::vector<Case> cases = {
      {"PASSWORD my secret", {afterTwo}},
      {"STRIP -- and more", {afterTwo}},
      {"DESTINATION_ADDR 2:280/1 hub", {afterTwo}},
      {"CHARSET UTF-8 4 more", {said("fields after field 3 ignored")}},
      {"PACK in/* NET a b c DEL more", {said("fields after field 7 ignored")}},
      {"PACK in/* NET a b c DEL", {}},
      {"PACK in/* NET a b c", {}},
      {"PASSWORD secret\t ", {}},
      {"DESTINATION_ADDR 2:280/1", {}},
      {"DESTINATION_ADDR 2:280/1.5", {}},
      {"DESTINATION_ADDR 32767:32767/32767.32767", {}},
      {"DESTINATION_ADDR 02:0280/01", {}},
      {"DESTINATION_ADDR 280/1", {said("address \"280/1\" read as 280:0/1.0")}},
      {"DESTINATION_ADDR 2:5020/12x4", {said("address \"2:5020/12x4\" read as 2:5020/12.0")}},
      {"DESTINATION_ADDR 2:5020", {said("address \"2:5020\" read as 2:5020/0.0")}},
      {"DESTINATION_ADDR 2:280/1.", {said("address \"2:280/1.\" read as 2:280/1.0")}},
      {"DESTINATION_ADDR 2:280/1.2.3", {said("address \"2:280/1.2.3\" read as 2:280/1.2")}},
      {"DESTINATION_ADDR 2:280/32768", {}},
      {"DESTINATION_ADDR 65535:65535/65535.65535", {}},
      {"DESTINATION_ADDR 2:280/65536", {said("address \"2:280/65536\" read as 2:280/0.0")}},
      {"DESTINATION_ADDR 2:280/1.-1", {said("address \"2:280/1.-1\" read as 2:280/1.65535")}},
      {"DESTINATION_ADDR 2:280/65537", {said("address \"2:280/65537\" read as 2:280/1.0")}},
      {"DESTINATION_ADDR -2:280/1", {said("address \"-2:280/1\" read as 65534:280/1.0")}},
      {"DESTINATION_ADDR +2:280/1", {said("address \"+2:280/1\" read as 2:280/1.0")}},
      {"DESTINATION_ADDR 2/280:1", {said("address \"2/280:1\" read as 2:1/280.0")}},
      {"DESTINATION_ADDR", {said("address \"\" read as 0:0/0.0")}},
      // No network has a zone 0; mail for it would be sent nowhere.
      {"DESTINATION_ADDR 0:5020/2", {said("address \"0:5020/2\" has zone 0")}},
      {"PACKET_TO_ADDR 0:5020/1234.1", {said("address \"0:5020/1234.1\" has zone 0")}},
      {"ORIGINATION_ADDR 0:1/2", {}},
      {"DESTINATION_ADDR 2:280/1x hub", {said("address \"2:280/1x\" read as 2:280/1.0"), afterTwo}},
      {"ORIGINATION_ADDR 1:2", {said("address \"1:2\" read as 1:2/0.0")}},
      {"PACKET_TO_ADDR 2:5020/1234", {}},
      {"PACKET_TO_ADDR 5020/1234", {said("address \"5020/1234\" read as 5020:0/1234.0")}},
      {"PACKET_TO_ADDR 2:5020/1234 boss", {afterTwo}},
      // No address: the packet goes to the messages' destination, as said.
      {"PACKET_TO_ADDR", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Outcome o = interpret("ORIGINATION_ADDR 1:2/3\nPACKET_PATH out\n" + c.line + "\n");
    // An empty console is what sets these remarks apart from refused lines, which also write
    // there.
    EXPECT_EQ(o.console, "");
    EXPECT_EQ(o.diagnostics, c.diagnostics);
    EXPECT_EQ(o.reports, static_cast<std::int64_t>(c.diagnostics.size()));
  }
  // The line keeps its effect.
  Outcome password = interpret("PASSWORD my secret\n");
  // The password is compared over its full 8 bytes with the length given, because a comparison as
  // C text would stop at the first zero and miss bytes left behind "my".
  EXPECT_EQ(std::string(password.settings.password.data(), 8), std::string("my\0\0\0\0\0\0", 8));
  Outcome misread = interpret("ORIGINATION_ADDR 280/1\n");
  // Without a ":" the leading number is still taken as the zone, so 280/1 gives zone 280, net 0,
  // node 1. The origin line sets the destination too, which is why it can be seen here.
  EXPECT_EQ(misread.settings.message.destination, (NodeAddress{280, 0, 1, 0}));
  Outcome zoneZero = interpret(
      "ORIGINATION_ADDR 1:2/3\nDESTINATION_ADDR 0:5020/2\n"
      "PACKET_TO_ADDR 0:5020/1\n");
  // Both zone 0 addresses are stored as written; the remark does not hold them back.
  EXPECT_EQ(zoneZero.settings.message.destination, (NodeAddress{0, 5020, 2, 0}));
  EXPECT_EQ(zoneZero.settings.packetDestination, (NodeAddress{0, 5020, 1, 0}));
}

// A comment longer than one piece stays a comment: none of its pieces is
// taken for a line of its own, and each still takes a line number. Other
// long lines are read piece by piece.
TEST(ConfigReader, LongCommentStaysAComment) {
  const std::string ok = "ORIGINATION_ADDR 1:2/3\nPACKET_PATH out\n";  // lines 1 and 2
  // 23 characters, a complete PACK line. If it were ever read as a line of its own, it would show
  // up in `packLines`.
  const std::string pack = "PACK sp/* NET a b c DEL";
  // `length` characters: `head`, filler, then `tail`.
  auto line = [](const std::string& head, const std::string& tail, std::size_t length) {
    // `length` leaves out the "\n". It must be at least the sizes of `head` and `tail` together,
    // since the subtraction is unsigned and would wrap to a huge count.
    return head + std::string(length - head.size() - tail.size(), 'x') + tail + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string console;
    // How many PACK lines must be carried out: 0 where the text sits inside a comment, 1 where it
    // opens a piece that is really read.
    std::size_t packLines;
  };
  const std::vector<Case> cases = {
      {"200-character comment, two pieces", ok + line("; ", " " + pack, 200) + "BOGUS\n", bad(5),
       0},
      {"400-character comment, four pieces", ok + line(";", " " + pack, 400) + "BOGUS\n", bad(7),
       0},
      {"indented comment", ok + line("   ; remark ", " " + pack, 200) + "BOGUS\n", bad(5), 0},
      {"nul in the first piece", ok + line(std::string("; a\0", 4), " " + pack, 200) + "BOGUS\n",
       bad(5), 0},
      {"comment piece after a blank one",
       ok + std::string(131, ' ') + line("; ", " " + pack, 200) + "BOGUS\n", bad(6), 0},
      {"comment ending at a piece's end", ok + line(";", "", 131) + pack + "\nBOGUS\n", bad(6), 1},
      {"the next line is read again", ok + line(";", "", 150) + pack + "\n", "", 1},
      {"a tab before the semicolon is no comment", ok + line("\t;", " " + pack, 131 + 23), bad(3),
       1},
      {"a long verb line keeps its pieces",
       ok + "PASSWORD x" + std::string(121, ' ') + pack + "\nBOGUS\n", bad(5), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = interpret(c.text);
    // A comment piece taken for a line would add a message under its own number here, even where
    // it is not a valid PACK line.
    EXPECT_EQ(o.console, c.console);
    EXPECT_EQ(o.packLines.size(), c.packLines);
  }
}

// The identifier and the level are checked together, and a line that fails either check changes
// nothing.
TEST(ConfigReader, CharsetLines) {
  struct Case {
    std::string line;
    std::string charset;  // "" for a bad line
  };
  // ABCDEFGH with 8 characters is the longest identifier taken and ABCDEFGHI with 9 is refused.
  // The level is a single digit from 1 to 4, so "42" fails although it starts with a valid one.
  // The setting is stored as "<id> <level>" with one space, whatever separated the fields.
  const std::vector<Case> cases = {
      {"CHARSET UTF-8 4", "UTF-8 4"},
      {"charset CP866 2", "CP866 2"},
      {"Charset LATIN-1 2", "LATIN-1 2"},
      {"CHARSET IBM_PC 1", "IBM_PC 1"},
      {"CHARSET ABCDEFGH 3", "ABCDEFGH 3"},
      {"CHARSET x 1", "x 1"},
      {"CHARSET UTF-8 4 more fields", "UTF-8 4"},
      {"\tCHARSET\tUTF-8\t4", "UTF-8 4"},
      {"CHARSET ABCDEFGHI 2", ""},
      {"CHARSET ISO8859.1 2", ""},
      {"CHARSET UTF+8 4", ""},
      {"CHARSET UTF-8: 4", ""},
      {"CHARSET \xC3\xA9 2", ""},
      {"CHARSET UTF-8 0", ""},
      {"CHARSET UTF-8 5", ""},
      {"CHARSET UTF-8 42", ""},
      {"CHARSET UTF-8 x", ""},
      {"CHARSET UTF-8 -1", ""},
      {"CHARSET UTF-8", ""},
      {"CHARSET", ""},
      {"CHARSETS UTF-8 4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A bad line leaves the earlier setting as it was.
    Outcome o = interpret("CHARSET CP437 2\n" + c.line + "\n");
    EXPECT_EQ(o.settings.message.charset, c.charset.empty() ? "CP437 2" : c.charset);
    EXPECT_EQ(o.console, c.charset.empty() ? bad(2) : "");
  }
}

// OUTBOUND stands anywhere; the last line counts, one without a directory
// clears it, and a bad flavour is a bad line that keeps the setting before.
TEST(ConfigReader, OutboundLines) {
  struct Case {
    std::string lines;
    std::optional<OutboundSettings> outbound;
    std::vector<std::string> diagnostics;
  };
  const std::string badFlavour =
      "c.cfg:2: bad line: OUTBOUND flavour must be Normal, Crash, Hold, Direct or Immediate";
  // Each accepted line replaces the whole setting: after "a crash", the line "OUTBOUND b" gives
  // the Normal flavour, not the Crash of the line before.
  const std::vector<Case> cases = {
      {"OUTBOUND /ob\n", OutboundSettings{"/ob", FlowFlavour::kNormal}, {}},
      {"OUTBOUND ob crash\n", OutboundSettings{"ob", FlowFlavour::kCrash}, {}},
      {"outbound ob HOLD\n", OutboundSettings{"ob", FlowFlavour::kHold}, {}},
      {"OUTBOUND ob Direct\n", OutboundSettings{"ob", FlowFlavour::kDirect}, {}},
      {"OUTBOUND ob immediate\n", OutboundSettings{"ob", FlowFlavour::kImmediate}, {}},
      {"OUTBOUND ob normal\n", OutboundSettings{"ob", FlowFlavour::kNormal}, {}},
      {"OUTBOUND a crash\nOUTBOUND b\n", OutboundSettings{"b", FlowFlavour::kNormal}, {}},
      {"OUTBOUND a crash\nOUTBOUND\n", std::nullopt, {}},
      {"OUTBOUND a crash\nOUTBOUND b soon\n",
       OutboundSettings{"a", FlowFlavour::kCrash},
       {badFlavour}},
      {"OUTBOUND a\nOUTBOUND b hold now\n",
       OutboundSettings{"b", FlowFlavour::kHold},
       {"c.cfg:2: fields after field 3 ignored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    Outcome o = interpret(c.lines);
    // Stops the test on a mismatch, because the checks below dereference the reader's value
    // whenever the case expects one.
    ASSERT_EQ(o.settings.outbound.has_value(), c.outbound.has_value());
    if (c.outbound) {
      EXPECT_EQ(o.settings.outbound->directory, c.outbound->directory);
      EXPECT_EQ(o.settings.outbound->flavour, c.outbound->flavour);
    }
    EXPECT_EQ(o.diagnostics, c.diagnostics);
    // The console stays empty for a case without diagnostics and for the ignored-field remark;
    // only the bad flavour counts as a bad line.
    EXPECT_EQ(o.console, c.diagnostics.empty() || c.diagnostics[0] != badFlavour ? "" : bad(2));
  }
}

TEST(ConfigReader, CharsetStandsAnywhereAndCountsFromItsLine) {
  RunSettings start;
  EXPECT_EQ(start.message.charset, "") << "no CHRS line unless asked for";
  Outcome o = interpret(
      "CHARSET LATIN-1 2\n"
      "ORIGINATION_ADDR 1:2/3\n"
      "PACKET_PATH out\n"
      "PACK a NET b c d\n"
      "CHARSET UTF-8 4\n"
      "PACK a NET b c d\n"
      "CHARSET UTF-8 9\n"
      "PACK a NET b c d\n");
  EXPECT_EQ(o.console, bad(7));
  EXPECT_EQ(o.charsetsAtPackLines, (std::vector<std::string>{"LATIN-1 2", "UTF-8 4", "UTF-8 4"}));
}

// LOG_FILE needs nothing before it; every accepted one is handed over.
// Each message verb sets its part of the message settings, or refuses the
// line and leaves the earlier setting as it was.
TEST(ConfigReader, MessageVerbLines) {
  // Holds all four settings for each case, so a verb that touched another verb's setting would be
  // noticed.
  struct Case {
    std::string line;
    std::uint16_t attributes;
    std::string origin;
    bool msgid;
    bool tzutc;
    std::string refusal;  // "" when the line is taken
  };
  // What the lines before each case set.
  const std::string before = "ATTRIBUTES Crash\nORIGIN Old\nNETMAIL_MSGID\nTZUTC\n";
  const std::string stored =
      "attribute \"Hold\" belongs to a stored message base, not to a packed message (the first "
      "hop's Hold or Crash is the flavour of the outbound)";
  // ATTRIBUTES replaces the earlier list: Private after Crash gives 0x0001, not 0x0003. One
  // unknown or unsuitable word refuses the whole line, so "Private Hold" leaves 0x0002. ORIGIN
  // takes the rest of the line, drops the blanks around it and keeps those inside, as in "A  B";
  // without text it clears the setting. The two switches take nothing or "off", and even "on" is
  // refused.
  const std::vector<Case> cases = {
      {"ATTRIBUTES Private", 0x0001, "Old", true, true, ""},
      {"attributes private crash ReturnReceiptRequest AuditRequest", 0x5003, "Old", true, true, ""},
      {"ATTRIBUTES", 0, "Old", true, true, ""},
      {"ATTRIBUTES Private Hold", 0x0002, "Old", true, true, stored},
      {"ATTRIBUTES Privat", 0x0002, "Old", true, true,
       "unknown attribute \"Privat\" (Private, Crash, ReturnReceiptRequest and AuditRequest are "
       "known)"},
      {"ORIGIN  My BBS, Somewhere  ", 0x0002, "My BBS, Somewhere", true, true, ""},
      {"\tOrigin\tA  B", 0x0002, "A  B", true, true, ""},
      {"ORIGIN", 0x0002, "", true, true, ""},
      {"ORIGIN a\tb", 0x0002, "Old", true, true, "ORIGIN text holds the control byte 0x09"},
      {"ORIGIN a\x1b[2J", 0x0002, "Old", true, true, "ORIGIN text holds the control byte 0x1B"},
      {"ORIGINS x", 0x0002, "Old", true, true, "unknown verb \"ORIGINS\""},
      {"NETMAIL_MSGID off", 0x0002, "Old", false, true, ""},
      {"netmail_msgid OFF", 0x0002, "Old", false, true, ""},
      {"NETMAIL_MSGID", 0x0002, "Old", true, true, ""},
      {"NETMAIL_MSGID on", 0x0002, "Old", true, true,
       "NETMAIL_MSGID takes nothing (on) or \"off\""},
      {"TZUTC off", 0x0002, "Old", true, false, ""},
      {"TZUTC", 0x0002, "Old", true, true, ""},
      {"TZUTC +0100", 0x0002, "Old", true, true, "TZUTC takes nothing (on) or \"off\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Outcome o = interpret(before + c.line + "\n");
    EXPECT_EQ(o.settings.message.netmailAttributes, c.attributes);
    EXPECT_EQ(o.settings.message.originText, c.origin);
    EXPECT_EQ(o.settings.message.netmailMsgid, c.msgid);
    EXPECT_EQ(o.settings.message.tzutc, c.tzutc);
    EXPECT_EQ(o.console, c.refusal.empty() ? "" : bad(5));
    EXPECT_EQ(o.diagnostics, c.refusal.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{refused(5, c.refusal)});
  }
}

// Off until a line sets them; each applies to the PACK lines after it, and
// the last line counts.
TEST(ConfigReader, MessageVerbsApplyToThePackLinesAfterThem) {
  // Fresh settings, to check the defaults before any line has been read.
  RunSettings start;
  EXPECT_EQ(start.message.netmailAttributes, 0);
  EXPECT_EQ(start.message.originText, "");
  EXPECT_FALSE(start.message.netmailMsgid);
  EXPECT_FALSE(start.message.tzutc);
  Outcome o = interpret(
      "ORIGINATION_ADDR 1:2/3\n"
      "PACKET_PATH out\n"
      "PACK a NET b c d\n"
      "ATTRIBUTES Private\n"
      "ORIGIN First\n"
      "TZUTC\n"
      "PACK a NET b c d\n"
      "ATTRIBUTES Crash\n"
      "ORIGIN Second\n"
      "NETMAIL_MSGID\n"
      "PACK a NET b c d\n"
      "ATTRIBUTES\n"
      "ORIGIN\n"
      "NETMAIL_MSGID off\n"
      "TZUTC off\n"
      "PACK a NET b c d\n");
  EXPECT_EQ(o.console, "");
  // Must hold before the loop below, which indexes four entries.
  ASSERT_EQ(o.messagesAtPackLines.size(), 4u);
  struct Expected {
    std::uint16_t attributes;
    const char* origin;
    bool msgid;
    bool tzutc;
  };
  // One row per PACK line. TZUTC is set once before the second and is still on at the third, as a
  // setting lasts until a line changes it; the fourth row shows all of them cleared again.
  const Expected expected[] = {
      {0, "", false, false},
      {0x0001, "First", false, true},
      {0x0002, "Second", true, true},
      {0, "", false, false},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("PACK line " + std::to_string(i + 1));
    const MessageSettings& m = o.messagesAtPackLines[i];
    EXPECT_EQ(m.netmailAttributes, expected[i].attributes);
    EXPECT_EQ(m.originText, expected[i].origin);
    EXPECT_EQ(m.netmailMsgid, expected[i].msgid);
    EXPECT_EQ(m.tzutc, expected[i].tzutc);
  }
}

// The origin line keeps its address whole within 79 bytes: the text is cut
// for the origin address as it stands, at its ORIGIN line and again at an
// ORIGINATION_ADDR line after it that needs more room, at a character's
// boundary under UTF-8. Each cut is reported with its line; the run counts
// it (status 8) and goes on.
TEST(ConfigReader, OriginTextCutToTheLineIsReported) {
  const std::string text(70, 'x');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  Outcome o = interpret(
      "ORIGINATION_ADDR 2:280/17\n"
      "ORIGIN " +
      text +
      "\n"
      "ORIGINATION_ADDR 2:280/17\n"
      "ORIGINATION_ADDR 21:32767/32767.9999\n"
      "CHARSET UTF-8 4\n"
      "ORIGINATION_ADDR 2:280/17\n"
      "ORIGIN " +
      std::string(53, 'y') + euro +
      "\n"
      "ORIGIN Short\n"
      "ORIGINATION_ADDR 21:32767/32767.9999\n");
  EXPECT_EQ(o.console, "");
  // " * Origin: " 11 bytes, " (2:280/17.0)" 13: 55 left; with the long
  // address 46.
  EXPECT_EQ(o.diagnostics,
            (std::vector<std::string>{
                "c.cfg:2: ORIGIN text cut to 55 bytes: the origin line of 2:280/17.0 holds 79",
                "c.cfg:4: ORIGIN text cut to 46 bytes: the origin line of 21:32767/32767.9999 "
                "holds 79",
                "c.cfg:7: ORIGIN text cut to 53 bytes: the origin line of 2:280/17.0 holds 79"}));
  EXPECT_EQ(o.reports, 3);
  EXPECT_EQ(o.settings.message.originText, "Short");

  // A run of its own for the stored text, because the run above replaces the cut text with "Short"
  // before it ends.
  Outcome cut = interpret("ORIGINATION_ADDR 2:280/17\nORIGIN " + text + "\n");
  EXPECT_EQ(cut.settings.message.originText, std::string(55, 'x'));
}

TEST(ConfigReader, LogFileLinesStandAnywhere) {
  Outcome o = interpret(
      "log_file first.log\n"
      "ORIGINATION_ADDR 1:2/3\n"
      "PACKET_PATH out\n"
      "PACK a NET b c d\n"
      "LOG_FILE /var/log/ftn/second.log ignored\n");
  EXPECT_EQ(o.console, "");
  EXPECT_EQ(o.diagnostics, std::vector<std::string>{"c.cfg:5: fields after field 2 ignored"});
  EXPECT_EQ(o.logFiles, (std::vector<std::string>{"first.log", "/var/log/ftn/second.log"}));
}

TEST(ConfigReader, VerbsSetTheRunSettings) {
  // PASSWORD and STRIP come twice: the later "ab" must replace all 8 bytes, with zeros after it,
  // and a STRIP without text must clear the marker. PACK stands between them with fields beyond
  // the seventh, which do not stop it from being carried out.
  Outcome o = interpret(
      "PASSWORD LONGPASSWORD\n"
      "STRIP 12345678901234\n"
      "ORIGINATION_ADDR 2:280/17.3\n"
      "DESTINATION_ADDR 2:280/1.5\n"
      "PACKET_PATH outbound\n"
      "PACK in/*.TXT LOCAL Robot All Daily_news DEL extra fields\n"
      "PASSWORD ab\n"
      "STRIP\n");
  EXPECT_EQ(o.console, "");
  EXPECT_EQ(std::string(o.settings.password.data(), 8), std::string("ab\0\0\0\0\0\0", 8));
  EXPECT_EQ(o.settings.message.cutoffMarker, "");
  EXPECT_EQ(o.settings.message.origin, (NodeAddress{2, 280, 17, 3}));
  EXPECT_EQ(o.settings.message.destination, (NodeAddress{2, 280, 1, 5}));
  EXPECT_EQ(o.packetPaths, std::vector<std::string>{"outbound"});
  // Guards the access to the first entry below.
  ASSERT_EQ(o.packLines.size(), 1u);
  const PackLine& p = o.packLines[0];
  EXPECT_EQ(p.verb, "PACK");
  EXPECT_EQ(p.fileSpecification, "in/*.TXT");
  EXPECT_EQ(p.areaTag, "LOCAL");
  EXPECT_EQ(p.from, "Robot");
  EXPECT_EQ(p.to, "All");
  EXPECT_EQ(p.subject, "Daily_news");
  EXPECT_EQ(p.deleteWord, "DEL");

  // The long values again, without the later lines that replaced them above: 12 characters of
  // password are cut to 8 and 14 of the marker to 10.
  Outcome cut = interpret("PASSWORD LONGPASSWORD\nSTRIP 12345678901234\n");
  EXPECT_EQ(std::string(cut.settings.password.data(), 8), "LONGPASS");
  EXPECT_EQ(cut.settings.message.cutoffMarker, "1234567890");
}

// PACKET_TO_ADDR sets the packet's own destination and nothing else; it
// stands anywhere, and its last line counts. Neither ORIGINATION_ADDR nor
// DESTINATION_ADDR touches it, and it does not stand in for a destination
// the order rules ask for.
TEST(ConfigReader, PacketToAddressStandsAnywhereAndTouchesNothingElse) {
  struct Case {
    std::string what;
    std::string text;
    // std::nullopt stands for no address of its own, in which case the packet goes to the
    // messages' destination.
    std::optional<NodeAddress> packetDestination;
    NodeAddress destination;
    std::string console;
  };
  const std::vector<Case> cases = {
      {"a point's boss", "ORIGINATION_ADDR 2:5020/1234.7\nPACKET_TO_ADDR 2:5020/1234\n",
       NodeAddress{2, 5020, 1234, 0}, NodeAddress{2, 5020, 1234, 7}, ""},
      {"before every address",
       "packet_to_addr 2:5020/1234\nORIGINATION_ADDR 2:5020/1234.7\n"
       "DESTINATION_ADDR 1:105/7\n",
       NodeAddress{2, 5020, 1234, 0}, NodeAddress{1, 105, 7, 0}, ""},
      {"the last line counts", "PACKET_TO_ADDR 1:1/1\nPACKET_TO_ADDR 2:2/2.2\n",
       NodeAddress{2, 2, 2, 2}, NodeAddress{}, ""},
      {"without an address, the messages' destination again",
       "PACKET_TO_ADDR 1:1/1\nPACKET_TO_ADDR\n", std::nullopt, NodeAddress{}, ""},
      {"any address text, as for DESTINATION_ADDR", "PACKET_TO_ADDR 234/56\n",
       NodeAddress{234, 0, 56, 0}, NodeAddress{}, ""},
      {"no destination for PACKET_PATH",
       "ORIGINATION_ADDR 0:1/2\nPACKET_TO_ADDR 2:5020/1234\nPACKET_PATH out\n",
       NodeAddress{2, 5020, 1234, 0}, NodeAddress{0, 1, 2, 0}, bad(3)},
      {"a longer verb is none", "PACKET_TO_ADDRESS 1:1/1\n", std::nullopt, NodeAddress{}, bad(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = interpret(c.text);
    EXPECT_EQ(o.settings.packetDestination, c.packetDestination);
    EXPECT_EQ(o.settings.message.destination, c.destination);
    EXPECT_EQ(o.console, c.console);
  }
}

TEST(ConfigReader, OriginAlsoSetsTheDestination) {
  // No DESTINATION_ADDR is needed: the origin fills the destination, and its zone other than 0 is
  // enough for PACKET_PATH.
  Outcome o = interpret("ORIGINATION_ADDR 9:999/1\nPACKET_PATH out\n");
  EXPECT_EQ(o.settings.message.destination, (NodeAddress{9, 999, 1, 0}));
  EXPECT_EQ(o.packetPaths.size(), 1u);
  // A second origin line overwrites a destination given before it, point included, so a
  // DESTINATION_ADDR has an effect only after the last ORIGINATION_ADDR.
  Outcome again =
      interpret("ORIGINATION_ADDR 1:1/1\nDESTINATION_ADDR 2:2/2\nORIGINATION_ADDR 3:3/3.3\n");
  EXPECT_EQ(again.settings.message.destination, (NodeAddress{3, 3, 3, 3}));
}

TEST(ConfigReader, RejectedPacketPathDoesNotBlockALaterOne) {
  // "early" is refused for want of an address and never reaches the recorder, so "late" is the
  // first path accepted and not a second one.
  Outcome o = interpret("PACKET_PATH early\nORIGINATION_ADDR 1:2/3\nPACKET_PATH late\n");
  EXPECT_EQ(o.console, bad(1));
  EXPECT_EQ(o.packetPaths, std::vector<std::string>{"late"});
}

TEST(ConfigReader, LongLineNumbersDoNotWrap) {
  // 40000 empty lines, each counted though it does nothing. The number 40001 is above 32767, so a
  // signed 16-bit counter would show up here as a wrong number in the message.
  std::string text(40000, '\n');
  text += "BOGUS\n";
  EXPECT_EQ(interpret(text).console, bad(40001));
}

TEST(NodeAddress, AddressTexts) {
  struct Case {
    std::string text;
    NodeAddress address;
  };
  // The mark before a number decides which part it is, so "1.5:2/3" has point 5 although the point
  // comes early. A part without digits is 0, as the net in "+5:x/.9". 65536 wraps to 0, but the
  // 20-digit number gives 65535: it is too large to be held at all and does not wrap the same way.
  const std::vector<Case> cases = {
      {"1:234/56.7", {1, 234, 56, 7}}, {"1:234/56", {1, 234, 56, 0}},
      {"234/56", {234, 0, 56, 0}},     {"1:65536/2", {1, 0, 2, 0}},
      {"1:65535/2", {1, 65535, 2, 0}}, {"-1:2/3", {65535, 2, 3, 0}},
      {"+5:x/.9", {5, 0, 0, 9}},       {"junk", {0, 0, 0, 0}},
      {"1.5:2/3", {1, 2, 3, 5}},       {"99999999999999999999:1/1", {65535, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseNodeAddress(c.text), c.address);
  }
}

TEST(TextUtil, LeadingSpacesAndCaseFolding) {
  // Two spaces, a tab, a letter and a space: only the two spaces go, as the tab ends the run and
  // the trailing space is not looked at.
  std::string text = "  \tx ";
  EXPECT_EQ(stripLeadingSpaces(text), "\tx ");
  std::string spaces = "   ";
  // Text made of spaces alone must become empty and not run past its end.
  EXPECT_EQ(stripLeadingSpaces(spaces), "");
  EXPECT_TRUE(equalsIgnoringCase("del", "DEL"));
  EXPECT_TRUE(equalsIgnoringCase("Net", "NET"));
  // A common beginning is not enough; the lengths have to match as well.
  EXPECT_FALSE(equalsIgnoringCase("NET2", "NET"));
  // In LATIN-1 these two bytes are the small and the capital form of one letter. They stay
  // different because bytes outside ASCII are not folded.
  EXPECT_FALSE(equalsIgnoringCase("\xE4", "\xC4"));
}

}  // namespace
}  // namespace postbag
