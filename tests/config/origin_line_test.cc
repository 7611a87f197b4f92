/*
 * Checks how the text of an origin line is read from the configuration and then cut so that the
 * finished line fits. Reading trims the outer blanks and refuses control bytes. Fitting gives up
 * text, not address, and the cut depends on the declared character set.
 */
#include "config/origin_line.h"

#include <gtest/gtest.h>

#include <string>

namespace postbag {
namespace {

TEST(OriginLine, ReadsTheTextBetweenItsBlanks) {
  struct Case {
    const char* rest;
    const char* text;
    const char* refusal;
  };
  // A tab is trimmed at either end but refused inside the text. The \x01 literal is split because
  // the b after it is a hex digit and would join the escape.
  const Case cases[] = {
      {" My BBS, Somewhere\n", "My BBS, Somewhere", ""},
      {"\t  two  blanks kept \t\n", "two  blanks kept", ""},
      {"", "", ""},
      {"   \n", "", ""},
      {" Caf\xC3\xA9 \xE2\x80\x94 Z\xC3\xBCrich\n", "Caf\xC3\xA9 \xE2\x80\x94 Z\xC3\xBCrich", ""},
      {" a\tb\n", "unchanged", "ORIGIN text holds the control byte 0x09"},
      {" a\x01"
       "b",
       "unchanged", "ORIGIN text holds the control byte 0x01"},
      {" a\x1B[2Jb", "unchanged", "ORIGIN text holds the control byte 0x1B"},
      {" a\x7F", "unchanged", "ORIGIN text holds the control byte 0x7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    // The preset value tells the outcomes apart: a refusal leaves it standing, while blank input
    // succeeds and replaces it with an empty text.
    std::string text = "unchanged";
    EXPECT_EQ(readOriginText(c.rest, &text).reason, c.refusal);
    EXPECT_EQ(text, c.text);
  }
}

TEST(OriginLine, FitsSeventyNineBytesKeepingTheAddress) {
  const NodeAddress shortAddress{2, 5, 1, 0};             // 2:5/1.0
  // This address takes 22 bytes with its blank and parentheses, which leaves 79 - 11 - 22 = 46 for
  // the text.
  const NodeAddress longAddress{21, 32767, 32767, 9999};  // 21:32767/32767.9999
  // " * Origin: " is 11 bytes, " (2:5/1.0)" 10: 58 bytes of text fit.
  const std::string fits58(58, 'x');
  struct Case {
    const char* name;
    std::string text;
    NodeAddress origin;
    TextCut cut;
    std::string fitted;
  };
  // After 56 bytes it would end at 59, one past the room of 58, so the cut falls back to 56; after
  // 57, a single-byte set keeps its first byte.
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"fits whole", fits58, shortAddress, TextCut::kUtf8, fits58},
      {"one byte more", fits58 + "y", shortAddress, TextCut::kUtf8, fits58},
      {"longer address, less room", fits58, longAddress, TextCut::kUtf8, std::string(46, 'x')},
      {"never inside a UTF-8 character", std::string(56, 'x') + euro, shortAddress, TextCut::kUtf8,
       std::string(56, 'x')},
      {"undeclared UTF-8 cut as UTF-8", std::string(57, 'x') + euro, shortAddress,
       TextCut::kUndeclared, std::string(57, 'x')},
      {"a single-byte set at the byte", std::string(57, 'x') + euro, shortAddress,
       TextCut::kSingleByte, std::string(57, 'x') + "\xE2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    bool cut = fitOriginText(text, c.origin, c.cut);
    // The result must be true exactly when the text was shortened.
    EXPECT_EQ(cut, c.text != c.fitted);
    EXPECT_EQ(text, c.fitted);
    EXPECT_LE(originLine(text, c.origin).size(), kOriginLineCapacity);
  }
  EXPECT_EQ(originLine("My BBS", shortAddress), " * Origin: My BBS (2:5/1.0)");
  // 11 + 58 + 10 bytes fill the line to its last byte.
  EXPECT_EQ(originLine(fits58, shortAddress).size(), 79u);
}

}  // namespace
}  // namespace postbag
