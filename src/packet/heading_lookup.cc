#include "packet/heading_lookup.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "packet/first_block_source.h"
#include "text/text_util.h"

namespace postbag {
namespace {

constexpr std::string_view kToKeyword = "To:";
constexpr std::string_view kFromKeyword = "From:";
constexpr std::string_view kSubjectKeyword = "Subject:";
// The lookup reads in blocks of the first block's size, so that its first
// read is the block the body copy starts from.
constexpr std::size_t kReadBlockSize = kFirstBlockSize;

// To, From and Subject: how each is looked up and resolved. A field looked
// up but not found (or found empty) takes its fallback; when the field was
// required the heading is incomplete instead.
struct HeadingField {
  std::string_view keyword;  // opens the field's heading line
  HeadingMode HeadingModes::*mode;
  std::string PackLine::*fixedText;
  std::optional<std::string> HeadingLines::*found;
  std::string (*take)(std::string_view headingLine, TextCut cut);
  std::string_view fallback;
  std::string MessageHeading::*value;
};
constexpr std::size_t kHeadingFieldCount = 3;
constexpr std::array<HeadingField, kHeadingFieldCount> kHeadingFields = {{
    {kToKeyword, &HeadingModes::toMode, &PackLine::to, &HeadingLines::to, takeToName, "All",
     &MessageHeading::toName},
    {kFromKeyword, &HeadingModes::fromMode, &PackLine::from, &HeadingLines::from, takeFromName,
     "Unknown", &MessageHeading::fromName},
    {kSubjectKeyword, &HeadingModes::subjectMode, &PackLine::subject, &HeadingLines::subject,
     takeSubject, "Unknown", &MessageHeading::subject},
}};

HeadingMode modeOf(const std::string& text) {
  if (text == "?") return HeadingMode::LookupRequired;
  if (text == "!") return HeadingMode::LookupOrDefault;
  return HeadingMode::Fixed;
}

// A heading line without its line end: the LF when the piece ends with one,
// and a CR right before it. A piece without LF keeps every character.
std::string_view withoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

bool isNameStop(char c) { return c == ' ' || c == '\t' || c == '<'; }

std::size_t firstAtOrEnd(std::string_view line) {
  std::size_t at = line.find('@');
  return at == std::string_view::npos ? line.size() : at;
}

// Whether a line starting with `c` may be a heading line: "T", "F" or "S".
bool mayOpenHeadingLine(char c) { return c == 'T' || c == 'F' || c == 'S'; }

// The first position in (at, end) right after an LF whose byte may open a
// heading line, or `end`. Lines are short and most do not start so: 16
// bytes are looked at a time, their LFs beside the bytes one further on.
const char* nextHeadingLineStart(const char* at, const char* end) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i t = _mm_set1_epi8('T');
  const __m128i f = _mm_set1_epi8('F');
  const __m128i s = _mm_set1_epi8('S');
  while (end - at > 16) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    __m128i opens = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, t), _mm_cmpeq_epi8(next, f)),
                                 _mm_cmpeq_epi8(next, s));
    auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lf), opens)));
    if (mask != 0) return at + __builtin_ctz(mask) + 1;
    at += 16;
  }
