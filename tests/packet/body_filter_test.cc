#include "packet/body_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/body_rules.h"
#include "support/bytes.h"

namespace postbag {
namespace {

using testkit::firstDifference;

// The body the byte-at-a-time reference model gives.
std::string referenceBody(const std::string& source, const std::string& marker) {
  return testkit::applyBodyRules(source, marker).body;
}

// Feeds `source` to a filter in blocks of the given sizes (cycling).
std::string filterInBlocks(const std::string& source, const std::string& marker,
                           const std::vector<std::size_t>& blockSizes) {
  BodyFilter filter(marker);
  std::string out;
  std::vector<char> buffer;
  std::size_t at = 0;
  for (std::size_t i = 0; at < source.size() && !filter.complete(); ++i) {
    std::size_t n = std::min(blockSizes[i % blockSizes.size()], source.size() - at);
    buffer.resize(n);
    std::size_t produced = filter.filter(source.data() + at, n, buffer.data());
    out.append(buffer.data(), produced);
    at += n;
  }
  return out;
}

struct BodyCase {
  const char* name;
  std::string source;
  std::string marker;
  std::string expected;
};

TEST(BodyFilter, RulesByExample) {
  const std::vector<BodyCase> cases = {
      {"crlf lines end in cr", "Hi\r\nthere\r\n", "", "Hi\rthere\r"},
      {"lf alone becomes cr", "Hi\nthere\n", "", "Hi\rthere\r"},
      {"lf first in body gives cr", "\nHi", "", "\rHi"},
      {"crlf then lone lf keeps empty line", "a\r\n\nb", "", "a\r\rb"},
      {"nul and a1 dropped, other high bytes kept",
       std::string("a\0b\xA1"
                   "c\x8D\x1A",
                   7),
       "", "abc\x8D\x1A"},
      {"cr nul lf still one line end", std::string("a\r\0\nb", 5), "", "a\rb"},
      {"control byte at body start", "\x01INTL 1:2/3", "", "@INTL 1:2/3"},
      {"control byte after cr", "a\r\x01MSGID: x\r\n", "", "a\r@MSGID: x\r"},
      {"control byte after lone lf", "a\n\x01PATH", "", "a\r@PATH"},
      {"control byte mid line kept",
       "a\x01"
       "b",
       "",
       "a\x01"
       "b"},
      {"marker ends body after its bytes", "Hello\r\nCUT here\r\ntail\r\n", "CUT", "Hello\rCUT"},
      {"line that begins with marker ends body", "x\r\nCUTTING\r\n", "CUT", "x\rCUT"},
      {"space before marker does not end body", " CUT\r\nend", "CUT", " CUT\rend"},
      {"nul and a1 before marker are not collected", std::string("x\n\xA1\0CUT rest", 11), "CUT",
       "x\rCUT"},
      {"marker at file start", "CUT\r\nbody", "CUT", "CUT"},
      {"cr alone does not start a line", "a\rCUT\rb", "CUT", "a\rCUT\rb"},
      {"marker longer than every line", "ab\r\ncd\r\n", "ABCDEFGHIJ", "ab\rcd\r"},
      {"marker is case sensitive", "cut\r\n", "CUT", "cut\r"},
      {"empty source", "", "CUT", ""},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole = filterInBlocks(c.source, c.marker, {1 << 20});
    EXPECT_EQ(firstDifference(c.expected, whole), "");
    EXPECT_EQ(firstDifference(c.expected, referenceBody(c.source, c.marker)), "");
  }
}

TEST(BodyFilter, MatchesByteRulesOnGeneratedInputs) {
  std::mt19937 random(20261222);
  const std::string alphabet = std::string("\0\x01\n\r\xA1 -CUTabc\x8D", 13);
  const std::vector<std::string> markers = {"", "C", "CUT", "--", "\x01", "CUT\r", "abcabcabca"};
  for (int round = 0; round < 3000; ++round) {
    std::size_t length = random() % (round % 10 == 0 ? 5000 : 200);
    std::string source;
    for (std::size_t i = 0; i < length; ++i) {
      // Mostly plain text, with the bytes that matter mixed in.
      source += random() % 3 == 0 ? alphabet[random() % alphabet.size()]
                                  : static_cast<char>('a' + random() % 26);
      if (random() % 40 == 0) source += "\r\nCUT";
    }
    const std::string& marker = markers[random() % markers.size()];
    std::vector<std::size_t> blocks = {1 + random() % 64, 1 + random() % 7, 1 + random() % 300};
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(
        firstDifference(referenceBody(source, marker), filterInBlocks(source, marker, blocks)), "");
  }
}

TEST(BodyFilter, LongRunsAcrossBlockBoundaries) {
  std::string line(1000, 'x');
  std::string source;
  for (int i = 0; i < 200; ++i) source += line + (i % 2 ? "\r\n" : "\n");
  source += "STOP here\r\nnot copied\r\n";
  for (std::size_t block : {std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{4096}}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(
        firstDifference(referenceBody(source, "STOP"), filterInBlocks(source, "STOP", {block})),
        "");
  }
}

}  // namespace
}  // namespace postbag
