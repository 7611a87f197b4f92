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

// Feeds `source` to a filter on `kernel` in blocks of the given sizes
// (cycling), each into exactly the room the filter asks for, and finishes it
// at the end.
std::string filterInBlocks(BodyKernel kernel, const std::string& source, const std::string& marker,
                           const std::vector<std::size_t>& blockSizes) {
  BodyFilter filter(marker, kernel);
  std::string out;
  std::vector<char> buffer;
  std::size_t at = 0;
  for (std::size_t i = 0; at < source.size() && !filter.complete(); ++i) {
    std::size_t n = std::min(blockSizes[i % blockSizes.size()], source.size() - at);
    buffer.assign(BodyFilter::outputRoom(n), '\0');
    std::size_t produced = filter.filter(source.data() + at, n, buffer.data());
    EXPECT_LE(produced, buffer.size());
    out.append(buffer.data(), produced);
    at += n;
  }
  buffer.assign(BodyFilter::kFinishRoom, '\0');
  out.append(buffer.data(), filter.finish(buffer.data()));
  return out;
}

// Block splits that put every boundary inside the first bytes of a line.
const std::vector<std::vector<std::size_t>> kSplits = {{1 << 20}, {1},  {2},  {3},  {5, 1},    {7},
                                                       {9},       {16}, {31}, {33}, {1, 32, 2}};

// Every test of the filter runs on each kernel, so that the paths a CPU
// without AVX2 takes are run on every machine too.
class BodyFilterTest : public testing::TestWithParam<BodyKernel> {
 protected:
  void SetUp() override {
    if (!bodyKernelSupported(GetParam())) {
      GTEST_SKIP() << "this build or CPU cannot run the " << bodyKernelName(GetParam())
                   << " kernel";
    }
  }

