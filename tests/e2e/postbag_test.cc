// Runs the built postbag executable in fresh temporary directories and looks
// only at what a user sees: standard output and error, exit status, files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.h"
#include "support/check_listing.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/packet_reader.h"
#include "support/process.h"

namespace postbag::testkit {
namespace {

const std::string kSyntax =
    "\nPOSTBAG Version 2.1\n\nSyntax:\n\n POSTBAG <config_filename> <Q>uiet\n";
const std::string kCorrupted = "\nError -- POSTBAG executable is corrupted!\n";
const std::string kNoConfiguration = "\nError opening configuration file!\n";

RunOptions at(const TempDir& dir, bool fixedClock = false) {
  RunOptions options;
  options.workingDirectory = dir.path();
  options.environment = {"TZ=UTC"};
  if (fixedClock) {
    options.wrapper = {"faketime", "-f", "1995-03-07 14:05:09"};
    // File times stay the real ones, decades after the clock: the tree the
    // test has just made never counts as changed within the run's second
    // (which would make the run wait for the next one and name its packet
    // after that).
    options.environment.push_back("NO_FAKE_STAT=1");
  }
  return options;
}

TEST(Executable, CommandLineAndConfigurationErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{},
       2,
       kSyntax,
       "postbag: no configuration file named; \"postbag --help\" shows the options\n"},
      {{"a.cfg", "q", "extra"},
       2,
       kSyntax,
       "postbag: \"extra\" is one argument too many; a run takes a configuration file and, as a "
       "second argument, quiet mode\n"},
      // A first argument beginning with "-" is an option or nothing; the
      // configuration of that name is reached by its path.
      {{"-empty.cfg"},
       2,
       kSyntax,
       "postbag: \"-empty.cfg\" is not an option; the options are --check, --help (-h) and "
       "--version; a configuration file of that name is given as \"./-empty.cfg\"\n"},
      {{"./-empty.cfg"}, 0, "\nNo files to pack!\n", ""},
      {{"-q", "./-empty.cfg"},
       2,
       kSyntax,
       "postbag: \"-q\" is not an option; quiet mode is a second argument beginning with q, as in "
       "\"postbag CONFIG q\"\n"},
      {{"missing.cfg"},
       3,
       kNoConfiguration,
       "postbag: missing.cfg: cannot open configuration: No such file or directory\n"},
      {{"."}, 3, kNoConfiguration, "postbag: .: cannot open configuration: Is a directory\n"},
      // A device never ends (/dev/zero) or is no file at all.
      {{"/dev/zero"},
       3,
       kNoConfiguration,
       "postbag: /dev/zero: cannot open configuration: neither a regular file nor a pipe\n"},
      {{"/dev/null", "q"},
       3,
       kNoConfiguration,
       "postbag: /dev/null: cannot open configuration: neither a regular file nor a pipe\n"},
      {{"--help"},
       0,
       kSyntax + " POSTBAG --check <config_filename>\n\n"
                 "--check lists the messages a run would pack, and what it would skip,\n"
                 "without creating, writing or deleting anything.\n"
                 "\nSee postbag(1) for the command and postbag.cfg(5) for its configuration.\n",
       ""},
      {{"--version"}, 0, "postbag " POSTBAG_VERSION "\n", ""},
      {{"-h"},
       0,
       kSyntax + " POSTBAG --check <config_filename>\n\n"
                 "--check lists the messages a run would pack, and what it would skip,\n"
                 "without creating, writing or deleting anything.\n"
                 "\nSee postbag(1) for the command and postbag.cfg(5) for its configuration.\n",
       ""},
      {{"--help", "x"}, 2, kSyntax, "postbag: \"--help\" takes no other argument\n"},
  };
  writeFile(dir / "-empty.cfg", "; nothing to pack\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no arguments" : c.arguments[0]);
    RunOptions options = at(dir);
    // Bounds a run that would read its configuration forever.
    options.wrapper = {"timeout", "10"};
    RunResult result = runPostbagExecutable(c.arguments, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(Executable, SelfTestRefusesAChangedExecutable) {
  TempDir dir;
  std::string original = readFile(postbagExecutable());
  ASSERT_GT(original.size(), 1000u);
  auto runCopy = [&](const std::string& bytes) {
    std::string copy = dir / "postbag-copy";
    writeFile(copy, bytes);
    chmod(copy.c_str(), 0755);
    return runProgram(copy, {}, at(dir));
  };
  RunResult intact = runCopy(original);
  EXPECT_EQ(intact.status, 2) << "an intact copy anywhere passes";
  EXPECT_EQ(intact.out, kSyntax);

  std::vector<std::size_t> offsets = {original.size() / 5,  original.size() / 3,
                                      original.size() / 2,  original.size() - 17,
                                      original.size() - 16, original.size() - 1};
  for (std::size_t offset : offsets) {
    SCOPED_TRACE(offset);
    std::string flipped = original;
    flipped[offset] = static_cast<char>(flipped[offset] ^ 0x20);
    RunResult result = runCopy(flipped);
    // A flip in the ELF header may keep the file from running at all.
    if (result.status == 127 || result.status >= 128) continue;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kCorrupted);
  }
  for (const std::string& changed : {original.substr(0, original.size() - 1), original + "x"}) {
    RunResult result = runCopy(changed);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kCorrupted);
  }
}

// One netmail source and a configuration that packs it, under `dir`.
void writeNetmailSpool(const TempDir& dir) {
  makeDirectories(dir, {"out", "in"});
  writeFile(dir / "in/MAIL1.MSG", "From: Jane <jane@x>\r\nSubject: Hi\r\n\r\nBody\n");
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 1:105/42.3\r\nDESTINATION_ADDR 1:105/7\r\nPASSWORD pw\r\n"
            "PACKET_PATH out\r\nPACK in/*.MSG NET ? Sysop_Desk ? DEL\r\n");
}

