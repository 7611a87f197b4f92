/*
 * Turns the POSTBAG_ macros into functions, so that callers need none of them, and runs the
 * program at the configured path.
 */
#include "support/executable.h"

namespace postbag::testkit {

std::string postbagExecutable() { return POSTBAG_EXECUTABLE; }

std::string sourceDirectory() { return POSTBAG_SOURCE_DIR; }

bool postbagIsSanitized() { return POSTBAG_SANITIZED; }

RunResult runPostbagExecutable(const std::vector<std::string>& arguments,
                               const RunOptions& options) {
  return runProgram(postbagExecutable(), arguments, options);
}

}  // namespace postbag::testkit
