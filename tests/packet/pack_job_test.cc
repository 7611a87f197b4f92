/*
 * Runs pack jobs on real files in a temporary directory and checks the finished packet, the
 * console output, the diagnostics and which sources are left. `pack` hands one line to
 * `PackJob::packFiles`, which writes its messages through the shared `PacketWriter`. `finish` then
 * publishes the packet and only afterwards lets the job delete sources, so checks on deletion have
 * to follow it. Faults are set on the fake file system before the step they should hit.
 * `messagesOf` decodes the published bytes, and what could not be packed or deleted shows in
 * `skippedItems`.
 */
#include "packet/pack_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "packet/first_block_source.h"
#include "packet/packet_writer.h"
#include "support/body_rules.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/packet_reader.h"
#include "support/platform_doubles.h"

namespace postbag {
namespace {

using testkit::fileExists;
using testkit::listDirectory;
using testkit::readFile;
using testkit::writeFile;

using testkit::UnpackedMessage;

// The messages of a packet, which must be whole: every message complete and
// the terminator its last bytes.
std::vector<UnpackedMessage> messagesOf(const std::string& packet) {
  // A fault is recorded with EXPECT because the ASSERT macros cannot be used in a function that
  // returns a value. The messages read are still returned, and callers check their number before
  // they index them.
  testkit::PacketContents contents = testkit::readPacket(packet);
  EXPECT_TRUE(contents.whole) << contents.fault;
  return contents.messages;
}

// One run's pack job: sources go in DIR/in, the packet into DIR/out.
struct JobUnderTest {
  // Only the path is prepared here. The packet itself is created when a line first finds a match,
  // which is what lets NoMatchCreatesNoPacket expect an empty directory.
  JobUnderTest() {
    settings.message.origin = settings.message.destination = NodeAddress{1, 2, 3, 0};
    testkit::makeDirectories(dir, {"in", "out"});
    writer.preparePacketPath(dir / "out");
  }

  // The default names and subject are plain text, so no heading is looked up in the source. A test
  // asks for the lookup by passing "?". The empty delete word keeps the sources.
  void pack(std::string spec, std::string area = "NET", std::string from = "R",
            std::string to = "All", std::string subject = "S", std::string deleteWord = "") {
    PackLine line{"PACK",        std::move(spec),    std::move(area),      std::move(from),
                  std::move(to), std::move(subject), std::move(deleteWord)};
    job.packFiles(line);
  }

  // Finishes the run as the driver does and returns the packet.
  std::string finish() {
    // The order matters: deletions need the published end, which is there only once the packet is
    // finished, and a source deleted earlier would be lost if publishing failed. The end is
    // dereferenced unchecked, so a test may call this only after a line that created a packet.
    writer.finishPacket();
    job.carryOutDeletions(*writer.publishedEnd());
    return readFile(writer.packetName().path);
  }

