#include "platform/diagnostics.h"

#include <cstdio>
#include <string>

namespace postbag {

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

void StderrDiagnostics::report(std::string_view text) {
  std::string line = "postbag: ";
  line += text;
  line += '\n';
  // Like the console, a standard error that has gone away must not change
  // what the run does to the packet.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace postbag
