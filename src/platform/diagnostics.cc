#include "platform/diagnostics.h"

#include <cstdio>
#include <string>

#include "platform/run_log.h"

namespace postbag {
namespace {

// The length of the valid UTF-8 character that opens `text`, or 0 when
// `text` opens with anything else (an overlong form, a surrogate, a code
// point above U+10FFFF, a cut-off sequence).
std::size_t utf8CharacterLength(std::string_view text) {
  auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || text.size() < length) return 0;
  // The second byte's range narrows after E0, ED, F0 and F4.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

void appendEscapedByte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

}  // namespace

std::string escapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[at]);
    std::size_t length = utf8CharacterLength(text.substr(at));
    // U+0080 to U+009F are encoded C2 80 to C2 9F.
    bool c1Control = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
    if (byte == '\\') {
      out += "\\\\";
      ++at;
    } else if (length == 0 || byte < 0x20 || byte == 0x7F || c1Control) {
      std::size_t bytes = c1Control ? 2 : 1;
      for (std::size_t i = 0; i < bytes; ++i) {
        appendEscapedByte(out, static_cast<unsigned char>(text[at + i]));
      }
      at += bytes;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

void Diagnostics::report(std::string_view text) {
  std::string escaped = escapeForTerminal(text);
  writeLine(escaped);
  if (log_ != nullptr) log_->record(text);
}

void Diagnostics::reportFailure(std::string_view path, std::string_view what,
                                std::string_view reason) {
  std::string text;
  for (std::string_view part : {path, what, reason}) {
    if (part.empty()) continue;
    if (!text.empty()) text += ": ";
    text += part;
  }
  report(text);
}

void StderrDiagnostics::writeLine(std::string_view escaped) {
  std::string line = "postbag: ";
  line += escaped;
  line += '\n';
  // Like the console, a standard error that has gone away must not change
  // what the run does to the packet.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace postbag
