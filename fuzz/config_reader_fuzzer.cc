// The configuration reader over a whole file's bytes, read in chunks of
// every size: the pieces it reads must be those of the text rules applied
// to the whole file at once, and every line must end either in its effect
// or in one bad-line message with its number.

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config_reader.h"
#include "config/node_address.h"
#include "fuzz_check.h"
#include "support/platform_doubles.h"
#include "text/text_util.h"

namespace postbag::fuzz {
namespace {

using postbag::testkit::CapturingConsole;
using postbag::testkit::CapturingDiagnostics;
using postbag::testkit::MemorySourceFile;

constexpr std::size_t kPieceCapacity = 131;

bool isComment(std::string piece) {
  stripLeadingSpaces(piece);
  return !piece.empty() && piece[0] == ';';
}

bool isEmpty(std::string piece) {
  stripLeadingSpaces(piece);
  return piece.empty() || piece == "\n";
}

struct ReferencePiece {
  std::string text;
  bool skipped = false;  // empty, a comment, or a later piece of a comment's line
};

// The text rules on the whole file: a UTF-8 byte order mark at its start is
// skipped, Ctrl-Z ends it, CR is dropped, a piece ends after its LF or after
// 131 characters, a NUL ends a piece's text. A comment runs to the end of its
// line, over every piece that follows the one where it begins.
std::vector<ReferencePiece> referencePieces(std::string_view file) {
  if (file.starts_with("\xEF\xBB\xBF")) file.remove_prefix(3);
  file = file.substr(0, std::min(file.find('\x1a'), file.size()));
  std::vector<ReferencePiece> pieces;
  std::string piece;
  std::size_t taken = 0;
  bool textEnded = false;
  bool inComment = false;
  auto add = [&](bool lineEnds) {
    bool skipped = inComment || isEmpty(piece) || isComment(piece);
    inComment = !lineEnds && (inComment || isComment(piece));
    pieces.push_back({piece, skipped});
    piece.clear();
    taken = 0;
    textEnded = false;
  };
  for (char c : file) {
    if (c == '\r') continue;
    ++taken;
    if (c == '\0') textEnded = true;
    if (!textEnded) piece.push_back(c);
    if (c == '\n' || taken == kPieceCapacity) add(c == '\n');
  }
  if (taken > 0) add(true);
  return pieces;
}

bool hasWhiteSpace(std::string_view field) {
  return field.find_first_of(" \t\n\v\f\r") != std::string_view::npos;
}

// Field `index` (0 for the verb) of a line, split at white space.
std::string_view fieldOf(std::string_view line, int index) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  std::size_t start = 0;
  for (int f = 0;; ++f) {
    start = line.find_first_not_of(kWhiteSpace, start);
    if (start == std::string_view::npos) return {};
    std::size_t end = std::min(line.find_first_of(kWhiteSpace, start), line.size());
    if (f == index) return line.substr(start, end - start);
    start = end;
  }
}

// Empty, or "<id> <level>": 1 to 8 letters, digits, "-" and "_", then one
// digit from 1 to 4.
bool isCharsetSetting(std::string_view charset) {
  if (charset.empty()) return true;
  std::size_t space = charset.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 8) return false;
  for (char c : charset.substr(0, space)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  std::string_view level = charset.substr(space + 1);
  return level.size() == 1 && level[0] >= '1' && level[0] <= '4';
}

// Stands in for packet production: takes the packet path as accepted and
// checks what the reader hands over.
class RecordingActions : public ConfigActions {
 public:
  explicit RecordingActions(RunSettings& settings) : settings_(settings) {}
  void acceptPacketPath(const std::string& directory) override {
    check(!pathAccepted_, "a second PACKET_PATH line was accepted");
    check(settings_.message.destination.zone != 0, "PACKET_PATH accepted with destination zone 0");
    check(!directory.empty() && directory.size() <= 79 && !hasWhiteSpace(directory),
          "PACKET_PATH directory is not one field of at most 79 characters");
    pathAccepted_ = true;
    ++handOvers;
  }
  bool packetPathAccepted() const override { return pathAccepted_; }
  void acceptPackLine(const PackLine& line) override {
    check(pathAccepted_, "PACK accepted before PACKET_PATH");
    check(equalsIgnoringCase(line.verb, "PACK"), "PACK hand-over with another verb");
    check(!line.subject.empty(), "PACK accepted without a Subject field");
    const std::string* fields[] = {&line.verb, &line.fileSpecification, &line.areaTag,   &line.from,
                                   &line.to,   &line.subject,           &line.deleteWord};
    constexpr std::size_t kCapacity[] = {19, 79, 19, 35, 35, 71, 3};
    for (std::size_t f = 0; f < std::size(fields); ++f) {
      check(fields[f]->size() <= kCapacity[f], "PACK field longer than its capacity");
      check(!hasWhiteSpace(*fields[f]), "PACK field holds white space");
      check(fields[f]->find('\0') == std::string::npos, "PACK field holds a NUL");
      check(f > 5 || !fields[f]->empty(), "PACK field 1 to 6 empty");
    }
    ++handOvers;
  }
  void acceptLogFile(const std::string& path) override {
    check(!path.empty() && path.size() <= 79 && !hasWhiteSpace(path),
          "LOG_FILE path is not one field of at most 79 characters");
    ++handOvers;
  }
  int handOvers = 0;

