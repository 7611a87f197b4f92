#ifndef POSTBAG_DRIVER_RUN_DRIVER_H_
#define POSTBAG_DRIVER_RUN_DRIVER_H_

#include <string>
#include <vector>

#include "platform/platform.h"

namespace postbag {

// Exit statuses of a run.
enum ExitStatus : int {
  kExitDone = 0,
  kExitCorrupted = 1,
  kExitSyntax = 2,
  kExitNoConfiguration = 3,
  kExitOutputPathNotFound = 5,
  kExitPacketExists = 6,
  kExitPacketWriteFailed = 7,
};

// Carries one whole run: checks the command line (`arguments` without the
// program name), reads the configuration file line by line, has the packet
// finished and published, and returns the exit status. `executableIntact`
// is the result of the self-test, which comes before anything else.
int runPostbag(const std::vector<std::string>& arguments, bool executableIntact,
               Platform& platform);

}  // namespace postbag

#endif  // POSTBAG_DRIVER_RUN_DRIVER_H_