#endif
  for (; end - at > 1; ++at) {
    if (*at == '\n' && mayOpenHeadingLine(at[1])) return at + 1;
  }
  return end;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string& underscoresToSpaces(std::string& text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

HeadingModes decideHeadingModes(const PackLine& line) {
  HeadingModes modes;
  modes.toMode = modeOf(line.to);
  modes.fromMode = modeOf(line.from);
  modes.subjectMode = modeOf(line.subject);
  return modes;
}

bool looksUpAnyField(const HeadingModes& modes) {
  return modes.toMode != HeadingMode::Fixed || modes.fromMode != HeadingMode::Fixed ||
         modes.subjectMode != HeadingMode::Fixed;
}

HeadingLineScan::HeadingLineScan(const HeadingModes& modes) {
  for (std::size_t f = 0; f < kHeadingFieldCount; ++f) {
    wanted_[f] = modes.*kHeadingFields[f].mode != HeadingMode::Fixed;
  }
}

void HeadingLineScan::scan(std::string_view bytes) {
  const char* at = bytes.data();
  const char* end = at + bytes.size();
  while (at < end && !complete()) {
    if (!collecting_) {
      at = nextCandidate(at, end);
      if (at == end) return;
      collecting_ = true;
    }
    at = collect(at, end);
  }
}

void HeadingLineScan::finish() {
  if (collecting_ && !piece_.empty()) takePiece();
  collecting_ = false;
  piece_.clear();
}

const char* HeadingLineScan::nextCandidate(const char* at, const char* end) {
  if (lineStart_ && mayOpenHeadingLine(*at)) return at;
  const char* start = nextHeadingLineStart(at, end);
  if (start == end) lineStart_ = end[-1] == '\n';
  return start;
}

const char* HeadingLineScan::collect(const char* at, const char* end) {
  // Most lines that start with a keyword's first letter are told apart from
  // every keyword looked for by the bytes at hand, without a copy.
  if (piece_.empty()) {
    bool may = false;
    for (std::size_t f = 0; f < kHeadingFieldCount && !may; ++f) {
      std::string_view keyword = kHeadingFields[f].keyword;
      std::size_t n = std::min(keyword.size(), static_cast<std::size_t>(end - at));
      may = wanted_[f] && std::memcmp(at, keyword.data(), n) == 0;
    }
    if (!may) {
      collecting_ = false;
      lineStart_ = false;
      return at + 1;
    }
  }
  std::size_t want =
      std::min(kLinePieceCapacity - piece_.size(), static_cast<std::size_t>(end - at));
  const void* lf = std::memchr(at, '\n', want);
  std::size_t n = lf == nullptr ? want : static_cast<const char*>(lf) - at + 1;
  piece_.append(at, n);
  lineStart_ = lf != nullptr;
  if (lf != nullptr || piece_.size() == kLinePieceCapacity) {
    takePiece();
    collecting_ = false;
    piece_.clear();
  }
  return at + n;
}

void HeadingLineScan::takePiece() {
  // A NUL ends a piece's text: nothing behind it can reach a name, whose
  // field in the packet a zero byte ends.
  std::string_view text = piece_;
  text = text.substr(0, text.find('\0'));
  for (std::size_t f = 0; f < kHeadingFieldCount; ++f) {
    if (wanted_[f] && startsWith(text, kHeadingFields[f].keyword)) {
      lines_.*kHeadingFields[f].found = std::string(text);
      wanted_[f] = false;
      return;
    }
  }
}

HeadingLines findHeadingLines(SourceFile& file, const HeadingModes& modes) {
  HeadingLineScan scan(modes);
  if (scan.complete()) return {};
  // Read into unless the file hands out bytes it holds.
  alignas(4096) std::array<char, kReadBlockSize> block;
  while (!scan.complete()) {
    // A read error ends the lookup as the end of the file does; the body
    // copy, which reads the file again, reports it.
    std::string_view got;
    static_cast<void>(file.readView(block.data(), block.size(), &got));
    if (got.empty()) {
      scan.finish();
      break;
    }
    scan.scan(got);
  }
  // A rewind that fails fails the reads of the body copy, which report it.
  static_cast<void>(file.rewind());
  return scan.lines();
}

std::string takeToName(std::string_view headingLine, TextCut cut) {
  std::string_view line = withoutLineEnd(headingLine);
  std::size_t c = firstAtOrEnd(line);
  // The scan never goes below the keyword's colon (position 2).
  std::size_t p = c - 1;
  while (p > 2 && !isNameStop(line[p])) --p;
  std::string name(line.substr(p + 1, c > p + 1 ? c - p - 1 : 0));
  std::replace(name.begin(), name.end(), '.', ' ');
  cutToCapacity(name, kNameCapacity, cut);
  return name;
}

std::string takeFromName(std::string_view headingLine, TextCut cut) {
  std::string_view line = withoutLineEnd(headingLine);
  std::size_t c = firstAtOrEnd(line);
  const std::size_t afterKeyword = kFromKeyword.size();
  std::size_t start = afterKeyword;
  for (std::size_t p = c; p > afterKeyword; --p) {
    if (isNameStop(line[p - 1])) {
      start = p;
      break;
    }
  }
  while (start < line.size() && line[start] == '\t') ++start;
  std::string name(line.substr(std::min(start, line.size())));
  // The stops are ASCII, so none lies inside a character the cut keeps.
  cutToCapacity(name, kNameCapacity, cut);
  std::size_t stop = name.find_first_of("> \t");
  if (stop != std::string::npos) name.resize(stop);
  return name;
}

std::string takeSubject(std::string_view headingLine, TextCut cut) {
  std::string_view line = withoutLineEnd(headingLine);
  std::string subject(line.size() > kSubjectKeyword.size() ? line.substr(kSubjectKeyword.size())
                                                           : std::string_view());
  stripLeadingSpaces(subject);
  cutToCapacity(subject, kSubjectCapacity, cut);
  return subject;
}

MessageHeading headingFromLines(const PackLine& line, const HeadingModes& modes,
                                const HeadingLines& found, TextCut cut) {
  MessageHeading heading;
  for (const HeadingField& field : kHeadingFields) {
    HeadingMode mode = modes.*field.mode;
    std::string& value = heading.*field.value;
    if (mode == HeadingMode::Fixed) {
      value = line.*field.fixedText;
      underscoresToSpaces(value);
      continue;
    }
    const std::optional<std::string>& headingLine = found.*field.found;
    value = headingLine ? field.take(*headingLine, cut) : std::string();
    if (!value.empty()) continue;
    value = field.fallback;
    if (mode == HeadingMode::LookupRequired) heading.headingIncomplete = true;
  }
  if (heading.headingIncomplete) heading.toName = "Sysop";
  return heading;
}

MessageHeading resolveMessageHeading(const PackLine& line, const HeadingModes& modes,
                                     SourceFile& file, TextCut cut) {
  return headingFromLines(line, modes, findHeadingLines(file, modes), cut);
}

}  // namespace postbag
