#include "config/config_reader.h"

#include <algorithm>
#include <string_view>

#include "config/node_address.h"
#include "config/text_util.h"

namespace postbag {
namespace {

constexpr char kCtrlZ = 0x1A;
constexpr std::size_t kFieldCount = 7;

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
  bufferEnd_ = file_.read(buffer_.data(), buffer_.size());
  if (bufferEnd_ == 0) {
    endOfFile_ = true;
    return false;
  }
  // Ctrl-Z ends the file: neither it nor anything behind it is read.
  auto* ctrlZ = std::find(buffer_.data(), buffer_.data() + bufferEnd_, kCtrlZ);
  if (ctrlZ != buffer_.data() + bufferEnd_) {
    bufferEnd_ = static_cast<std::size_t>(ctrlZ - buffer_.data());
    endOfFile_ = true;
  }
  return bufferEnd_ > 0;
}

bool ConfigReader::readLine(std::string& piece) {
  piece.clear();
  std::size_t taken = 0;  // characters of this piece, the ones after a NUL included
  bool textEnded = false;
  while (taken < kConfigPieceCapacity) {
    if (bufferStart_ == bufferEnd_ && !fillBuffer()) break;
    char c = buffer_[bufferStart_++];
    if (c == '\r') continue;
    ++taken;
    if (c == '\0') textEnded = true;
    if (!textEnded) piece.push_back(c);
    if (c == '\n') break;
  }
  return taken > 0;
}

void ConfigReader::interpretLine(std::string piece, std::int64_t lineNumber) {
  stripLeadingSpaces(piece);
  if (piece.empty() || piece == "\n") return;
  if (piece[0] == ';') return;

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
