// The heading lookup over arbitrary source bytes, in every combination of
// modes, read in chunks of every size and with read errors: the one pass
// must find the heading lines that three separate passes over the pieces
// find, and the heading must keep its limits and rules. Through the pack
// job's FirstBlockSource the body must then read the source whole.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "packet/first_block_source.h"
#include "packet/heading_lookup.h"
#include "support/platform_doubles.h"

namespace postbag::fuzz {
namespace {

using postbag::testkit::MemorySourceFile;

// One pass per keyword over the pieces of the file: a piece ends after its
// LF or after 131 bytes; only the first piece and one that follows a piece
// ending in LF start a line. A NUL ends the piece's text.
std::optional<std::string> referenceHeadingLine(std::string_view file, std::string_view keyword) {
  bool lineStart = true;
  std::size_t at = 0;
  while (at < file.size()) {
    std::size_t lf = file.find('\n', at);
    std::size_t end = std::min(lf == file.npos ? file.size() : lf + 1, at + kLinePieceCapacity);
    std::string piece(file.substr(at, end - at));
    bool startsLine = lineStart;
    lineStart = piece.back() == '\n';
    at = end;
    if (!startsLine) continue;
    piece.resize(std::min(piece.find('\0'), piece.size()));
    if (piece.starts_with(keyword)) return piece;
  }
  return std::nullopt;
}

// Whether `text` is UTF-8 through and through, decoded the long way: each
// character's code point rebuilt from its bits and checked against the
// range its length may hold.
bool isUtf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    for (std::size_t n = 1; n <= 4; ++n) {
      unsigned mask = n == 1 ? 0x80 : (0xFF00u >> (n + 1)) & 0xFF;  // 80 E0 F0 F8
      unsigned pattern = n == 1 ? 0x00 : (mask << 1) & 0xFF;        // 00 C0 E0 F0
      if ((lead & mask) == pattern) {
        length = n;
        point = lead & ~mask & 0xFF;
        break;
      }
    }
    if (length == 0 || at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    at += length;
  }
  return true;
}

// Whether `text` is a single UTF-8 character: whole, and no shorter part of
// it is.
bool isOneUtf8Character(std::string_view text) {
  for (std::size_t n = 1; n < text.size(); ++n) {
    if (isUtf8(text.substr(0, n))) return false;
  }
  return !text.empty() && isUtf8(text);
}

// Where a text longer than `capacity` is cut: in a declared single-byte set
// at the capacity; otherwise before the UTF-8 character the cut would split,
// when there is one and, with no set declared, the bytes before it are
// UTF-8; otherwise at the capacity.
std::size_t referenceCut(std::string_view text, std::size_t capacity, TextCut cut) {
  if (text.size() <= capacity) return text.size();
  if (cut == TextCut::kSingleByte) return capacity;
  for (std::size_t start = capacity > 3 ? capacity - 3 : 0; start < capacity; ++start) {
    for (std::size_t length = capacity - start + 1; length <= 4; ++length) {
      if (start + length <= text.size() &&
          (cut == TextCut::kUtf8 || isUtf8(text.substr(0, start))) &&
          isOneUtf8Character(text.substr(start, length))) {
        return start;
      }
    }
  }
  return capacity;
}

// The subject a heading line gives: the line without its line end and its
// keyword, without leading spaces, cut.
std::string referenceSubject(std::string_view line, TextCut cut) {
  if (line.ends_with('\n')) line.remove_suffix(line.ends_with("\r\n") ? 2 : 1);
  line.remove_prefix(std::min(line.size(), std::string_view("Subject:").size()));
  line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
  return std::string(line.substr(0, referenceCut(line, kSubjectCapacity, cut)));
}

HeadingMode modeFrom(std::uint8_t choice) {
  switch (choice % 3) {
    case 0:
      return HeadingMode::Fixed;
    case 1:
      return HeadingMode::LookupOrDefault;
    default:
      return HeadingMode::LookupRequired;
  }
}

// A PACK line field for `mode`: "!" or "?", or a fixed text as the
// configuration reader hands it over (no white space, no NUL).
std::string packField(FuzzedDataProvider& input, HeadingMode mode, std::size_t capacity) {
  if (mode == HeadingMode::LookupOrDefault) return "!";
  if (mode == HeadingMode::LookupRequired) return "?";
  std::string text = input.ConsumeRandomLengthString(capacity);
  for (char& c : text) {
    if (c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      c = '_';
    }
  }
  if (text.empty() || text == "?" || text == "!" || text == "_") text = "x" + text;
  return text.substr(0, capacity);
}

void checkField(const std::string& value, std::size_t capacity, const char* what) {
  check(value.size() <= capacity, std::string(what) + " longer than its limit");
  check(value.find('\0') == std::string::npos, std::string(what) + " holds a NUL");
}

// The value of one looked-up field per the resolution rules: the value taken
// from the heading line, or the default when it is missing or empty.
struct Resolved {
  std::string value;
  bool missing = false;
};

Resolved lookUp(const std::optional<std::string>& line,
                std::string (*take)(std::string_view, TextCut), TextCut cut, const char* fallback) {
  std::string value = line ? take(*line, cut) : std::string();
  if (!value.empty()) return {value, false};
  return {fallback, true};
}

}  // namespace
}  // namespace postbag::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace postbag;
  using namespace postbag::fuzz;
  FuzzedDataProvider input(data, size);
  HeadingModes wanted{modeFrom(input.ConsumeIntegral<std::uint8_t>()),
                      modeFrom(input.ConsumeIntegral<std::uint8_t>()),
                      modeFrom(input.ConsumeIntegral<std::uint8_t>())};
  std::size_t chunk = input.ConsumeIntegralInRange<std::size_t>(1, 400);
  // No CHARSET line, a UTF-8 one or one of a single-byte set.
  const char* const kCharsets[] = {"", "UTF-8 4", "CP866 2"};
  const TextCut cut = textCutFor(kCharsets[input.ConsumeIntegralInRange<int>(0, 2)]);
  bool readFails = input.ConsumeBool();
  std::size_t failAfter = input.ConsumeIntegralInRange<std::size_t>(0, 2000);
  PackLine line;
  line.verb = "PACK";
  line.to = packField(input, wanted.toMode, kNameCapacity);
  line.from = packField(input, wanted.fromMode, kNameCapacity);
  line.subject = packField(input, wanted.subjectMode, kSubjectCapacity);
  std::string bytes = input.ConsumeRemainingBytesAsString();
  std::string_view readable(bytes);
  if (readFails) readable = readable.substr(0, failAfter);

  PackLine fixedTexts = line;
  HeadingModes modes = decideHeadingModes(line);
  check(modes.toMode == wanted.toMode && modes.fromMode == wanted.fromMode &&
            modes.subjectMode == wanted.subjectMode,
        "decideHeadingModes chose another mode");
  for (std::string* text : {&fixedTexts.to, &fixedTexts.from, &fixedTexts.subject}) {
    underscoresToSpaces(*text);
  }

  MemorySourceFile source(bytes, chunk);
  if (readFails) source.failAfter = failAfter;
  MessageHeading heading = resolveMessageHeading(line, modes, source, cut);

  bool anyLookup = modes.toMode != HeadingMode::Fixed || modes.fromMode != HeadingMode::Fixed ||
                   modes.subjectMode != HeadingMode::Fixed;
  if (anyLookup) {
    check(source.position() == 0 && source.rewinds >= 1, "source not set back to its start");
  } else {
    check(source.totalRead == 0 && source.rewinds == 0, "all-fixed heading read the source");
  }

  checkField(heading.toName, kNameCapacity, "To");
  checkField(heading.fromName, kNameCapacity, "From");
  checkField(heading.subject, kSubjectCapacity, "Subject");

  // The single pass against one pass per keyword.
  HeadingLines found = findHeadingLines(
      source,
      {HeadingMode::LookupRequired, HeadingMode::LookupRequired, HeadingMode::LookupRequired});
  check(found.to == referenceHeadingLine(readable, "To:"), "To: heading line differs");
  check(found.from == referenceHeadingLine(readable, "From:"), "From: heading line differs");
  check(found.subject == referenceHeadingLine(readable, "Subject:"),
        "Subject: heading line differs");
  check(source.position() == 0, "findHeadingLines left the source away from its start");

  // The resolution rules, one row per field: a looked-up field takes the
  // value of its heading line, or its fallback when that is missing or
  // empty; a required field missing makes the heading incomplete.
  bool incomplete = false;
  std::string to = fixedTexts.to, from = fixedTexts.from, subject = fixedTexts.subject;
  struct Rule {
    HeadingMode mode;
    const std::optional<std::string>& found;
    std::string (*take)(std::string_view, TextCut);
    const char* fallback;
    std::string& value;
  };
  for (const Rule& rule :
       {Rule{modes.toMode, found.to, takeToName, "All", to},
        Rule{modes.fromMode, found.from, takeFromName, "Unknown", from},
        Rule{modes.subjectMode, found.subject, takeSubject, "Unknown", subject}}) {
    if (rule.mode == HeadingMode::Fixed) continue;
    Resolved r = lookUp(rule.found, rule.take, cut, rule.fallback);
    rule.value = r.value;
    if (r.missing && rule.mode == HeadingMode::LookupRequired) incomplete = true;
  }
  if (incomplete) to = "Sysop";
  check(heading.headingIncomplete == incomplete, "headingIncomplete differs from the rules");
  check(heading.toName == to, "To name differs from the rules");
  check(heading.fromName == from, "From name differs from the rules");
  check(heading.subject == subject, "Subject differs from the rules");

  // What each taker yields, whatever the line.
  if (found.to) {
    std::string name = takeToName(*found.to, cut);
    check(name.find_first_of(".@<\t\n") == std::string::npos, "To name holds . @ < tab or LF");
  }
  if (found.from) {
    std::string name = takeFromName(*found.from, cut);
    check(name.find_first_of("> \t\n") == std::string::npos, "From name holds > space tab or LF");
  }
  if (found.subject) {
    std::string text = takeSubject(*found.subject, cut);
    check(text.empty() || text[0] != ' ', "Subject starts with a space");
    check(text == referenceSubject(*found.subject, cut), "Subject differs from the cut rule");
  }

  // As the pack job reads a source: through a FirstBlockSource, which hands
  // the lookup's first block to the body. The heading is the same, and the
  // body then reads every readable byte from the first one.
  auto block = std::make_unique_for_overwrite<FirstBlock>();
  auto inner = std::make_unique<MemorySourceFile>(bytes, chunk);
  if (readFails) inner->failAfter = failAfter;
  FirstBlockSource shared(std::move(inner), block.get());
  MessageHeading sharedHeading = resolveMessageHeading(line, modes, shared, cut);
  check(sharedHeading.toName == heading.toName && sharedHeading.fromName == heading.fromName &&
            sharedHeading.subject == heading.subject &&
            sharedHeading.headingIncomplete == heading.headingIncomplete,
        "the heading read through the first block differs");
  std::string body;
  std::string buffer(1 + chunk % 300, '\0');
  for (;;) {
    // A read error ends the body as the end of the file does.
    std::string_view got;
    static_cast<void>(shared.readView(buffer.data(), buffer.size(), &got));
    if (got.empty()) break;
    body.append(got);
  }
  check(body == readable, "the body read after the lookup differs from the source");
  return 0;
}
