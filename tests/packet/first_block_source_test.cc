#include "packet/first_block_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packet/heading_lookup.h"
#include "support/bytes.h"
#include "support/file_error_checks.h"
#include "support/platform_doubles.h"

namespace postbag {
namespace {

// The fields findHeadingLines looks for: To alone, or all three.
constexpr HeadingModes kToOnly{.toMode = HeadingMode::LookupRequired};
constexpr HeadingModes kEveryField{HeadingMode::LookupRequired, HeadingMode::LookupRequired,
                                   HeadingMode::LookupRequired};

using testkit::MemorySourceFile;

// What the file under a FirstBlockSource was asked for.
struct FileCalls {
  int reads = 0;
  int rewinds = 0;
  std::size_t bytes = 0;
};

// A source in memory that counts the calls made on it. `openedSize`, when
// set, is the size its version tells: a file that grew after it was opened.
class CountedSource : public SourceFile {
 public:
  CountedSource(std::string bytes, std::size_t chunk, FileCalls& calls)
      : inner(std::move(bytes), chunk), calls_(calls) {}
  FileError read(char* buffer, std::size_t size, std::size_t* got) override {
    ++calls_.reads;
    FileError error = inner.read(buffer, size, got);
    calls_.bytes += *got;
    return error;
  }
  FileError rewind() override {
    ++calls_.rewinds;
    return inner.rewind();
  }
  FileVersion version() const override {
    FileVersion version = inner.version();
    if (openedSize) version.size = *openedSize;
    return version;
  }

  MemorySourceFile inner;
  std::optional<std::uint64_t> openedSize;

 private:
  FileCalls& calls_;
};

// A source as the pack job reads it: through a FirstBlockSource, which
// keeps a block unless `keepBlock` is false.
struct Source {
  explicit Source(std::string bytes, std::size_t chunk = 1 << 20, bool keepBlock = true) {
    auto file = std::make_unique<CountedSource>(std::move(bytes), chunk, calls);
    counted = file.get();
    source = std::make_unique<FirstBlockSource>(std::move(file), keepBlock ? block.get() : nullptr);
  }

  // Everything left to read, as the body copy reads it: a read error ends it
  // as the end of the file does.
  std::string readRest() {
    std::string rest;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      std::string_view got;
      static_cast<void>(source->readView(buffer.data(), buffer.size(), &got));
      if (got.empty()) return rest;
      rest.append(got);
    }
  }

  FileCalls calls;
  std::unique_ptr<FirstBlock> block = std::make_unique_for_overwrite<FirstBlock>();
  CountedSource* counted = nullptr;
  std::unique_ptr<SourceFile> source;
};

const std::string kHeadingLines = "From: a@x\r\nTo: b@y\r\nSubject: s\r\n\r\n";

std::string sourceOfSize(std::size_t size, const std::string& top = kHeadingLines) {
  std::string bytes = top;
  while (bytes.size() < size) bytes += "line of the body " + std::to_string(bytes.size()) + "\r\n";
  bytes.resize(size);
  return bytes;
}

TEST(FirstBlockSource, LookupAndBodyTakeEveryByteFromTheFileOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    int reads;  // asked of the file in all
  };
  const std::vector<Case> cases = {
      {"empty file", "", 1},
      {"small source", sourceOfSize(2048), 1},
      // A full block does not tell the end: the file may have grown.
      {"exactly one block", sourceOfSize(kFirstBlockSize), 2},
      {"one byte past the block", sourceOfSize(kFirstBlockSize + 1), 2},
      {"many blocks", sourceOfSize(1 << 20), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source s(c.bytes);
    HeadingLines lines = findHeadingLines(*s.source, kEveryField);
    EXPECT_EQ(lines.to.has_value(), !c.bytes.empty());
    EXPECT_EQ("", testkit::firstDifference(c.bytes, s.readRest()));
    EXPECT_EQ(s.calls.rewinds, 0) << "the file was set back though the block held the lookup";
    EXPECT_EQ(s.calls.bytes, c.bytes.size());
    EXPECT_EQ(s.calls.reads, c.reads);
    EXPECT_EQ(s.readRest(), "");
    EXPECT_EQ(s.calls.reads, c.reads) << "the end was asked for again";
  }
}

TEST(FirstBlockSource, EveryRewindStartsAtTheFirstByte) {
  // Sources handed out a few bytes per read, and lookups that stop inside
  // the first block and far behind it.
  const std::string late = sourceOfSize(200'000, "no heading here\r\n") + "\r\nTo: c@z\r\n";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    for (const std::string& bytes : {sourceOfSize(100'000), late}) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << ", size " << bytes.size());
      Source s(bytes, chunk);
      EXPECT_TRUE(findHeadingLines(*s.source, kToOnly).to.has_value());
      EXPECT_EQ("", testkit::firstDifference(bytes, s.readRest()));
      EXPECT_OK(s.source->rewind());
      EXPECT_EQ("", testkit::firstDifference(bytes, s.readRest()));
    }
  }
}

