#ifndef POSTBAG_TESTS_SUPPORT_BODY_RULES_H_
#define POSTBAG_TESTS_SUPPORT_BODY_RULES_H_

// A reference model, deliberately independent of the code it checks
// (packet/body_filter): the body rules applied one source byte at a time,
// written straight from their statement and kept free of any shortcut, so
// that the block filter can be checked against them by the unit tests and
// the fuzz target. It shares no code with the filter; do not make it.

#include <cstddef>
#include <string>
#include <string_view>

namespace postbag::testkit {

struct BodyRulesResult {
  std::string body;
  bool cutOff = false;       // the marker ended the body
  std::size_t consumed = 0;  // source bytes looked at
};

// - 0x00 is neither written nor collected; 0xA1 is a byte like any other.
// - LF is never collected and clears the line-start buffer; it is written as
//   CR unless the source byte before it, not counting 0x00, is a CR.
// - Every other byte is written; a 0x01 that would open a packed line (the
//   body's first byte, or the byte right after a CR of the body) is written
//   as "@". The source byte is what the line-start buffer collects.
// - While fewer bytes than the marker has are collected, the byte is
//   collected; once the collected bytes spell the marker, the body ends.
// - On the body so written: every packed line (the body's start and each
//   byte after a CR) that begins with "SEEN-BY:" gets a space in front,
//   except those within the marker's line when the marker ended the body
//   (that line is the body's last marker-length bytes).
inline BodyRulesResult applyBodyRules(std::string_view source, std::string_view marker) {
  constexpr std::size_t kMarkerCapacity = 10;
  marker = marker.substr(0, kMarkerCapacity);
  BodyRulesResult result;
  std::string lineStart;
  bool previousIsCr = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(source[i]);
    if (byte == 0x00) continue;
    if (byte == '\n') {
      if (!previousIsCr) result.body.push_back('\r');
      previousIsCr = false;
      lineStart.clear();
      continue;
    }
    bool opensPackedLine = result.body.empty() || result.body.back() == '\r';
    result.body.push_back(byte == 0x01 && opensPackedLine ? '@' : static_cast<char>(byte));
    previousIsCr = byte == '\r';
    if (lineStart.size() < marker.size()) {
      lineStart.push_back(static_cast<char>(byte));
      if (lineStart == marker) {
        result.cutOff = true;
        result.consumed = i + 1;
        break;
      }
    }
  }
  if (!result.cutOff) result.consumed = source.size();
  std::size_t markerLine = result.body.size() - (result.cutOff ? marker.size() : 0);
  std::string escaped;
  for (std::size_t i = 0; i < result.body.size(); ++i) {
    bool packedLineStart = i == 0 || result.body[i - 1] == '\r';
    if (packedLineStart && i < markerLine && result.body.compare(i, 8, "SEEN-BY:") == 0) {
      escaped += ' ';
    }
    escaped += result.body[i];
  }
  result.body = escaped;
  return result;
}

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_BODY_RULES_H_
