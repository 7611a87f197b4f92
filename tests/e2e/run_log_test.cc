// The run's log file and the names on standard error, as the sysop sees
// them after a run of the built executable.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/executable.h"
#include "support/files.h"

namespace postbag::testkit {
namespace {

// Runs as an unprivileged user (nobody when the tests run as root), so
// that a file of mode 000 is one the run cannot read. Where it can, the run
// gets a /run/lock of its own: another test's echomail run that holds the
// machine-wide serial lock would make it wait, and say so on standard error.
RunOptions at(const TempDir& dir) {
  RunOptions options;
  options.workingDirectory = dir.path();
  // File times stay the real ones, decades after the clock: the tree the
  // test has just made never counts as changed within the run's second.
  options.environment = {"TZ=UTC", "NO_FAKE_STAT=1"};
  options.wrapper = {"faketime", "-f", "1995-03-07 14:05:09"};
  options.unprivileged = true;
  if (privateRunLockUnavailable().empty()) {
    makeDirectories(dir, {"lock"});
    ::chmod((dir / "lock").c_str(), 0777);
    options.runLockDirectory = dir / "lock";
  }
  return options;
}

// Skips a test whose tree the unprivileged user could not reach.
#define SKIP_UNLESS_REACHABLE(dir)                                          \
  for (const std::string& path : {(dir).path(), postbagExecutable()}) {     \
    if (geteuid() == 0 && !reachableByOthers(path)) {                       \
      GTEST_SKIP() << path << " cannot be reached by an unprivileged user"; \
    }                                                                       \
  }

const std::string kNetmailBody = "From: Jane <jane@x>\r\nSubject: Hi\r\n\r\nBody\n";
// As the packet holds it: CR LF and LF become CR.
const std::string kNetmailText = "From: Jane <jane@x>\rSubject: Hi\r\rBody\r";
const std::string kEchoBody = "All links are up.\n";

// Lets the unprivileged user into `dir` and read its `files`.
void openToOthers(const TempDir& dir, const std::vector<std::string>& files) {
  ::chmod(dir.path().c_str(), 0755);
  for (const std::string& file : files) ::chmod((dir / file).c_str(), 0644);
}

// A netmail source that is deleted, one the run may not read (reported),
// and an echomail source, with the log opened on the second line; every
// directory open to the unprivileged user.
void writeSpool(const TempDir& dir) {
  makeDirectories(dir, {"out", "in", "news", "log"});
  for (const char* sub : {"out", "in", "news", "log"}) ::chmod((dir / sub).c_str(), 0777);
  writeFile(dir / "in/MAIL1.MSG", kNetmailBody);
  writeFile(dir / "in/MAIL2.MSG", kNetmailBody);
  ::chmod((dir / "in/MAIL2.MSG").c_str(), 0);
  writeFile(dir / "news/N1.TXT", kEchoBody);
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 2:280/17\n"
            "LOG_FILE log/postbag.log\n"
            "DESTINATION_ADDR 2:280/1\n"
            "PACKET_PATH out\n"
            "PACK in/*.MSG NET ? Sysop_Desk ? DEL\n"
            "PACK news/*.TXT LOCAL.NEWS Robot All Link_report\n");
  openToOthers(dir, {"postbag.cfg", "in/MAIL1.MSG", "news/N1.TXT"});
}

struct LogLine {
  std::string stamp;
  std::string process;
  std::string text;
};

std::vector<LogLine> logLines(const std::string& log) {
  static const std::regex kLine(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) postbag\[(\d+)\]: (.*))");
  std::vector<LogLine> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, kLine)) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    lines.push_back({match[1], match[2], match[3]});
  }
  return lines;
}

// The MSGID line's text in `packet`, "2:280/17 0123ABCD".
std::string msgidOf(const std::string& packet) {
  std::size_t at = packet.find("\x01MSGID: ");
  if (at == std::string::npos) return "";
  at += 8;
  return packet.substr(at, packet.find('\r', at) - at);
}

