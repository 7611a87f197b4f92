#include "packet/heading_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/platform_doubles.h"

namespace postbag {
namespace {

// The fields findHeadingLines looks for: To alone, or all three.
constexpr HeadingModes kToOnly{.toMode = HeadingMode::LookupRequired};
constexpr HeadingModes kEveryField{HeadingMode::LookupRequired, HeadingMode::LookupRequired,
                                   HeadingMode::LookupRequired};

using testkit::MemorySourceFile;

struct TakeCase {
  std::string line;  // as read, with its line end
  std::string value;
};

// The cases of one taker.
struct TakerCases {
  const char* taker;
  std::string (*take)(std::string_view, TextCut);
  std::vector<TakeCase> cases;
};

TEST(HeadingLookup, ValuesTakenFromHeadingLines) {
  const std::vector<TakeCase> toCases = {
      {"To: first.last@x\r\n", "first last"},
      {"To: Display Name <first@x>\r\n", "first"},
      {"To: Display Name\r\n", "Name"},
      {"To:first@x\r\n", "first"},
      {"To:\tfirst@x\r\n", "first"},
      {"To: first_last@x\r\n", "first_last"},
      {"To:\r\n", ""},
      {"To: \r\n", ""},
      {"To: Name\n", "Name"},    // LF alone is a line end too
      {"To: Name", "Name"},      // the last line without a line end
      {"To: Name\r", "Name\r"},  // CR without LF is no line end
      {"To: " + std::string(40, 'a') + "@x\r\n", std::string(35, 'a')},
  };
  const std::vector<TakeCase> fromCases = {
      {"From: Display Name <first.last@x>\r\n", "first.last@x"},
      {"From: first@x (Display Name)\r\n", "first@x"},
      {"From: Display Name\r\n", "Name"},
      {"From:first@x\r\n", "first@x"},
      {"From:\tfirst@x\r\n", "first@x"},
      {"From:\t\tfirst@x\r\n", "first@x"},
      {"From: first@x\tName\r\n", "first@x"},
      {"From: \r\n", ""},
      {"From:\r\n", ""},
      {"From:", ""},
      {"From: a@" + std::string(40, 'h') + ">\r\n", "a@" + std::string(33, 'h')},
      {"From: " + std::string(30, 'n') + "@hh >\r\n", std::string(30, 'n') + "@hh"},
  };
  const std::vector<TakeCase> subjectCases = {
      {"Subject:    Weekly report\r\n", "Weekly report"},
      {"Subject: Weekly report", "Weekly report"},
      {"Subject:\tTabbed\r\n", "\tTabbed"},
      {"Subject:\r\n", ""},
      {"Subject:     \r\n", ""},
      {"Subject: " + std::string(80, 's') + "\r\n", std::string(71, 's')},
  };
  const TakerCases takers[] = {
      {"takeToName", takeToName, toCases},
      {"takeFromName", takeFromName, fromCases},
      {"takeSubject", takeSubject, subjectCases},
  };
  for (const TakerCases& t : takers) {
    for (const TakeCase& c : t.cases) {
      SCOPED_TRACE(std::string(t.taker) + ": " + c.line);
      EXPECT_EQ(t.take(c.line, TextCut::kUndeclared), c.value);
    }
  }
}

// Without a declared character set, a field cut to its capacity must not end
// in half a UTF-8 character: a reader shows such a field with a broken last
// letter, or not at all. Text that is not UTF-8 (CP866, Latin-1) is cut at
// the capacity as it is.
TEST(HeadingLookup, UndeclaredCutsLeaveOutAUtf8CharacterTheyWouldSplit) {
  auto times = [](int n, const std::string& text) {
    std::string all;
    for (int i = 0; i < n; ++i) all += text;
    return all;
  };
  const std::string es = "\xD0\xA1";            // Cyrillic "С", two bytes
  const std::string euro = "\xE2\x82\xAC";      // three bytes
  const std::string face = "\xF0\x9F\x98\x80";  // four bytes
  // "Объявление клуба " in CP866: its bytes are no UTF-8.
  const std::string cp866 = "\x8E\xA1\xEA\xEF\xA2\xAB\xA5\xAD\xA8\xA5 \xAA\xAB\xE3\xA1\xA0 ";
  const std::string cp866Subject = times(5, cp866).substr(0, 80);
  const std::vector<TakeCase> subjectCases = {
      {"Subject: " + times(40, es) + "\r\n", times(35, es)},
      {"Subject: " + cp866Subject + "\r\n", cp866Subject.substr(0, 71)},
      {"Subject: " + std::string(69, 'a') + euro + "\r\n", std::string(69, 'a')},
      {"Subject: " + std::string(70, 'a') + euro + "\r\n", std::string(70, 'a')},
      {"Subject: " + std::string(68, 'a') + face + "\r\n", std::string(68, 'a')},
      {"Subject: " + std::string(67, 'a') + face + "b\r\n", std::string(67, 'a') + face},
      {"Subject: " + std::string(69, 'a') + es + "b\r\n", std::string(69, 'a') + es},
      // Leading spaces are gone before the cut.
      {"Subject:   " + times(40, es) + "\r\n", times(35, es)},
      // Not UTF-8 before the cut: the bytes up to the capacity.
      {"Subject: \xE1" + std::string(69, 'a') + es + "\r\n",
       "\xE1" + std::string(69, 'a') + "\xD0"},
      {"Subject: \xC0\xAF" + std::string(68, 'a') + es + "\r\n",
       "\xC0\xAF" + std::string(68, 'a') + "\xD0"},
      {"Subject: \xED\xA0\x80" + std::string(67, 'a') + es + "\r\n",
       "\xED\xA0\x80" + std::string(67, 'a') + "\xD0"},
      // A lead byte the next byte does not continue is no character.
      {"Subject: " + std::string(70, 'a') + "\xD0x\r\n", std::string(70, 'a') + "\xD0"},
      {"Subject: " + std::string(69, 'a') + "\xE2\x82x\r\n", std::string(69, 'a') + "\xE2\x82"},
      {"Subject: " + std::string(70, 'a') + "\xF5\x80\x80\x80\r\n", std::string(70, 'a') + "\xF5"},
  };
  const std::vector<TakeCase> toCases = {
      {"To: " + times(20, es) + "@x\r\n", times(17, es)},
      {"To: " + std::string(33, 'a') + euro + euro + "@x\r\n", std::string(33, 'a')},
      {"To: " + std::string(34, 'a') + face + "@x\r\n", std::string(34, 'a')},
      {"To: " + std::string(32, 'a') + euro + "b@x\r\n", std::string(32, 'a') + euro},
      {"To: " + std::string(34, 'a') + "\xA1\xA1@x\r\n", std::string(34, 'a') + "\xA1"},
  };
  const std::vector<TakeCase> fromCases = {
      {"From: <" + times(20, es) + "@x>\r\n", times(17, es)},
      {"From: " + std::string(32, 'n') + face + "@h>\r\n", std::string(32, 'n')},
      {"From: " + std::string(33, 'n') + euro + "@h>\r\n", std::string(33, 'n')},
      {"From: " + std::string(34, 'n') + es + "@h>\r\n", std::string(34, 'n')},
      {"From: " + std::string(33, 'n') + es + "@h>\r\n", std::string(33, 'n') + es},
      // A stop right behind the kept bytes ends the name where it would.
      {"From: " + std::string(34, 'n') + "\xD0\r\n", std::string(34, 'n') + "\xD0"},
  };
  const TakerCases takers[] = {
      {"takeToName", takeToName, toCases},
      {"takeFromName", takeFromName, fromCases},
      {"takeSubject", takeSubject, subjectCases},
  };
  for (const TakerCases& t : takers) {
    for (std::size_t i = 0; i < t.cases.size(); ++i) {
      SCOPED_TRACE(std::string(t.taker) + " case " + std::to_string(i + 1));
      EXPECT_EQ(t.take(t.cases[i].line, TextCut::kUndeclared), t.cases[i].value);
    }
  }
}

// With a CHARSET line, the cut follows the set it declares. In CP866 the
// letters "таблица" are E2 A0 A1 AB A8 E6 A0, whose first three bytes also
// read as one UTF-8 character: a cut at 71 across them keeps "та" in CP866,
// where the undeclared rule would drop both letters. Declared UTF-8 keeps
// whole characters also behind bytes that are no UTF-8.
TEST(HeadingLookup, CutsFollowTheDeclaredCharacterSet) {
  struct Case {
    std::string charset;  // as the CHARSET line sets it; "" for none
    std::string (*take)(std::string_view, TextCut);
    std::string line;
    std::string value;
  };
  const std::string ascii69(69, 'a'), ascii70(70, 'a');
  const std::string tablica = "\xE2\xA0\xA1\xAB\xA8\xE6\xA0";  // CP866
  const std::string eAcute = "\xC3\xA9";                       // UTF-8 "é"
  const std::string euro = "\xE2\x82\xAC";
  const std::vector<Case> cases = {
      {"", takeSubject, "Subject: " + ascii69 + tablica + "\r\n", ascii69},
      {"CP866 2", takeSubject, "Subject: " + ascii69 + tablica + "\r\n", ascii69 + "\xE2\xA0"},
      {"IBMPC 2", takeSubject, "Subject: " + ascii69 + tablica + "\r\n", ascii69 + "\xE2\xA0"},
      {"LATIN-1 2", takeSubject, "Subject: " + ascii70 + eAcute + "\r\n", ascii70 + "\xC3"},
      {"UTF-8 4", takeSubject, "Subject: " + ascii70 + eAcute + "\r\n", ascii70},
      {"utf-8 4", takeSubject, "Subject: " + ascii70 + eAcute + "\r\n", ascii70},
      {"UTF-8 4", takeSubject, "Subject: " + ascii69 + euro + "\r\n", ascii69},
      // Bytes that are no UTF-8 count one each; the cut still keeps whole
      // characters behind them, where the undeclared rule cuts at 71.
      {"UTF-8 4", takeSubject, "Subject: \xE1" + ascii69 + eAcute + "\r\n", "\xE1" + ascii69},
      {"", takeSubject, "Subject: \xE1" + ascii69 + eAcute + "\r\n", "\xE1" + ascii69 + "\xC3"},
      {"UTF-8 4", takeSubject, "Subject: " + ascii69 + "\xD0x" + eAcute + "\r\n",
       ascii69 + "\xD0x"},
      {"CP866 2", takeToName, "To: " + std::string(33, 'a') + euro + "@x\r\n",
       std::string(33, 'a') + "\xE2\x82"},
      {"UTF-8 4", takeToName, "To: " + std::string(33, 'a') + euro + "@x\r\n",
       std::string(33, 'a')},
      {"CP866 2", takeFromName, "From: " + std::string(34, 'n') + eAcute + "@h>\r\n",
       std::string(34, 'n') + "\xC3"},
      {"UTF-8 4", takeFromName, "From: " + std::string(34, 'n') + eAcute + "@h>\r\n",
       std::string(34, 'n')},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i + 1) + ", charset \"" + c.charset + "\"");
    EXPECT_EQ(c.take(c.line, textCutFor(c.charset)), c.value);
  }
}