  // The declaration order is needed: `writer` is built from `settings` and `fake`, and `job` from
  // all three. Destruction runs the other way, so the job goes before what it was given.
  testkit::TempDir dir;
  testkit::FakePlatform fake;
  RunSettings settings;
  PacketWriter writer{settings, fake.platform};
  PackJob job{settings, writer, fake.platform};
};

// The fixture is one job; a table of cases makes a JobUnderTest a case.
class PackJobTest : public ::testing::Test, protected JobUnderTest {};

TEST_F(PackJobTest, EchoPacketAndCountLines) {
  writeFile(dir / "in/A.TXT", "a");
  writeFile(dir / "in/B.TXT", "b");
  PackLine line{"pack", dir / "in/*.TXT", "NET", "Robot_One", "!", "Weekly_report", ""};
  job.packFiles(line);
  pack(dir / "in/*.NONE");
  // The echo repeats the line as it was written, with the verb in its own case and the underscores
  // kept. The space before the line end is what an empty delete word leaves. The packet's name is
  // shown by the first line only, since the second matches nothing.
  std::string expected = "\npack " + dir / "in/*.TXT" + " NET Robot_One ! Weekly_report " +
                         "\nWriting file: " + writer.packetName().path +
                         "\n2 messages processed.\n" + "\nPACK " + dir / "in/*.NONE" +
                         " NET R All S " + "\n0 messages processed.\n";
  EXPECT_EQ(fake.console.output, expected);
  EXPECT_EQ(fake.delay.pauses, (std::vector<int>{500, 500}));
  std::vector<UnpackedMessage> messages = messagesOf(finish());
  ASSERT_EQ(messages.size(), 2u);
  // Underscores stand for spaces in the fields of a line and are replaced in the message, though
  // not in the echo.
  EXPECT_EQ(messages[0].fromName, "Robot One");
  EXPECT_EQ(messages[0].subject, "Weekly report");
  EXPECT_EQ(messages[0].text, "a");
  EXPECT_EQ(messages[1].text, "b");
}

TEST_F(PackJobTest, QuietRunShowsOnlyThePacketLine) {
  settings.quiet = true;
  writeFile(dir / "in/A.TXT", "a");
  pack(dir / "in/*.TXT");
  pack(dir / "in/*.TXT");
  // Two lines pack into one packet, so its name is expected only once.
  EXPECT_EQ(fake.console.output, "\nWriting file: " + writer.packetName().path);
  EXPECT_TRUE(fake.delay.pauses.empty());
}

// A pattern or a named file that matches nothing is no fault: a robot's
// report that is not there today is normal.
TEST_F(PackJobTest, NoMatchCreatesNoPacket) {
  writeFile(dir / "in/F1", "x");
  pack(dir / "in/*.TXT");
  pack(dir / "in/REPORT.TXT");
  EXPECT_FALSE(writer.packetCreated());
  EXPECT_TRUE(listDirectory(dir / "out").empty());
  EXPECT_TRUE(fake.diagnostics.lines.empty());
  EXPECT_EQ(job.skippedItems(), 0);
}

// A directory that is not there (a misspelt spool) would leave its files
// unsent for good: it is reported and counted like an unreadable one.
TEST_F(PackJobTest, MissingSearchDirectoryIsReported) {
  struct Case {
    std::string spec;  // under the test's directory, as the line below
    std::string line;
  };
  // Each specification fails in its directory part, whether the last part is a pattern or a plain
  // name. In the last case the path exists but is a regular file, so the system's own error text
  // is expected and not "no such directory".
  const std::vector<Case> cases = {
      {"rpeorts/*.TXT", "rpeorts: no such directory"},
      {"rpeorts/REPORT.TXT", "rpeorts: no such directory"},
      {"missing/in/*", "missing/in: no such directory"},
      {"in/F1/*.TXT", "in/F1: cannot read directory: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    JobUnderTest j;
    writeFile(j.dir / "in/F1", "x");
    j.pack(j.dir / c.spec);
    EXPECT_FALSE(j.writer.packetCreated());
    EXPECT_EQ(j.fake.diagnostics.lines, std::vector<std::string>{j.dir / c.line});
    EXPECT_EQ(j.job.skippedItems(), 1);
  }
}

TEST_F(PackJobTest, SearchDirectoryThatCannotBeReadIsReported) {
  writeFile(dir / "in/F1", "x");
  // The link points to itself, so opening the directory fails with a genuine system error and
  // needs no fake.
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  // The fake is given whole search patterns, not directories. The bare "F*" has no directory part,
  // and its fault must be reported for ".".
  fake.fileSystem.unsearchable = {dir / "in/F*", "F*"};
  pack(dir / "in/F*");
  pack(dir / "loop/F*");
  pack("F*");
  EXPECT_FALSE(writer.packetCreated());
  EXPECT_EQ(fake.diagnostics.lines,
            (std::vector<std::string>{dir / "in: cannot read directory: Permission denied",
                                      dir / "loop: cannot read directory: Too many levels of "
                                            "symbolic links",
                                      ".: cannot read directory: Permission denied"}));
  EXPECT_EQ(job.skippedItems(), 3);
}

TEST_F(PackJobTest, DeleteWordInAnyCaseDeletesAfterPublishing) {
  for (std::string word : {"DEL", "del", "Del", "NO", ""}) {
    SCOPED_TRACE(word);
    JobUnderTest j;
    std::string source = j.dir / "in/N1.MSG";
    writeFile(source, "one");
    j.pack(j.dir / "in/N?.MSG", "NET", "a", "b", "c", word);
    EXPECT_TRUE(fileExists(source)) << "nothing is deleted before the packet is published";
    j.finish();
    // Case does not matter, but the word does: "NO" and an empty field both leave the source in
    // place.
    bool asked = word == "DEL" || word == "del" || word == "Del";
    EXPECT_EQ(fileExists(source), !asked);
  }
}

TEST_F(PackJobTest, SpecificationWithoutDirectoryUsesBareNames) {
  writeFile(dir / "in/NOTE1.TXT", "x");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((dir / "in").c_str()), 0);
  pack("NOTE?.TXT", "NET", "a", "b", "c", "DEL");
  // Must come before the return to the old working directory, because the deletion uses the bare
  // name NOTE1.TXT and would look for it in the wrong place afterwards.
  std::string packet = finish();
  EXPECT_FALSE(fileExists(dir / "in/NOTE1.TXT"));
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(messagesOf(packet).size(), 1u);
  EXPECT_EQ(fake.fileSystem.removals, std::vector<std::string>{"NOTE1.TXT"});
}

TEST_F(PackJobTest, FileThatCannotBeOpenedIsCountedButNotPackedOrDeleted) {
  for (const char* name : {"F1", "F2", "F3"}) writeFile(dir / "in/" + name, name);
  fake.fileSystem.unopenable = {dir / "in/F2"};
  pack(dir / "in/F*", "NET", "a", "b", "c", "DEL");
  // The count covers the files that matched, not those packed: F2 makes it 3 while the packet
  // holds two messages.
  EXPECT_NE(fake.console.output.find("\n3 messages processed.\n"), std::string::npos);
  EXPECT_EQ(fake.diagnostics.lines,
            std::vector<std::string>{dir / "in/F2: not packed: Permission denied"});
  EXPECT_EQ(job.skippedItems(), 1);
  std::vector<UnpackedMessage> messages = messagesOf(finish());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "F1");
  EXPECT_EQ(messages[1].text, "F3");
  // F1 and F3 were packed and are deleted. F2 stays although the line asked for deletion, because
  // its text is in no packet.
  EXPECT_EQ(listDirectory(dir / "in"), std::vector<std::string>{"F2"});
}

TEST_F(PackJobTest, PacketCreatedEvenWhenNoMatchOpens) {
  writeFile(dir / "in/F1", "x");
  fake.fileSystem.unopenable = {dir / "in/F1"};
  pack(dir / "in/F*");
  // The 58-byte header and the two-byte terminator, with no message between them.
  EXPECT_EQ(finish().size(), 60u);
}

TEST_F(PackJobTest, TwoLinesMatchingOneFilePackItTwice) {
  writeFile(dir / "in/F1", "x");
  pack(dir / "in/F*");
  pack(dir / "in/F?");
  EXPECT_EQ(messagesOf(finish()).size(), 2u);
}

TEST_F(PackJobTest, FileAwaitingDeletionIsGoneForLaterLines) {
  writeFile(dir / "in/F1", "one");
  writeFile(dir / "in/F2", "two");
  // A hard link, so G1 is the same file as F1 under a second name. Comparing paths would not find
  // that out, and its text would be sent twice.
  ASSERT_EQ(link((dir / "in/F1").c_str(), (dir / "in/G1").c_str()), 0);
  pack(dir / "in/F1", "NET", "a", "b", "c", "DEL");
  // The first line reported one message as well, so without this the check below would be met by
  // the old output.
  fake.console.output.clear();
  // F1 again, and under another name: neither is packed nor counted.
  pack(dir / "in/*");
  EXPECT_NE(fake.console.output.find("\n1 messages processed.\n"), std::string::npos);
  std::vector<UnpackedMessage> messages = messagesOf(finish());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].text, "two");
  EXPECT_TRUE(fake.diagnostics.lines.empty()) << "a source packed already is no skipped item";
}