// The packet that packing writeNetmailSpool's source at the fixed clock gives.
// It comes from a point, so its header is of Type 2+: bytes 38 to 57 hold
// auxiliary net 0, the capability word 0x0001 behind its byte-swapped copy,
// and both zones and points.
std::string netmailPacket() {
  std::string header = le16(42) + le16(7) + le16(1995) + le16(2) + le16(7) + le16(14) + le16(5) +
                       le16(9) + le16(0) + le16(2) + le16(105) + le16(105) + std::string(2, '\0') +
                       std::string("pw\0\0\0\0\0\0", 8) + le16(1) + le16(1) + le16(0) +
                       std::string("\x00\x01\x00\x00\x01\x00", 6) + le16(1) + le16(1) + le16(3) +
                       le16(0) + std::string(4, '\0');
  std::string message = le16(2) + le16(42) + le16(7) + le16(105) + le16(105) + le16(0) + le16(0) +
                        std::string("07 Mar 95  14:05:09\0", 20) + std::string("Sysop Desk\0", 11) +
                        std::string("jane@x\0", 7) + std::string("Hi\0", 3) +
                        "\x01"
                        "FMPT 3\rFrom: Jane <jane@x>\rSubject: Hi\r\rBody\r" +
                        std::string(1, '\0');
  return header + message + std::string(2, '\0');
}

// A sparse source is packed as the same file with its holes written out as
// NUL bytes, byte for byte, whatever the holes fall on (a heading line, a
// line start, a CR LF, the end), and a hole costs nothing: a source of
// 15 TiB, nearly all hole, is packed in the time of its data, where reading
// its zeros would take hours (the run is given 30 s).
TEST(Executable, SparseSourcePacksAsItsDenseCopy) {
  constexpr std::uint64_t kBlock = 4096;
  constexpr std::uint64_t kHuge = 15ull << 40;
  struct Piece {
    std::uint64_t offset;
    std::string bytes;
  };
  struct Layout {
    std::vector<Piece> pieces;
    std::uint64_t size;
  };
  // `text` behind body lines that make it end right at `end`, starting a line.
  auto endingAt = [](std::uint64_t end, const std::string& text) {
    std::string padding;
    while (padding.size() + text.size() + 20 < end) padding += "body line\n";
    padding += std::string(end - text.size() - padding.size() - 1, '.') + "\n";
    return padding + text;
  };
  struct Case {
    const char* name;  // of the source
    Layout sparse;
    Layout dense;  // the same bytes with its holes, or shorter runs of NUL bytes, written out
  };
  std::vector<Case> cases = {
      {"A.MSG",
       {{{0, "Subject: split\n" + endingAt(kBlock - 15, "From: Jo")},
         {3 * kBlock, "e <jo@x>\nTo: Bob\n\nBody\n"}},
        3 * kBlock + 24},
       {}},
      {"B.MSG", {{{2 * kBlock, "From: Ann\nSubject: late\n\nBody\n"}}, 2 * kBlock + 30}, {}},
      {"C.MSG",
       {{{0, endingAt(kBlock, "Subject: first\n")}, {2 * kBlock, "From: After\nBody\n"}},
        2 * kBlock + 17},
       {}},
      {"D.MSG", {{{0, "From: Tail\nSubject: no line end"}}, 16 * kBlock}, {}},
      {"E.MSG",
       {{{0, endingAt(kBlock, "From: Cr\r")}, {2 * kBlock, "\nSubject: lf\n\nBody\n"}},
        2 * kBlock + 19},
       {}},
      {"F.MSG",
       {{{0, "From: Huge\nSubject: far\n\nstart\n"}, {kHuge - kBlock, "end\n"}},
        kHuge - kBlock + 4},
       {{{0, "From: Huge\nSubject: far\n\nstart\n"}, {2 * kBlock, "end\n"}}, 2 * kBlock + 4}},
  };
  for (Case& c : cases) {
    if (c.dense.pieces.empty()) c.dense = c.sparse;
  }
  auto write = [](const std::string& path, const Layout& layout, bool sparse) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return std::string("cannot create ") + path;
    std::string failure;
    if (sparse) {
      if (::ftruncate(fd, static_cast<off_t>(layout.size)) != 0) {
        failure =
            "no file of " + std::to_string(layout.size) + " bytes here: " + std::strerror(errno);
      }
      for (const Piece& piece : layout.pieces) {
        if (failure.empty() && ::pwrite(fd, piece.bytes.data(), piece.bytes.size(),
                                        static_cast<off_t>(piece.offset)) !=
                                   static_cast<ssize_t>(piece.bytes.size())) {
          failure = "cannot write " + path;
        }
      }
      struct stat st {};
      if (failure.empty() && (::fstat(fd, &st) != 0 ||
                              static_cast<std::uint64_t>(st.st_blocks) * 512 >= layout.size)) {
        failure = "this file system gives " + path + " no holes";
      }
    } else {
      std::string bytes(layout.size, '\0');
      for (const Piece& piece : layout.pieces)
        bytes.replace(piece.offset, piece.bytes.size(), piece.bytes);
      if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        failure = "cannot write " + path;
      }
    }
    ::close(fd);
    return failure;
  };
  // Each source beside its dense copy in one spool, so that both messages
  // are written by one run, at one time: the dense copies come first.
  TempDir dir;
  makeDirectories(dir, {"out", "in"});
  for (const Case& c : cases) {
    for (bool sparse : {false, true}) {
      std::string path = dir / ("in/" + std::string(sparse ? "S-" : "D-") + c.name);
      std::string failure = write(path, sparse ? c.sparse : c.dense, sparse);
      if (!failure.empty()) GTEST_SKIP() << failure;
    }
  }
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 1:105/42\nDESTINATION_ADDR 1:105/7\nPACKET_PATH out\n"
            "PACK in/*.MSG NET ? ? ? DEL\n");
  ChildProcess run(postbagExecutable(), {"postbag.cfg", "q"}, at(dir), dir / "output");
  ASSERT_EQ(waitForEnd(run), 0) << readFile(dir / "output");
  std::vector<std::string> names = listDirectory(dir / "out");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(readFile(dir / "output"), "\nWriting file: out/" + names[0] + "\nProcess complete!\n");
  EXPECT_EQ(listDirectory(dir / "in"), std::vector<std::string>{}) << "every source packed whole";
  std::string packet = readFile(dir / ("out/" + names[0]));
  PacketContents contents = readPacket(packet);
  ASSERT_TRUE(contents.whole) << contents.fault;
  ASSERT_EQ(contents.messages.size(), 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const UnpackedMessage& dense = contents.messages[i];
    const UnpackedMessage& sparse = contents.messages[cases.size() + i];
    EXPECT_EQ("", firstDifference(packet.substr(dense.offset, dense.end - dense.offset),
                                  packet.substr(sparse.offset, sparse.end - sparse.offset)));
  }
  EXPECT_EQ(contents.messages[0].fromName, "Jo") << "a NUL ends a heading line's text";
}