TEST(HeadingLookup, ModesComeFromTheWholeField) {
  struct ModeCase {
    std::string field;
    HeadingMode mode;
    std::string converted;
  };
  const std::vector<ModeCase> cases = {
      {"?", HeadingMode::LookupRequired, "?"},
      {"!", HeadingMode::LookupOrDefault, "!"},
      {"??", HeadingMode::Fixed, "??"},
      {"?_", HeadingMode::Fixed, "? "},
      {"Weekly_report", HeadingMode::Fixed, "Weekly report"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.field);
    const PackLine line{"PACK", "x", "NET", c.field, c.field, c.field, ""};
    HeadingModes modes = decideHeadingModes(line);
    EXPECT_EQ(modes.toMode, c.mode);
    EXPECT_EQ(modes.fromMode, c.mode);
    EXPECT_EQ(modes.subjectMode, c.mode);
    if (c.mode != HeadingMode::Fixed) continue;
    // A fixed text reaches the heading with its underscores as spaces.
    MemorySourceFile file("");
    MessageHeading heading = resolveMessageHeading(line, modes, file, TextCut::kUndeclared);
    EXPECT_EQ(heading.toName, c.converted);
    EXPECT_EQ(heading.fromName, c.converted);
    EXPECT_EQ(heading.subject, c.converted);
  }
}