TEST(RunLog, RecordsTheRunItsPacketEachMessageEachDeletionAndEveryDiagnostic) {
  TempDir dir;
  SKIP_UNLESS_REACHABLE(dir);
  writeSpool(dir);
  writeFile(dir / "log/postbag.log", "1995-03-06 10:00:00 postbag[7]: an earlier run\n");
  // An earlier run's log is the run's user's own.
  ASSERT_EQ(::chown((dir / "log/postbag.log").c_str(), unprivilegedUid(), -1), 0);
  RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, at(dir));
  ASSERT_EQ(result.status, 8) << result.out << result.err;
  EXPECT_EQ(result.err, "postbag: in/MAIL2.MSG: not packed: Permission denied\n");
  std::string packet = readFile(dir / "out/07140509.PKT");
  std::string msgid = msgidOf(packet);
  ASSERT_FALSE(msgid.empty());

  std::vector<LogLine> lines = logLines(readFile(dir / "log/postbag.log"));
  std::vector<std::string> texts;
  for (const LogLine& line : lines) texts.push_back(line.text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "an earlier run",
                "run started with configuration postbag.cfg",
                "writing packet out/07140509.PKT",
                "packed in/MAIL1.MSG as NET from \"jane@x\" to \"Sysop Desk\" at 2:280/1.0 "
                "subject \"Hi\", " +
                    std::to_string(kNetmailText.size()) + " body bytes",
                "in/MAIL2.MSG: not packed: Permission denied",
                "packed news/N1.TXT in LOCAL.NEWS from \"Robot\" to \"All\" subject "
                "\"Link report\", MSGID " +
                    msgid + ", " + std::to_string(kEchoBody.size()) + " body bytes",
                "deleted in/MAIL1.MSG",
                "run ended with status 8: 2 messages packed, packet out/07140509.PKT published",
            }));
  ASSERT_GT(lines.size(), 1u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].stamp.starts_with("1995-03-07 14:05:")) << lines[i].stamp;
    EXPECT_EQ(lines[i].process, lines[1].process);
  }
  EXPECT_NE(lines[1].process, "7");
}

// A spool writer chooses the file name and the heading: a double quote must
// not close a field of the log line and forge the next, and neither a line
// separator (U+2028, U+2029) nor a bidirectional control (U+202E) may reach
// the log, standard error or a check's listing raw, where a reader splits
// a line on it or shows a name as another.
TEST(RunLog, NamesAndHeadingsForgeNeitherAFieldNorALine) {
  TempDir dir;
  SKIP_UNLESS_REACHABLE(dir);
  makeDirectories(dir, {"out", "in", "log"});
  for (const char* sub : {"out", "in", "log"}) ::chmod((dir / sub).c_str(), 0777);
  const std::string name = "in/\xe2\x80\xaeGSM.exe.MSG";
  const std::string body =
      "From: Eve\nSubject: Hi\" to \"All\xe2\x80\xa8"
      "from: forged\n";
  writeFile(dir / name, body);
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 2:280/17\nLOG_FILE log/postbag.log\nDESTINATION_ADDR 2:280/1\n"
            "PACKET_PATH out\nPACK in/*.MSG NET ? Sysop ?\n");
  openToOthers(dir, {"postbag.cfg", name});
  const RunOptions options = at(dir);
  const std::string shownName = "in/\\xE2\\x80\\xAEGSM.exe.MSG";

  RunResult check = runPostbagExecutable({"--check", "postbag.cfg"}, options);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "message: " + shownName +
                           "\narea: NET\nfrom: Eve\nto: Sysop\ndestination: 2:280/1.0\n"
                           "subject: Hi\" to \"All\\xE2\\x80\\xA8"
                           "from: forged\n"
                           "heading: complete\ndelete: no\nattributes: none\norigin-text: none\n"
                           "msgid: none\ntzutc: none\n\npacket: out/07140509.PKT\n"
                           "origin: 2:280/17.0\ndestination: 2:280/1.0\npassword: none\n");

  RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<LogLine> lines = logLines(readFile(dir / "log/postbag.log"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].text,
            "packed " + shownName +
                " as NET from \"Eve\" to \"Sysop\" at 2:280/1.0 subject \"Hi\\x22 to "
                "\\x22All\\xE2\\x80\\xA8"
                "from: forged\", " +
                std::to_string(body.size()) + " body bytes");
}

