/*
 * Turns problem reports into single terminal-safe lines on standard error. reportFailure joins its
 * parts and goes through report, which escapes the text, passes the result to the virtual
 * writeLine, then hands the unescaped text to the log if one is attached.
 */
#include "platform/diagnostics.h"

#include <cstdio>
#include <string>

#include "platform/run_log.h"
#include "text/text_util.h"

namespace postbag {
namespace {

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
    // Doubled so that a name spelling out \x1B in plain characters differs from an escaped ESC
    // byte.
    if (byte == '\\') {
      out += "\\\\";
      ++at;
    } else if (length == 0 || byte < 0x20 || byte == 0x7F || c1Control) {
      // U+009B, stored as C2 9B, becomes \xC2\x9B in one step; after an invalid byte, decoding
      // resumes at the very next one.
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
