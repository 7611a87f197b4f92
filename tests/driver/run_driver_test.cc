/*
 * Calls runPostbag from end to end and compares exit status, console text, diagnostic lines,
 * pauses and the files left behind. Configurations, sources and packets are real files in
 * temporary directories, while clock, console, pauses, stop signals and file faults come from a
 * FakePlatform. A typical test fills a table of cases, arms one fault or hook on a fresh platform
 * for each row, writes the configuration and runs it. The rule checked throughout is that a source
 * marked DEL goes away only once its message is in a published packet. Because the clock is fixed,
 * the packet name is known in advance, and rows that share an output directory must clear the
 * packet away between runs.
 */
#include "driver/run_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "support/bytes.h"
#include "support/check_listing.h"
#include "support/files.h"
#include "support/packet_reader.h"
#include "support/platform_doubles.h"
#include "support/self_test_doubles.h"

namespace postbag {
namespace {

using testkit::fileExists;
using testkit::kBrokenExecutable;
using testkit::kIntactExecutable;
using testkit::listDirectory;
using testkit::readFile;
using testkit::writeFile;

// The whole console output of a refused command line, and also the beginning of the help text.
const std::string kSyntax =
    "\nPOSTBAG Version 2.1\n\nSyntax:\n\n POSTBAG <config_filename> <Q>uiet\n";
const std::string kCheckHelp =
    " POSTBAG --check <config_filename>\n\n"
    "--check lists the messages a run would pack, and what it would skip,\n"
    "without creating, writing or deleting anything.\n";
const std::string kSeeAlso =
    "\nSee postbag(1) for the command and postbag.cfg(5) for its configuration.\n";

// GoogleTest builds a new fixture object for each TEST_F, so directory and platform start fresh
// for each test but are shared by the rows of a table inside one.
class RunDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir / "in").c_str(), 0755);
    mkdir((dir / "out").c_str(), 0755);
    // Year, month, day, hour, minute, second and hundredths. Day 7, 14:05:09 gives the packet name
    // 07140509.PKT that the tests below spell out; year and month do not enter into it. Changing
    // this reading breaks those names and the MSGID serial expected in the CHARSET test.
    fake.clock.reading = {1995, 3, 7, 14, 5, 9, 0};
  }

  // Writes the configuration anew and runs it on the fixture's own platform, with `extra` placed
  // behind the path. Without "Q" in `extra` the run is not quiet, so PACK lines are echoed and
  // count lines pause.
  int run(const std::string& config, std::vector<std::string> extra = {}) {
    writeFile(dir / "postbag.cfg", config);
    std::vector<std::string> args = {dir / "postbag.cfg"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runPostbag(args, kIntactExecutable, fake.platform);
  }

  std::string header() const { return "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + dir / "out" + "\n"; }

  testkit::TempDir dir;
  testkit::FakePlatform fake;
};

TEST_F(RunDriverTest, CommandLineCases) {
  // A second argument that begins with "-" is no quiet switch but an option
  // this program lacks, and a first one is an option or nothing: the syntax,
  // the refusal on standard error, and the configuration is never opened.
  writeFile(dir / "in/F1", "x");
  // A configuration that would pack and delete in/F1 if it were run. Should one of the wrong
  // command lines get through with it, a packet in out/ and a missing source would show it.
  writeFile(dir / "postbag.cfg", header() + "PACK " + dir / "in/F1" + " NET a b c DEL\n");
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"a", "b", "c"},
      {dir / "postbag.cfg", "--dry-run"},
      {dir / "postbag.cfg", "-n"},
      {dir / "postbag.cfg", "--check"},
      {dir / "postbag.cfg", "-v"},
      {dir / "postbag.cfg", "-q"},
      {dir / "postbag.cfg", "-"},
      {"-q", dir / "postbag.cfg"},
      {"--quiet", dir / "postbag.cfg"},
      {"-" + dir / "postbag.cfg"},
  };
  for (const auto& args : wrong) {
    // Only rows of two arguments are spelt out; the others are told apart by their number of
    // arguments.
    SCOPED_TRACE(args.size() == 2 ? args[0] + " " + args[1]
                                  : std::to_string(args.size()) + " arguments");
    // Each row gets its own platform, so that output and diagnostics of one row cannot pass for
    // those of the next.
    testkit::FakePlatform f;
    EXPECT_EQ(runPostbag(args, kIntactExecutable, f.platform), kExitSyntax);
    EXPECT_EQ(f.console.output, kSyntax);
    // The wording is covered by the command line tests. What counts here is that the same text
    // reaches standard error as one line, while the console shows the syntax.
    const std::string refusal = readCommandLine(args).refusal;
    EXPECT_FALSE(refusal.empty());
    EXPECT_EQ(f.diagnostics.lines, std::vector<std::string>{refusal});
    EXPECT_TRUE(f.delay.pauses.empty());
    EXPECT_TRUE(listDirectory(dir / "out").empty());
    EXPECT_TRUE(fileExists(dir / "in/F1"));
  }
  // The test creates no file named "x", yet the status is that of a corrupted executable and no
  // diagnostic is written: the verdict of the self-test comes before the configuration is opened.
  testkit::FakePlatform corrupted;
  EXPECT_EQ(runPostbag({"x"}, kBrokenExecutable, corrupted.platform), kExitCorrupted);
  EXPECT_EQ(corrupted.console.output, "\nError -- POSTBAG executable is corrupted!\n");
  EXPECT_TRUE(corrupted.diagnostics.lines.empty());

  struct Case {
    std::string path;
    std::string reason;
  };
  // Three ways a path can fail as a configuration, with one console text and one status but a
  // reason of its own on standard error. /dev/zero can be opened and would deliver bytes without
  // end, so it has to be refused by its file type and not by a failed read.
  for (const Case& c : std::vector<Case>{{dir / "missing.cfg", "No such file or directory"},
                                         {dir.path(), "Is a directory"},
                                         {"/dev/zero", "neither a regular file nor a pipe"}}) {
    testkit::FakePlatform f;
    EXPECT_EQ(runPostbag({c.path}, kIntactExecutable, f.platform), kExitNoConfiguration);
    EXPECT_EQ(f.console.output, "\nError opening configuration file!\n");
    EXPECT_EQ(f.diagnostics.lines,
              std::vector<std::string>{c.path + ": cannot open configuration: " + c.reason});
  }
}

// --help (or -h) and --version only as the one argument; with anything
// beside them, or spelt otherwise, they are refused, never taken for a
// configuration path.
TEST_F(RunDriverTest, HelpAndVersion) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    // Whether one diagnostic line is expected; its text is not compared here.
    bool refused;
  };
  const std::vector<Case> cases = {
      {{"--help"}, kExitDone, kSyntax + kCheckHelp + kSeeAlso, false},
      {{"-h"}, kExitDone, kSyntax + kCheckHelp + kSeeAlso, false},
      {{"--version"}, kExitDone, "postbag " POSTBAG_VERSION "\n", false},
      {{"--help", "x"}, kExitSyntax, kSyntax, true},
      {{"--version", "q"}, kExitSyntax, kSyntax, true},
      {{"--HELP"}, kExitSyntax, kSyntax, true},
      {{"--help", "a", "b"}, kExitSyntax, kSyntax, true},
  };
  for (const Case& c : cases) {
    // Reads arguments[0], so each row needs at least one argument.
    SCOPED_TRACE(c.arguments[0] + " and " + std::to_string(c.arguments.size() - 1) + " more");
    testkit::FakePlatform f;
    EXPECT_EQ(runPostbag(c.arguments, kIntactExecutable, f.platform), c.status);
    EXPECT_EQ(f.console.output, c.out);
    EXPECT_EQ(f.diagnostics.lines.size(), c.refused ? 1u : 0u);
    EXPECT_TRUE(f.delay.pauses.empty());
  }
  // Even --version is answered only after the self-test: a changed executable reports itself
  // corrupted instead.
  testkit::FakePlatform corrupted;
  EXPECT_EQ(runPostbag({"--version"}, kBrokenExecutable, corrupted.platform), kExitCorrupted);
}