TEST(HeadingLookup, FirstLineOfEachKindAtALineStartDecides) {
  struct FindCase {
    const char* name;
    std::string source;
    std::optional<std::string> to;
  };
  const std::string longLine = std::string(131, 'x') + "To: hidden@x\r\n";
  const std::vector<FindCase> cases = {
      {"anywhere in the file", "body\r\nTo: a@x\r\n", "To: a@x\r\n"},
      {"first one decides, even when empty", "To:\r\nTo: b@x\r\n", "To:\r\n"},
      {"other capitals are no keyword", "TO: a@x\r\nto: b@x\r\n", std::nullopt},
      {"space before keyword", " To: a@x\r\n", std::nullopt},
      {"continuation of a long line is no line start", longLine, std::nullopt},
      {"line after a long line is one", longLine + "To: c@x\r\n", "To: c@x\r\n"},
      {"piece is at most 131 bytes", "To: " + std::string(200, 'y'),
       "To: " + std::string(127, 'y')},
      {"nul ends a piece's text", std::string("To: a\0b@x\r\n", 11), "To: a"},
      {"lf alone separates lines", "x\nTo: d@x\n", "To: d@x\n"},
      {"cr alone does not", "x\rTo: d@x\r", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      MemorySourceFile file(c.source, chunk);
      HeadingLines lines = findHeadingLines(file, kToOnly);
      EXPECT_EQ(lines.to, c.to);
      EXPECT_EQ(file.position(), 0u);
    }
  }
}

