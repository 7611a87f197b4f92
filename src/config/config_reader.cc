#include "config/config_reader.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "config/message_attributes.h"
#include "config/node_address.h"
#include "config/origin_line.h"
#include "text/text_util.h"

namespace postbag {
namespace {

constexpr char kCtrlZ = 0x1A;
// Where mail is sent: an address there must have a zone.
constexpr bool kZoneNeeded = true;
constexpr std::size_t kFieldCount = kConfigFieldCount;
// The fields each verb but PACK takes, its own included.
constexpr std::size_t kSettingFieldCount = 2;
constexpr std::size_t kCharsetFieldCount = 3;
constexpr std::size_t kOutboundFieldCount = 3;
// A PACK line needs fields up to the Subject; the delete word may be missing.
constexpr std::size_t kLeastPackFieldCount = 6;
// Editors on some systems open a UTF-8 text with it; it is no part of the text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Capacities of the fields, the verb first. A longer field makes the line a
// bad line: cutting a file specification short could select, and with DEL
// delete, files that were never meant.
constexpr std::array<std::size_t, kFieldCount> kFieldCapacity = {
    kVerbCapacity, kFileSpecificationCapacity, kAreaTagCapacity,   kNameCapacity,
    kNameCapacity, kSubjectCapacity,           kDeleteWordCapacity};

bool isFieldSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Why a line is refused: no system call failed, so there is no error number.
FileError refusal(std::string reason) { return FileError{0, std::move(reason)}; }

// Splits `line` into its first seven fields and stores in `fieldCount` how
// many fields the line holds, 8 standing for more than seven. Returns why
// the line is refused when one of the seven is longer than its capacity;
// fields 8 on are ignored whatever their length.
FileError splitFields(std::string_view line, std::array<std::string, kFieldCount>& fields,
                      std::size_t* fieldCount) {
  std::size_t at = 0;
  *fieldCount = 0;
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    while (at < line.size() && isFieldSeparator(line[at])) ++at;
    std::size_t start = at;
    while (at < line.size() && !isFieldSeparator(line[at])) ++at;
    if (at - start > kFieldCapacity[f]) {
      return refusal("field " + std::to_string(f + 1) + " is " + std::to_string(at - start) +
                     " bytes, more than " + std::to_string(kFieldCapacity[f]));
    }
    fields[f].assign(line.substr(start, at - start));
    if (at > start) *fieldCount = f + 1;
  }
  while (at < line.size() && isFieldSeparator(line[at])) ++at;
  if (at < line.size()) *fieldCount = kFieldCount + 1;
  return {};
}

// The flavour an OUTBOUND line names, Normal when it names none.
std::optional<FlowFlavour> flowFlavourNamed(std::string_view name) {
  if (name.empty()) return FlowFlavour::kNormal;
  constexpr std::array<std::pair<std::string_view, FlowFlavour>, 5> kNames = {{
      {"Normal", FlowFlavour::kNormal},
      {"Crash", FlowFlavour::kCrash},
      {"Hold", FlowFlavour::kHold},
      {"Direct", FlowFlavour::kDirect},
      {"Immediate", FlowFlavour::kImmediate},
  }};
  for (const auto& [word, flavour] : kNames) {
    if (equalsIgnoringCase(name, word)) return flavour;
  }
  return std::nullopt;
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

// The verbs that take the rest of their line as written: an origin text has
// blanks, and a flag name may be longer than the field it would stand in.
bool takesRestOfLine(std::string_view verb) {
  return equalsIgnoringCase(verb, "ATTRIBUTES") || equalsIgnoringCase(verb, "ORIGIN");
}

// A switch of a message verb: on with the verb alone, off with "off".
FileError readSwitch(std::string_view verb, std::string_view argument, bool* on) {
  if (!argument.empty() && !equalsIgnoringCase(argument, "off")) {
    return refusal(std::string(verb) + " takes nothing (on) or \"off\"");
  }
  *on = argument.empty();
  return {};
}

std::string badLineMessage(std::int64_t lineNumber) {
  return "\nBad line or configuration verbs out of sequence -- line " + std::to_string(lineNumber) +
         "!\nContinuing...";
}

}  // namespace

ConfigReader::ConfigReader(SourceFile& file, RunSettings& settings, ConfigActions& actions,
                           Console& console, Diagnostics& diagnostics, std::string path)
    : file_(file),
      settings_(settings),
      actions_(actions),
      console_(console),
      diagnostics_(diagnostics),
      path_(std::move(path)) {}

bool ConfigReader::fillBuffer() {
  if (endOfFile_) return false;
  bufferStart_ = 0;
  bufferEnd_ = 0;
  // The file's first bytes are gathered until a byte order mark can be told
  // from text, however few bytes a read yields.
  std::size_t wanted = atFileStart_ ? kByteOrderMark.size() : 1;
  while (bufferEnd_ < wanted) {
    std::size_t got = 0;
    readError_ = file_.read(buffer_.data() + bufferEnd_, buffer_.size() - bufferEnd_, &got);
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

FileError ConfigReader::readLine(std::string* piece, bool* ended) {
  piece->clear();
  std::size_t taken = 0;  // characters of this piece, the ones after a NUL included
  bool textEnded = false;
  bool lineEnded = false;
  while (taken < kLinePieceCapacity) {
    if (bufferStart_ == bufferEnd_ && !fillBuffer()) break;
    char c = buffer_[bufferStart_++];
    if (c == '\r') continue;
    ++taken;
    if (c == '\0') textEnded = true;
    if (!textEnded) piece->push_back(c);
    if (c == '\n') {
      lineEnded = true;
      break;
    }
  }
  pieceContinuesLine_ = lineContinues_;
  lineContinues_ = taken == kLinePieceCapacity && !lineEnded;
  *ended = taken == 0;
  return *ended ? readError_ : FileError{};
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

  std::size_t verbStart = 0;
  while (verbStart < piece.size() && isFieldSeparator(piece[verbStart])) ++verbStart;
  std::size_t verbEnd = verbStart;
  while (verbEnd < piece.size() && !isFieldSeparator(piece[verbEnd])) ++verbEnd;
  std::string verb = piece.substr(verbStart, verbEnd - verbStart);
  FileError refused;
  if (takesRestOfLine(verb)) {
    refused = applyRestOfLine(verb, std::string_view(piece).substr(verbEnd), lineNumber);
  } else {
    Fields fields;
    std::size_t fieldCount = 0;
    refused = splitFields(piece, fields, &fieldCount);
    if (refused.ok()) refused = applyFields(fields, fieldCount, lineNumber);
  }
  if (!refused.ok()) {
    console_.write(badLineMessage(lineNumber));
    report(lineNumber, "bad line", refused.reason);
  }
}

FileError ConfigReader::applyFields(const Fields& fields, std::size_t fieldCount,
                                    std::int64_t lineNumber) {
  const std::string& verb = fields[0];
  const std::string& argument = fields[1];
  // The fields the verb takes; what follows them is ignored, and said so.
  std::size_t takes = kSettingFieldCount;

  if (equalsIgnoringCase(verb, "PASSWORD")) {
    settings_.password.fill('\0');
    std::copy_n(argument.begin(), std::min(argument.size(), kPasswordSize),
                settings_.password.begin());
  } else if (equalsIgnoringCase(verb, "STRIP")) {
    settings_.message.cutoffMarker = argument.substr(0, kCutoffMarkerCapacity);
  } else if (equalsIgnoringCase(verb, "CHARSET")) {
    if (!isCharset(argument, fields[2])) {
      return refusal(
          "CHARSET needs an identifier of 1 to 8 letters, digits, \"-\" and \"_\", and a "
          "level from 1 to 4");
    }
    settings_.message.charset = argument + " " + fields[2];
    takes = kCharsetFieldCount;
  } else if (equalsIgnoringCase(verb, "ORIGINATION_ADDR")) {
    settings_.message.origin = readAddress(argument, lineNumber);
    settings_.message.destination = settings_.message.origin;
    fitOrigin(lineNumber);
  } else if (equalsIgnoringCase(verb, "NETMAIL_MSGID")) {
    return readSwitch("NETMAIL_MSGID", argument, &settings_.message.netmailMsgid);
  } else if (equalsIgnoringCase(verb, "TZUTC")) {
    return readSwitch("TZUTC", argument, &settings_.message.tzutc);
  } else if (equalsIgnoringCase(verb, "DESTINATION_ADDR")) {
    if (settings_.message.origin.zone == 0) {
      return refusal("DESTINATION_ADDR before an ORIGINATION_ADDR line with a zone other than 0");
    }
    settings_.message.destination = readAddress(argument, lineNumber, kZoneNeeded);
  } else if (equalsIgnoringCase(verb, "PACKET_TO_ADDR")) {
    // Without an address the header takes the messages' destination again.
    settings_.packetDestination.reset();
    if (!argument.empty()) {
      settings_.packetDestination = readAddress(argument, lineNumber, kZoneNeeded);
    }
  } else if (equalsIgnoringCase(verb, "OUTBOUND")) {
    std::optional<FlowFlavour> flavour = flowFlavourNamed(fields[2]);
    if (!flavour)
      return refusal("OUTBOUND flavour must be Normal, Crash, Hold, Direct or Immediate");
    // Without a directory the packet stays where it is written.
    settings_.outbound.reset();
    if (!argument.empty()) settings_.outbound = OutboundSettings{argument, *flavour};
    takes = kOutboundFieldCount;
  } else if (equalsIgnoringCase(verb, "PACKET_PATH")) {
    if (settings_.message.destination.zone == 0) {
      return refusal("PACKET_PATH before an address line with a zone other than 0");
    }
    if (actions_.packetPathAccepted()) return refusal("a second PACKET_PATH line");
    if (argument.empty()) return refusal("PACKET_PATH without a directory");
    actions_.acceptPacketPath(argument);
  } else if (equalsIgnoringCase(verb, "LOG_FILE")) {
    if (argument.empty()) return refusal("LOG_FILE without a path");
    actions_.acceptLogFile(argument);
  } else if (equalsIgnoringCase(verb, "PACK")) {
    if (!actions_.packetPathAccepted()) return refusal("PACK before an accepted PACKET_PATH line");
    if (fieldCount < kLeastPackFieldCount) {
      return refusal("too few fields: PACK needs " + std::to_string(kLeastPackFieldCount) +
                     ", the line has " + std::to_string(fieldCount));
    }
    if (fields[1] == kStandardInputSpecification && equalsIgnoringCase(fields[6], "DEL")) {
      return refusal("DEL on PACK -: standard input cannot be deleted");
    }
    takes = kFieldCount;
    // Said before the line is carried out, which may end the run.
    if (fieldCount > takes) report(lineNumber, "fields after field 7 ignored");
    const PackLine line{fields[0], fields[1], fields[2], fields[3],
                        fields[4], fields[5], fields[6]};
    actions_.acceptPackLine(line);
    return {};
  } else if (verb.empty()) {
    return refusal("no verb");
  } else {
    return refusal("unknown verb \"" + verb + "\"");
  }
  if (fieldCount > takes) {
    report(lineNumber, "fields after field " + std::to_string(takes) + " ignored");
  }
  return {};
}

FileError ConfigReader::applyRestOfLine(const std::string& verb, std::string_view rest,
                                        std::int64_t lineNumber) {
  if (equalsIgnoringCase(verb, "ATTRIBUTES")) {
    return parseMessageAttributes(rest, &settings_.message.netmailAttributes);
  }
  std::string text;
  if (FileError refused = readOriginText(rest, &text); !refused.ok()) return refused;
  settings_.message.originText = text;
  fitOrigin(lineNumber);
  return {};
}

void ConfigReader::fitOrigin(std::int64_t lineNumber) {
  MessageSettings& message = settings_.message;
  if (message.originText.empty() ||
      !fitOriginText(message.originText, message.origin, textCutFor(message.charset))) {
    return;
  }
  report(lineNumber, "ORIGIN text cut to " + std::to_string(message.originText.size()) + " bytes",
         "the origin line of " + formatNodeAddress(message.origin) + " holds " +
             std::to_string(kOriginLineCapacity));
}

NodeAddress ConfigReader::readAddress(const std::string& text, std::int64_t lineNumber,
                                      bool zoneNeeded) {
  NodeAddress address = parseNodeAddress(text);
  if (!isPlainAddressText(text)) {
    report(lineNumber, "address \"" + text + "\" read as " + formatNodeAddress(address));
  } else if (zoneNeeded && address.zone == 0) {
    // No network has a zone 0: the zone in its INTL line would send the mail
    // nowhere, and tossers read it each their own way.
    report(lineNumber, "address \"" + text + "\" has zone 0");
  }
  return address;
}

void ConfigReader::report(std::int64_t lineNumber, std::string_view what, std::string_view reason) {
  diagnostics_.reportFailure(path_ + ":" + std::to_string(lineNumber), what, reason);
  ++reports_;
}

}  // namespace postbag