TEST(Executable, NetmailPacketByteForByte) {
  TempDir dir;
  writeNetmailSpool(dir);
  RunResult result = runPostbagExecutable({"postbag.cfg"}, at(dir, true));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out,
            "\nPACK in/*.MSG NET ? Sysop_Desk ? DEL\nWriting file: out/07140509.PKT"
            "\n1 messages processed.\n\nProcess complete!\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{"07140509.PKT"});
  EXPECT_EQ(firstDifference(netmailPacket(), readFile(dir / "out/07140509.PKT")), "");
  EXPECT_FALSE(fileExists(dir / "in/MAIL1.MSG"));
}

// A subject longer than its field is cut as the declared character set
// reads it. "таблица" in CP866 is E2 A0 A1 AB A8 E6 A0: its first three
// bytes also read as one UTF-8 character, which a cut across it would drop
// whole, losing the letters "та" that fit.
TEST(Executable, SubjectCutFollowsTheDeclaredCharacterSet) {
  struct Case {
    std::string charsetLine;  // "" for none
    std::string subjectLine;  // its text behind "Subject: "
    std::string subject;      // as packed
    std::string chrs;         // the CHRS line's value, "" for none
  };
  const std::string ascii69(69, 'a');
  const std::string tablica = "\xE2\xA0\xA1\xAB\xA8\xE6\xA0";
  const std::vector<Case> cases = {
      {"CHARSET CP866 2\n", ascii69 + tablica, ascii69 + "\xE2\xA0", "CP866 2"},
      {"", ascii69 + tablica, ascii69, ""},
      {"CHARSET UTF-8 4\n", "\xE1" + ascii69 + "\xC3\xA9", "\xE1" + ascii69, "UTF-8 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charsetLine.empty() ? "no CHARSET line" : c.charsetLine);
    TempDir dir;
    makeDirectories(dir, {"out", "in"});
    const std::string source = "Subject: " + c.subjectLine + "\r\n\r\nBody\r\n";
    writeFile(dir / "in/MAIL1.MSG", source);
    writeFile(dir / "postbag.cfg", "ORIGINATION_ADDR 1:105/42\nDESTINATION_ADDR 1:105/7\n" +
                                       c.charsetLine +
                                       "PACKET_PATH out\nPACK in/*.MSG NET Robot Sysop ?\n");
    RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, at(dir, true));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    std::string header = le16(42) + le16(7) + le16(1995) + le16(2) + le16(7) + le16(14) + le16(5) +
                         le16(9) + le16(0) + le16(2) + le16(105) + le16(105) +
                         std::string(10, '\0') + le16(1) + le16(1) + std::string(20, '\0');
    std::string text = (c.chrs.empty() ? ""
                                       : "\x01"
                                         "CHRS: " +
                                             c.chrs + "\r") +
                       "Subject: " + c.subjectLine + "\r\rBody\r";
    std::string message = le16(2) + le16(42) + le16(7) + le16(105) + le16(105) + le16(0) + le16(0) +
                          std::string("07 Mar 95  14:05:09\0", 20) +
                          std::string("Sysop\0Robot\0", 12) + c.subject + std::string(1, '\0') +
                          text + std::string(1, '\0');
    EXPECT_EQ(firstDifference(header + message + std::string(2, '\0'),
                              readFile(dir / "out/07140509.PKT")),
              "");
  }
}

// `packet` with the date and time fields of netmailPacket(), for a run
// under the real clock.
std::string atTheFixedClock(std::string packet) {
  const std::string fixed = netmailPacket();
  constexpr std::size_t kHeaderDate = 4, kHeaderDateBytes = 12;
  constexpr std::size_t kMessageDate = kPacketHeaderBytes + 14, kMessageDateBytes = 20;
  for (auto [at, size] :
       {std::pair{kHeaderDate, kHeaderDateBytes}, std::pair{kMessageDate, kMessageDateBytes}}) {
    if (packet.size() >= at + size) packet.replace(at, size, fixed, at, size);
  }
  return packet;
}

// Started with a standard descriptor closed (by a daemon or a careless
// scheduler), the run writes the same packet: the files it opens must not
// take the place of the console. faketime opens files of its own before the
// run starts, which fill closed descriptors, so the runs with standard input
// and output both closed go under the real clock.
TEST(Executable, ClosedStandardDescriptorsLeaveThePacketAlone) {
  struct Case {
    std::vector<int> closed;
    bool fixedClock;
  };
  const std::vector<Case> cases = {
      {{0}, true}, {{1}, true}, {{2}, true}, {{0, 1, 2}, true}, {{0, 1}, false}, {{0, 1, 2}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (int fd : c.closed) shown += " " + std::to_string(fd);
    SCOPED_TRACE("closed:" + shown + (c.fixedClock ? " under faketime" : ""));
    TempDir dir;
    writeNetmailSpool(dir);
    RunOptions options = at(dir, c.fixedClock);
    options.closedDescriptors = c.closed;
    RunResult result = runPostbagExecutable({"postbag.cfg"}, options);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::vector<std::string> packets = listDirectory(dir / "out");
    ASSERT_EQ(packets.size(), 1u);
    if (c.fixedClock) {
      EXPECT_EQ(packets[0], "07140509.PKT");
    }
    EXPECT_EQ(
        firstDifference(netmailPacket(), atTheFixedClock(readFile(dir / "out/" + packets[0]))), "");
    EXPECT_FALSE(fileExists(dir / "in/MAIL1.MSG"));
  }
}

TEST(Executable, OutputPathAndExistingPacket) {
  TempDir dir;
  mkdir((dir / "out").c_str(), 0755);
  writeFile(dir / "N1.TXT", "x");
  writeFile(dir / "missing.cfg", "ORIGINATION_ADDR 1:2/3\nPACKET_PATH nowhere\n");
  RunResult missing = runPostbagExecutable({"missing.cfg"}, at(dir, true));
  EXPECT_EQ(missing.status, 5);
  EXPECT_EQ(missing.out, "\nError -- output path not found!\n");
  EXPECT_EQ(missing.err, "postbag: nowhere: output path not found: No such file or directory\n");

  writeFile(dir / "out/07140509.PKT", "precious");
  // An hour old: a packet under the name modified a moment before its
  // second would be the previous run's, just published, which the run waits
  // out (should faketime shift file times as it shifts the clock).
  const timespec anHourAgo[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "out/07140509.PKT").c_str(), anHourAgo, 0), 0);
  writeFile(dir / "exists.cfg",
            "ORIGINATION_ADDR 1:2/3\nPACKET_PATH out/\nPACK N?.TXT NET a b c DEL\n");
  RunResult exists = runPostbagExecutable({"exists.cfg", "quiet"}, at(dir, true));
  EXPECT_EQ(exists.status, 6);
  EXPECT_EQ(exists.out,
            "\nWriting file: out/07140509.PKT\nError -- Attempt to overwrite existing file!\n");
  EXPECT_EQ(exists.err, "postbag: out/07140509.PKT: will not overwrite: File exists\n");
  EXPECT_EQ(readFile(dir / "out/07140509.PKT"), "precious");
  EXPECT_TRUE(fileExists(dir / "N1.TXT"));
  EXPECT_EQ(listDirectory(dir / "out"), std::vector<std::string>{"07140509.PKT"});
}

