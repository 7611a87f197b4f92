#ifndef POSTBAG_TESTS_FAULTS_CHILD_PROCESS_H_
#define POSTBAG_TESTS_FAULTS_CHILD_PROCESS_H_

// Starts a program without waiting for it, so that a test can run several
// at once or kill one at a moment of its choosing.

#include <sys/types.h>

#include <string>
#include <vector>

namespace postbag::testing {

struct ChildOptions {
  std::string workingDirectory;      // empty: the current one
  std::vector<std::string> wrapper;  // e.g. {"faketime", "-f", "2024-05-06 07:08:09"}
  std::string outputPath;            // standard output and error; empty: /dev/null
  bool unprivileged = false;         // when root, run as nobody (65534)
  // NAME=VALUE, each replacing an inherited NAME.
  std::vector<std::string> environment;
  // RLIMIT_FSIZE in bytes, with SIGXFSZ left at its default action, as a
  // shell's "ulimit -f" leaves it.
  long fileSizeLimit = -1;
};

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const ChildOptions& options = {});
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the end; the exit status, or 128 + the signal number.
  int wait();
  // Whether it has ended, without waiting.
  bool ended();
  void kill(int signal);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// The uid that ChildOptions::unprivileged runs as, or the test's own.
uid_t unprivilegedUid();

}  // namespace postbag::testing

#endif  // POSTBAG_TESTS_FAULTS_CHILD_PROCESS_H_