TEST(FirstBlockSource, LookupPastTheBlockSetsTheFileBackOnce) {
  std::string bytes = sourceOfSize(300'000, "no heading lines\r\n");
  Source s(bytes);
  EXPECT_FALSE(findHeadingLines(*s.source, kEveryField).to.has_value());
  EXPECT_EQ(s.calls.rewinds, 1);
  EXPECT_EQ("", testkit::firstDifference(bytes, s.readRest()));
}

TEST(FirstBlockSource, WithoutABlockTheEndRuleHoldsAndRewindSetsTheFileBack) {
  std::string bytes = sourceOfSize(2048);
  Source s(bytes, 1 << 20, false);
  EXPECT_EQ(s.readRest(), bytes);
  EXPECT_EQ(s.calls.reads, 1);
  EXPECT_OK(s.source->rewind());
  EXPECT_EQ(s.calls.rewinds, 1);
  EXPECT_EQ(s.readRest(), bytes);
}

TEST(FirstBlockSource, FailedRewindReadsAsTheEndOfTheFile) {
  Source s(sourceOfSize(300'000, "no heading lines\r\n"));
  s.counted->inner.failRewind = true;
  findHeadingLines(*s.source, kToOnly);
  EXPECT_EQ(s.readRest(), "");
  std::string_view got;
  char buffer[16];
  EXPECT_EQ(s.source->readView(buffer, sizeof buffer, &got).number, ESPIPE)
      << "a read after the failed rewind says why it ends";
}

TEST(FirstBlockSource, EndOfTheFileAsItsReadsTellIt) {
  std::string bytes = sourceOfSize(300);
  {
    SCOPED_TRACE("grown before it was read: the grown bytes are read, once");
    Source s(bytes);
    s.counted->openedSize = 200;
    EXPECT_EQ(s.readRest(), bytes);
    EXPECT_EQ(s.calls.reads, 1);
  }
  {
    SCOPED_TRACE("a read error short of the size: the file is asked again");
    Source s(bytes);
    s.counted->inner.failAfter = 100;
    EXPECT_EQ(s.readRest(), bytes.substr(0, 100));
    EXPECT_EQ(s.calls.reads, 2);
    EXPECT_EQ(s.readRest(), "");
    EXPECT_EQ(s.calls.reads, 3);
  }
  {
    SCOPED_TRACE("short reads before the size are no end");
    Source s(bytes, 7);
    EXPECT_EQ(s.readRest(), bytes);
    EXPECT_EQ(s.calls.reads, (300 + 6) / 7);
  }
}

TEST(FirstBlockSource, ReadCopiesWhatReadViewHandsOut) {
  std::string bytes = sourceOfSize(5000);
  Source s(bytes);
  findHeadingLines(*s.source, kToOnly);
  std::string copy(bytes.size(), '\0');
  std::size_t got = 0;
  EXPECT_OK(s.source->read(copy.data(), 10, &got));
  EXPECT_EQ(got, 10u);
  EXPECT_OK(s.source->read(copy.data() + 10, copy.size(), &got));
  EXPECT_EQ(got, bytes.size() - 10);
  EXPECT_EQ(copy, bytes);
  EXPECT_EQ(s.calls.reads, 1);
}

}  // namespace
}  // namespace postbag
