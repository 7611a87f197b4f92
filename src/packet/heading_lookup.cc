#include "packet/heading_lookup.h"

#include <algorithm>
#include <array>
#include <cstring>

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

// Reads a source file block by block and hands out the piece at every line
// start: the file's first byte and the byte after each LF. A piece is at most
// kLinePieceCapacity bytes and ends after its LF; the rest of a longer line is skipped, so a
// continuation is never taken for a heading line.
class LineStartScanner {
 public:
  explicit LineStartScanner(SourceFile& file) : file_(file) {}

  // Fills `piece` with the next line start's piece; false at the end of the file.
  bool next(std::string& piece) {
    piece.clear();
    if (!skipToLineStart()) return false;
    // Only a line that starts with a keyword's first letter can be a heading
    // line; every other one is skipped without being copied.
    for (;;) {
      if (at_ == end_ && !fill()) return false;
      char first = data_[at_];
      if (first == 'T' || first == 'F' || first == 'S') break;
      midLine_ = true;
      if (!skipToLineStart()) return false;
    }
    while (piece.size() < kLinePieceCapacity) {
      if (at_ == end_ && !fill()) break;
      std::size_t want = std::min(kLinePieceCapacity - piece.size(), end_ - at_);
      const char* start = data_ + at_;
      const void* lf = std::memchr(start, '\n', want);
      if (lf != nullptr) {
        std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
        piece.append(start, n);
        at_ += n;
        return true;  // the next byte starts a line
      }
      piece.append(start, want);
      at_ += want;
    }
    midLine_ = !piece.empty() && piece.back() != '\n';
    return !piece.empty();
  }

 private:
  // A read error ends the lookup as the end of the file does; the body
  // copy, which reads the file again, reports it.
  bool fill() {
    std::string_view got;
    static_cast<void>(file_.readView(block_.data(), block_.size(), &got));
    data_ = got.data();
    at_ = 0;
    end_ = got.size();
    return end_ > 0;
  }

  // Skips the rest of a line whose first piece has been handed out.
  bool skipToLineStart() {
    while (midLine_) {
      if (at_ == end_ && !fill()) return false;
      const char* start = data_ + at_;
      const void* lf = std::memchr(start, '\n', end_ - at_);
      if (lf == nullptr) {
        at_ = end_;
      } else {
        at_ = static_cast<std::size_t>(static_cast<const char*>(lf) - data_) + 1;
        midLine_ = false;
      }
    }
    return true;
  }

  SourceFile& file_;
  // Read into unless the file hands out bytes it holds.
  alignas(4096) std::array<char, kReadBlockSize> block_;
  const char* data_ = nullptr;  // the bytes of the block being scanned
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool midLine_ = false;
};

// `text` cut to at most `capacity` bytes. In UTF-8 a character the cut falls
// inside is left out whole, so that a reader is not shown half of one. In a
// single-byte set every byte is a character: a cut anywhere is sound, and
// bytes such as CP866's E2 A0 A1 are three letters, not one UTF-8 character.
void cutToCapacity(std::string& text, std::size_t capacity, TextCut cut) {
  if (text.size() <= capacity) return;
  std::size_t at = 0;
  while (cut != TextCut::kSingleByte && at < capacity) {
    std::size_t length = utf8CharacterLength(std::string_view(text).substr(at));
    if (length == 0) {
      // Undeclared text that is not UTF-8 up to here is taken for bytes.
      if (cut == TextCut::kUndeclared) break;
      length = 1;
    }
    if (at + length > capacity) {
      capacity = at;
      break;
    }
    at += length;
  }
  text.resize(capacity);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

TextCut textCutFor(std::string_view charset) {
  if (charset.empty()) return TextCut::kUndeclared;
  std::string_view id = charset.substr(0, charset.find(' '));
  return equalsIgnoringCase(id, "UTF-8") ? TextCut::kUtf8 : TextCut::kSingleByte;
}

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

HeadingLines findHeadingLines(SourceFile& file, const HeadingModes& modes) {
  HeadingLines lines;
  std::array<bool, kHeadingFieldCount> wanted{};
  for (std::size_t f = 0; f < kHeadingFieldCount; ++f) {
    wanted[f] = modes.*kHeadingFields[f].mode != HeadingMode::Fixed;
  }
  auto anyWanted = [&wanted] {
    return std::find(wanted.begin(), wanted.end(), true) != wanted.end();
  };
  if (!anyWanted()) return lines;
  LineStartScanner scanner(file);
  std::string piece;
  while (anyWanted() && scanner.next(piece)) {
    // A NUL ends a piece's text: nothing behind it can reach a name, whose
    // field in the packet a zero byte ends.
    std::size_t nul = piece.find('\0');
    if (nul != std::string::npos) piece.resize(nul);
    for (std::size_t f = 0; f < kHeadingFieldCount; ++f) {
      if (wanted[f] && startsWith(piece, kHeadingFields[f].keyword)) {
        lines.*kHeadingFields[f].found = piece;
        wanted[f] = false;
        break;
      }
    }
  }
  // A rewind that fails fails the reads of the body copy, which report it.
  static_cast<void>(file.rewind());
  return lines;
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

MessageHeading resolveMessageHeading(const PackLine& line, const HeadingModes& modes,
                                     SourceFile& file, TextCut cut) {
  MessageHeading heading;
  HeadingLines found = findHeadingLines(file, modes);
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

}  // namespace postbag
