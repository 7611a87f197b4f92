#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/files.h"
#include "support/waits.h"

extern char** environ;

namespace postbag::testkit {
namespace {

constexpr uid_t kNobody = 65534;

// A program ended by a signal reports as a shell would: SIGKILL (9) gives 137.
int exitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The inherited environment, unless `inherit` is false, with each
// NAME=VALUE of `overrides` replacing the inherited NAME.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides, bool inherit) {
  std::vector<std::string> environment;
  for (char** e = environ; inherit && *e; ++e) {
    std::string entry = *e;
    // The '=' stays in the name, so that an override PATH=x replaces PATH=y but leaves PATHS=z
    // alone.
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                  [&](const std::string& o) { return o.rfind(name, 0) == 0; });
    if (!overridden) environment.push_back(entry);
  }
  environment.insert(environment.end(), overrides.begin(), overrides.end());
  return environment;
}

// The result points into `strings`, which must outlive it unchanged. The closing null pointer is
// how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Puts `path` at descriptor `fd`, or closes `fd` when the options say so.
bool connect(int fd, const char* path, int flags, const RunOptions& options) {
  if (std::find(options.closedDescriptors.begin(), options.closedDescriptors.end(), fd) !=
      options.closedDescriptors.end()) {
    close(fd);
    return true;
  }
  int opened = open(path, flags, 0666);
  if (opened < 0) return false;
  // With `fd` free and the lowest, open lands on it directly; there is nothing to move, and the
  // close below would undo it.
  if (opened == fd) return true;
  bool moved = dup2(opened, fd) == fd;
  close(opened);
  return moved;
}

// The lock directory that runs of this test process get by default, or
// empty where none can be mounted: made at the first run, mode 1777 as
// /run/lock has, so that a run as another user can create its lock files.
const std::string& defaultRunLockDirectory() {
  static TempDir directory;
  static const std::string path = [] {
    if (!privateRunLockUnavailable().empty()) return std::string();
    ::chmod(directory.path().c_str(), 01777);
    return directory.path();
  }();
  return path;
}

// What a user who is not root writes into /proc/self/{setgroups,uid_map,
// gid_map} of a user namespace of its own, made before the fork: the child
// may only make async-signal-safe calls.
struct IdentityMaps {
  std::string uidMap = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
  std::string gidMap = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
};

bool writeProcFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written;
}

// In the child: mounts `directory` over /run/lock in a mount namespace of
// its own; one who is not root enters a user namespace first, mapping only
// itself, so that it keeps its ids and the files keep their owners.
bool mountRunLock(const char* directory, const IdentityMaps& maps) {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) return false;
  } else if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
             !writeProcFile("/proc/self/setgroups", "deny") ||
             !writeProcFile("/proc/self/uid_map", maps.uidMap) ||
             !writeProcFile("/proc/self/gid_map", maps.gidMap)) {
    return false;
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(directory, "/run/lock", nullptr, MS_BIND, nullptr) == 0;
}

