#include "packet/looked_up_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packet/first_block_source.h"
#include "packet/packet_writer.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/platform_doubles.h"

namespace postbag {
namespace {

// Reads another source that the test keeps, so that what was read can be
// asked after the source handed over is gone.
class BorrowedSource : public SourceFile {
 public:
  explicit BorrowedSource(SourceFile& file) : file_(file) {}
  FileError read(char* buffer, std::size_t size, std::size_t* got) override {
    return file_.read(buffer, size, got);
  }
  FileError rewind() override { return file_.rewind(); }
  FileVersion version() const override { return file_.version(); }
  std::uint64_t holeBytesSkipped() const override { return file_.holeBytesSkipped(); }

 private:
  SourceFile& file_;
};

using testkit::firstDifference;
using testkit::readFile;

// One packet in a directory of its own, the clock fixed.
struct Packet {
  explicit Packet(const std::string& cutoffMarker) {
    fake.clock.reading = {1997, 3, 5, 14, 7, 9, 0};
    settings.message.origin = {1, 2, 3, 0};
    settings.message.destination = {1, 2, 4, 0};
    settings.message.cutoffMarker = cutoffMarker;
    writer.preparePacketPath(dir.path());
    writer.createPacket();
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

std::string lines(int count, char letter) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::string(70, letter) + "\r\n";
  return text;
}

// Blocks of body text that open no heading line: about 72 KiB, more than the
// first block.
const std::string kPastFirstBlock = lines(1024, 'b');

struct OneReadCase {
  const char* name;
  std::string to, from, subject;  // the PACK line's
  std::string source;
  std::string cutoffMarker;
  bool readOnce;  // else read again from the start, for a heading line found late
};

// Each source's message comes out byte for byte as when the lookup reads the
// source through first and the copy reads it again, behind a message
// before it that stays as it was; the source is read once unless a heading
// line beyond the first block changes the heading.
TEST(LookedUpMessage, ReadOnceUnlessALateHeadingLineChangesTheHeading) {
  const std::vector<OneReadCase> cases = {
      {"lines at the top", "?", "?", "?",
       "From: Ann <ann@x>\r\nTo: Bob <bob@y>\r\nSubject: Hi\r\n\r\n" + kPastFirstBlock, "", true},
      {"no heading line anywhere", "?", "?", "?", kPastFirstBlock + kPastFirstBlock, "", true},
      {"no heading line, default fields", "!", "!", "!", kPastFirstBlock, "", true},
      {"a small source without one", "?", "Robot", "Digest", "just a body\r\n", "", true},
      {"an empty source", "?", "?", "?", "", "", true},
      {"a late line that yields nothing new", "?", "Robot", "Digest",
       kPastFirstBlock + "To:\r\n" + kPastFirstBlock, "", true},
      {"a late To line", "?", "Robot", "Digest", kPastFirstBlock + "To: Cy <cy@z>\r\nend\r\n", "",
       false},
      {"a late Subject line, the others at the top", "?", "?", "?",
       "From: Ann <ann@x>\r\nTo: Bob <bob@y>\r\n" + kPastFirstBlock + "Subject: Late\r\n", "",
       false},
      {"a late line across a block's end", "?", "Robot", "Digest",
       kPastFirstBlock.substr(0, 64 * 1024 - 2) + "\nTo: Cy <cy@z>\r\n" + kPastFirstBlock, "",
       false},
      {"a late line behind the cut-off marker", "?", "Robot", "Digest",
       kPastFirstBlock + "--- cut\r\n" + kPastFirstBlock + "To: Cy <cy@z>\r\n", "--- cut", false},
      {"the cut-off marker and no line behind it", "?", "Robot", "Digest",
       kPastFirstBlock + "--- cut\r\n" + kPastFirstBlock, "--- cut", true},
  };
  for (const OneReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    PackLine line{"PACK", "x", "NET", c.from, c.to, c.subject, ""};
    HeadingModes modes = decideHeadingModes(line);
    TextCut cut = TextCut::kUndeclared;
    const std::string before = "To: Al <al@x>\r\nthe message before\r\n";

    // Two reads: the lookup, then the copy.
    Packet twice(c.cutoffMarker);
    for (const std::string& bytes : {before, c.source}) {
      auto source = std::make_unique<testkit::MemorySourceFile>(bytes, 4096);
      MessageHeading heading = resolveMessageHeading(line, modes, *source, cut);
      (void)twice.writer.writeMessage(twice.settings.message, "NET", heading, std::move(source));
    }

    Packet once(c.cutoffMarker);
    auto firstBlock = std::make_unique_for_overwrite<FirstBlock>();
    std::size_t read = 0;
    MessageHeading heading;
    for (const std::string& bytes : {before, c.source}) {
      // The message writer destroys the source it is handed: the count is
      // read from the file that outlives it.
      testkit::MemorySourceFile counted(bytes, 4096);
      (void)writeLookedUpMessage(once.writer, once.settings.message, "x", line, modes,
                                 std::make_unique<FirstBlockSource>(
                                     std::make_unique<BorrowedSource>(counted), firstBlock.get()),
                                 false, &heading);
      read = counted.totalRead;
    }
    std::string expected = twice.finish();
    EXPECT_EQ(firstDifference(expected, once.finish()), "");
    if (c.readOnce) {
      EXPECT_EQ(read, c.source.size());
    } else {
      EXPECT_GT(read, c.source.size());
    }
  }
}

}  // namespace
}  // namespace postbag