// The packet header holds the link's password: the packet (created as its
// temporary file, then renamed) is never readable by other users, whatever
// the umask of the cron job or shell that started the run.
TEST(Executable, PacketIsNeverWorldReadable) {
  struct Case {
    const char* umask;
    mode_t mode;
  };
  for (const Case& c : {Case{"022", 0640}, Case{"002", 0640}, Case{"000", 0640}, Case{"077", 0600},
                        Case{"027", 0640}}) {
    SCOPED_TRACE(std::string("umask ") + c.umask);
    TempDir dir;
    mkdir((dir / "out").c_str(), 0755);
    writeFile(dir / "N1.TXT", "x");
    writeFile(dir / "p.cfg", "ORIGINATION_ADDR 1:2/3\nPACKET_PATH out\nPACK N1.TXT NET a b c\n");
    RunOptions options = at(dir);
    options.wrapper = {"sh", "-c", std::string("umask ") + c.umask + " && exec \"$@\"", "sh"};
    RunResult result = runPostbagExecutable({"p.cfg", "Q"}, options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    std::vector<std::string> packets = listDirectory(dir / "out");
    ASSERT_EQ(packets.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / ("out/" + packets[0])).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
  }
}

// The packet directory is the PACKET_PATH text as written, also past 67
// characters: an existing directory named by its first 67 characters never
// receives the packet, and a link that leads nowhere is no directory.
TEST(Executable, PacketPathIsUsedWhole) {
  const std::string prefix(67, 'p');
  struct Case {
    std::string what;
    std::string packetPath;
    bool made;  // the directory exists
    int status;
    std::string out;
    std::string err;
  };
  const std::string notFound = ": output path not found: No such file or directory\n";
  const std::vector<Case> cases = {
      {"68 characters", prefix + "8", true, 0,
       "\nWriting file: " + prefix + "8/07140509.PKT\nProcess complete!\n", ""},
      {"79 characters, the longest field", prefix + std::string(12, '9'), true, 0,
       "\nWriting file: " + prefix + std::string(12, '9') + "/07140509.PKT\nProcess complete!\n",
       ""},
      {"68 characters, missing", prefix + "x", false, 5, "\nError -- output path not found!\n",
       "postbag: " + prefix + "x" + notFound},
      {"dangling link", "dangling", false, 5, "\nError -- output path not found!\n",
       "postbag: dangling" + notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    mkdir((dir / prefix).c_str(), 0755);
    if (c.made) mkdir((dir / c.packetPath).c_str(), 0755);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    writeFile(dir / "N1.TXT", "x");
    writeFile(dir / "postbag.cfg", "ORIGINATION_ADDR 1:2/3\nPACKET_PATH " + c.packetPath +
                                       "\nPACK N1.TXT NET a b c DEL\n");
    RunResult result = runPostbagExecutable({"postbag.cfg", "Q"}, at(dir, true));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(listDirectory(dir / prefix), std::vector<std::string>{});
    EXPECT_EQ(fileExists(dir / "N1.TXT"), !c.made) << "packed and deleted only into a directory";
    if (c.made) {
      EXPECT_EQ(listDirectory(dir / c.packetPath), std::vector<std::string>{"07140509.PKT"});
    }
    EXPECT_FALSE(fileExists(dir / "nowhere"));
  }
}

TEST(Executable, FullDiskEndsWithStatus7AndLosesNothing) {
  TempDir dir;
  mkdir((dir / "out").c_str(), 0755);
  mkdir((dir / "in").c_str(), 0755);
  for (int i = 0; i < 20; ++i) {
    writeFile(dir / ("in/F" + std::to_string(100 + i)),
              std::string(30000, static_cast<char>('A' + i)));
  }
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 1:2/3\nPACKET_PATH out\nPACK in/F* NET a b c DEL\n");
  RunOptions options = at(dir);
  options.fileSizeLimit = 200000;
  RunResult result = runPostbagExecutable({"postbag.cfg", "Q"}, options);
  EXPECT_EQ(result.status, 7);
  EXPECT_NE(result.out.find("\nError -- unable to write packet file!\n"), std::string::npos);
  EXPECT_EQ(result.out.find("Process complete"), std::string::npos);
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex("postbag: out/[0-9]{8}\\.PKT: cannot write: File too large\n")))
      << result.err;

  std::vector<std::string> packets = listDirectory(dir / "out");
  ASSERT_EQ(packets.size(), 1u) << "the whole messages are published, no temporary file is left";
  std::string packet = readFile(dir / "out/" + packets[0]);
  EXPECT_LE(packet.size(), 200000u);
  EXPECT_EQ(packet.substr(packet.size() - 3), std::string(3, '\0'));
  std::vector<std::string> left = listDirectory(dir / "in");
  EXPECT_LT(left.size(), 20u);
  EXPECT_GT(left.size(), 0u);
  for (int i = 0; i < 20; ++i) {
    std::string name = "F" + std::to_string(100 + i);
    bool packed = packet.find(std::string(30000, static_cast<char>('A' + i))) != std::string::npos;
    bool kept = fileExists(dir / ("in/" + name));
    EXPECT_NE(packed, kept) << name << ": a source is deleted exactly when its message is whole";
  }
}

