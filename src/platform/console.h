#ifndef POSTBAG_PLATFORM_CONSOLE_H_
#define POSTBAG_PLATFORM_CONSOLE_H_

#include <string_view>

namespace postbag {

// Where the run's messages go. Everything is written to standard output;
// nothing goes to the error stream.
class Console {
 public:
  virtual ~Console() = default;

  // Writes `text` exactly as given; nothing is added.
  virtual void write(std::string_view text) = 0;

  // Writes `text` followed by one "\n".
  void writeLine(std::string_view text);
};

// The console of a real run: standard output, flushed after every message so
// that progress shows while the run pauses.
class StdoutConsole : public Console {
 public:
  void write(std::string_view text) override;
};

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_CONSOLE_H_