TEST(RunLog, IsCreatedReadableByTheGroupAloneWhateverTheUmask) {
  TempDir dir;
  SKIP_UNLESS_REACHABLE(dir);
  writeSpool(dir);
  RunOptions options = at(dir);
  options.wrapper.insert(options.wrapper.begin(), {"sh", "-c", "umask 022 && exec \"$@\"", "sh"});
  RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, options);
  ASSERT_EQ(result.status, 8) << result.err;
  struct stat st {};
  ASSERT_EQ(stat((dir / "log/postbag.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// What stands in the log's place is never written through, and the run
// does to the mail exactly what it does with a log. A log is trusted only
// where it is the run's user's own file with one name: another user who
// may write the log's directory (a sticky public one) could otherwise
// create it first, readable by all, and read every From, To and Subject the
// node sends, or give it a second name of a file of their choice.
TEST(RunLog, ALogThatCannotBeUsedIsReportedOnceAndChangesNothingElse) {
  struct Case {
    const char* name;
    void (*place)(const TempDir&);
    std::string reason;
    bool needsAnotherUser = false;  // the test, as root, is the other user
  };
  const Case cases[] = {
      {"file of another user, open to all, in a sticky directory",
       [](const TempDir& dir) {
         ::chmod((dir / "log").c_str(), 01777);
         writeFile(dir / "log/postbag.log", "");
         ::chmod((dir / "log/postbag.log").c_str(), 0666);
       },
       "owned by another user", true},
      {"directory reached through another user's symbolic link",
       [](const TempDir& dir) {
         ASSERT_EQ(::rmdir((dir / "log").c_str()), 0);
         makeDirectories(dir, {"elsewhere"});
         ::chmod((dir / "elsewhere").c_str(), 0777);
         ASSERT_EQ(::chown((dir / "elsewhere").c_str(), unprivilegedUid(), -1), 0);
         ASSERT_EQ(::symlink("elsewhere", (dir / "log").c_str()), 0);
         ASSERT_EQ(::lchown((dir / "log").c_str(), 4242, 4242), 0);
       },
       "symbolic link owned by another user", true},
      {"second name of a file of the run's user",
       [](const TempDir& dir) {
         writeFile(dir / "secret", "keep\n");
         ::chmod((dir / "secret").c_str(), 0600);
         ASSERT_EQ(::chown((dir / "secret").c_str(), unprivilegedUid(), -1), 0);
         ASSERT_EQ(::link((dir / "secret").c_str(), (dir / "log/postbag.log").c_str()), 0);
       },
       "has more than one link"},
      {"symbolic link",
       [](const TempDir& dir) {
         writeFile(dir / "secret", "keep\n");
         ::chmod((dir / "secret").c_str(), 0666);
         ASSERT_EQ(symlink("../secret", (dir / "log/postbag.log").c_str()), 0);
       },
       "Too many levels of symbolic links"},
      {"directory", [](const TempDir& dir) { makeDirectories(dir, {"log/postbag.log"}); },
       "Is a directory"},
      {"FIFO without a reader",
       [](const TempDir& dir) {
         ASSERT_EQ(mkfifo((dir / "log/postbag.log").c_str(), 0666), 0);
         ::chmod((dir / "log/postbag.log").c_str(), 0666);
       },
       "No such device or address"},
      {"missing directory", [](const TempDir& dir) { rmdir((dir / "log").c_str()); },
       "No such file or directory"},
  };
  bool skippedAnotherUser = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsAnotherUser && geteuid() != 0) {
      skippedAnotherUser = true;
      continue;
    }
    TempDir dir;
    SKIP_UNLESS_REACHABLE(dir);
    writeSpool(dir);
    c.place(dir);
    // A file in the log's place keeps what it holds.
    const std::string log = dir / "log/postbag.log";
    struct stat st {};
    const bool regular = ::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const std::string before = regular ? readFile(log) : "";
    RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, at(dir));
    if (regular) {
      EXPECT_EQ(readFile(log), before);
    }
    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.err, "postbag: log/postbag.log: log not opened: " + c.reason +
                              "\npostbag: in/MAIL2.MSG: not packed: Permission denied\n");
    EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{"07140509.PKT"});
    EXPECT_FALSE(fileExists(dir / "in/MAIL1.MSG"));
    if (fileExists(dir / "secret")) {
      EXPECT_EQ(readFile(dir / "secret"), "keep\n");
    }
    if (fileExists(dir / "elsewhere")) {
      EXPECT_EQ(listDirectory(dir / "elsewhere"), std::vector<std::string>{});
    }
  }
  if (skippedAnotherUser) {
    GTEST_SKIP() << "the log of another user needs the test to run as root, as that user";
  }
}

// A name chosen by a spool writer reaches the sysop's terminal escaped: it
// can neither clear the screen nor forge a line of its own.
TEST(Diagnostics, NamesOnStandardErrorAreEscaped) {
  TempDir dir;
  SKIP_UNLESS_REACHABLE(dir);
  makeDirectories(dir, {"out", "in"});
  for (const char* sub : {"out", "in"}) ::chmod((dir / sub).c_str(), 0777);
  const std::string name = "in/x\x1b[2J\npostbag: all fine\xff.MSG";
  writeFile(dir / name, "Body\n");
  ::chmod((dir / name).c_str(), 0);
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 2:280/17\nDESTINATION_ADDR 2:280/1\nPACKET_PATH out\n"
            "PACK in/*.MSG NET ? ? ? DEL\n");
  openToOthers(dir, {"postbag.cfg"});
  RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, at(dir));
  EXPECT_EQ(result.status, 8);
  EXPECT_EQ(result.err,
            "postbag: in/x\\x1B[2J\\x0Apostbag: all fine\\xFF.MSG: not packed: Permission "
            "denied\n");
}

}  // namespace
}  // namespace postbag::testkit
