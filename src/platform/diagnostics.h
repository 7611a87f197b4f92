#ifndef POSTBAG_PLATFORM_DIAGNOSTICS_H_
#define POSTBAG_PLATFORM_DIAGNOSTICS_H_

#include <string>
#include <string_view>

namespace postbag {

// `text` made safe to show on a terminal or in a log: every byte below 0x20,
// 0x7F, every byte that is not part of a valid UTF-8 character, and every
// byte of a UTF-8 C1 control character (U+0080 to U+009F, which terminals
// take for escape sequences), of the line and paragraph separators U+2028
// and U+2029 and of the bidirectional controls U+202A to U+202E and U+2066
// to U+2069 becomes "\xHH", a backslash becomes "\\". File names come from
// other users and spool writers: a name holding ESC, a newline or a
// separator must neither drive the sysop's terminal nor forge a line, and
// one holding a right-to-left override must not show as another name.
std::string escapeForTerminal(std::string_view text);

// Where the lines reported are recorded as well: the run's log (RunLog),
// which the diagnostics know only as this, since the log reports its own
// failures on them.
class LineRecorder {
 public:
  virtual ~LineRecorder() = default;

  // Records one line whose text is escaped already (escapeForTerminal).
  virtual void recordEscaped(std::string_view escaped) = 0;
};

// Where the run says what went wrong beyond its own console messages: one
// line per item on standard error, naming the path and the reason, so that
// standard output keeps exactly the run's messages.
class Diagnostics {
 public:
  virtual ~Diagnostics() = default;

  // Writes "postbag: " followed by `text`, escaped (escapeForTerminal), and
  // one "\n"; the run's log, once attached, records `text` too.
  void report(std::string_view text);

  // Reports "PATH: WHAT: REASON", leaving out an empty part with its ": ".
  void reportFailure(std::string_view path, std::string_view what, std::string_view reason);

  // From now on every line reported is recorded in `log` too; null: no log.
  void attachLog(LineRecorder* log) { log_ = log; }

 protected:
  // Writes one line of escaped text, without "postbag: " and "\n".
  virtual void writeLine(std::string_view escaped) = 0;

 private:
  LineRecorder* log_ = nullptr;
};

// Standard error, unbuffered, so that a line shows before the run goes on.
class StderrDiagnostics : public Diagnostics {
 protected:
  void writeLine(std::string_view escaped) override;
};

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_DIAGNOSTICS_H_