// Forks and execs; standard output to `outPath`, standard error to
// `errPath` (the same file when they are equal), and `traceWriter`, when
// not -1, at options.traceDescriptor.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const RunOptions& options, const std::string& outPath, const std::string& errPath,
            int traceWriter = -1) {
  std::vector<std::string> argvStrings = options.wrapper;
  argvStrings.push_back(program);
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> overrides = options.environment;
  bool preloads = std::any_of(overrides.begin(), overrides.end(), [](const std::string& name) {
    return name.starts_with("LD_PRELOAD=");
  });
  if (!options.wrapper.empty() || preloads) {
    // A wrapper such as faketime, or a preload of the test's own, puts its
    // library ahead of the sanitizer runtime of a sanitized build, which the
    // runtime would refuse.
    const char* asan = std::getenv("ASAN_OPTIONS");
    overrides.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                        ":verify_asan_link_order=0");
  }
  std::vector<std::string> envStrings = environmentWith(overrides, !options.emptyEnvironment);
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<char*> envp = pointers(envStrings);
  bool shared = outPath == errPath;
  const std::string runLock = !options.runLockDirectory.empty() ? options.runLockDirectory
                              : options.machineRunLock          ? std::string()
                                                                : defaultRunLockDirectory();
  const IdentityMaps maps;

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid != 0) return pid;
  // In the child: only async-signal-safe calls from here on.
  // Descriptors in order 0, 1, 2, so that each open takes the lowest free one
  // and none lands on a standard descriptor meant to stay closed.
  const char* input =
      options.standardInputPath.empty() ? "/dev/null" : options.standardInputPath.c_str();
  if (!connect(0, input, O_RDONLY | O_NOCTTY, options) ||
      !connect(1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, options)) {
    _exit(126);
  }
  if (shared && std::find(options.closedDescriptors.begin(), options.closedDescriptors.end(), 2) ==
                    options.closedDescriptors.end()) {
    if (dup2(1, 2) != 2) _exit(126);
  } else if (!connect(2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, options)) {
    _exit(126);
  }
  // What a shell hands a program it starts: default actions, nothing blocked.
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) signal(number, SIG_DFL);
  }
  for (int number : options.ignoredSignals) signal(number, SIG_IGN);
  sigset_t mask;
  sigemptyset(&mask);
  for (int number : options.blockedSignals) sigaddset(&mask, number);
  if (sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) _exit(126);
  if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
  if (options.fileSizeLimit >= 0) {
    rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                 static_cast<rlim_t>(options.fileSizeLimit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  if (options.addressSpaceLimit >= 0) {
    rlimit limit{static_cast<rlim_t>(options.addressSpaceLimit),
                 static_cast<rlim_t>(options.addressSpaceLimit)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  if (traceWriter >= 0) {
    int at = options.traceDescriptor;
    // dup2 onto itself would leave the descriptor closed at exec.
    if (traceWriter == at ? fcntl(at, F_SETFD, 0) != 0 : dup2(traceWriter, at) != at) _exit(126);
  }
  if (options.openFilesLimit >= 0) {
    if (traceWriter >= 0) {
      unsigned at = static_cast<unsigned>(options.traceDescriptor);
      if (at > 3) close_range(3, at - 1, 0);
      close_range(at + 1, ~0u, 0);
    } else {
      close_range(3, ~0u, 0);
    }
    rlimit limit{static_cast<rlim_t>(options.openFilesLimit),
                 static_cast<rlim_t>(options.openFilesLimit)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  if (!runLock.empty() && !mountRunLock(runLock.c_str(), maps)) _exit(126);
  if (options.unprivileged && geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
  }
  execvpe(argv[0], argv.data(), envp.data());
  _exit(127);
}

// The exit status of `pid`, or -1 when it cannot be waited for (not a
// child, or reaped already).
int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exitStatus(status);
}

}  // namespace

int waitForEnd(ChildProcess& run, std::chrono::steady_clock::duration bound) {
  // A successful ended() has already reaped the child, so wait() only hands back the stored
  // status.
  if (waitUntil([&] { return run.ended(); }, bound)) return run.wait();
  run.kill(SIGKILL);
  run.wait();
  return -1;
}

uid_t unprivilegedUid() { return geteuid() == 0 ? kNobody : geteuid(); }

std::string privateRunLockUnavailable() {
  static const bool available = [] {
    TempDir lock;
    RunOptions options;
    options.runLockDirectory = lock.path();
    return runProgram("true", {}, options).status == 0;
  }();
  if (available) return "";
  return geteuid() == 0 ? "cannot mount a /run/lock of its own (no mount namespaces here)"
                        : "cannot mount a /run/lock of its own (no user namespaces for this user)";
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const RunOptions& options) {
  TempDir capture;
  std::string outPath = capture / "stdout";
  std::string errPath = capture / "stderr";
  RunResult result;
  // Output goes to files rather than pipes, so a program that writes much cannot block while
  // nobody reads.
  result.status = waitFor(spawn(program, arguments, options, outPath, errPath));
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const RunOptions& options, const std::string& outputPath) {
  std::string output = outputPath.empty() ? "/dev/null" : outputPath;
  int pipeEnds[2] = {-1, -1};
  if (options.traceDescriptor >= 0) {
    if (options.traceDescriptor <= 2) throw std::invalid_argument("trace descriptor in 0..2");
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  try {
    pid_ = spawn(program, arguments, options, output, output, pipeEnds[1]);
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the pipe is closed here.
    if (pipeEnds[0] >= 0) close(pipeEnds[0]);
    if (pipeEnds[1] >= 0) close(pipeEnds[1]);
    throw;
  }
  // While this process held a writing end, readTrace() would never see the end of the pipe.
  if (pipeEnds[1] >= 0) close(pipeEnds[1]);
  traceReader_ = pipeEnds[0];
}

ChildProcess::~ChildProcess() {
  if (traceReader_ >= 0) close(traceReader_);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

// Call it before wait() when the trace may be long: a program that fills the pipe blocks until it
// is read. The reader is closed at the end, so a second call returns an empty string.
std::string ChildProcess::readTrace() {
  std::string trace;
  if (traceReader_ < 0) return trace;
  char block[65536];
  for (;;) {
    ssize_t got = read(traceReader_, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    trace.append(block, static_cast<std::size_t>(got));
  }
  close(traceReader_);
  traceReader_ = -1;
  return trace;
}

int ChildProcess::wait() {
  if (reaped_) return status_;
  status_ = waitFor(pid_);
  // Set even when the status was lost, so that the pid is not waited for again.
  reaped_ = true;
  return status_;
}

bool ChildProcess::ended() {
  if (reaped_) return true;
  int status = 0;
  pid_t waited = waitpid(pid_, &status, WNOHANG);
  if (waited == 0 || (waited < 0 && errno == EINTR)) return false;
  // The look itself reaps the child, so the status must be kept here for wait(); an error such as
  // ECHILD counts as ended, with -1.
  reaped_ = true;
  status_ = waited == pid_ ? exitStatus(status) : -1;
  return true;
}

void ChildProcess::kill(int signal) {
  // A reaped pid may already belong to another process.
  if (!reaped_) ::kill(pid_, signal);
}

bool programAvailable(const std::string& name) {
  // The name travels as an argument, which the shell sees as $0, so characters special to the
  // shell do no harm.
  return runProgram("/bin/sh", {"-c", "command -v \"$0\"", name}).status == 0;
}

}  // namespace postbag::testkit
