#include "platform/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace postbag {
namespace {

// Every catchable signal whose default action ends the process, but for
// those a run must not catch:
//   SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGSYS, SIGABRT: the run's own fault (a
//     bad instruction or address, a refused system call, abort()); its state
//     cannot be trusted to stop cleanly, and a handler that returns would
//     only meet the fault again. Their default keeps the core for a look.
//   SIGTRAP: a debugger's.
//   SIGPIPE and SIGXFSZ: ignored from the start (see main.cc), so that a
//     console gone away or a file-size limit makes a write fail instead of
//     ending the run.
// SIGKILL and SIGSTOP cannot be caught. The real-time signals, whose default
// ends the process too, follow in forEachStopSignal().
constexpr int kStopSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2, SIGALRM,
    SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGSTKFLT, SIGPWR,
};

volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void noteStopSignal(int signal) {
  // Every stop signal is blocked while this runs, so the first one stays.
  if (gStopSignal == 0) gStopSignal = signal;
}

// Calls `use` for each stop signal.
template <typename Use>
void forEachStopSignal(Use use) {
  for (int signal : kStopSignals) use(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) use(signal);
}

}  // namespace

StopSignals& noStopSignals() {
  static NoStopSignals none;
  return none;
}

void ProcessStopSignals::install() {
  struct sigaction action {};
  action.sa_handler = noteStopSignal;
  sigemptyset(&action.sa_mask);
  forEachStopSignal([&](int signal) { sigaddset(&action.sa_mask, signal); });
  action.sa_flags = 0;
  forEachStopSignal([&](int signal) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    sigaction(signal, &action, nullptr);
  });
}

int ProcessStopSignals::received() { return gStopSignal; }

void ProcessStopSignals::endProcess(int signal) {
  // The run has stopped cleanly: a core (SIGQUIT, SIGXCPU ask for one) would
  // show nothing, and dropped into the working directory, a spool perhaps,
  // it could be packed as mail by the next run. The parent still sees the
  // signal.
  struct rlimit noCore {};
  setrlimit(RLIMIT_CORE, &noCore);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

int processStopSignal() { return gStopSignal; }

FileError awaitInput(int fd) {
  sigset_t stops;
  sigemptyset(&stops);
  forEachStopSignal([&](int signal) { sigaddset(&stops, signal); });
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &stops, &previous);
  int result = 0;
  int error = 0;
  if (gStopSignal == 0) {
    sigset_t during = previous;
    forEachStopSignal([&](int signal) { sigdelset(&during, signal); });
    pollfd input{fd, POLLIN, 0};
    result = ::ppoll(&input, 1, nullptr, &during);
    error = errno;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (gStopSignal != 0) return systemError(EINTR);
  // Any other signal only ends the wait early; the caller waits again.
  if (result < 0 && error != EINTR) return systemError(error);
  return {};
}

}  // namespace postbag