// Only an executable that was read can be found changed: one that cannot be
// read is reported and the run goes on.
TEST_F(RunDriverTest, SelfTestThatCannotReadTheExecutableLetsTheRunGoOn) {
  struct Case {
    // A default FileError means that the executable was read. Only then does `intact` decide: the
    // two rows with a read error have `intact` false as well, and still end with kExitDone.
    FileError readError;
    bool intact;
    int status;
    std::string out;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{}, true, kExitDone, "\nNo files to pack!\n", {}},
      {systemError(EACCES),
       false,
       kExitDone,
       "\nNo files to pack!\n",
       {"/proc/self/exe: self-test skipped: Permission denied"}},
      {systemError(ENOENT),
       false,
       kExitDone,
       "\nNo files to pack!\n",
       {"/proc/self/exe: self-test skipped: No such file or directory"}},
      {{}, false, kExitCorrupted, "\nError -- POSTBAG executable is corrupted!\n", {}},
  };
  // An empty configuration ends normally with nothing to pack, which leaves the self-test as the
  // one thing that can change status or diagnostics.
  writeFile(dir / "empty.cfg", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readError.number);
    testkit::FakePlatform f;
    SelfTest selfTest{c.readError, c.intact, "/proc/self/exe"};
    EXPECT_EQ(runPostbag({dir / "empty.cfg", "Q"}, selfTest, f.platform), c.status);
    EXPECT_EQ(f.console.output, c.out);
    EXPECT_EQ(f.diagnostics.lines, c.lines);
  }
}

TEST_F(RunDriverTest, QuietSwitchTakesOnlyTheFirstLetter) {
  writeFile(dir / "in/F1", "x");
  struct Case {
    std::string argument;
    bool quiet;
  };
  for (const Case& c : std::vector<Case>{
           {"q", true}, {"Q", true}, {"quiet", true}, {"Quick", true}, {"x", false}, {"", false}}) {
    SCOPED_TRACE(c.argument);
    // Each row publishes 07140509.PKT at the same clock reading. In a shared directory the second
    // row would meet the packet of the first and be refused.
    testkit::TempDir out;
    testkit::FakePlatform f;
    f.clock = fake.clock;
    // No DEL here, so in/F1 is still there for the rows that follow.
    writeFile(dir / "q.cfg", "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + out.path() + "\nPACK " +
                                 dir / "in/F1" + " NET a b c\n");
    EXPECT_EQ(runPostbag({dir / "q.cfg", c.argument}, kIntactExecutable, f.platform), kExitDone);
    // The echo of the PACK line is the visible sign of a run that is not quiet. The match starts
    // with a newline, as the echo does.
    bool echoed = f.console.output.find("\nPACK ") != std::string::npos;
    EXPECT_EQ(echoed, !c.quiet);
    // The count line's pause only when not quiet; the closing pause always.
    EXPECT_EQ(f.delay.pauses, (c.quiet ? std::vector<int>{500} : std::vector<int>{500, 500}));
  }
}

TEST_F(RunDriverTest, EmptyOrUnmatchedRunsHaveNothingToPack) {
  // An empty file, a file with a comment alone, and a PACK line whose pattern matches nothing all
  // end alike, with status 0's name kExitDone and the closing pause.
  for (const std::string& config : {std::string(""), std::string("; only a comment\n"),
                                    header() + "PACK " + dir / "in/*.NONE" + " NET a b c\n"}) {
    testkit::FakePlatform f;
    writeFile(dir / "e.cfg", config);
    EXPECT_EQ(runPostbag({dir / "e.cfg", "Q"}, kIntactExecutable, f.platform), kExitDone);
    EXPECT_EQ(f.console.output, "\nNo files to pack!\n");
    EXPECT_EQ(f.delay.pauses, std::vector<int>{500});
  }
  EXPECT_TRUE(listDirectory(dir / "out").empty());
}

TEST_F(RunDriverTest, WholeRunConsoleOutput) {
  writeFile(dir / "in/F1", "x");
  writeFile(dir / "in/F2", "y");
  int status = run(header() + "PACK " + dir / "in/F*" + " NET a b c DEL\nBOGUS\n");
  // The run goes on past the bad line, and its status says there was one.
  EXPECT_EQ(status, kExitPartialSuccess);
  std::string packet = dir / "out/07140509.PKT";
  EXPECT_EQ(fake.console.output, "\nPACK " + dir / "in/F*" + " NET a b c DEL" +
                                     "\nWriting file: " + packet + "\n2 messages processed.\n" +
                                     "\nBad line or configuration verbs out of sequence -- line 4!"
                                     "\nContinuing..." +
                                     "\nProcess complete!\n");
  // The count line's pause and the closing pause: the run ends within its
  // packet's second.
  EXPECT_EQ(fake.delay.pauses, (std::vector<int>{500, 500}));
  EXPECT_EQ(fake.diagnostics.lines,
            std::vector<std::string>{dir / "postbag.cfg:4: bad line: unknown verb \"BOGUS\""});
  EXPECT_TRUE(fileExists(packet));
  // Both sources are deleted although the status reports a bad line: a fault elsewhere in the
  // configuration does not hold back the deletions for messages already published.
  EXPECT_TRUE(listDirectory(dir / "in").empty());
}

// A long comment whose tail reads like a PACK line packs nothing and deletes
// nothing; its pieces still count for the numbers of the lines behind it.
TEST_F(RunDriverTest, LongCommentPacksNothing) {
  writeFile(dir / "in/F1", "x");
  const std::string pack = " PACK " + dir / "in/*" + " NET a b c DEL";
  // 11 characters of "; retired: " and 150 dashes stand before the PACK text, 161 in all. The
  // assertion below demands more than 131, so that shortening the filler by too much fails loudly
  // instead of quietly testing nothing.
  std::string comment = "; retired: " + std::string(150, '-') + pack;
  ASSERT_GT(comment.size(), 131u + pack.size());
  int status = run(header() + comment + "\nBOGUS\n", {"Q"});
  EXPECT_EQ(status, kExitPartialSuccess);
  EXPECT_EQ(fake.diagnostics.lines,
            std::vector<std::string>{dir / "postbag.cfg:5: bad line: unknown verb \"BOGUS\""});
  EXPECT_EQ(fake.console.output,
            "\nBad line or configuration verbs out of sequence -- line 5!\nContinuing..."
            "\nNo files to pack!\n");
  EXPECT_TRUE(fileExists(dir / "in/F1"));
  EXPECT_TRUE(listDirectory(dir / "out").empty());
}

// An editor's UTF-8 byte order mark in front of the first verb.
TEST_F(RunDriverTest, ByteOrderMarkBeforeTheFirstVerb) {
  writeFile(dir / "in/F1", "x");
  // The mark sits directly before ORIGINATION_ADDR. If it were kept as part of the first word,
  // that verb would be unknown and the run would end with a bad line instead of kExitDone.
  int status = run("\xEF\xBB\xBF" + header() + "PACK " + dir / "in/F1" + " NET a b c\n", {"Q"});
  EXPECT_EQ(status, kExitDone);
  EXPECT_EQ(fake.console.output,
            "\nWriting file: " + dir / "out/07140509.PKT" + "\nProcess complete!\n");
  EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{"07140509.PKT"});
}

// CHARSET takes effect from its line on: the messages of the PACK lines
// after it carry the CHRS line, those before it do not.
TEST_F(RunDriverTest, CharsetReachesTheMessagesWrittenAfterIt) {
  writeFile(dir / "in/A", "one\n");
  writeFile(dir / "in/B", "two\n");
  writeFile(dir / "in/C", "three\n");
  // One message before CHARSET and two after it, with an echomail area between two netmails, so
  // that both kinds are seen under the new setting.
  int status = run(header() + "PACK " + dir / "in/A" + " NET a b c\n" +
                       "CHARSET UTF-8 4\n"
                       "PACK " +
                       dir / "in/B" + " LOCAL d e f\n" + "PACK " + dir / "in/C" + " NET g h i\n",
                   {"Q"});
  ASSERT_EQ(status, kExitDone) << fake.console.output;
  testkit::PacketContents packet = testkit::readPacket(readFile(dir / "out/07140509.PKT"));
  ASSERT_TRUE(packet.whole) << packet.fault;
  // The loop below indexes the messages by the position in `texts`, so a different count has to
  // stop the test here.
  ASSERT_EQ(packet.messages.size(), 3u);
  // 0*321408001 + 2*26784000 + 7*864000 + 14*36000 + 5*600 + 9*10 = 60123090
  const std::vector<std::string> texts = {
      "one\r",
      "AREA:LOCAL\r\x01MSGID: 1:2/3.0 039567D2\r\x01"
      "CHRS: UTF-8 4\rtwo\r\r--- POSTBAG version 2.0\r"
      " * Origin: Autoposted at (1:2/3.0)\rSEEN-BY: 2/3\r\x01PATH: 2/3\r",
      "\x01"
      "CHRS: UTF-8 4\rthree\r",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testkit::firstDifference(texts[i], packet.messages[i].text), "");
  }
}

