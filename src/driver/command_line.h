#ifndef POSTBAG_DRIVER_COMMAND_LINE_H_
#define POSTBAG_DRIVER_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace postbag {

// What the command line asks for:
//   CONFIG [QUIET]       a run; QUIET is any word beginning with q or Q
//   --check CONFIG       a check, which lists what a run would do
//   --help, -h           the syntax and the options
//   --version            the version
// Anything else is refused before any file is opened. A first argument
// beginning with "-" is an option or nothing: a configuration file of such
// a name is reached as "./-name". A second argument beginning with "-" is
// never a quiet switch: taken for one that is none (-n, --dry-run), it
// would make a real run that packs and deletes.
struct CommandLine {
  enum class Kind { kRun, kCheck, kHelp, kVersion, kRefused };
  Kind kind = Kind::kRefused;
  // The configuration file of a run or a check.
  std::string configuration;
  bool quiet = false;
  // Why the arguments were refused, naming the one refused, for standard
  // error (without "postbag: "); empty unless kRefused.
  std::string refusal;
};

// Reads `arguments` (without the program name).
CommandLine readCommandLine(const std::vector<std::string>& arguments);

}  // namespace postbag

#endif  // POSTBAG_DRIVER_COMMAND_LINE_H_
