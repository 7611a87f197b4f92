#ifndef POSTBAG_PLATFORM_DIAGNOSTICS_H_
#define POSTBAG_PLATFORM_DIAGNOSTICS_H_

#include <string_view>

namespace postbag {

// Where the run says what went wrong beyond its own console messages: one
// line per item on standard error, naming the path and the reason, so that
// standard output keeps exactly the run's messages.
class Diagnostics {
 public:
  virtual ~Diagnostics() = default;

  // Writes "postbag: " followed by `text` and one "\n".
  virtual void report(std::string_view text) = 0;

  // Reports "PATH: WHAT: REASON", leaving out an empty part with its ": ".
  void reportFailure(std::string_view path, std::string_view what, std::string_view reason);
};

// Standard error, unbuffered, so that a line shows before the run goes on.
class StderrDiagnostics : public Diagnostics {
 public:
  void report(std::string_view text) override;
};

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_DIAGNOSTICS_H_
