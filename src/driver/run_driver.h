#ifndef POSTBAG_DRIVER_RUN_DRIVER_H_
#define POSTBAG_DRIVER_RUN_DRIVER_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "seal/executable_seal.h"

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
  // The run ended normally, but skipped or could not finish some item, or
  // refused or misread a configuration line, each reported on standard error.
  kExitPartialSuccess = 8,
  // A lock the run needs could not be had (MSGID serials), or not within
  // five minutes: nothing was published, every source is kept.
  kExitLockNotTaken = 9,
};

// What the self-test found about the executable at `path`: why it could not
// be read, or, once read, whether it is intact.
struct SelfTest {
  FileError readError;
  bool intact = false;
  std::string path;
};

// The status of a run ended by the stop signal `signal`: 128 + its number,
// as a shell reports a death by that signal.
constexpr int exitStatusForSignal(int signal) { return 128 + signal; }

// Carries one whole run: checks the command line (`arguments` without the
// program name), reads the configuration file line by line, has the packet
// finished and published, and returns the exit status. `selfTest` is the
// result of the self-test, which comes before anything else: a broken seal
// ends the run, an executable that could not be read is reported and the
// run goes on.
//
// A stop signal ends the run at the next point where it can stop: before
// the packet is published, its temporary file is removed and every source
// kept; once it is published, the pending deletions are carried out first.
// The status is then exitStatusForSignal(signal). Running out of memory ends
// the run like a failed write: the whole messages are published, only their
// sources deleted, and the status is kExitPacketWriteFailed.
int runPostbag(const std::vector<std::string>& arguments, const SelfTest& selfTest,
               Platform& platform);

// Says that memory ran out, on standard error for `path` and on the console,
// and returns the status of such a run; for the program entry, should memory
// run out before runPostbag takes over.
int reportOutOfMemory(std::string_view path, Platform& platform);

}  // namespace postbag

#endif  // POSTBAG_DRIVER_RUN_DRIVER_H_
