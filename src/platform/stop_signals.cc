#include "platform/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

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

// The platform's timer ticks with SIGRTMIN, which is a stop signal as well
// when sent by a process. A tick carries this address as its value and
// SI_TIMER as its code (which kill(2) and sigqueue(3) never give), and that
// tells it from the same signal sent to stop the run.
char gTickMark;
inline int tickSignal() { return SIGRTMIN; }

// Whether SIGRTMIN sent by a process stops the run: not until install()
// catches it, and never when the run was started with it ignored; its
// handler is then there for the ticks alone.
volatile std::sig_atomic_t gTickSignalStops = 0;

extern "C" void noteSignal(int signal, siginfo_t* info, void*) {
  if (signal == tickSignal()) {
    if (info != nullptr && info->si_code == SI_TIMER && info->si_value.sival_ptr == &gTickMark) {
      return;  // a tick: it has ended the blocked call, which is all it is for
    }
    if (gTickSignalStops == 0) return;
  }
  // Every stop signal is blocked while this runs, so the first one stays.
  if (gStopSignal == 0) gStopSignal = signal;
}

// Calls `use` for each stop signal.
template <typename Use>
void forEachStopSignal(Use use) {
  for (int signal : kStopSignals) use(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) use(signal);
}

// The handler that notes stop signals and lets ticks pass, installed
// without SA_RESTART, so that a call blocked in a pause, a read of a pipe or
// a wait for a lock returns EINTR at once.
struct sigaction noteAction() {
  struct sigaction action {};
  action.sa_sigaction = noteSignal;
  sigemptyset(&action.sa_mask);
  forEachStopSignal([&](int signal) { sigaddset(&action.sa_mask, signal); });
  action.sa_flags = SA_SIGINFO;
  return action;
}

FileError failedCall(const char* call) {
  FileError error = systemError(errno);
  error.reason = std::string(call) + ": " + error.reason;
  return error;
}

}  // namespace

StopSignals& noStopSignals() {
  static NoStopSignals none;
  return none;
}

FileError ProcessStopSignals::install() {
  const struct sigaction action = noteAction();
  sigset_t caught;
  sigemptyset(&caught);
  FileError error;
  forEachStopSignal([&](int signal) {
    struct sigaction current {};
    if (!error.ok()) return;
    if (sigaction(signal, nullptr, &current) != 0) {
      error = failedCall("sigaction");
      return;
    }
    if (current.sa_handler == SIG_IGN) return;
    if (sigaction(signal, &action, nullptr) != 0) {
      error = failedCall("sigaction");
      return;
    }
    if (signal == tickSignal()) gTickSignalStops = 1;
    sigaddset(&caught, signal);
  });
  if (!error.ok()) return error;
  // A stop signal blocked in the mask the run inherits would wait unseen
  // until the run ends.
  if (sigprocmask(SIG_UNBLOCK, &caught, nullptr) != 0) return failedCall("sigprocmask");
  return {};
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

FileError createTickTimer(timer_t* timer) {
  const int signal = tickSignal();
  struct sigaction current {};
  if (sigaction(signal, nullptr, &current) != 0) return failedCall("sigaction");
  if ((current.sa_flags & SA_SIGINFO) == 0 || current.sa_sigaction != noteSignal) {
    // Not caught as a stop signal (ignored at the start, or install() not
    // called): the handler is there for the ticks alone.
    const struct sigaction action = noteAction();
    if (sigaction(signal, &action, nullptr) != 0) return failedCall("sigaction");
  }
  sigset_t tick;
  sigemptyset(&tick);
  sigaddset(&tick, signal);
  if (sigprocmask(SIG_UNBLOCK, &tick, nullptr) != 0) return failedCall("sigprocmask");
  struct sigevent event {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = signal;
  event.sigev_value.sival_ptr = &gTickMark;
  if (timer_create(CLOCK_MONOTONIC, &event, timer) != 0) return failedCall("timer_create");
  return {};
}

FileError awaitInput(int fd) {
  sigset_t stops;
  sigemptyset(&stops);
  forEachStopSignal([&](int signal) { sigaddset(&stops, signal); });
  sigset_t previous;
  if (sigprocmask(SIG_BLOCK, &stops, &previous) != 0) return failedCall("sigprocmask");
  int result = 0;
  int error = 0;
  if (gStopSignal == 0) {
    sigset_t during = previous;
    forEachStopSignal([&](int signal) { sigdelset(&during, signal); });
    pollfd input{fd, POLLIN, 0};
    result = ::ppoll(&input, 1, nullptr, &during);
    error = errno;
  }
  if (sigprocmask(SIG_SETMASK, &previous, nullptr) != 0) return failedCall("sigprocmask");
  if (gStopSignal != 0) return systemError(EINTR);
  // Any other signal only ends the wait early; the caller waits again.
  if (result < 0 && error != EINTR) return systemError(error);
  return {};
}

}  // namespace postbag