TEST_F(PackJobTest, PacketIsNeverItsOwnSource) {
  writeFile(dir / "out/A.TXT", "a");
  pack(dir / "out/*", "NET", "a", "b", "c", "DEL");
  // The packet under a name the search yields: a link in the spool.
  std::vector<std::string> names = listDirectory(dir / "out");
  // The two names are A.TXT, still waiting for its deletion, and the packet being written. The
  // link below relies on the packet being listed first.
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(symlink((dir / "out/" + names[0]).c_str(), (dir / "in/ALIAS").c_str()), 0);
  fake.console.output.clear();
  pack(dir / "in/*", "NET", "a", "b", "c", "DEL");
  EXPECT_NE(fake.console.output.find("\n0 messages processed.\n"), std::string::npos);
  std::vector<UnpackedMessage> messages = messagesOf(finish());
  ASSERT_EQ(messages.size(), 1u);
  // A.TXT was packed and deleted as asked, while the packet in the same directory survived a
  // pattern that covers everything and a line that says DEL.
  EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{writer.packetName().fileName});
  EXPECT_TRUE(fileExists(dir / "in/ALIAS"));
  EXPECT_TRUE(fake.diagnostics.lines.empty()) << "the packet itself is no skipped item";
}

TEST_F(PackJobTest, SourceChangedAfterPackingIsKept) {
  writeFile(dir / "in/F1", "old");
  writeFile(dir / "in/F2", "two");
  pack(dir / "in/F*", "NET", "a", "b", "c", "DEL");
  // F1 keeps its name and grows from 3 to 11 bytes, while F2 is removed and made anew. Neither
  // text is in the packet, so deleting either file would lose it.
  writeFile(dir / "in/F1", "old and new");
  ASSERT_EQ(unlink((dir / "in/F2").c_str()), 0);
  writeFile(dir / "in/F2", "replaced");
  finish();
  EXPECT_EQ(readFile(dir / "in/F1"), "old and new");
  EXPECT_EQ(readFile(dir / "in/F2"), "replaced");
  EXPECT_EQ(fake.diagnostics.lines,
            (std::vector<std::string>{dir / "in/F1: not deleted: changed after it was read",
                                      dir / "in/F2: not deleted: changed after it was read"}));
  EXPECT_EQ(job.skippedItems(), 2);
}

