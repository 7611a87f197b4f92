/*
 * Sets up a crashmail node on disk, runs crashmail on it and turns its log and message bases into
 * values a test can compare. The constructor writes the directories and the configuration; a test
 * then puts packets into the inbound, calls toss(), and reads the results with messages() or
 * netmailFiles(). The object itself holds just paths, so what carries over between calls lies in
 * the files. toss() sorts log lines against a list of expected patterns, so a line nobody foresaw
 * counts as a problem.
 */
#include "tosser/crashmail_node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace postbag::testkit {
namespace {

// "<level mark> DD-Mon-YY HH:MM:SS <text>"; the mark "!" is an error.
const std::regex kLogLine(R"(^(\S) \d\d-[A-Za-z]{3}-\d\d \d\d:\d\d:\d\d (.*)$)");

// Everything crashmail logs (at the debug level) while it tosses good mail for
// areas it knows. Anything else, or any line marked as an error, is a problem.
const std::vector<std::regex>& cleanTossLines() {
  // Compiled once, on the first call, and shared by later ones. Statistics with a count other than
  // 0 on the "Bad ->" line match nothing here and so become a problem.
  static const std::vector<std::regex> lines = {
      std::regex(R"(^CrashMail II \S+ started successfully!$)"),
      std::regex(R"(^Creating new dupe file .*$)"),
      std::regex(R"(^Tossing files in .*\.\.\.$)"),
      std::regex(R"(^Tossing \S+ \(\d+K\) from \S+ \(.*\) / .*$)"),
      std::regex(R"(^Is in HandleMessage\(\)$)"),
      std::regex(R"(^Creating JAM messagebase ".*"$)"),
      std::regex(R"(^Area \S+ -- \d+ messages$)"),  // "(N dupes)" behind it is a problem
      std::regex(R"(^ *Total -> +Read messages: +\d+ +Written messages: +\d+$)"),
      std::regex(R"(^Imported -> +Imported messages: +\d+ +Routed netmails: +\d+$)"),
      // Netmail for another node, routed as the ROUTE lines say.
      std::regex(R"(^Uses this route statement: ROUTE .*$)"),
      std::regex(R"(^Routing message to \S+ via \S+$)"),
      // What was packed for the links, into the outbound.
      std::regex(R"(^Sending \S+ unpacked to \S+$)"),
      std::regex(R"(^Sending unpacked netmail to \S+ \(Normal\)$)"),
      std::regex(R"(^ *Bad -> +Bad messages: +0 +Duplicate messages: +0$)"),
      std::regex(R"(^Scanning for (orphan files|old packets|new files to pack)$)"),
      std::regex(R"(^CrashMail end$)"),
  };
  return lines;
}

bool isCleanTossLine(const std::string& text) {
  for (const std::regex& line : cleanTossLines()) {
    if (std::regex_match(text, line)) return true;
  }
  return false;
}

// Gives the number behind "label:" and its spaces: "Read messages:   3" with the label "Read
// messages" gives 3, and a text without the label gives -1. The label goes into the pattern
// unescaped, so it must hold no regex characters.
int numberAfter(const std::string& text, const std::string& label) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(label + R"(: +(\d+))"))) return -1;
  return std::stoi(match[1]);
}

// "2:5030/1" gives "2"; an address without a colon comes back whole.
std::string zoneOf(const std::string& address) { return address.substr(0, address.find(':')); }