// A run over in/F1 and in/F2 with DEL, in a directory of its own.
struct SpoolRun {
  // Builds a tree that is ready to run, so a row has to add nothing but its fault. The
  // configuration asks for no quiet mode and deletes both sources, which lets a row show a fault
  // at reading, packing or deleting.
  SpoolRun() {
    testkit::makeDirectories(dir, {"in", "out"});
    writeFile(source(1), "one");
    writeFile(source(2), "two");
    header = "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + dir / "out" + "\n";
    writeFile(configuration(), header + "PACK " + spec() + " NET a b c DEL\n");
  }
  std::string source(int n) const { return dir / ("in/F" + std::to_string(n)); }
  std::string spec() const { return dir / "in/F*"; }
  std::string configuration() const { return dir / "postbag.cfg"; }
  // What a run without faults shows on the console.
  std::string cleanOutput() const {
    // The count line says 2 even in rows where one of the two sources is skipped: the expected
    // console text stays the same, and the skipped source appears only on standard error and in
    // the status.
    return "\nPACK " + spec() + " NET a b c DEL\nWriting file: " + dir / "out/07140509.PKT" +
           "\n2 messages processed.\n\nProcess complete!\n";
  }
  int run() { return runPostbag({configuration()}, kIntactExecutable, fake.platform); }

  testkit::TempDir dir;
  testkit::FakePlatform fake;
  // Kept as a member because one row uses its length to cut the configuration off exactly in front
  // of the PACK line.
  std::string header;
};

// A hook that deletes in/F1 when the run reaches it.
std::function<void(const std::string&)> deletingFirstSource(const SpoolRun& r) {
  // The hook holds a reference to `r` and reads the path when it is called, so `r` has to outlive
  // the run. It acts on in/F1 alone; other paths pass untouched. Depending on where it is
  // installed, the file vanishes before it is opened or before it is deleted.
  return [&r](const std::string& path) {
    if (path == r.source(1)) ::unlink(path.c_str());
  };
}

