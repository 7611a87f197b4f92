#include "platform/diagnostics.h"

#include <cstdio>
#include <string>

#include "text/text_util.h"

namespace postbag {
namespace {

void appendEscapedByte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// Whether the UTF-8 character of `length` bytes at the start of `text` is
// one that a terminal or a reader acts on rather than shows: a C1 control
// (U+0080 to U+009F, encoded C2 80 to C2 9F, which terminals take for escape
// sequences), the line and paragraph separators U+2028 and U+2029 (a reader
// that splits lines on them would read a forged line), or a bidirectional
// control, U+202A to U+202E and U+2066 to U+2069 (which reorder what
// follows, so that a name shows as another).
bool isActingCharacter(std::string_view text, std::size_t length) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (length == 2) return at(0) == 0xC2 && at(1) < 0xA0;
  if (length != 3 || at(0) != 0xE2) return false;
  if (at(1) == 0x80) return at(2) >= 0xA8 && at(2) <= 0xAE;
  return at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9;
}

}  // namespace

std::string escapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[at]);
    std::size_t length = utf8CharacterLength(text.substr(at));
    bool acting = length > 1 && isActingCharacter(text.substr(at), length);
    if (byte == '\\') {
      out += "\\\\";
      ++at;
    } else if (length == 0 || byte < 0x20 || byte == 0x7F || acting) {
      std::size_t bytes = acting ? length : 1;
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
  if (log_ != nullptr) log_->recordEscaped(escaped);
}

void Diagnostics::reportFailure(std::string_view path, std::string_view what,
                                std::string_view reason) {
  std::string text;
  for (std::string_view part : {path, what, reason}) {
    if (part.empty()) continue;
    // Testing `text` rather than the position avoids a leading separator when `path` is empty.
    if (!text.empty()) text += ": ";
    text += part;
  }
  report(text);
}

void StderrDiagnostics::writeLine(std::string_view escaped) {
  // Assembled first so that prefix, text and newline go out in one fwrite.
  std::string line = "postbag: ";
  line += escaped;
  line += '\n';
  // Like the console, a standard error that has gone away must not change
  // what the run does to the packet.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace postbag