TEST(Executable, ShippedExampleRuns) {
  TempDir dir;
  RunResult copied = runProgram("cp", {"-r", sourceDirectory() + "/examples/.", dir.path()});
  ASSERT_EQ(copied.status, 0) << copied.err;
  mkdir((dir / "outbound").c_str(), 0755);
  RunResult result = runPostbagExecutable({"postbag.cfg", "Q"}, at(dir));
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.err, "");
  std::vector<std::string> packets = listDirectory(dir / "outbound");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), 12u);
  std::string packet = readFile(dir / "outbound/" + packets[0]);
  EXPECT_NE(packet.find("AREA:LOCAL.NEWS\r"), std::string::npos);
  EXPECT_NE(packet.find("POSTBAG was unable to fill a critical header field\r"), std::string::npos);
  EXPECT_TRUE(listDirectory(dir / "spool/mail").empty());
  EXPECT_EQ(listDirectory(dir / "spool/news").size(), 2u);
}

// Three netmail sources in/A.MSG, in/B.MSG and in/C.MSG, packed with DEL into
// out by postbag.cfg; every path relative to `dir`.
void writeThreeSourceSpool(const TempDir& dir) {
  makeDirectories(dir, {"out", "in"});
  for (const char* name : {"A", "B", "C"}) {
    writeFile(dir / ("in/" + std::string(name) + ".MSG"), std::string("Body ") + name + "\n");
  }
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 1:2/3\nPACKET_PATH out\nPACK in/*.MSG NET a b c DEL\n");
}

const std::string kPackEcho = "\nPACK in/*.MSG NET a b c DEL";

// What a run over writeThreeSourceSpool shows once its packet is named.
std::string packedOutput(const std::string& packetName, int count) {
  return kPackEcho + "\nWriting file: out/" + packetName + "\n" + std::to_string(count) +
         " messages processed.\n\nProcess complete!\n";
}

// A configuration line that the run refuses, or carries out otherwise than
// written, is said on standard error with its line and reason and ends the
// run with status 8; the run goes on past it, and standard output is what
// it always was.
TEST(Executable, ConfigurationMistakesAreReportedAndEndWithStatus8) {
  // A Subject of 40 Cyrillic letters and an underscore: 81 bytes.
  std::string subject;
  for (int i = 0; i < 40; ++i) subject += i == 20 ? "_\xD0\xB0" : "\xD0\xB0";
  const std::string start = "ORIGINATION_ADDR 1:2/3\nPACKET_PATH out\n";
  const std::string bad3 =
      "\nBad line or configuration verbs out of sequence -- line 3!\nContinuing...";
  struct Case {
    const char* name;
    std::string configuration;
    std::string out;
    std::string err;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"subject over its capacity",
       start + "PACK in/A.MSG NET a b " + subject + " DEL\nPACK in/B.MSG NET a b c DEL\n",
       bad3 + "\nWriting file: out/07140509.PKT\nProcess complete!\n",
       "postbag: postbag.cfg:3: bad line: field 6 is 81 bytes, more than 71\n",
       {"A.MSG", "C.MSG"}},
      {"unknown verb",
       start + "PAKC in/*.MSG NET a b c DEL\n",
       bad3 + "\nNo files to pack!\n",
       "postbag: postbag.cfg:3: bad line: unknown verb \"PAKC\"\n",
       {"A.MSG", "B.MSG", "C.MSG"}},
      {"second packet path",
       start + "PACKET_PATH in\n",
       bad3 + "\nNo files to pack!\n",
       "postbag: postbag.cfg:3: bad line: a second PACKET_PATH line\n",
       {"A.MSG", "B.MSG", "C.MSG"}},
      {"password cut at a blank",
       start + "PASSWORD my secret\n",
       "\nNo files to pack!\n",
       "postbag: postbag.cfg:3: fields after field 2 ignored\n",
       {"A.MSG", "B.MSG", "C.MSG"}},
      {"address misread",
       "ORIGINATION_ADDR 1:2/3\nDESTINATION_ADDR 280/1\n",
       "\nNo files to pack!\n",
       "postbag: postbag.cfg:2: address \"280/1\" read as 280:0/1.0\n",
       {"A.MSG", "B.MSG", "C.MSG"}},
      {"zone 0",
       "ORIGINATION_ADDR 1:2/3\nDESTINATION_ADDR 0:5020/2\n",
       "\nNo files to pack!\n",
       "postbag: postbag.cfg:2: address \"0:5020/2\" has zone 0\n",
       {"A.MSG", "B.MSG", "C.MSG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeThreeSourceSpool(dir);
    writeFile(dir / "postbag.cfg", c.configuration);
    RunResult result = runPostbagExecutable({"postbag.cfg", "Q"}, at(dir, true));
    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(listDirectory(dir / "in"), c.kept);
  }
}

// A PACK line whose directory is not there (a misspelt spool) is said on
// standard error and ends the run with status 8, the check too, so that cron
// mails it; a named file that is not there today only matches nothing.
// Standard output is what it always was.
TEST(Executable, MisspeltSpoolDirectoryIsReported) {
  TempDir dir;
  writeThreeSourceSpool(dir);
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 1:2/3\nPACKET_PATH out\nPACK spool/rpeorts/*.txt NET a b c DEL\n"
            "PACK in/TODAY.TXT NET a b c\n");
  const std::string err = "postbag: spool/rpeorts: no such directory\n";
  RunResult run = runPostbagExecutable({"postbag.cfg"}, at(dir));
  EXPECT_EQ(run.status, 8);
  EXPECT_EQ(run.out,
            "\nPACK spool/rpeorts/*.txt NET a b c DEL\n0 messages processed.\n"
            "\nPACK in/TODAY.TXT NET a b c \n0 messages processed.\n\nNo files to pack!\n");
  EXPECT_EQ(run.err, err);
  RunResult check = runPostbagExecutable({"--check", "postbag.cfg"}, at(dir));
  EXPECT_EQ(check.status, 8);
  EXPECT_EQ(check.err, err);
  EXPECT_EQ(listDirectory(dir / "in"), (std::vector<std::string>{"A.MSG", "B.MSG", "C.MSG"}));
  EXPECT_TRUE(listDirectory(dir / "out").empty());
}

// No argument makes a real run by accident: a second argument that begins
// with "-" shows the syntax and ends with status 2 before the configuration
// is opened, so nothing is packed and nothing deleted; standard error names
// the argument and how quiet mode is asked for.
TEST(Executable, OptionAfterTheConfigurationIsASyntaxError) {
  const std::string kQuiet =
      "\" is not an option; quiet mode is a second argument beginning with q, as in "
      "\"postbag CONFIG q\"\n";
  const std::string kOther =
      "\" is not an option; the options --check, --help (-h) and --version come first, and the "
      "only second argument is quiet mode, a word beginning with q\n";
  struct Case {
    std::string option;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{"--dry-run", kOther},
                                         {"-n", kOther},
                                         {"--check", kOther},
                                         {"-v", kOther},
                                         {"-q", kQuiet},
                                         {"--quiet", kQuiet},
                                         {"-", kOther}}) {
    SCOPED_TRACE(c.option);
    TempDir dir;
    writeThreeSourceSpool(dir);
    RunResult result = runPostbagExecutable({"postbag.cfg", c.option}, at(dir));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, kSyntax);
    EXPECT_EQ(result.err, "postbag: \"" + c.option + c.reason);
    EXPECT_TRUE(listDirectory(dir / "out").empty());
    EXPECT_EQ(listDirectory(dir / "in"), (std::vector<std::string>{"A.MSG", "B.MSG", "C.MSG"}));
  }
}

// Under "ulimit -n" a source that cannot be opened for want of a descriptor
// is skipped; the run says so for each and ends with status 8, so that a
// cron wrapper can tell it from a run that packed everything.
TEST(Executable, OpenFilesLimitReportsEverySkippedItem) {
  if (postbagIsSanitized()) {
    GTEST_SKIP() << "the sanitizer runtime fails for want of descriptors under so low a limit";
  }
  struct Case {
    long limit;
    bool packetWritten;
    std::string err;
  };
  const std::vector<Case> cases = {
      // Standard descriptors, the configuration, the packet directory's
      // lock, the spool directory, held open for the run, and the packet: no
      // source opens.
      {7, true,
       "postbag: in/A.MSG: not packed: Too many open files\n"
       "postbag: in/B.MSG: not packed: Too many open files\n"
       "postbag: in/C.MSG: not packed: Too many open files\n"},
      // Standard descriptors, the configuration and the directory's lock: the
      // search cannot start.
      {5, false, "postbag: in: cannot read directory: Too many open files\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    TempDir dir;
    writeThreeSourceSpool(dir);
    RunOptions options = at(dir);
    options.openFilesLimit = c.limit;
    RunResult result = runPostbagExecutable({"postbag.cfg"}, options);
    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.err, c.err);
    std::vector<std::string> packets = listDirectory(dir / "out");
    if (c.packetWritten) {
      ASSERT_EQ(packets.size(), 1u);
      EXPECT_EQ(result.out, packedOutput(packets[0], 3));
      EXPECT_EQ(readFile(dir / ("out/" + packets[0])).size(), 60u) << "header and terminator";
    } else {
      EXPECT_TRUE(packets.empty());
      EXPECT_EQ(result.out, kPackEcho + "\n0 messages processed.\n\nNo files to pack!\n");
    }
    EXPECT_EQ(listDirectory(dir / "in").size(), 3u) << "every source is kept";
  }
}

// Runs as an unprivileged user (nobody when the tests run as root), for
// what root would walk through.
// Every entry under `root` with its kind, size and modification time, one a
// line: two snapshots differ when a run created, changed or removed anything.
std::string snapshotTree(const std::string& root) {
  std::ostringstream lines;
  std::set<std::string> sorted;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::ostringstream line;
    line << entry.path().string() << " " << (st.st_mode & 0170000) << " " << st.st_size << " "
         << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    sorted.insert(line.str());
  }
  for (const std::string& line : sorted) lines << line << "\n";
  return lines.str();
}

// The calls in an strace log that change something outside the process:
// opening for writing or creating, removing, renaming, making or linking a
// name, changing a file's data or attributes, a lock, a sleep, and a write
// to anything but standard output and error.
std::vector<std::string> changingCalls(const std::string& trace) {
  static const std::set<std::string> kChanging = {
      "creat",     "unlink",          "unlinkat",  "rename",    "renameat", "renameat2",
      "mkdir",     "mkdirat",         "rmdir",     "link",      "linkat",   "symlink",
      "symlinkat", "truncate",        "ftruncate", "fallocate", "flock",    "fsync",
      "fdatasync", "sync_file_range", "chmod",     "fchmod",    "fchmodat", "chown",
      "fchown",    "fchownat",        "lchown",    "utimensat", "mknod",    "mknodat",
      "nanosleep", "clock_nanosleep"};
  static const std::regex kCall(R"(^(?:\d+\s+)?(\w+)\((.*)$)");
  static const std::regex kOpensForWriting(R"(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_TMPFILE)");
  static const std::regex kLocks(R"(F_SETLKW?|F_OFD_SETLKW?)");
  static const std::regex kStandardWrite(R"(^[12],)");
  std::vector<std::string> changing;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch call;
    if (!std::regex_match(line, call, kCall)) continue;
    const std::string name = call[1];
    const std::string arguments = call[2];
    bool changes = kChanging.contains(name) ||
                   ((name == "open" || name == "openat" || name == "openat2") &&
                    std::regex_search(arguments, kOpensForWriting)) ||
                   (name == "fcntl" && std::regex_search(arguments, kLocks)) ||
                   ((name == "write" || name == "writev" || name == "pwrite64" ||
                     name == "pwritev" || name == "pwritev2") &&
                    !std::regex_search(arguments, kStandardWrite));
    if (changes) changing.push_back(line);
  }
  return changing;
}

// A check shows every address the run would send to before it does: the
// packet header's origin and destination with their points, as they stand
// when the packet is created, whether a password is set (never the
// password), and each netmail message's own destination. A point that left
// the zone out of PACKET_TO_ADDR sees 5020:0/1234.0 here.
TEST(Executable, CheckShowsTheAddressesTheRunSendsTo) {
  TempDir dir;
  makeDirectories(dir, {"in", "news", "out"});
  writeFile(dir / "in/A.MSG", "netmail\n");
  writeFile(dir / "news/N1.TXT", "news\n");
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 2:5020/1234.7\n"
            "DESTINATION_ADDR 2:5020/1234\n"
            "PACKET_TO_ADDR 5020/1234\n"
            "PASSWORD SECRET\n"
            "PACKET_PATH out\n"
            "PACK in/*.MSG NET a b c\n"
            "DESTINATION_ADDR 1:2/3.4\n"
            "PACK in/A.MSG NET d e f\n"
            "PACK news/*.TXT LOCAL.NEWS Robot All Weekly\n");
  RunResult check = runPostbagExecutable({"--check", "postbag.cfg"}, at(dir, true));
  EXPECT_EQ(check.status, 8);
  EXPECT_EQ(check.err, "postbag: postbag.cfg:3: address \"5020/1234\" read as 5020:0/1234.0\n");
  EXPECT_EQ(
      check.out,
      testkit::listingNetmail("in/A.MSG", "2:5020/1234.0", "a", "b", "c", true, false) +
          testkit::listingNetmail("in/A.MSG", "1:2/3.4", "d", "e", "f", true, false) +
          testkit::listingMessage(
              "news/N1.TXT", "LOCAL.NEWS", "Robot", "All", "Weekly", true, false,
              testkit::listingShape("none", "Autoposted at", "2:5020/1234.7 serial", "none")) +
          testkit::listingPacket("out/07140509.PKT", "2:5020/1234.7", "5020:0/1234.0", "set"));
  EXPECT_EQ(check.out.find("SECRET"), std::string::npos) << "the password is never shown";

  // Without a password, and nothing else changed but that.
  writeFile(dir / "postbag.cfg",
            "ORIGINATION_ADDR 2:280/17\nPACKET_PATH out\n"
            "PACK news/*.TXT LOCAL.NEWS Robot All Weekly\n");
  check = runPostbagExecutable({"--check", "postbag.cfg"}, at(dir, true));
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out,
            testkit::listingMessage(
                "news/N1.TXT", "LOCAL.NEWS", "Robot", "All", "Weekly", true, false,
                testkit::listingShape("none", "Autoposted at", "2:280/17.0 serial", "none")) +
                testkit::listingPacket("out/07140509.PKT", "2:280/17.0", "2:280/17.0", "none"));
}

// A check lists what a run would pack and changes nothing: under strace it
// opens nothing for writing, removes, renames or locks nothing, never sleeps
// and writes only its listing and diagnostics, where a run over the same
// spool does all of these. The run that follows writes the messages the
// check listed, into the packet it named.
TEST(Executable, CheckChangesNothingAndListsWhatTheRunWrites) {
  if (postbagIsSanitized()) {
    GTEST_SKIP() << "the sanitizer runtime writes to pipes of its own and LeakSanitizer cannot run "
                    "under strace; the plain build runs this test";
  }
  if (!programAvailable("strace")) GTEST_SKIP() << "strace is not installed";
  if (!programAvailable("faketime")) GTEST_SKIP() << "faketime is not installed";
  TempDir dir;
  writeThreeSourceSpool(dir);
  makeDirectories(dir, {"news"});
  const std::string news = "Subject: Weekly\n\nnews\n";
  writeFile(dir / "news/N1.TXT", news);
  // A run also appends to its log; a check opens none.
  writeFile(dir / "postbag.cfg", "LOG_FILE postbag.log\n" + readFile(dir / "postbag.cfg") +
                                     "PACK news/*.TXT LOCAL.NEWS Robot All ! DEL\n"
                                     "PACK in/*.MSG NET x y z\n");
  // The log beside the spool, so that the snapshots do not see it.
  const std::string tracePath = dir.path() + ".trace";
  auto traced = [&](const std::vector<std::string>& arguments) {
    RunOptions options = at(dir);
    options.wrapper = {"strace",
                       "-f",
                       "-qq",
                       "-o",
                       tracePath,
                       "-e",
                       "trace=%file,%desc,nanosleep,clock_nanosleep"};
    RunResult result = runPostbagExecutable(arguments, options);
    std::string trace = readFile(tracePath);
    ::unlink(tracePath.c_str());
    return std::make_pair(result, trace);
  };

  std::string before = snapshotTree(dir.path());
  auto [check, checkTrace] = traced({"--check", "postbag.cfg"});
  ASSERT_NE(checkTrace.find("openat("), std::string::npos) << "strace traced nothing";
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(changingCalls(checkTrace), std::vector<std::string>{});
  EXPECT_EQ(snapshotTree(dir.path()), before) << "the check changed the tree";

  // The same filter finds what a run changes.
  RunResult fixedCheck = runPostbagExecutable({"--check", "postbag.cfg"}, at(dir, true));
  auto [run, runTrace] = traced({"postbag.cfg", "Q"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string runCalls;
  for (const std::string& call : changingCalls(runTrace)) runCalls += call + "\n";
  for (const char* expected :
       {"flock(", "rename", "unlink", "nanosleep(", "O_CREAT", "postbag.log"}) {
    EXPECT_NE(runCalls.find(expected), std::string::npos) << expected << " in\n" << runCalls;
  }

  // The listing at a fixed clock against the packet a run writes at it.
  EXPECT_EQ(fixedCheck.status, 0);
  EXPECT_EQ(fixedCheck.out,
            testkit::listingNetmail("in/A.MSG", "1:2/3.0", "a", "b", "c") +
                testkit::listingNetmail("in/B.MSG", "1:2/3.0", "a", "b", "c") +
                testkit::listingNetmail("in/C.MSG", "1:2/3.0", "a", "b", "c") +
                testkit::listingMessage("news/N1.TXT", "LOCAL.NEWS", "Robot", "All", "Weekly") +
                testkit::listingPacket("out/07140509.PKT", "1:2/3.0", "1:2/3.0"));
  TempDir again;
  writeThreeSourceSpool(again);
  makeDirectories(again, {"news"});
  writeFile(again / "news/N1.TXT", news);
  writeFile(again / "postbag.cfg", readFile(dir / "postbag.cfg"));
  ASSERT_EQ(runPostbagExecutable({"postbag.cfg", "Q"}, at(again, true)).status, 0);
  PacketContents packet = readPacket(readFile(again / "out/07140509.PKT"));
  ASSERT_TRUE(packet.whole) << packet.fault;
  std::string packed;
  for (const UnpackedMessage& m : packet.messages) {
    packed += m.fromName + "/" + m.toName + "/" + m.subject + "\n";
  }
  EXPECT_EQ(packed, "a/b/c\na/b/c\na/b/c\nRobot/All/Weekly\n");
}

class UnprivilegedExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& path : {dir.path(), postbagExecutable()}) {
      if (geteuid() == 0 && !reachableByOthers(path)) {
        GTEST_SKIP() << path << " cannot be reached by an unprivileged user";
      }
    }
    writeThreeSourceSpool(dir);
    for (const std::string& path : {dir / "in", dir / "out"}) ::chmod(path.c_str(), 0777);
    ::chmod(dir.path().c_str(), 0755);
  }

  // With the clock fixed unless `fixedClock` is false.
  RunResult run(const std::string& program = postbagExecutable(), bool fixedClock = true,
                const std::vector<std::string>& arguments = {"postbag.cfg"}) {
    RunOptions options = at(dir, fixedClock);
    options.unprivileged = true;
    return runProgram(program, arguments, options);
  }

  // A run with the mode of one path of the spool changed, and what it shows.
  struct ModeCase {
    const char* what;
    std::string path;  // under the spool
    mode_t mode;
    int status;
    std::string out;
    std::string err;
  };

  // Runs `arguments` as the unprivileged user with `c.path` given `c.mode`,
  // checks what the run shows and gives the path its mode back. Returns
  // whether the run left the tree as it found it.
  bool expectRunWithMode(const ModeCase& c, const std::vector<std::string>& arguments) {
    std::string path = dir / c.path;
    struct stat before {};
    EXPECT_EQ(::stat(path.c_str(), &before), 0) << path;
    ::chmod(path.c_str(), c.mode);
    std::string tree = snapshotTree(dir.path());
    RunResult result = run(postbagExecutable(), true, arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    bool unchanged = snapshotTree(dir.path()) == tree;
    ::chmod(path.c_str(), before.st_mode & 07777);
    return unchanged;
  }

  TempDir dir;
};

TEST_F(UnprivilegedExecutable, EachRefusalIsReportedWithPathAndReason) {
  const std::string packet = "07140509.PKT";
  const std::vector<ModeCase> cases = {
      {"a source it may not read", "in/B.MSG", 0, 8, packedOutput(packet, 3),
       "postbag: in/B.MSG: not packed: Permission denied\n"},
      {"a spool directory it may not list", "in", 0333, 8,
       kPackEcho + "\n0 messages processed.\n\nNo files to pack!\n",
       "postbag: in: cannot read directory: Permission denied\n"},
      {"a spool it may not delete in", "in", 0555, 8, packedOutput(packet, 3),
       "postbag: in/A.MSG: not packed: cannot be deleted: Permission denied\n"
       "postbag: in/B.MSG: not packed: cannot be deleted: Permission denied\n"
       "postbag: in/C.MSG: not packed: cannot be deleted: Permission denied\n"},
      {"a configuration it may not read", "postbag.cfg", 0, 3, kNoConfiguration,
       "postbag: postbag.cfg: cannot open configuration: Permission denied\n"},
      {"a packet directory it may not write", "out", 0555, 7,
       kPackEcho + "\nWriting file: out/" + packet + "\nError -- unable to create packet file!\n",
       "postbag: out/" + packet + ": cannot create: Permission denied\n"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    expectRunWithMode(c, {"postbag.cfg"});
    // Undo the run for the next case: the packet, the sources.
    for (const std::string& name : listDirectory(dir / "out"))
      ::unlink((dir / "out/" + name).c_str());
    for (const char* name : {"A", "B", "C"}) {
      writeFile(dir / ("in/" + std::string(name) + ".MSG"), std::string("Body ") + name + "\n");
    }
  }
}

// An executable that others may run but not read (mode 0711) cannot test
// itself: the run says so on standard error and goes on.
// A check says why the run would skip a matching source: it cannot be read,
// or DEL could not delete it (a spool it may not write, or a sticky one whose
// files are another user's). Such a source is listed as skipped, reported on
// standard error and counted for status 8; nothing changes.
TEST_F(UnprivilegedExecutable, CheckSaysWhyEachSourceWouldBeSkipped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the spool the run may not change";
  auto message = [](const char* name) {
    return testkit::listingNetmail(std::string("in/") + name + ".MSG", "1:2/3.0", "a", "b", "c");
  };
  auto skipped = [](const char* name, const std::string& reason) {
    return testkit::listingSkip(std::string("in/") + name + ".MSG", reason);
  };
  auto reported = [](const char* name, const std::string& reason) {
    return std::string("postbag: in/") + name + ".MSG: not packed: " + reason + "\n";
  };
  const std::string denied = "cannot be deleted: Permission denied";
  // A sticky directory keeps a file for its owner.
  const std::string sticky = "cannot be deleted: Operation not permitted";
  const std::string packet = testkit::listingPacket("out/07140509.PKT", "1:2/3.0", "1:2/3.0");
  const std::vector<ModeCase> cases = {
      {"a spool it may change", "in", 0777, 0, message("A") + message("B") + message("C") + packet,
       ""},
      {"a source it may not read", "in/B.MSG", 0, 8,
       message("A") + skipped("B", "cannot be read: Permission denied") + message("C") + packet,
       reported("B", "Permission denied")},
      {"a spool it may not delete in", "in", 0555, 8,
       skipped("A", denied) + skipped("B", denied) + skipped("C", denied) + packet,
       reported("A", denied) + reported("B", denied) + reported("C", denied)},
      {"a sticky spool of another user's files", "in", 01777, 8,
       skipped("A", sticky) + skipped("B", sticky) + skipped("C", sticky) + packet,
       reported("A", sticky) + reported("B", sticky) + reported("C", sticky)},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(expectRunWithMode(c, {"--check", "postbag.cfg"})) << "the check changed the tree";
  }
}

TEST_F(UnprivilegedExecutable, ExecuteOnlyBinaryRunsAndSaysItSkippedTheSelfTest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a copy as another user";
  TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  std::string copy = bin / "postbag";
  writeFile(copy, readFile(postbagExecutable()));
  ASSERT_EQ(::chmod(copy.c_str(), 0711), 0);

  // Without faketime: a sanitized build run execute-only refuses the
  // library that faketime preloads ahead of its runtime.
  RunResult result = run(copy, false);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  std::vector<std::string> packets = listDirectory(dir / "out");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(result.out, packedOutput(packets[0], 3));
  EXPECT_EQ(result.err, "postbag: /proc/self/exe: self-test skipped: Permission denied\n");
  EXPECT_TRUE(listDirectory(dir / "in").empty());

  // Readable, the same copy tests itself and reports nothing.
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  RunResult readable = run(copy, false);
  EXPECT_EQ(readable.status, 0);
  EXPECT_EQ(readable.out, kPackEcho + "\n0 messages processed.\n\nNo files to pack!\n");
  EXPECT_EQ(readable.err, "");
}

}  // namespace
}  // namespace postbag::testkit