 private:
  RunSettings& settings_;
  bool pathAccepted_ = false;
};

std::string badLineMessage(std::int64_t line) {
  return "\nBad line or configuration verbs out of sequence -- line " + std::to_string(line) +
         "!\nContinuing...";
}

}  // namespace
}  // namespace postbag::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace postbag;
  using namespace postbag::fuzz;
  FuzzedDataProvider input(data, size);
  std::size_t chunk = input.ConsumeIntegralInRange<std::size_t>(1, 20000);
  bool quiet = input.ConsumeBool();
  std::string file = input.ConsumeRemainingBytesAsString();

  MemorySourceFile source(file, chunk);
  RunSettings settings;
  settings.quiet = quiet;
  CapturingConsole console;
  CapturingDiagnostics diagnostics;
  RecordingActions actions(settings);
  ConfigReader reader(source, settings, actions, console, diagnostics, "c.cfg");

  std::vector<ReferencePiece> expected = referencePieces(file);
  std::string piece;
  std::size_t count = 0;
  bool ended = false;
  for (std::int64_t line = 1;; ++line) {
    check(reader.readLine(&piece, &ended).ok(), "a read error from a file that reads whole");
    if (ended) break;
    check(count < expected.size(), "more pieces than the text rules give");
    checkSameBytes(expected[count].text, piece, "piece " + std::to_string(line));
    bool skipped = expected[count].skipped;
    ++count;

    std::size_t consoleBefore = console.output.size();
    int handOversBefore = actions.handOvers;
    RunSettings before = settings;
    reader.interpretLine(piece, line);
    std::string_view written = std::string_view(console.output).substr(consoleBefore);
    if (skipped) {
      check(written.empty() && actions.handOvers == handOversBefore, "skipped line had an effect");
      continue;
    }
    if (!written.empty()) {
      checkSameBytes(badLineMessage(line), written, "bad-line message");
      check(!diagnostics.lines.empty() && diagnostics.lines.back().starts_with(
                                              "c.cfg:" + std::to_string(line) + ": bad line: "),
            "a bad line without its reason on standard error");
      check(actions.handOvers == handOversBefore, "a bad line was handed over");
      check(before.message.origin == settings.message.origin &&
                before.message.destination == settings.message.destination &&
                before.password == settings.password &&
                before.message.cutoffMarker == settings.message.cutoffMarker &&
                before.message.charset == settings.message.charset &&
                before.packetDestination == settings.packetDestination,
            "a bad line changed the settings");
    } else {
      check(actions.handOvers <= handOversBefore + 1, "one line handed over twice");
    }
    // PACKET_TO_ADDR sets the packet's destination, with no conditions, and
    // nothing else; no other verb touches it.
    if (written.empty() && equalsIgnoringCase(fieldOf(piece, 0), "PACKET_TO_ADDR")) {
      std::string_view address = fieldOf(piece, 1);
      check(settings.packetDestination ==
                (address.empty() ? std::nullopt
                                 : std::optional<NodeAddress>(parseNodeAddress(address))),
            "PACKET_TO_ADDR did not set the packet's destination from its address");
      check(before.message.origin == settings.message.origin &&
                before.message.destination == settings.message.destination,
            "PACKET_TO_ADDR changed the origin or the destination");
    } else {
      check(before.packetDestination == settings.packetDestination,
            "a line other than PACKET_TO_ADDR changed the packet's destination");
    }
    check(settings.message.cutoffMarker.size() <= 10, "cut-off marker longer than 10 characters");
    check(isCharsetSetting(settings.message.charset),
          "charset setting is no CHRS identifier and level");
  }
  check(count == expected.size(), "fewer pieces than the text rules give");
  check(reader.readLine(&piece, &ended).ok() && ended, "a piece after the end of the file");
  return 0;
}