// Escapes nothing, so the text must hold no quote of its own.
std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// mkdir makes one level at a time, so `directory` itself must exist beforehand. The configuration
// is gathered in memory and written in one go at the end.
CrashmailNode::CrashmailNode(const std::string& directory, const CrashmailNodeSetup& setup)
    : directory_(directory),
      inbound_(directory + "/inbound"),
      outbound_(directory + "/outbound"),
      configuration_(directory + "/crashmail.prefs"),
      log_(directory + "/crashmail.log") {
  for (const char* sub : {"inbound", "outbound", "tmp", "msg"}) {
    mkdir((directory_ + "/" + sub).c_str(), 0755);
  }
  const std::string& aka = setup.address;
  const std::string work = directory_ + "/tmp";
  const std::string& outbound = outbound_;
  std::string prefs;
  auto add = [&prefs](const std::string& line) { prefs += line + "\n"; };
  add("; A throw-away node that tosses what its one feed sends.");
  add("SYSOP \"Test Sysop\"");
  add("LOGFILE " + inQuotes(log_));
  add("LOGLEVEL 6");  // debug: every decision is logged
  add("DUPEFILE " + inQuotes(directory_ + "/dupes") + " 200");
  add("DUPEMODE BAD");  // a duplicate lands in BAD, where the test sees it
  add("DEFAULTZONE " + zoneOf(aka));
  add("INBOUND " + inQuotes(inbound_));
  add("OUTBOUND " + inQuotes(outbound));
  add("TEMPDIR " + inQuotes(work));
  add("CREATEPKTDIR " + inQuotes(work));
  add("PACKETDIR " + inQuotes(outbound));
  add("STATSFILE " + inQuotes(directory_ + "/stats"));
  add("IMPORTSEENBY");  // SEEN-BY lines become subfields instead of being dropped
  add("CHECKPKTDEST");  // a packet whose header names another node is refused
  add("AKA " + aka);
  add("NODE " + setup.feedAddress + " \"\" " + inQuotes(setup.feedPassword));  // no packer
  // Each address brings its own leading space, so the string can be put straight behind the feed
  // in the EXPORT lines, and adds nothing there when the node has no further links.
  std::string links;
  for (const CrashmailLink& link : setup.links) {
    add("NODE " + link.address + " \"\" " + inQuotes(link.password));
    links += " " + link.address;
  }
  for (const CrashmailRoute& route : setup.routes) {
    add("ROUTE " + inQuotes(route.pattern) + " " + inQuotes(route.via) + " " + aka);
  }
  // A base of *.msg files is a directory, made here inside "msg"; a JAM base is left for crashmail
  // to create.
  if (setup.netmailInMsgFiles) mkdir(basePath("NETMAIL").c_str(), 0755);
  add("NETMAIL \"NETMAIL\" " + aka + (setup.netmailInMsgFiles ? " MSG " : " JAM ") +
      inQuotes(basePath("NETMAIL")));
  if (!setup.alsoImported.empty()) {
    std::string imports = "IMPORT";
    for (const std::string& point : setup.alsoImported) imports += " " + point;
    add(imports);
  }
  add("AREA \"BAD\" " + aka + " JAM " + inQuotes(basePath("BAD")));
  // An EXPORT line names no area, so it has to stay right behind the AREA line it belongs to.
  for (const std::string& tag : setup.echoAreas) {
    add("AREA " + inQuotes(tag) + " " + aka + " JAM " + inQuotes(basePath(tag)));
    add("EXPORT %" + setup.feedAddress + links);  // % marks the feed of the area
  }
  writeFile(configuration_, prefs);
}

// Letters are lowered and other characters become "_": "TEST.Area-1" ends in "/msg/test_area_1".
// Tags that differ just in case or punctuation, such as "A.B" and "a_b", would share one base, so
// a setup must not mix them.
std::string CrashmailNode::basePath(const std::string& area) const {
  std::string name;
  for (char c : area) {
    name += std::isalnum(static_cast<unsigned char>(c))
                ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                : '_';
  }
  return directory_ + "/msg/" + name;
}