  std::string filterInBlocks(const std::string& source, const std::string& marker,
                             const std::vector<std::size_t>& blockSizes) {
    return postbag::filterInBlocks(GetParam(), source, marker, blockSizes);
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, BodyFilterTest, testing::ValuesIn(kAllBodyKernels),
                         [](const testing::TestParamInfo<BodyKernel>& info) {
                           return std::string(bodyKernelName(info.param));
                         });

struct BodyCase {
  const char* name;
  std::string source;
  std::string marker;
  std::string expected;
};

TEST_P(BodyFilterTest, RulesByExample) {
  const std::vector<BodyCase> cases = {
      {"crlf lines end in cr", "Hi\r\nthere\r\n", "", "Hi\rthere\r"},
      {"lf alone becomes cr", "Hi\nthere\n", "", "Hi\rthere\r"},
      {"lf first in body gives cr", "\nHi", "", "\rHi"},
      {"crlf then lone lf keeps empty line", "a\r\n\nb", "", "a\r\rb"},
      {"nul dropped, a1 and other high bytes kept",
       std::string("a\0b\xA1"
                   "c\x8D\x1A",
                   7),
       "",
       "ab\xA1"
       "c\x8D\x1A"},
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
      {"nul before marker is not collected", std::string("x\n\0CUT rest", 10), "CUT", "x\rCUT"},
      {"a1 counts among a line's first bytes",
       "x\n\xA1"
       "CUT rest",
       "CUT",
       "x\r\xA1"
       "CUT rest"},
      {"marker of high bytes", "x\n\xD0\xA1\xD0\xB0 y\nz", "\xD0\xA1\xD0\xB0",
       "x\r\xD0\xA1\xD0\xB0"},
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

// Text in the 8-bit character sets and in UTF-8 holds 0xA1 as a letter or a
// part of one: CP866 "б", Latin-1 "¡", UTF-8 "С" (D0 A1) and "á" (C3 A1).
TEST_P(BodyFilterTest, HighBytesPassWholeInEveryBlockSplit) {
  const std::string utf8Cyrillic =
      "\xD0\xA1\xD0\xB0\xD0\xBD\xD0\xBA\xD1\x82-\xD0\x9F\xD0\xB5\xD1\x82\xD0\xB5\xD1\x80"
      "\xD0\xB1\xD1\x83\xD1\x80\xD0\xB3\r\n\xD0\xA1\xD0\xA1\xD0\xA1\xD0\xA1 \xD0\xA1\n";
  const std::string latin1 = "\xA1Hola! M\xE1laga\n\xA1\xA1\xA1\r\n\xA1";
  const std::string cp866 = "\xA1\xA0\xA1\xA0 \x8C\xAE\xE1\xAA\xA2\xA0\r\n";
  const std::vector<BodyCase> cases = {
      {"utf-8 cyrillic", utf8Cyrillic, "",
       "\xD0\xA1\xD0\xB0\xD0\xBD\xD0\xBA\xD1\x82-\xD0\x9F\xD0\xB5\xD1\x82\xD0\xB5\xD1\x80"
       "\xD0\xB1\xD1\x83\xD1\x80\xD0\xB3\r\xD0\xA1\xD0\xA1\xD0\xA1\xD0\xA1 \xD0\xA1\r"},
      {"utf-8 cyrillic with a marker", utf8Cyrillic, "--",
       "\xD0\xA1\xD0\xB0\xD0\xBD\xD0\xBA\xD1\x82-\xD0\x9F\xD0\xB5\xD1\x82\xD0\xB5\xD1\x80"
       "\xD0\xB1\xD1\x83\xD1\x80\xD0\xB3\r\xD0\xA1\xD0\xA1\xD0\xA1\xD0\xA1 \xD0\xA1\r"},
      {"latin-1", latin1, "", "\xA1Hola! M\xE1laga\r\xA1\xA1\xA1\r\xA1"},
      {"latin-1 with a marker", latin1, "\xA1\xA1", "\xA1Hola! M\xE1laga\r\xA1\xA1"},
      {"cp866", cp866, "CUT", "\xA1\xA0\xA1\xA0 \x8C\xAE\xE1\xAA\xA2\xA0\r"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstDifference(c.expected, referenceBody(c.source, c.marker)), "");
    for (const std::vector<std::size_t>& split : kSplits) {
      SCOPED_TRACE("first block " + std::to_string(split[0]));
      EXPECT_EQ(firstDifference(c.expected, filterInBlocks(c.source, c.marker, split)), "");
    }
  }
  // Long runs of them go through the block paths.
  std::string longText;
  for (int i = 0; i < 300; ++i) longText += utf8Cyrillic + latin1;
  for (const std::vector<std::size_t>& split : kSplits) {
    SCOPED_TRACE("long, first block " + std::to_string(split[0]));
    EXPECT_EQ(firstDifference(referenceBody(longText, ""), filterInBlocks(longText, "", split)),
              "");
    EXPECT_EQ(referenceBody(longText, "").find(std::string("\xD0\xA1")), 0u);
  }
}

// A tosser takes a text line beginning with "SEEN-BY:" for the message's own
// list of nodes that have it, and sends an echomail message to none of them;
// a JAM base moves such a line of a netmail body out of its text. In every
// body such a line gets a space in front.
TEST_P(BodyFilterTest, SeenByLinesGetASpace) {
  const std::vector<BodyCase> cases = {
      {"at the body's start", "SEEN-BY: 1/1\r\nx", "", " SEEN-BY: 1/1\rx"},
      {"after cr lf", "a\r\nSEEN-BY: 1/1\r\n", "", "a\r SEEN-BY: 1/1\r"},
      {"after a lone lf", "a\nSEEN-BY: 1/1\n", "", "a\r SEEN-BY: 1/1\r"},
      {"after a lone cr", "a\rSEEN-BY: 1/1", "", "a\r SEEN-BY: 1/1"},
      {"several in a row", "SEEN-BY: 1/1\nSEEN-BY: 2/2\rSEEN-BY:", "",
       " SEEN-BY: 1/1\r SEEN-BY: 2/2\r SEEN-BY:"},
      {"mid line", "a SEEN-BY: 1/1\nxSEEN-BY: 2/2", "", "a SEEN-BY: 1/1\rxSEEN-BY: 2/2"},
      {"without its colon", "SEEN-BY 1/1\nSEEN-B\nSEEN-BY", "", "SEEN-BY 1/1\rSEEN-B\rSEEN-BY"},
      {"lower case", "seen-by: 1/1", "", "seen-by: 1/1"},
      {"already indented", " SEEN-BY: 1/1", "", " SEEN-BY: 1/1"},
      {"a prefix then a line end", "SEEN\rSEEN-BY:\rS\r\nS", "", "SEEN\r SEEN-BY:\rS\rS"},
      {"nul bytes are not written", std::string("SEEN\0-BY:\0 1/1", 14), "", " SEEN-BY: 1/1"},
      {"a control line behind it", "SEEN-BY:\r\x01PATH: 1/1", "", " SEEN-BY:\r@PATH: 1/1"},
      {"with a marker elsewhere", "SEEN-BY: 1/1\nCUT\nrest", "CUT", " SEEN-BY: 1/1\rCUT"},
      // The marker is compared first: its line ends the body as it is.
      {"marker line spelling SEEN-BY", "a\nSEEN-BY: 1/1\nrest", "SEEN-BY:", "a\rSEEN-BY:"},
      {"marker line, marker shorter", "SEEN-BY: 1/1\nrest", "SEEN", "SEEN"},
      {"marker longer than SEEN-BY:", "x\nSEEN-BY: 1/1\r\nrest", "SEEN-BY: 1", "x\rSEEN-BY: 1"},
      {"marker failing after SEEN-BY:", "SEEN-BY: 2/2\nrest", "SEEN-BY: 1", " SEEN-BY: 2/2\rrest"},
      {"marker line ended by lf", "SEEN-BY:\nSEEN-BY: 1", "SEEN-BY: 1", " SEEN-BY:\rSEEN-BY: 1"},
      {"source ends inside the marker's reach", "SEEN-BY: ", "SEEN-BY: 1", " SEEN-BY: "},
      {"marker holding a lone cr", "SEEN-BY:\rSEEN-BY: 2", "SEEN-BY:\rS", "SEEN-BY:\rS"},
      {"marker holding a lone cr fails", "SEEN-BY:\rSEEN-BY: 2", "SEEN-BY:\rT",
       " SEEN-BY:\r SEEN-BY: 2"},
      {"marker spanning a lone cr", "a\rSEEN-BY: 2", "a\rSEEN-BY:", "a\rSEEN-BY:"},
      {"lone cr starts no marker line", "a\rSEEN-BY: 2", "SEEN-BY:", "a\r SEEN-BY: 2"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstDifference(c.expected, referenceBody(c.source, c.marker)), "");
    for (const std::vector<std::size_t>& split : kSplits) {
      SCOPED_TRACE("first block " + std::to_string(split[0]));
      EXPECT_EQ(firstDifference(c.expected, filterInBlocks(c.source, c.marker, split)), "");
    }
  }
}

TEST_P(BodyFilterTest, MatchesByteRulesOnGeneratedInputs) {
  std::mt19937 random(20261222);
  const std::string alphabet = std::string("\0\x01\n\r\xA1 -CUTabc\x8DS:", 15);
  const std::vector<std::string> markers = {
      "",           "C",        "CUT",       "--",          "\x01", "CUT\r",
      "abcabcabca", "SEEN-BY:", "SEEN-BY:1", "SEEN-BY:\rS", "S",    "\xA1"};
  const std::vector<std::string> insertions = {"\r\nCUT", "SEEN-BY:", "\nSEEN-BY:1", "\rSEEN",
                                               "\xD0\xA1"};
  for (int round = 0; round < 3000; ++round) {
    std::size_t length = random() % (round % 10 == 0 ? 5000 : 200);
    std::string source;
    for (std::size_t i = 0; i < length; ++i) {
      // Mostly plain text, with the bytes that matter mixed in.
      source += random() % 3 == 0 ? alphabet[random() % alphabet.size()]
                                  : static_cast<char>('a' + random() % 26);
      if (random() % 40 == 0) source += insertions[random() % insertions.size()];
    }
    const std::string& marker = markers[random() % markers.size()];
    std::vector<std::size_t> blocks = {1 + random() % 64, 1 + random() % 7, 1 + random() % 300};
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(
        firstDifference(referenceBody(source, marker), filterInBlocks(source, marker, blocks)), "");
  }
}

// The block paths look at 16 and 32 bytes at a time: a "SEEN-BY:" line start
// at every offset into them, near misses beside it, and 0x00 inside it.
TEST_P(BodyFilterTest, SeenByAtEveryOffsetOfTheBlockPaths) {
  const std::vector<std::string> lines = {
      "SEEN-BY: 1/1", "SEE no", "SE", "S", std::string("S\0EEN-BY: 2/2", 13),
      "SSEEN-BY:",    "SEEN-BY"};
  for (std::size_t offset = 0; offset < 70; ++offset) {
    for (const std::string& line : lines) {
      for (const std::string& end : {std::string("\r\n"), std::string("\n"), std::string("\r")}) {
        std::string source = std::string(offset, 'x') + end + line + end + std::string(80, 'y') +
                             end + line + std::string(40, 'z');
        SCOPED_TRACE("offset " + std::to_string(offset) + ", line " + line);
        for (const std::string& marker : {std::string(), std::string("y")}) {
          EXPECT_EQ(firstDifference(referenceBody(source, marker),
                                    filterInBlocks(source, marker, {1 << 20})),
                    "");
        }
      }
    }
  }
}

TEST_P(BodyFilterTest, LongRunsAcrossBlockBoundaries) {
  std::string line(1000, 'x');
  std::string source;
  for (int i = 0; i < 200; ++i) {
    source += line + (i % 2 ? "\r\n" : "\n");
    if (i % 7 == 0) source += "SEEN-BY: 1/1" + line + "\rSEEN-BY: 2/2\r\n";
  }
  source += "STOP here\r\nnot copied\r\n";
  for (std::size_t block : {std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{4096}}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(
        firstDifference(referenceBody(source, "STOP"), filterInBlocks(source, "STOP", {block})),
        "");
  }
}

// A run of 0x00 bytes, of any length and however the blocks cut it, is
// dropped and changes nothing around it: not the CR LF it splits, not the
// line start a 0x01, the marker or a "SEEN-BY:" line needs.
TEST_P(BodyFilterTest, RunsOfZeroBytesLeaveTheirSurroundingsAlone) {
  const std::vector<std::pair<std::string, std::string>> surroundings = {
      {"", ""},
      {"a\r", "\nb"},
      {"x\n", "\x01y"},
      {"", "\x01y"},
      {"x\r\n", "CUT"},
      {"x\nC", "UT z"},
      {"ab", "cd\n"},
      {"x\r\nSEE", "N-BY: 1/2"},
      {"x\r", "SEEN-BY: 1/2"},
  };
  const std::vector<std::vector<std::size_t>> splits = {{1 << 20}, {7}, {64}, {1, 3, 100}};
  for (std::size_t run : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 129, 5000}) {
    for (const auto& [before, after] : surroundings) {
      // Thrice, so that text also follows each run by more than a block.
      std::string piece = before + std::string(run, '\0') + after + std::string(70, 't');
      std::string source = piece + piece + piece;
      for (const std::string marker : {"", "CUT", "SEEN-BY: 1"}) {
        for (const std::vector<std::size_t>& blocks : splits) {
          SCOPED_TRACE(testing::Message()
                       << "run " << run << " in '" << before << "', '" << after << "', marker '"
                       << marker << "', first block " << blocks[0]);
          EXPECT_EQ(firstDifference(referenceBody(source, marker),
                                    filterInBlocks(source, marker, blocks)),
                    "");
        }
      }
    }
  }
}

}  // namespace
}  // namespace postbag
