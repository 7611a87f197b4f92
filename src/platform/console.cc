#include "platform/console.h"

#include <cstdio>

namespace postbag {

void Console::writeLine(std::string_view text) {
  write(text);
  write("\n");
}

void StdoutConsole::write(std::string_view text) {
  // A console that has gone away (a closed pipe under cron) must not change
  // what the run does to the packet, so the result is not examined.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace postbag
