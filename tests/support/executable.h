#ifndef POSTBAG_TESTS_SUPPORT_EXECUTABLE_H_
#define POSTBAG_TESTS_SUPPORT_EXECUTABLE_H_

// The built (sealed) postbag executable, for tests that look only at what a
// user sees: standard output and error, exit status, files.

#include <string>
#include <vector>

#include "support/process.h"

namespace postbag::testkit {

std::string postbagExecutable();

// The source tree, for the files shipped with it (examples).
std::string sourceDirectory();

// Whether postbag was built with the sanitizers, whose runtime needs
// descriptors of its own while the program runs.
bool postbagIsSanitized();

// Runs the built postbag and waits for it.
RunResult runPostbagExecutable(const std::vector<std::string>& arguments,
                               const RunOptions& options = {});

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_EXECUTABLE_H_