TEST(HeadingLookup, OnePassStopsOnceEveryKindIsFound) {
  std::string source = "Subject: s\r\nFrom: f@x\r\nTo: t@x\r\n" + std::string(1 << 20, 'b');
  MemorySourceFile file(source, 4096);
  HeadingLines lines = findHeadingLines(file, kEveryField);
  EXPECT_EQ(lines.to, "To: t@x\r\n");
  EXPECT_EQ(lines.from, "From: f@x\r\n");
  EXPECT_EQ(lines.subject, "Subject: s\r\n");
  EXPECT_LT(file.totalRead, 64u * 1024 + 1);
  EXPECT_EQ(file.rewinds, 1);

  // Without heading lines the file is read once, not once per field.
  MemorySourceFile plain(std::string(1 << 20, 'b'), 4096);
  findHeadingLines(plain, kEveryField);
  EXPECT_EQ(plain.totalRead, 1u << 20);
  EXPECT_EQ(plain.position(), 0u);
}

struct ResolveCase {
  const char* name;
  std::string to, from, subject;  // PACK line fields, underscores converted
  std::string source;
  MessageHeading expected;
};

TEST(HeadingLookup, ResolvingDefaultsAndRedirection) {
  const std::string full = "From: Ann <ann@x>\r\nTo: Bob <bob@y>\r\nSubject: Hi there\r\n\r\nbody";
  const std::vector<ResolveCase> cases = {
      {"all fixed",
       "Bob B",
       "Ann A",
       "Fixed subject",
       full,
       {"Bob B", "Ann A", "Fixed subject", false}},
      {"all looked up", "?", "?", "?", full, {"bob", "ann@x", "Hi there", false}},
      {"required to missing", "?", "!", "!", "body", {"Sysop", "Unknown", "Unknown", true}},
      {"optional to missing", "!", "!", "!", "body", {"All", "Unknown", "Unknown", false}},
      {"required from missing redirects a fixed to",
       "Bob",
       "?",
       "S",
       "To: x@y\r\n",
       {"Sysop", "Unknown", "S", true}},
      {"required from missing redirects a found to",
       "?",
       "?",
       "!",
       "To: x@y\r\n",
       {"Sysop", "Unknown", "Unknown", true}},
      {"required subject empty",
       "All",
       "R",
       "?",
       "Subject:   \r\n",
       {"Sysop", "R", "Unknown", true}},
      {"empty to value counts as missing", "!", "R", "S", "To: \r\n", {"All", "R", "S", false}},
      {"underscores in looked-up values stay",
       "?",
       "!",
       "!",
       "To: a_b@x\r\n",
       {"a_b", "Unknown", "Unknown", false}},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    PackLine line{"PACK", "x", "NET", c.from, c.to, c.subject, ""};
    HeadingModes modes = decideHeadingModes(line);
    MemorySourceFile file(c.source, 5);
    MessageHeading heading = resolveMessageHeading(line, modes, file, TextCut::kUndeclared);
    EXPECT_EQ(heading.toName, c.expected.toName);
    EXPECT_EQ(heading.fromName, c.expected.fromName);
    EXPECT_EQ(heading.subject, c.expected.subject);
    EXPECT_EQ(heading.headingIncomplete, c.expected.headingIncomplete);
    EXPECT_EQ(file.position(), 0u);
    EXPECT_EQ(line.to, c.to) << "the PACK line's own text never changes";
  }
}