TossReport CrashmailNode::toss() const {
  // The whole log is read below, so lines of an earlier toss would be counted again if they
  // stayed.
  std::remove(log_.c_str());
  RunOptions options;
  options.workingDirectory = directory_;
  // The message dates are read as local time, like postbag writes them.
  options.environment = {"TZ=UTC"};
  RunResult run = runProgram("crashmail", {"SETTINGS", configuration_, "TOSS"}, options);

  TossReport report;
  report.console = run.out + run.err;
  if (run.status != 0) {
    report.problems.push_back("crashmail ended with status " + std::to_string(run.status));
  }
  const std::string log = readFile(log_);
  bool ended = false;
  // A last line without a newline is still taken: `end` becomes the log's size and `start` passes
  // it, which ends the loop.
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    std::smatch match;
    // A line of another shape has no text to pick out, so it is reported whole and stays out of
    // report.lines.
    if (!std::regex_match(line, match, kLogLine)) {
      report.problems.push_back(line);
      continue;
    }
    const std::string text = match[2];
    report.lines.push_back(text);
    if (match[1] == "!" || !isCleanTossLine(text)) report.problems.push_back(text);
    // "Tossing files in ..." announces the inbound and names no packet, though it starts with the
    // same word.
    if (text.rfind("Tossing ", 0) == 0 && text.rfind("Tossing files in ", 0) != 0) {
      report.tossed.push_back(text);
    }
    if (text.find("Read messages:") != std::string::npos) {
      report.readMessages = numberAfter(text, "Read messages");
    }
    if (text.find("Imported messages:") != std::string::npos) {
      report.importedMessages = numberAfter(text, "Imported messages");
    }
    if (text.find("Bad messages:") != std::string::npos) {
      report.badMessages = numberAfter(text, "Bad messages");
      report.duplicateMessages = numberAfter(text, "Duplicate messages");
    }
    ended = ended || text == "CrashMail end";
  }
  if (!ended) report.problems.push_back("the log does not end with \"CrashMail end\"");
  // Listed after the run, so it shows what crashmail did not take away.
  report.leftInInbound = listDirectory(inbound_);
  return report;
}

std::vector<JamMessage> CrashmailNode::messages(const std::string& area) const {
  std::vector<JamMessage> messages;
  std::string error;
  // EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value; the
  // test goes on with whatever was read.
  EXPECT_TRUE(readJamBase(basePath(area), &messages, &error)) << area << ": " << error;
  return messages;
}

std::vector<std::pair<std::string, std::string>> CrashmailNode::netmailFiles() const {
  std::vector<std::pair<int, std::string>> numbered;
  for (const std::string& name : listDirectory(basePath("NETMAIL"))) {
    // std::stoi reads the digits up to the dot and throws on a name that starts with none. Sorting
    // by that number puts "2.msg" before "10.msg", where sorting by name would not.
    if (name.size() > 4 && name.ends_with(".msg")) numbered.emplace_back(std::stoi(name), name);
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [number, name] : numbered) {
    files.emplace_back(name, readFile(basePath("NETMAIL") + "/" + name));
  }
  return files;
}

bool crashmailAvailable(std::string* why) {
  RunResult run = runProgram("crashmail", {"VERSION"});
  // A crashmail that runs but does not mention JAM counts as unavailable too, because the areas
  // are configured as JAM bases.
  if (run.status == 0 && run.out.find("JAM") != std::string::npos) return true;
  *why =
      "crashmail with JAM message bases is needed: install the Debian package crashmail "
      "(scripts/install-deps does); \"crashmail VERSION\" gave status " +
      std::to_string(run.status);
  return false;
}

std::string visible(const std::string& bytes) {
  std::string shown;
  // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits. A
  // backslash is not escaped, so the result is for reading and cannot be turned back reliably.
  for (unsigned char c : bytes) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      shown += escape;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

// Begins with a line break, so it can follow a message directly; no lines give an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

std::vector<std::string> msgIdsOf(const std::string& packet) {
  const std::string kMsgIdLine = "\x01MSGID: ";
  std::vector<std::string> ids;
  for (std::size_t at = packet.find(kMsgIdLine); at != std::string::npos;
       at = packet.find(kMsgIdLine, at + 1)) {
    std::size_t start = at + kMsgIdLine.size();
    // The value runs up to the carriage return: "\x01MSGID: 2:5030/1 abcd\r" gives "2:5030/1
    // abcd". Without one, the length is larger than what is left and substr stops at the packet's
    // end.
    ids.push_back(packet.substr(start, packet.find('\r', start) - start));
  }
  return ids;
}

}  // namespace postbag::testkit
