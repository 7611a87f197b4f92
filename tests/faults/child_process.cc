/*
 * Forks and execs a program with its output sent to a file, then tracks that child until it is
 * reaped. Argument and environment arrays are built before the fork, leaving the child only system
 * calls. Both wait() and ended() can reap, and they share the cached status.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "support/e2e.h"

namespace postbag::testing {
namespace {

constexpr uid_t kNobody = 65534;

// Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int exitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

uid_t unprivilegedUid() { return geteuid() == 0 ? kNobody : geteuid(); }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const ChildOptions& options) {
  std::vector<std::string> argvStrings = commandLine(options.wrapper, program, arguments);
  std::vector<char*> argv;
  // These pointers refer into argvStrings, which must stay unchanged until the exec.
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string output = options.outputPath.empty() ? "/dev/null" : options.outputPath;
  std::vector<std::string> envStrings = environmentWith(options.environment);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ != 0) return;
  // In the child: only async-signal-safe calls from here on.
  int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  int in = open("/dev/null", O_RDONLY);
  if (out < 0 || in < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  // Comes after the open, so a relative output path is resolved against the parent's directory.
  if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
  if (options.fileSizeLimit >= 0) {
    // An ignored signal would stay ignored across exec.
    signal(SIGXFSZ, SIG_DFL);
    rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                 static_cast<rlim_t>(options.fileSizeLimit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  if (options.unprivileged && geteuid() == 0) {
    // The uid goes last: without root, the group calls would fail.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
  }
  execvpe(argv[0], argv.data(), envp.data());
  _exit(127);
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

int ChildProcess::wait() {
  if (reaped_) return status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
  }
  reaped_ = true;
  status_ = exitStatus(status);
  return status_;
}

bool ChildProcess::ended() {
  if (reaped_) return true;
  int status = 0;
  // WNOHANG yields 0 while the child still runs.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  reaped_ = true;
  status_ = exitStatus(status);
  return true;
}

void ChildProcess::kill(int signal) {
  // A reaped pid may already belong to another process.
  if (!reaped_) ::kill(pid_, signal);
}

}  // namespace postbag::testing