// Every item a run skips or cannot finish is one line on standard error with
// its path and reason, and a run that otherwise ends normally then ends with
// status 8; the console shows what it shows without the fault. Sources that
// are gone before they are opened or deleted leave nothing undone.
TEST_F(RunDriverTest, SkippedItemsAreReportedAndEndWithStatus8) {
  struct Case {
    const char* what;
    // Arms the fault on the SpoolRun of the row. The expected lines are functions of it too, since
    // the paths exist only once its temporary directory has been made.
    std::function<void(SpoolRun&)> arm;
    int status;
    std::function<std::vector<std::string>(const SpoolRun&)> lines;
    // The console output when the fault changes it; otherwise the clean one.
    std::function<std::string(const SpoolRun&)> out;
  };
  auto none = [](const SpoolRun&) { return std::vector<std::string>{}; };
  const std::vector<Case> cases = {
      {"clean run", [](SpoolRun&) {}, kExitDone, none, nullptr},
      {"source cannot be opened", [](SpoolRun& r) { r.fake.fileSystem.unopenable = {r.source(1)}; },
       kExitPartialSuccess,
       [](const SpoolRun& r) {
         // Only in/F1 is refused, and in/F2 is still packed. One skipped source is enough to turn
         // the status into kExitPartialSuccess.
         return std::vector<std::string>{r.source(1) + ": not packed: Permission denied"};
       },
       nullptr},
      {"source vanished before it was opened",
       [](SpoolRun& r) { r.fake.fileSystem.beforeOpen = deletingFirstSource(r); }, kExitDone, none,
       nullptr},
      {"source not read whole",
       [](SpoolRun& r) { r.fake.fileSystem.readableBytes[r.source(2)] = 1; }, kExitPartialSuccess,
       [](const SpoolRun& r) {
         // in/F2 holds the three bytes "two", of which one can be read. The message is packed with
         // what was read, and the line says "not packed whole" rather than "not packed".
         return std::vector<std::string>{r.source(2) + ": not packed whole: Input/output error"};
       },
       nullptr},
      {"search directory cannot be read",
       [](SpoolRun& r) { r.fake.fileSystem.unsearchable = {r.spec()}; }, kExitPartialSuccess,
       [](const SpoolRun& r) {
         // The fault is set on the search pattern, but the diagnostic names the directory that was
         // to be searched.
         return std::vector<std::string>{r.dir / "in: cannot read directory: Permission denied"};
       },
       [](const SpoolRun& r) {
         return "\nPACK " + r.spec() + " NET a b c DEL\n0 messages processed.\n" +
                "\nNo files to pack!\n";
       }},
      {"deletion refused", [](SpoolRun& r) { r.fake.fileSystem.refuseRemoval = true; },
       kExitPartialSuccess,
       [](const SpoolRun& r) {
         // A refused deletion does not stop the ones after it: both sources are tried and both get
         // a line. The packet is published by then, so the console output is the clean one.
         return std::vector<std::string>{r.source(1) + ": not deleted: Permission denied",
                                         r.source(2) + ": not deleted: Permission denied"};
       },
       nullptr},
      {"source changed before its deletion",
       [](SpoolRun& r) {
         // Rewrites in/F2 between its reading and its deletion, from 3 bytes to 12. Deleting it
         // now would lose content that is in no packet, so the run has to notice the change and
         // keep the file.
         r.fake.fileSystem.beforeRemove = [&r](const std::string& path) {
           if (path == r.source(2)) writeFile(path, "two and more");
         };
       },
       kExitPartialSuccess,
       [](const SpoolRun& r) {
         return std::vector<std::string>{r.source(2) + ": not deleted: changed after it was read"};
       },
       nullptr},
      {"source vanished before its deletion",
       [](SpoolRun& r) { r.fake.fileSystem.beforeRemove = deletingFirstSource(r); }, kExitDone,
       none, nullptr},
      {"configuration not read whole",
       [](SpoolRun& r) { r.fake.fileSystem.readableBytes[r.configuration()] = r.header.size(); },
       kExitPartialSuccess,
       [](const SpoolRun& r) {
         // Only the header could be read, so the PACK line is missing and the run has nothing to
         // pack. The fault is reported and costs the clean status, but it does not end the run.
         return std::vector<std::string>{r.configuration() +
                                         ": configuration not read whole: Input/output error"};
       },
       [](const SpoolRun&) { return std::string("\nNo files to pack!\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpoolRun r;
    // The clock moves on past the packet's second, so the closing pause is
    // the run's last.
    r.fake.clock.queued = {fake.clock.reading};
    // The queued reading forms the packet name; the readings after it come from here, one second
    // later. Second 9 becomes 10, so no carry into the minute is needed.
    r.fake.clock.reading = fake.clock.reading;
    r.fake.clock.reading.second += 1;
    c.arm(r);
    EXPECT_EQ(r.run(), c.status);
    // A std::function made from nullptr tests false, so rows without a console text of their own
    // fall back to the clean output.
    EXPECT_EQ(r.fake.console.output, c.out ? c.out(r) : r.cleanOutput());
    EXPECT_EQ(r.fake.diagnostics.lines, c.lines(r));
    EXPECT_EQ(r.fake.delay.pauses.back(), 500) << "the run ended normally";
  }
}

TEST_F(RunDriverTest, FatalConditionsEndTheRunWithTheirStatus) {
  writeFile(dir / "in/F1", "x");
  // Each also writes one line on standard error: the path and the reason.
  struct Case {
    const char* name;
    std::string config;
    int status;
    std::string lastMessage;
    std::string diagnostic;
    // The default lets rows without a fault leave this member out. It is tested before the call,
    // since calling an empty std::function throws.
    std::function<void(testkit::FaultingFileSystem&)> arm = nullptr;
  };
  mkdir((dir / "spare").c_str(), 0755);
  // These two rows need a directory without a packet, because out/ already holds one under the
  // run's name and the run would end there before it reached the sync or the publishing.
  const std::string packInSpare = "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + dir / "spare" +
                                  "\nPACK " + dir / "in/F1" + " NET a b c DEL\n";
  const std::vector<Case> cases = {
      {"missing output path",
       "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + dir / "nowhere" + "\nPACK x NET a b c\n",
       kExitOutputPathNotFound, "\nError -- output path not found!\n",
       dir / "nowhere: output path not found: No such file or directory"},
      {"existing packet", header() + "PACK " + dir / "in/F1" + " NET a b c DEL\n",
       kExitPacketExists, "\nError -- Attempt to overwrite existing file!\n",
       dir / "out/07140509.PKT: will not overwrite: File exists"},
      {"output path a dangling link",
       "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + dir / "dangling" + "\nPACK x NET a b c\n",
       kExitOutputPathNotFound, "\nError -- output path not found!\n",
       dir / "dangling: output path not found: No such file or directory"},
      {"packet directory is a file",
       "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + dir / "in/F1" + "\nPACK " + dir / "in/F1" +
           " NET a b c DEL\n",
       kExitPacketWriteFailed, "\nError -- unable to create packet file!\n",
       dir / "in/F1/07140509.PKT: cannot create: Not a directory"},
      {"sync fails", packInSpare, kExitPacketWriteFailed,
       "\nError -- unable to write packet file!\n",
       dir / "spare/07140509.PKT: cannot sync: Input/output error",
       [](testkit::FaultingFileSystem& fs) { fs.failSync = true; }},
      {"publish fails", packInSpare, kExitPacketWriteFailed,
       "\nError -- unable to write packet file!\n",
       dir / "spare/07140509.PKT: cannot publish: Input/output error",
       [](testkit::FaultingFileSystem& fs) { fs.failPublish = true; }},
  };
  // Takes the name the run will form from its clock. The real time of writing lies far from the
  // fake reading of 1995, so it does not count as just published and the run is refused without
  // waiting for the next second.
  writeFile(dir / "out/07140509.PKT", "precious");
  // The link target is relative and is never created. Opening the link therefore fails as a
  // missing path does, although the link itself exists.
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakePlatform f;
    f.clock = fake.clock;
    if (c.arm) c.arm(f.fileSystem);
    writeFile(dir / "f.cfg", c.config);
    EXPECT_EQ(runPostbag({dir / "f.cfg", "Q"}, kIntactExecutable, f.platform), c.status);
    // Guards the subtraction below: the sizes are unsigned, and a shorter output would wrap around
    // to a huge position, for which substr throws.
    ASSERT_GE(f.console.output.size(), c.lastMessage.size());
    EXPECT_EQ(f.console.output.substr(f.console.output.size() - c.lastMessage.size()),
              c.lastMessage);
    EXPECT_EQ(f.diagnostics.lines, std::vector<std::string>{c.diagnostic});
    EXPECT_TRUE(f.delay.pauses.empty()) << "a fatal end has no pause";
    EXPECT_TRUE(fileExists(dir / "in/F1"));
    // After a failed sync or publish neither the packet nor its temporary file may stay behind.
    // Together with the kept source this leaves everything as it was before the run.
    EXPECT_TRUE(listDirectory(dir / "spare").empty());
  }
  EXPECT_EQ(readFile(dir / "out/07140509.PKT"), "precious");
}

// The lock file every run on the machine takes its MSGID serials under.
std::string serialLockPath() {
  // Has to choose the same path as the run does. The fake file system is told by path which lock
  // to refuse, so with another name the faults below would not be met. Which of the two applies
  // depends on whether /run/lock exists on the machine running the test.
  return testkit::fileExists("/run/lock") ? "/run/lock/postbag.msgid" : "/tmp/postbag.msgid";
}

// A lock the run cannot have, or not within five minutes, ends it with
// status 9 before anything is published: no packet, no temporary file,
// every source kept, and on standard error the lock and why. Netmail takes
// no serial and goes on.
TEST_F(RunDriverTest, LocksThatCannotBeHadEndTheRunBeforeAnythingIsPublished) {
  writeFile(dir / "in/F1", "x");
  mkdir((dir / "spare").c_str(), 0755);
  const std::string serialLock = serialLockPath();
  const std::string spare = dir / "spare";
  const std::string waiting = ": waiting for a lock held by another process";
  const std::string gaveUp = ": gave up waiting for a lock after 300 s";
  struct Case {
    const char* name;
    // ECHO makes an echomail message, which needs an MSGID serial and so the serial lock; NET
    // makes netmail, which does not ask for it.
    std::string area;
    std::function<void(testkit::FaultingFileSystem&)> arm;
    int status;
    std::vector<std::string> diagnostics;
    // Giving up after 300 s with 3000 tries means one try every 100 ms. These waits are not seen
    // by the fake delay, which is why the list of pauses is expected to be empty.
    int heldLockTries;
  };
  // A lock that cannot be had at all fails at once with one line. A held lock gives two, one at
  // the start of the wait and one at its end, not one for each try. The packet directory is locked
  // under its own path.
  const std::vector<Case> cases = {
      {"serial lock file cannot be opened",
       "ECHO",
       [&](testkit::FaultingFileSystem& fs) { fs.unopenableLocks = {serialLock}; },
       kExitLockNotTaken,
       {serialLock + ": cannot lock MSGID serials: Permission denied"},
       0},
      {"serial lock on a file system without locks",
       "ECHO",
       [&](testkit::FaultingFileSystem& fs) { fs.unsupportedLocks = {serialLock}; },
       kExitLockNotTaken,
       {serialLock + ": cannot lock MSGID serials: Operation not supported"},
       0},
      {"serial lock held by another process",
       "ECHO",
       [&](testkit::FaultingFileSystem& fs) { fs.heldLocks = {serialLock}; },
       kExitLockNotTaken,
       {serialLock + waiting, serialLock + gaveUp},
       3000},
      {"packet directory held by another process",
       "ECHO",
       [&](testkit::FaultingFileSystem& fs) { fs.heldLocks = {spare}; },
       kExitLockNotTaken,
       {spare + waiting, spare + gaveUp},
       3000},
      {"netmail needs no serial",
       "NET",
       [&](testkit::FaultingFileSystem& fs) { fs.unopenableLocks = {serialLock}; },
       kExitDone,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakePlatform f;
    f.clock = fake.clock;
    c.arm(f.fileSystem);
    writeFile(dir / "l.cfg", "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + spare + "\nPACK " +
                                 dir / "in/F1" + " " + c.area + " a b c DEL\n");
    EXPECT_EQ(runPostbag({dir / "l.cfg", "Q"}, kIntactExecutable, f.platform), c.status);
    EXPECT_EQ(f.diagnostics.lines, c.diagnostics);
    EXPECT_EQ(f.fileSystem.heldLockTries, c.heldLockTries);
    if (c.status == kExitDone) {
      // The netmail row is the one that completes. Its packet is removed and its deleted source
      // written again, so that a row placed behind it would neither meet an existing packet nor
      // lack a source.
      EXPECT_EQ(listDirectory(spare), std::vector<std::string>{"07140509.PKT"});
      std::remove((spare + "/07140509.PKT").c_str());
      writeFile(dir / "in/F1", "x");
      continue;
    }
    EXPECT_TRUE(listDirectory(spare).empty()) << "neither a packet nor a temporary file";
    EXPECT_TRUE(fileExists(dir / "in/F1"));
    EXPECT_TRUE(f.fileSystem.removals.empty());
    EXPECT_EQ(f.console.output.find("Process complete"), std::string::npos);
    EXPECT_EQ(f.console.output.find("Error"), std::string::npos) << "standard error says it all";
    EXPECT_TRUE(f.delay.pauses.empty()) << "nothing waited but the lock";
  }
}

TEST_F(RunDriverTest, FullDiskPublishesWholeMessagesAndDeletesOnlyTheirSources) {
  // Sources bigger than the write buffer, so that the disk fills mid-run.
  for (int i = 1; i <= 6; ++i) {
    // Each body repeats a digit of its own 40000 times. Finding that run of digits in the packet
    // proves that the body is there whole, and tells whose it is.
    writeFile(dir / ("in/F" + std::to_string(i)), std::string(40000, static_cast<char>('0' + i)));
  }
  // This comes to 120208 bytes, while the six bodies alone need 240000, so the write has to fail
  // partway. The first three bodies, 120000 bytes, come close to the limit.
  fake.fileSystem.writeLimit = 58 + 3 * 40050;
  int status = run(header() + "PACK " + dir / "in/F*" + " NET a b c DEL\n", {"Q"});
  EXPECT_EQ(status, kExitPacketWriteFailed);
  const std::string& out = fake.console.output;
  const std::string failure = "\nError -- unable to write packet file!\n";
  EXPECT_EQ(out.substr(out.size() - failure.size()), failure);
  EXPECT_EQ(out.find("Process complete"), std::string::npos);
  EXPECT_EQ(
      fake.diagnostics.lines,
      std::vector<std::string>{dir / "out/07140509.PKT: cannot write: No space left on device"});

  std::string packet = readFile(dir / "out/07140509.PKT");
  ASSERT_GT(packet.size(), 60u);
  // A packet cut short by the full disk must still be closed properly. Text broken off in the
  // middle of a body would end in a digit and not in zero bytes.
  EXPECT_EQ(packet.substr(packet.size() - 3), std::string(3, '\0'));
  std::size_t whole = 0;
  for (int i = 1; i <= 6; ++i) {
    if (packet.find(std::string(40000, static_cast<char>('0' + i))) != std::string::npos) ++whole;
  }
  // How many messages get through depends on the buffering, so the test demands at least one and
  // then checks the deletions against the number found.
  EXPECT_GE(whole, 1u);
  std::vector<std::string> left = listDirectory(dir / "in");
  // With two whole messages, for example, four sources must be left. One more would be a message
  // sent and kept, to be sent again by the next run; one fewer would be a lost message.
  EXPECT_EQ(left.size(), 6 - whole) << "exactly the sources of whole messages are deleted";
  for (const std::string& name : left) {
    char digit = name.back();
    // The counts could agree with the wrong files deleted. Looking for the body of each source
    // left behind rules that out.
    EXPECT_EQ(packet.find(std::string(40000, digit)), std::string::npos) << name;
  }
  EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{"07140509.PKT"});
}

// A failed sync is final: whatever a later sync would report, the run
// publishes nothing, deletes no source and ends with status 7.
TEST_F(RunDriverTest, FailedSyncKeepsEverySource) {
  struct Case {
    const char* what;
    std::function<void(testkit::FaultingFileSystem&)> fault;
  };
  // The first row lets later syncs succeed, so a run that simply tried again would publish and
  // fail the test. In the third row the packet already has its final name when the directory sync
  // fails, and it has to be taken away again. In the last one a full disk starts the salvage of
  // whole messages, and the failed sync then forbids publishing those too.
  const Case cases[] = {
      {"the first sync fails", [](auto& fs) { fs.syncFailures = 1; }},
      {"the write-back fails", [](auto& fs) { fs.writeBackFailsAt = 1; }},
      {"the directory sync after the rename fails", [](auto& fs) { fs.failDirectorySync = true; }},
      {"a write fails, then the salvage's sync",
       [](auto& fs) {
         fs.writeLimit = 58 + 3 * 40050;
         fs.syncFailures = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A tree of its own for each row, so that sources or packets touched by one fault cannot
    // influence the next.
    testkit::TempDir run;
    mkdir((run / "in").c_str(), 0755);
    mkdir((run / "out").c_str(), 0755);
    for (int i = 1; i <= 6; ++i) {
      writeFile(run / ("in/F" + std::to_string(i)), std::string(40000, static_cast<char>('0' + i)));
    }
    writeFile(run / "s.cfg", "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + run / "out" + "\nPACK " +
                                 run / "in/F*" + " NET a b c DEL\n");
    testkit::FakePlatform f;
    f.clock = fake.clock;
    c.fault(f.fileSystem);
    EXPECT_EQ(runPostbag({run / "s.cfg", "Q"}, kIntactExecutable, f.platform),
              kExitPacketWriteFailed);
    const std::string failure = "\nError -- unable to write packet file!\n";
    EXPECT_TRUE(f.console.output.ends_with(failure)) << f.console.output;
    // Checked besides the directory listing, since it records the removals the run carried out
    // through the platform.
    EXPECT_TRUE(f.fileSystem.removals.empty()) << "a source was deleted";
    EXPECT_EQ(listDirectory(run / "in").size(), 6u);
    EXPECT_TRUE(listDirectory(run / "out").empty());
  }
}

// A source that does something once its first block has been read: a stop
// signal or running out of memory in the middle of a body.
class SourceThatActsAfterOneRead : public SourceFile {
 public:
  // Takes over the wrapped source, but keeps only a reference to the byte counter, which has to
  // outlive this object. The counter belongs to the caller so that it can still be read after the
  // run has closed the source.
  SourceThatActsAfterOneRead(std::unique_ptr<SourceFile> inner, std::function<void()> act,
                             std::size_t& bytesRead)
      : inner_(std::move(inner)), act_(std::move(act)), bytesRead_(bytesRead) {}
  // The count is compared before it is raised, so the action fires on the second call: the first
  // sees 0, the second 1. It comes before the inner read; if it throws, that block is not read and
  // the counter holds the first block alone. If it merely sets a signal, the read still takes
  // place.
  FileError read(char* buffer, std::size_t size, std::size_t* got) override {
    if (reads_++ == 1) act_();
    FileError error = inner_->read(buffer, size, got);
    bytesRead_ += *got;
    return error;
  }
  // Does not reset the count of reads, so the action happens once in the life of the object even
  // if the source is read again from the start.
  FileError rewind() override { return inner_->rewind(); }
  // Passed through, so that a comparison of file versions sees the wrapped file as it is.
  FileVersion version() const override { return inner_->version(); }

 private:
  std::unique_ptr<SourceFile> inner_;
  std::function<void()> act_;
  std::size_t& bytesRead_;
  int reads_ = 0;
};

// Sources bigger than the read block, so that a body takes several blocks:
// N1 netmail, E2 and E3 echomail.
constexpr std::size_t kLargeBody = 600 * 1024;

// Adds three large sources and a way to act in the middle of one. One PACK line covers the netmail
// and a second the echomail, so a stop can fall between finished and unfinished messages.
class InterruptedRunTest : public RunDriverTest {
 protected:
  // The base version has to run first, because it creates in/ and sets the clock. Each body is
  // filled with the digit of its name, name[1], so N1 holds only "1".
  void SetUp() override {
    RunDriverTest::SetUp();
    for (const char* name : {"N1", "E2", "E3"}) {
      writeFile(dir / ("in/" + std::string(name)), std::string(kLargeBody, name[1]));
    }
  }
  // N1 is packed before the echomail. In a run that is not quiet, the count line of the first PACK
  // line gives the 500 ms pause that comes before E2 is opened.
  std::string config() const {
    return header() + "PACK " + dir / "in/N*" + " NET a b c DEL\n; a comment\nPACK " +
           dir / "in/E*" + " ECHO a b c DEL\n";
  }
  // Calls `act` when the second block of E2's body is about to be read.
  void inTheMiddleOfE2(testkit::FakePlatform& f, std::function<void()> act) {
    // The hook stays installed after this method returns. It therefore holds `act` by value, and
    // the fixture, which owns the counter, by pointer.
    f.fileSystem.wrapSource =
        [this, act](const std::string& path,
                    std::unique_ptr<SourceFile> source) -> std::unique_ptr<SourceFile> {
      // Sources other than E2 go back unwrapped and are read as usual.
      if (path != dir / "in/E2") return source;
      return std::make_unique<SourceThatActsAfterOneRead>(std::move(source), act, e2BytesRead);
    };
  }
  std::vector<std::string> sources() const { return listDirectory(dir / "in"); }

  // Belongs to the fixture and is not reset between rows. It can be checked at the end of the test
  // because a single row wraps E2.
  std::size_t e2BytesRead = 0;
};

TEST_F(InterruptedRunTest, StopBeforePublishingRemovesThePacketAndKeepsEverySource) {
  struct Case {
    const char* when;
    int signal;
    std::function<void(testkit::FakePlatform&)> arm;
    // Shows how far the run came: 500 is the count line behind the first PACK line, 100 the pause
    // behind the serial taken for E2. A stop at the opening of E2 leaves {500}, one in the middle
    // of its body {500, 100}.
    std::vector<int> pauses;  // none after the stop
  };
  const std::vector<Case> cases = {
      {"before the first line",
       SIGINT,
       [](testkit::FakePlatform& f) { f.stopSignals.signal = SIGINT; },
       {}},
      {"at a source",
       SIGTERM,
       [this](testkit::FakePlatform& f) {
         f.fileSystem.beforeOpen = [this, &f](const std::string& path) {
           // N1 has been packed by now, but the packet is not published. The stop has to throw
           // that finished message away and keep its source.
           if (path == dir / "in/E2") f.stopSignals.signal = SIGTERM;
         };
       },
       {500}},
      {"in the middle of a body",
       SIGHUP,
       [this](testkit::FakePlatform& f) {
         // Sets the signal just before the second block of the body is read. The run must look for
         // a stop between the blocks, not only between sources.
         inTheMiddleOfE2(f, [&f] { f.stopSignals.signal = SIGHUP; });
       },
       {500, 100}},
      {"in the pause after a count line",
       SIGINT,
       [](testkit::FakePlatform& f) {
         f.delay.duringPause = [&f](int milliseconds) {
           // Picks the pause by its length. 500 ms is the pause behind the count line; the one
           // behind a serial lasts 100.
           if (milliseconds == 500) f.stopSignals.signal = SIGINT;
         };
       },
       {500}},
      {"in a wait for the serial lock",
       SIGHUP,
       [](testkit::FakePlatform& f) {
         f.fileSystem.heldLocks = {serialLockPath()};
         f.fileSystem.duringLockWait = [&f](const std::string&) {
           // The signal arrives at the 20th try of a wait that would otherwise go on to the
           // 3000th. The waiting loop must look for it, or the run would not end until the lock
           // was given up.
           if (f.fileSystem.heldLockTries == 20) f.stopSignals.signal = SIGHUP;
         };
       },
       {500}},
      {"in the pause behind a serial",
       SIGTERM,
       [](testkit::FakePlatform& f) {
         f.delay.duringPause = [&f](int milliseconds) {
           if (milliseconds == 100) f.stopSignals.signal = SIGTERM;
         };
       },
       {500, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    testkit::FakePlatform f;
    f.clock = fake.clock;
    c.arm(f);
    // The same configuration serves each row, since a stopped run must leave sources and output
    // directory as they were.
    writeFile(dir / "s.cfg", config());
    EXPECT_EQ(runPostbag({dir / "s.cfg"}, kIntactExecutable, f.platform),
              exitStatusForSignal(c.signal));
    EXPECT_TRUE(listDirectory(dir / "out").empty()) << "neither a packet nor a temporary file";
    EXPECT_EQ(sources(), (std::vector<std::string>{"E2", "E3", "N1"}));
    EXPECT_TRUE(f.fileSystem.removals.empty());
    EXPECT_EQ(f.console.output.find("Process complete"), std::string::npos);
    EXPECT_EQ(f.console.output.find("No files to pack"), std::string::npos);
    EXPECT_EQ(f.delay.pauses, c.pauses);
  }
  // Shows that the wrapper was really used. Without this check a body that was not read at all
  // would also satisfy the next line.
  EXPECT_GT(e2BytesRead, 0u);
  EXPECT_LT(e2BytesRead, kLargeBody) << "the body copy went on after the stop";
}

TEST_F(InterruptedRunTest, StopOncePublishedCarriesOutTheDeletionsFirst) {
  struct Case {
    const char* when;
    std::function<void(testkit::FakePlatform&)> arm;
  };
  const std::vector<Case> cases = {
      {"as the packet is published",
       [](testkit::FakePlatform& f) {
         // From here on the packet can be taken by others. Its sources have to be deleted in spite
         // of the stop, or the next run would pack the same messages again.
         f.fileSystem.afterPublish = [&f](const std::string&) { f.stopSignals.signal = SIGTERM; };
       }},
      {"during the deletions",
       [](testkit::FakePlatform& f) {
         // Fires before each of the three deletions, so from the first one on the signal is
         // pending. A run that stopped right there would leave the other sources behind.
         f.fileSystem.beforeRemove = [&f](const std::string&) { f.stopSignals.signal = SIGTERM; };
       }},
      {"in the closing pause",
       [](testkit::FakePlatform& f) {
         // With Q the count lines do not pause, so the only 500 ms pause is the closing one.
         // Everything is done by then, and still the status is that of the signal.
         f.delay.duringPause = [&f](int milliseconds) {
           if (milliseconds == 500) f.stopSignals.signal = SIGTERM;
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    // Called once more by hand because the row before deleted the sources. For directories that
    // already exist mkdir fails, which does no harm as its result is not looked at; the clock is
    // set to the same reading again.
    SetUp();
    testkit::FakePlatform f;
    f.clock = fake.clock;
    c.arm(f);
    writeFile(dir / "s.cfg", config());
    EXPECT_EQ(runPostbag({dir / "s.cfg", "Q"}, kIntactExecutable, f.platform),
              exitStatusForSignal(SIGTERM));
    EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{"07140509.PKT"});
    EXPECT_TRUE(sources().empty()) << "every packed source is deleted";
    EXPECT_TRUE(f.console.output.ends_with("\nProcess complete!\n")) << f.console.output;
    EXPECT_EQ(f.fileSystem.removals.size(), 3u);
    // Clears the name for the next row, which runs at the same clock reading and would otherwise
    // find an existing packet. The assertion stops the test if the packet was not there.
    ASSERT_EQ(::unlink((dir / "out/07140509.PKT").c_str()), 0);
  }
}

// The packet that a whole run over `names` alone gives, at the fixture's
// clock.
std::string packetOfSources(const std::vector<std::string>& names, const std::string& body,
                            const ClockReading& clock) {
  // Works in a directory of its own and leaves out DEL. The result can be compared byte by byte
  // with a salvaged packet only if clock, header, fields and bodies are the same in both runs. The
  // clock must be the fixture's, since the packet is read back under the fixed name 07140509.PKT.
  testkit::TempDir other;
  testkit::makeDirectories(other, {"in", "out"});
  for (const std::string& name : names) writeFile(other / ("in/" + name), body);
  testkit::FakePlatform f;
  f.clock.reading = clock;
  writeFile(other / "c.cfg", "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + other / "out" + "\nPACK " +
                                 other / "in/*" + " NET a b c\n");
  EXPECT_EQ(runPostbag({other / "c.cfg", "Q"}, kIntactExecutable, f.platform), kExitDone);
  return readFile(other / "out/07140509.PKT");
}

TEST_F(RunDriverTest, OutOfMemoryPublishesWholeMessagesAndDeletesOnlyTheirSources) {
  const std::string body(5000, 'm');
  struct Case {
    const char* where;
    std::function<void(testkit::FakePlatform&, std::size_t&)> arm;
    // The sources whose messages must be published and which must be deleted. An empty list means
    // that no packet may appear at all.
    std::vector<std::string> published;
  };
  const std::vector<Case> cases = {
      {"before the first source",
       [&](testkit::FakePlatform& f, std::size_t&) {
         // Throws at the first call, before a message is finished. There is nothing to salvage, so
         // no packet may be published.
         f.fileSystem.beforeOpen = [](const std::string&) { throw std::bad_alloc(); };
       },
       {}},
      {"at the third source",
       [&](testkit::FakePlatform& f, std::size_t&) {
         f.fileSystem.beforeOpen = [&](const std::string& path) {
           // F1 and F2 are whole by now. They are published and deleted, while F3 and the F4 that
           // was not reached stay.
           if (path == dir / "in/F3") throw std::bad_alloc();
         };
       },
       {"F1", "F2"}},
      {"in the middle of the third body",
       [&](testkit::FakePlatform& f, std::size_t& bytesRead) {
         f.fileSystem.wrapSource =
             [&](const std::string& path,
                 std::unique_ptr<SourceFile> source) -> std::unique_ptr<SourceFile> {
           // in/F3 is replaced by a source in memory with the same body, and memory runs out at
           // its second read. The part of the message already written must not turn up in the
           // packet.
           if (path != dir / "in/F3") return source;
           return std::make_unique<SourceThatActsAfterOneRead>(
               std::make_unique<testkit::MemorySourceFile>(body, 1000),
               [] { throw std::bad_alloc(); }, bytesRead);
         };
       },
       {"F1", "F2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Writes all four again, because the row before may have deleted the ones it published.
    for (const char* name : {"F1", "F2", "F3", "F4"})
      writeFile(dir / ("in/" + std::string(name)), body);
    testkit::FakePlatform f;
    f.clock = fake.clock;
    std::size_t bytesRead = 0;
    c.arm(f, bytesRead);
    writeFile(dir / "m.cfg", header() + "PACK " + dir / "in/F*" + " NET a b c DEL\n");
    EXPECT_EQ(runPostbag({dir / "m.cfg", "Q"}, kIntactExecutable, f.platform),
              kExitPacketWriteFailed);
    const std::string message = "\nError -- out of memory!\n";
    ASSERT_GE(f.console.output.size(), message.size());
    EXPECT_EQ(f.console.output.substr(f.console.output.size() - message.size()), message);
    // A fatal end has no pause, whether it published or not.
    EXPECT_TRUE(f.delay.pauses.empty());

    if (c.published.empty()) {
      EXPECT_TRUE(listDirectory(dir / "out").empty()) << "neither a packet nor a temporary file";
    } else {
      EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{"07140509.PKT"})
          << "the whole messages are published and no temporary file is left";
      // Compares the whole packet with that of an undisturbed run over the published sources. A
      // stray piece of F3 or a missing end would show as a difference.
      EXPECT_EQ(testkit::firstDifference(packetOfSources(c.published, body, fake.clock.reading),
                                         readFile(dir / "out/07140509.PKT")),
                "");
    }
    std::vector<std::string> kept = {"F1", "F2", "F3", "F4"};
    // What has to stay is the four names without the published ones: {"F1", "F2"} leaves F3 and
    // F4, and an empty list leaves all four.
    std::erase_if(kept, [&](const std::string& name) {
      return std::find(c.published.begin(), c.published.end(), name) != c.published.end();
    });
    EXPECT_EQ(listDirectory(dir / "in"), kept);
    ::unlink((dir / "out/07140509.PKT").c_str());
  }
}

// A check reads the configuration and the sources as a run would and lists
// the messages the run would write; it creates, writes, deletes, locks and
// pauses nothing, and ends with the status the run would have.
TEST_F(RunDriverTest, CheckListsTheRunAndChangesNothing) {
  mkdir((dir / "news").c_str(), 0755);
  // A.MSG has a heading to take sender and subject from. B.MSG has none, so it is listed with the
  // sender Unknown, addressed to Sysop and marked as incomplete.
  writeFile(dir / "in/A.MSG", "From: Jane <jane@x>\nSubject: Hi\n\nBody\n");
  writeFile(dir / "in/B.MSG", "no heading\n");
  writeFile(dir / "news/N1.TXT", "news\n");
  const std::string packet = testkit::listingPacket(dir / "out/07140509.PKT", "1:2/3.0", "1:2/3.0");
  auto message = [](const std::string& path, const std::string& area, const std::string& from,
                    const std::string& to, const std::string& subject, bool complete,
                    bool deleted) {
    return testkit::listingMessage(path, area, from, to, subject, complete, deleted);
  };
  auto netmail = [](const std::string& path, const std::string& destination,
                    const std::string& from, const std::string& to, const std::string& subject,
                    bool complete, bool deleted) {
    return testkit::listingNetmail(path, destination, from, to, subject, complete, deleted);
  };
  const auto skipped = testkit::listingSkip;
  const std::string a = dir / "in/A.MSG";
  const std::string b = dir / "in/B.MSG";
  const std::string n1 = dir / "news/N1.TXT";
  // A "?" takes the field from the heading of the source: the sender of A.MSG becomes "jane@x" and
  // its subject "Hi". The underscore in Sysop_Desk stands for a space in the listing. With DEL the
  // sources are listed as to be deleted.
  const std::string mail = "PACK " + dir / "in/*.MSG" + " NET ? Sysop_Desk ? DEL\n";
  // Without DEL, so the entry for N1.TXT is listed as kept.
  const std::string news = "PACK " + dir / "news/*.TXT" + " Local.News Robot All Daily_news\n";
  struct Case {
    const char* name;
    std::string configuration;
    std::function<void(testkit::FakePlatform&)> arm;
    int status;
    std::string out;
    std::vector<std::string> diagnostics;
  };
  auto none = [](testkit::FakePlatform&) {};
  const std::vector<Case> cases = {
      {"netmail, echomail, and sources gone for the later lines",
       header() + mail + news + "PACK " + dir / "in/*.MSG" + " net a b c\n",
       none,
       kExitDone,
       netmail(a, "1:2/3.0", "jane@x", "Sysop Desk", "Hi", true, true) +
           netmail(b, "1:2/3.0", "Unknown", "Sysop", "Unknown", false, true) +
           message(n1, "Local.News", "Robot", "All", "Daily news", true, false) + packet,
       {}},
      {"names and headings are escaped: no forged line, no terminal control",
       header() + "PACK " + dir / "odd/*" + " NET ? Robot ?\n",
       [&](testkit::FakePlatform&) {
         mkdir((dir / "odd").c_str(), 0755);
         // The file name holds a newline and a text that looks like a listing line, the heading an
         // escape character and a backslash. They must come out as \x0A, \x1B and a doubled
         // backslash, so that each message stays one entry and the terminal receives no control
         // sequence.
         writeFile(dir / "odd/x\nmessage: forged", "From: \x1b[2JEve\nSubject: Hi\\there\n");
       },
       kExitDone,
       netmail(dir / "odd/x\\x0Amessage: forged", "1:2/3.0", "\\x1B[2JEve", "Robot", "Hi\\\\there",
               true, false) +
           packet,
       {}},
      {"an incomplete heading goes to the Sysop as netmail",
       header() + "PACK " + b + " Local.News ? Robot Report\n",
       none,
       kExitDone,
       netmail(b, "1:2/3.0", "Unknown", "Sysop", "Report", false, false) + packet,
       {}},
      {"a source that cannot be read",
       header() + mail,
       [&](testkit::FakePlatform& f) { f.fileSystem.unopenable = {b}; },
       kExitPartialSuccess,
       netmail(a, "1:2/3.0", "jane@x", "Sysop Desk", "Hi", true, true) +
           skipped(b, "cannot be read: Permission denied") + packet,
       {b + ": not packed: Permission denied"}},
      {"sources that cannot be deleted",
       header() + mail + news,
       [](testkit::FakePlatform& f) { f.fileSystem.refuseRemovalCheck = true; },
       kExitPartialSuccess,
       skipped(a, "cannot be deleted: Permission denied") +
           skipped(b, "cannot be deleted: Permission denied") +
           message(n1, "Local.News", "Robot", "All", "Daily news", true, false) + packet,
       {a + ": not packed: cannot be deleted: Permission denied",
        b + ": not packed: cannot be deleted: Permission denied"}},
      {"nothing matches",
       header() + "PACK " + dir / "in/*.TXT" + " NET a b c DEL\n",
       none,
       kExitDone,
       testkit::listingNoPacket(),
       {}},
      {"a bad line and an ignored field",
       header() + "PAKC x\nPASSWORD my secret\n" + news,
       none,
       kExitPartialSuccess,
       message(n1, "Local.News", "Robot", "All", "Daily news", true, false) +
           testkit::listingPacket(dir / "out/07140509.PKT", "1:2/3.0", "1:2/3.0", "set"),
       {dir / "postbag.cfg:3: bad line: unknown verb \"PAKC\"",
        dir / "postbag.cfg:4: fields after field 2 ignored"}},
      {"no packet directory",
       "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + dir / "none\n" + mail,
       none,
       kExitOutputPathNotFound,
       "\nError -- output path not found!\n",
       {dir / "none: output path not found: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakePlatform f;
    f.clock = fake.clock;
    // Runs before the configuration is written, and may create sources of its own, as the row with
    // the odd file name does.
    c.arm(f);
    writeFile(dir / "postbag.cfg", c.configuration);
    EXPECT_EQ(runPostbag({"--check", dir / "postbag.cfg"}, testkit::kIntactExecutable, f.platform),
              c.status);
    EXPECT_EQ(f.console.output, c.out);
    EXPECT_EQ(f.diagnostics.lines, c.diagnostics);
    // Nothing paused, locked, written, synced or deleted.
    EXPECT_TRUE(f.delay.pauses.empty());
    // A run takes locks even when it goes well; a check may not leave a trace of one.
    EXPECT_TRUE(f.fileSystem.lockEvents.empty());
    EXPECT_EQ(f.fileSystem.bytesWritten, 0u);
    EXPECT_EQ(f.fileSystem.syncs, 0);
    EXPECT_TRUE(f.fileSystem.removals.empty());
    EXPECT_TRUE(listDirectory(dir / "out").empty());
    EXPECT_EQ(listDirectory(dir / "in"), (std::vector<std::string>{"A.MSG", "B.MSG"}));
    EXPECT_EQ(listDirectory(dir / "news"), std::vector<std::string>{"N1.TXT"});
  }

  // A packet just published under the name makes a run wait for the next
  // second; a check waits for nothing and names the packet as it is.
  {
    testkit::FakePlatform f;
    // The last number is the epoch second, 1995-03-07 14:05:09 UTC, which the file times below are
    // measured against. The 42 before it is the hundredths.
    f.clock.reading = {1995, 3, 7, 14, 5, 9, 42, 794585109};
    writeFile(dir / "out/07140509.PKT", "just published");
    // The first entry is the time of access, the second that of modification. Half a second into
    // the current second makes the packet count as just published, where a run would pause 580 ms.
    const timespec times[2] = {{794585109, 0}, {794585109, 500'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "out/07140509.PKT").c_str(), times, 0), 0);
    writeFile(dir / "postbag.cfg", header() + news);
    EXPECT_EQ(runPostbag({"--check", dir / "postbag.cfg"}, testkit::kIntactExecutable, f.platform),
              kExitDone);
    EXPECT_EQ(f.console.output,
              message(n1, "Local.News", "Robot", "All", "Daily news", true, false) + packet);
    EXPECT_TRUE(f.delay.pauses.empty());
    EXPECT_EQ(readFile(dir / "out/07140509.PKT"), "just published");
    ::unlink((dir / "out/07140509.PKT").c_str());
  }

  // --check names one configuration.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--check"},
        std::vector<std::string>{"--check", dir / "postbag.cfg", "Q"}}) {
    testkit::FakePlatform f;
    EXPECT_EQ(runPostbag(arguments, testkit::kIntactExecutable, f.platform), kExitSyntax);
    EXPECT_EQ(f.console.output, kSyntax);
  }
  // A missing configuration gives a check the same status as a run.
  testkit::FakePlatform missing;
  EXPECT_EQ(
      runPostbag({"--check", dir / "missing.cfg"}, testkit::kIntactExecutable, missing.platform),
      kExitNoConfiguration);
}

// A packet under the run's name that was modified within the current second
// (or in the last moment of the one before) was published a moment ago by the run
// before this one: the run pauses to the next second (one pause from the
// hundredths of the reading that formed the name) and takes the new name, at
// most twice. An older packet under the name, or one from a clock set back,
// is refused at once, and so is a fresh one under a clock that stands still
// once the two pauses are spent. A packet directory changed within the
// current second counts as a packet just published there.
TEST_F(RunDriverTest, APacketJustPublishedUnderTheNameMakesTheRunWaitForTheNextSecond) {
  // Packed without DEL in each row, so one source serves the whole table.
  writeFile(dir / "in/F1", "x");
  constexpr std::int64_t kNow = 794585109;  // the epoch second of the first reading
  struct Existing {
    const char* name;
    std::int64_t modified;  // epoch second
    // The middle of the second, clear of both its edges. Rows about the last moment of a second
    // give their own value.
    long nanoseconds = 500'000'000;
  };
  struct Case {
    const char* what;
    std::vector<Existing> existing;
    std::vector<ClockReading> readings;  // the packet time and each capture after a pause
    // The wait is what the hundredths leave of the second: 42 leaves 58 hundredths, or 580 ms, and
    // 0 leaves the full 1000. The 500 at the end appears only in rows that finish; a refused run
    // ends without it.
    std::vector<int> pauses;             // the closing pause included
    int status;
    const char* packet;  // the run's packet, when it publishes one
    // When the packet directory was last changed, as epoch second and
    // nanoseconds; 0: as the test leaves it, long after the readings.
    std::int64_t directoryModified = 0;
    // Counts only together with directoryModified.
    long directoryNanoseconds = 500'000'000;
  };
  // Hundredths 42, so a wait that starts from this reading takes 580 ms.
  const ClockReading at09 = {1995, 3, 7, 14, 5, 9, 42, kNow};
  // Hundredths 0: when this name is taken as well, the second wait is a full 1000 ms.
  const ClockReading at10 = {1995, 3, 7, 14, 5, 10, 0, kNow + 1};
  const ClockReading at11 = {1995, 3, 7, 14, 5, 11, 7, kNow + 2};
  // Given three times over, this reading makes both waits last 1000 ms and the name stay the same,
  // so the run has to give up after the second pause instead of waiting on without end.
  const ClockReading stopped = {1995, 3, 7, 14, 5, 9, 0, kNow};
  // The rows place the edge from both sides: a change 5 ms before the current second still counts
  // as fresh, one 500 ms before does not. An old packet under the name is refused, while an old
  // change of the directory is no obstacle, since the name itself is free.
  const std::vector<Case> cases = {
      {"no packet under the name", {}, {at09}, {500}, kExitDone, "07140509.PKT"},
      {"just published",
       {{"07140509.PKT", kNow}},
       {at09, at10},
       {580, 500},
       kExitDone,
       "07140510.PKT"},
      {"just published, and the next name too",
       {{"07140509.PKT", kNow}, {"07140510.PKT", kNow + 1}},
       {at09, at10, at11},
       {580, 1000, 500},
       kExitDone,
       "07140511.PKT"},
      {"just published, on a clock that stands still",
       {{"07140509.PKT", kNow}},
       {stopped, stopped, stopped},
       {1000, 1000},
       kExitPacketExists,
       nullptr},
      // File times run a tick behind the clock: a packet written at the very
      // start of its second may carry the last moment of the second before.
      {"modified 5 ms before the second",
       {{"07140509.PKT", kNow - 1, 995'000'000}},
       {at09, at10},
       {580, 500},
       kExitDone,
       "07140510.PKT"},
      {"modified half a second before",
       {{"07140509.PKT", kNow - 1}},
       {at09},
       {},
       kExitPacketExists,
       nullptr},
      {"published a month before",
       {{"07140509.PKT", kNow - 31 * 86400}},
       {at09},
       {},
       kExitPacketExists,
       nullptr},
      {"modified later than now (a clock set back)",
       {{"07140509.PKT", kNow + 3}},
       {at09},
       {},
       kExitPacketExists,
       nullptr},
      // A tosser that takes each packet away at once leaves no packet to
      // look at, only the directory changed by its removal.
      {"published and taken away within this second",
       {},
       {at09, at10},
       {580, 500},
       kExitDone,
       "07140510.PKT",
       kNow},
      {"published and taken away at the very start of the second",
       {},
       {at09, at10},
       {580, 500},
       kExitDone,
       "07140510.PKT",
       kNow - 1,
       995'000'000},
      {"the directory changed half a second before",
       {},
       {at09},
       {500},
       kExitDone,
       "07140509.PKT",
       kNow - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir out;
    for (const Existing& e : c.existing) {
      std::string path = out / e.name;
      writeFile(path, "an earlier run's packet");
      const timespec times[2] = {{e.modified, 0}, {e.modified, e.nanoseconds}};
      // Has to follow the write, which sets the modification time to the present.
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Comes after the packets are in place, because creating a file in the directory changes the
    // directory's own time. Left alone, that time is the real present, far later than the fake
    // readings, and does not count as a recent change.
    if (c.directoryModified != 0) {
      const timespec times[2] = {{c.directoryModified, 0},
                                 {c.directoryModified, c.directoryNanoseconds}};
      ASSERT_EQ(::utimensat(AT_FDCWD, out.path().c_str(), times, 0), 0);
    }
    testkit::FakePlatform f;
    // The first queued reading forms the name and the next ones are met after the pauses. The last
    // is also set as the lasting reading, so the clock holds there once the queue is used up.
    f.clock.queued.assign(c.readings.begin(), c.readings.end());
    f.clock.reading = c.readings.back();
    writeFile(dir / "w.cfg", "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + out.path() + "\nPACK " +
                                 dir / "in/F1" + " NET a b c\n");
    EXPECT_EQ(runPostbag({dir / "w.cfg", "Q"}, kIntactExecutable, f.platform), c.status)
        << f.console.output;
    EXPECT_EQ(f.delay.pauses, c.pauses);
    for (const Existing& e : c.existing) {
      // Fresh or old, a packet that was there before must keep its content, also when the run
      // completes under another name.
      EXPECT_EQ(readFile(out / e.name), "an earlier run's packet") << e.name << " was overwritten";
    }
    std::vector<std::string> expected;
    // The packets from before plus the run's own, if it publishes one, sorted to match the order
    // of the listing. An extra name would be a temporary file left behind or a second packet.
    for (const Existing& e : c.existing) expected.push_back(e.name);
    if (c.packet != nullptr) expected.push_back(c.packet);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listDirectory(out.path()), expected) << "no temporary file, no other packet";
  }
}

}  // namespace
}  // namespace postbag
