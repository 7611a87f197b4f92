// The process runner as the tests rely on it: a child reaped behind its back
// still ends a wait, and the trace descriptor and the empty environment
// reach the program.

#include "support/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/waits.h"

namespace postbag::testkit {
namespace {

// Once another waitpid took the child's status, neither look at its end
// may wait for it for ever.
TEST(ChildProcess, AChildReapedElsewhereEndsTheWait) {
  for (bool looksFirst : {false, true}) {
    SCOPED_TRACE(looksFirst ? "ended(), then wait()" : "wait()");
    ChildProcess child("true", {});
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid(), &status, 0), child.pid());
    if (looksFirst) {
      EXPECT_TRUE(child.ended());
    }
    EXPECT_EQ(child.wait(), -1) << "no status is left to report";
  }
}

TEST(ChildProcess, TheProgramWritesItsTraceAtTheTraceDescriptor) {
  struct Case {
    const char* what;
    int descriptor;
    long openFilesLimit;
  };
  for (const Case& c :
       {Case{"far above the standard ones", 900, -1}, Case{"under a descriptor limit", 9, 16},
        Case{"the lowest one allowed", 3, 16}}) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.traceDescriptor = c.descriptor;
    options.openFilesLimit = c.openFilesLimit;
    std::string script = "echo traced >&" + std::to_string(c.descriptor) + " && echo more >&" +
                         std::to_string(c.descriptor);
    ChildProcess child("bash", {"-c", script}, options);
    EXPECT_EQ(child.readTrace(), "traced\nmore\n");
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST(RunProgram, AnEmptyEnvironmentHoldsOnlyWhatTheOptionsSet) {
  RunOptions options;
  options.emptyEnvironment = true;
  options.environment = {"ONLY=this"};
  RunResult result = runProgram("/usr/bin/env", {}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "ONLY=this\n");
}

}  // namespace
}  // namespace postbag::testkit
