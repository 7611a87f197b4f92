#include "config/config_reader.h"

#include <algorithm>
#include <string_view>

#include "config/node_address.h"
#include "config/text_util.h"

namespace postbag {
namespace {

constexpr char kCtrlZ = 0x1A;
constexpr std::size_t kFieldCount = 7;
// Editors on some systems open a UTF-8 text with it; it is no part of the text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Capacities of the fields, the verb first. A longer field makes the line a
// bad line: cutting a file specification short could select, and with DEL
// delete, files that were never meant.
constexpr std::array<std::size_t, kFieldCount> kFieldCapacity = {
    kVerbCapacity,    kFileSpecificationCapacity, kAreaTagCapacity,   kFromFieldCapacity,
    kToFieldCapacity, kSubjectFieldCapacity,      kDeleteWordCapacity};

bool isFieldSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits `line` into its first seven fields. Returns false when one of them
// is longer than its capacity; fields 8 on are ignored whatever their length.
bool splitFields(std::string_view line, std::array<std::string, kFieldCount>& fields) {
  std::size_t at = 0;
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    while (at < line.size() && isFieldSeparator(line[at])) ++at;
    std::size_t start = at;
    while (at < line.size() && !isFieldSeparator(line[at])) ++at;
    if (at - start > kFieldCapacity[f]) return false;
    fields[f].assign(line.substr(start, at - start));
  }
  return true;
}

bool isCharsetIdCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A CHARSET line's identifier and level as a CHRS control line names them:
// 1 to 8 letters, digits, "-" and "_", and one digit from 1 to 4.
bool isCharset(std::string_view id, std::string_view level) {
  return !id.empty() && id.size() <= kCharsetIdCapacity &&
         std::all_of(id.begin(), id.end(), isCharsetIdCharacter) && level.size() == 1 &&
         level[0] >= '1' && level[0] <= '4';
}

std::string badLineMessage(std::int64_t lineNumber) {
  return "\nBad line or configuration verbs out of sequence -- line " + std::to_string(lineNumber) +
         "!\nContinuing...";
}

}  // namespace

ConfigReader::ConfigReader(SourceFile& file, RunSettings& settings, ConfigActions& actions,
                           Console& console)
    : file_(file), settings_(settings), actions_(actions), console_(console) {}

bool ConfigReader::fillBuffer() {
  if (endOfFile_) return false;
  bufferStart_ = 0;
  bufferEnd_ = 0;
  // The file's first bytes are gathered until a byte order mark can be told
  // from text, however few bytes a read yields.
  std::size_t wanted = atFileStart_ ? kByteOrderMark.size() : 1;
  while (bufferEnd_ < wanted) {
    std::size_t got = file_.read(buffer_.data() + bufferEnd_, buffer_.size() - bufferEnd_);
    if (got == 0) {
      endOfFile_ = true;
      break;
    }
    bufferEnd_ += got;
  }
  if (atFileStart_) {
    atFileStart_ = false;
    if (std::string_view(buffer_.data(), bufferEnd_).starts_with(kByteOrderMark)) {
      bufferStart_ = kByteOrderMark.size();
      // Reads that yielded the mark alone have yielded no text yet.
      if (bufferStart_ == bufferEnd_) return fillBuffer();
    }
  }
  // Ctrl-Z ends the file: neither it nor anything behind it is read.
  auto* ctrlZ = std::find(buffer_.data() + bufferStart_, buffer_.data() + bufferEnd_, kCtrlZ);
  if (ctrlZ != buffer_.data() + bufferEnd_) {
    bufferEnd_ = static_cast<std::size_t>(ctrlZ - buffer_.data());
    endOfFile_ = true;
  }
  return bufferEnd_ > bufferStart_;
}

bool ConfigReader::readLine(std::string& piece) {
  piece.clear();
  std::size_t taken = 0;  // characters of this piece, the ones after a NUL included
  bool textEnded = false;
  bool lineEnded = false;
  while (taken < kConfigPieceCapacity) {
    if (bufferStart_ == bufferEnd_ && !fillBuffer()) break;
    char c = buffer_[bufferStart_++];
    if (c == '\r') continue;
    ++taken;
    if (c == '\0') textEnded = true;
    if (!textEnded) piece.push_back(c);
    if (c == '\n') {
      lineEnded = true;
      break;
    }
  }
  pieceContinuesLine_ = lineContinues_;
  lineContinues_ = taken == kConfigPieceCapacity && !lineEnded;
  return taken > 0;
}

void ConfigReader::interpretLine(std::string piece, std::int64_t lineNumber) {
  // A comment runs to the end of its line: what a long one holds past the
  // piece where it begins is never taken for a line of its own.
  if (!pieceContinuesLine_) inComment_ = false;
  pieceContinuesLine_ = false;
  if (inComment_) return;
  stripLeadingSpaces(piece);
  if (piece.empty() || piece == "\n") return;
  if (piece[0] == ';') {
    inComment_ = true;
    return;
  }

  std::array<std::string, kFieldCount> fields;
  bool fits = splitFields(piece, fields);
  const std::string& verb = fields[0];
  const std::string& argument = fields[1];

  bool accepted = false;
  if (!fits) {
    accepted = false;
  } else if (equalsIgnoringCase(verb, "PASSWORD")) {
    settings_.password.fill('\0');
    std::copy_n(argument.begin(), std::min(argument.size(), kPasswordSize),
                settings_.password.begin());
    accepted = true;
  } else if (equalsIgnoringCase(verb, "STRIP")) {
    settings_.cutoffMarker = argument.substr(0, kCutoffMarkerCapacity);
    accepted = true;
  } else if (equalsIgnoringCase(verb, "CHARSET")) {
    if (isCharset(argument, fields[2])) {
      settings_.charset = argument + " " + fields[2];
      accepted = true;
    }
  } else if (equalsIgnoringCase(verb, "ORIGINATION_ADDR")) {
    settings_.origin = parseNodeAddress(argument);
    settings_.destination = settings_.origin;
    accepted = true;
  } else if (equalsIgnoringCase(verb, "DESTINATION_ADDR")) {
    if (settings_.origin.zone != 0) {
      settings_.destination = parseNodeAddress(argument);
      accepted = true;
    }
  } else if (equalsIgnoringCase(verb, "PACKET_PATH")) {
    if (settings_.destination.zone != 0 && !settings_.packetPathAccepted && !argument.empty()) {
      actions_.acceptPacketPath(argument);
      accepted = true;
    }
  } else if (equalsIgnoringCase(verb, "PACK")) {
    if (settings_.packetPathAccepted && !fields[5].empty()) {
      PackLine line{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
      actions_.acceptPackLine(line);
      accepted = true;
    }
  }
  if (!accepted) console_.write(badLineMessage(lineNumber));
}

}  // namespace postbag