TEST(HeadingLookup, AllFixedFieldsLeaveTheSourceUnread) {
  PackLine line{"PACK", "x", "NET", "A", "B", "C", ""};
  HeadingModes modes = decideHeadingModes(line);
  MemorySourceFile file("To: x@y\r\n");
  resolveMessageHeading(line, modes, file, TextCut::kUndeclared);
  EXPECT_EQ(file.totalRead, 0u);
  EXPECT_EQ(file.rewinds, 0);
}

}  // namespace
}  // namespace postbag

namespace postbag {
namespace {

// The scan looks at many bytes at a time: a heading line is met at every
// offset from the start of the bytes handed in, however they are split, and
// a line start that only looks like one (a keyword's first letter, a
// keyword cut by a NUL, one not at a line start) is not taken.
TEST(HeadingLookup, TheScanMeetsALineAtEveryOffsetAndSplit) {
  struct ScanCase {
    const char* name;
    std::string line;
    std::optional<std::string> subject;
  };
  const std::vector<ScanCase> cases = {
      {"a subject line", "\nSubject: s\r\n", "Subject: s\r\n"},
      {"a first letter alone", "\nSub ject\r\n", std::nullopt},
      {"a keyword cut by a NUL", std::string("\nSub\0ject: s\r\n", 14), std::nullopt},
      {"not at a line start", "\rSubject: s\r\n", std::nullopt},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t offset = 0; offset < 40; ++offset) {
      std::string bytes = std::string(offset, 'S') + c.line + "SSS\nTSS\nFSS\n";
      for (std::size_t split = 0; split <= bytes.size(); ++split) {
        HeadingLineScan scan(kEveryField);
        scan.scan(std::string_view(bytes).substr(0, split));
        scan.scan(std::string_view(bytes).substr(split));
        scan.finish();
        ASSERT_EQ(scan.lines().subject, c.subject) << "offset " << offset << " split " << split;
        EXPECT_FALSE(scan.lines().to.has_value());
      }
    }
  }
}

}  // namespace
}  // namespace postbag
