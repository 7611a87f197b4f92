#ifndef POSTBAG_TESTS_SUPPORT_PROCESS_H_
#define POSTBAG_TESTS_SUPPORT_PROCESS_H_

// Runs a program in a child process as a user's shell would start it: the
// signal dispositions and mask a shell gives (every signal at its default
// action, none blocked), whatever the test process itself changed. Anything
// else the program meets is set by RunOptions; the runner does nothing of
// the program's own work.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace postbag::testkit {

struct RunOptions {
  std::string workingDirectory;          // empty: the current one
  std::vector<std::string> environment;  // NAME=VALUE, each replacing an inherited NAME
  // Nothing inherited: the program's environment is `environment` alone, as
  // `env -i` gives it.
  bool emptyEnvironment = false;
  std::vector<std::string> wrapper;  // e.g. {"faketime", "-f", "1995-03-07 14:05:09"}
  // RLIMIT_FSIZE in bytes, as a shell's "ulimit -f" sets it: SIGXFSZ stays
  // at its default action, which ends a program that does not ignore it.
  long fileSizeLimit = -1;
  // RLIMIT_NOFILE, as a shell's "ulimit -n" sets it: the program may use
  // descriptors below this number only. With a limit the program starts
  // with no descriptor open beyond 0, 1 and 2, as from a login shell, so
  // that none the test process inherited (from CTest, say) takes its room.
  long openFilesLimit = -1;
  bool unprivileged = false;  // when root, run as nobody (65534)
  // What standard input reads (a file, a FIFO, a terminal's device), opened
  // as a shell's "<" opens it; empty: /dev/null.
  std::string standardInputPath;
  // Standard descriptors (0, 1, 2) the program starts with closed.
  std::vector<int> closedDescriptors;
  // RLIMIT_AS in bytes, as a shell's "ulimit -v" sets it.
  long addressSpaceLimit = -1;
  // Signals the program starts with ignored, as nohup leaves SIGHUP and a
  // script's background job SIGINT.
  std::vector<int> ignoredSignals;
  // Signals the program starts with blocked, as a parent that blocked them
  // leaves them in the mask it hands on.
  std::vector<int> blockedSignals;
  // A directory mounted over /run/lock for the program alone, in a mount
  // namespace of its own (before `unprivileged` takes effect; a user who is
  // not root gets a user namespace that maps only that user, as `unshare
  // --map-current-user --mount` does): the machine-wide lock files it meets
  // are then the test's, and no other run on the machine meets them. Empty:
  // the test process's own directory, one for all its runs (they meet one
  // another's locks as runs on one machine do; every test is a process of
  // its own under CTest), wherever a mount namespace can be had.
  std::string runLockDirectory;
  // The program meets the machine's /run/lock instead, and every other run
  // on the machine.
  bool machineRunLock = false;
  // A descriptor number (above 2) at which the program finds the writing
  // end of a pipe, for a preloaded recorder to report through; a
  // ChildProcess reads what it writes with readTrace(). -1: none.
  int traceDescriptor = -1;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Runs `program` with `arguments`, standard input as `options` say, and waits for it.
RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const RunOptions& options = {});

// A program started without waiting for it, so that a test can run several
// at once or kill one at a moment of its choosing.
class ChildProcess {
 public:
  // Standard output and error both go to `outputPath`; empty: /dev/null.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const RunOptions& options = {}, const std::string& outputPath = "");
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the end; the exit status, or 128 + the signal number; -1
  // when the child cannot be waited for (someone else reaped it).
  int wait();
  // Whether it has ended, without waiting.
  bool ended();
  void kill(int signal);
  pid_t pid() const { return pid_; }

  // Everything the program wrote at RunOptions::traceDescriptor, read until
  // it and every process it started have closed the descriptor.
  std::string readTrace();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int traceReader_ = -1;
};

// Waits up to `bound` for `run` to end: its status, or -1 when it did not
// end (it is killed and reaped then).
int waitForEnd(ChildProcess& run,
               std::chrono::steady_clock::duration bound = std::chrono::seconds(30));

// The uid that RunOptions::unprivileged runs as, or the test's own.
uid_t unprivilegedUid();

// Why RunOptions::runLockDirectory cannot be used here (no mount
// namespaces in this container, or no user namespaces for a user who is not
// root), or empty when it can: for a test to skip with.
std::string privateRunLockUnavailable();

// Whether a program named `name` is found on the PATH, for a test that needs
// it to skip with a reason when it is not.
bool programAvailable(const std::string& name);

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_PROCESS_H_
