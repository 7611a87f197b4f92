// The process runner as the tests rely on it: a child reaped behind its back
// still ends a wait, and the trace descriptor and the empty environment
// reach the program.

#include "support/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/waits.h"

namespace postbag::testkit {
namespace {

// The runs of a test meet a /run/lock of the test's own, which all its runs
// share and no run elsewhere on the machine sees; asked to, a run meets the
// machine's. What one run leaves there shows which one it met.
TEST(ChildProcess, RunsMeetALockDirectoryOfTheTestsOwn) {
  if (std::string why = privateRunLockUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string name = "postbag-runner-" + std::to_string(::getpid());
  const std::string machine = "/run/lock/" + name;
  const std::vector<std::string> leave = {"-c", "echo here > /run/lock/\"$0\"", name};
  const std::vector<std::string> look = {"-c", "cat /run/lock/\"$0\"", name};
  ASSERT_EQ(runProgram("/bin/sh", leave).status, 0);
  EXPECT_FALSE(fileExists(machine)) << "a private run wrote the machine's /run/lock";
  RunResult again = runProgram("/bin/sh", look);
  EXPECT_EQ(again.out, "here\n") << "the test's next run shares its lock directory";
  RunOptions machineLock;
  machineLock.machineRunLock = true;
  EXPECT_NE(runProgram("/bin/sh", look, machineLock).status, 0)
      << "the machine's /run/lock holds what a private run left";
  ASSERT_EQ(runProgram("/bin/sh", leave, machineLock).status, 0);
  EXPECT_TRUE(fileExists(machine));
  std::remove(machine.c_str());
}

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