TEST_F(PackJobTest, RefusedDeletionChangesNothingElse) {
  writeFile(dir / "in/F1", "x");
  fake.fileSystem.refuseRemoval = true;
  // EPERM is what gives the text "Operation not permitted" in the diagnostic below. The packet has
  // been published by then and keeps its message.
  fake.fileSystem.refusal = systemError(EPERM);
  pack(dir / "in/F*", "NET", "a", "b", "c", "DEL");
  EXPECT_EQ(messagesOf(finish()).size(), 1u);
  EXPECT_TRUE(fileExists(dir / "in/F1"));
  EXPECT_EQ(fake.diagnostics.lines,
            std::vector<std::string>{dir / "in/F1: not deleted: Operation not permitted"});
}

TEST_F(PackJobTest, RedirectionToSysopHoldsForOneMessage) {
  writeFile(dir / "in/F1", "no heading\r\n");
  writeFile(dir / "in/F2", "From: a@b\r\nSubject: s\r\n");
  // F1 has no heading lines to answer the "?" fields and goes to the Sysop. F2, packed by the same
  // line, must get the line's own recipient back.
  pack(dir / "in/F*", "LOCAL", "?", "Fixed_To", "?");
  std::vector<UnpackedMessage> messages = messagesOf(finish());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].toName, "Sysop");
  // `rfind` with position 0 can match only at the start, so this checks how the text begins. The
  // redirected message opens with the notice, where the next one opens with its area line.
  EXPECT_EQ(messages[0].text.rfind("POSTBAG was unable", 0), 0u);
  EXPECT_EQ(messages[1].toName, "Fixed To");
  EXPECT_EQ(messages[1].text.rfind("AREA:LOCAL\r", 0), 0u);
}

// The heading lookup and the body share the source's first block; whatever
// its size and wherever the lookup stops, the body is the whole source.
TEST_F(PackJobTest, LookedUpSourcesArePackedWholeAroundTheFirstBlock) {
  // Each line carries its own offset, so a block that is dropped, repeated or shifted shows up as
  // a difference. The cut to `size` may fall inside a line.
  auto body = [](std::size_t size) {
    std::string text;
    while (text.size() < size) text += "body line " + std::to_string(text.size()) + "\n";
    text.resize(size);
    return text;
  };
  const std::string heading = "From: a@x\nTo: b@y\nSubject: found\n";
  // The second to fourth sources are one byte shorter than the first block, exactly as long and
  // one byte longer. In the last one the newline before the heading is needed because the 100,000
  // bytes may end in the middle of a line, and "From:" has to open one.
  const std::vector<std::string> sources = {
      heading,
      heading + body(kFirstBlockSize - 1 - heading.size()),
      heading + body(kFirstBlockSize - heading.size()),
      heading + body(kFirstBlockSize + 1 - heading.size()),
      heading + body(300'000),
      // The lookup reads past the first block.
      body(100'000) + "\n" + heading + body(1000),
  };
  // Message i is compared with source i below, which relies on the files being packed in name
  // order. With single digits that is also number order, whereas an eleventh source, 10.TXT, would
  // come before 2.TXT.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    writeFile(dir / ("in/" + std::to_string(i) + ".TXT"), sources[i]);
  }
  pack(dir / "in/*.TXT", "NET", "?", "?", "?");
  std::vector<UnpackedMessage> messages = messagesOf(finish());
  ASSERT_EQ(messages.size(), sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i].size());
    EXPECT_EQ(messages[i].subject, "found");
    // The heading lines stay in the body, so the expected text is built from the whole source and
    // not from what follows the heading.
    EXPECT_EQ("", testkit::firstDifference(testkit::applyBodyRules(sources[i], "").body,
                                           messages[i].text));
  }
}

}  // namespace
}  // namespace postbag
