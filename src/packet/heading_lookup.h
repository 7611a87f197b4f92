#ifndef POSTBAG_PACKET_HEADING_LOOKUP_H_
#define POSTBAG_PACKET_HEADING_LOOKUP_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/pack_line.h"
#include "packet/packet_format.h"
#include "platform/file_system.h"
#include "text/line_piece.h"
#include "text/text_cut.h"

namespace postbag {

// How one of To, From and Subject is obtained for the messages of a PACK line.
enum class HeadingMode {
  Fixed,            // the PACK line's own text
  LookupOrDefault,  // "!": looked up; a default when not found
  LookupRequired,   // "?": looked up; the heading is incomplete when not found
};

struct HeadingModes {
  HeadingMode toMode = HeadingMode::Fixed;
  HeadingMode fromMode = HeadingMode::Fixed;
  HeadingMode subjectMode = HeadingMode::Fixed;
};

// The heading of one message.
struct MessageHeading {
  std::string toName;    // at most kNameCapacity bytes
  std::string fromName;  // at most kNameCapacity bytes
  std::string subject;   // at most kSubjectCapacity bytes
  // A "?" field was not found; toName then reads "Sysop".
  bool headingIncomplete = false;
  friend bool operator==(const MessageHeading&, const MessageHeading&) = default;
};

// The first heading line of each kind that was asked for, as read: at most
// kLinePieceCapacity bytes from a line's start, its LF included when it has
// one.
struct HeadingLines {
  std::optional<std::string> to;
  std::optional<std::string> from;
  std::optional<std::string> subject;
};

// Turns every "_" of `text` into a space, in place.
std::string& underscoresToSpaces(std::string& text);

// Classifies the line's To, From and Subject as written: exactly "?" is
// LookupRequired, exactly "!" LookupOrDefault, anything else Fixed.
HeadingModes decideHeadingModes(const PackLine& line);

// Whether any of To, From and Subject is looked up in the source.
bool looksUpAnyField(const HeadingModes& modes);

// Looks for the heading lines in the bytes of a file handed in one stretch
// after another from its first byte: for each field that the modes look up,
// the first line beginning with "To:", "From:" or "Subject:" (exactly, at a
// line's start; a line starts at the file's first byte and after each LF).
// A line is taken as its first kLinePieceCapacity bytes, its LF included,
// up to a NUL; the rest of a longer line is no line of its own.
class HeadingLineScan {
 public:
  explicit HeadingLineScan(const HeadingModes& modes);

  // Scans the next bytes of the file.
  void scan(std::string_view bytes);

  // At the end of the file: a last line without LF counts as well.
  void finish();

  // Whether every field looked up has been met: later bytes change nothing.
  bool complete() const { return !wanted_[0] && !wanted_[1] && !wanted_[2]; }

  // The lines met so far.
  const HeadingLines& lines() const { return lines_; }

 private:
  // Takes the bytes of the line being collected from `at`; returns where
  // they end.
  const char* collect(const char* at, const char* end);
  // The first line start in [at, end) at which a heading line may begin, or
  // `end`.
  const char* nextCandidate(const char* at, const char* end);
  // Records the line collected, if it is one looked for.
  void takePiece();

  std::array<bool, 3> wanted_{};  // To, From, Subject
  HeadingLines lines_;
  std::string piece_;
  bool collecting_ = false;  // piece_ holds the start of a line
  bool lineStart_ = true;    // the next byte scanned starts a line
};

// Reads `file` once from its start and returns the first line beginning with
// "To:", "From:" and "Subject:" for each field that `modes` looks up, as
// HeadingLineScan finds them. Reading stops as soon as every such field has
// been met. The file is left at its start.
HeadingLines findHeadingLines(SourceFile& file, const HeadingModes& modes);

// The value each heading line yields; empty means not found. A value longer
// than its field is cut to the field's capacity, or before the character the
// cut would split, as `cut` says.
std::string takeToName(std::string_view headingLine, TextCut cut);
std::string takeFromName(std::string_view headingLine, TextCut cut);
std::string takeSubject(std::string_view headingLine, TextCut cut);

// Builds the heading of one message from the PACK line's texts (their
// underscores written as spaces) and, for the fields looked up, from the
// heading lines `found`; looked-up values are cut as `cut` says.
MessageHeading headingFromLines(const PackLine& line, const HeadingModes& modes,
                                const HeadingLines& found, TextCut cut);

// Builds the heading of one message from the PACK line's texts (their
// underscores written as spaces) and, for the fields to be looked up, from
// `file`, which is left at its start; looked-up
// values are cut as `cut` says.
MessageHeading resolveMessageHeading(const PackLine& line, const HeadingModes& modes,
                                     SourceFile& file, TextCut cut);

}  // namespace postbag

#endif  // POSTBAG_PACKET_HEADING_LOOKUP_H_
