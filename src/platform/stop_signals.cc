#include "platform/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace postbag {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void noteStopSignal(int signal) {
  // Every stop signal is blocked while this runs, so the first one stays.
  if (gStopSignal == 0) gStopSignal = signal;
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
  for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = 0;
  for (int signal : kStopSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

int ProcessStopSignals::received() { return gStopSignal; }

void ProcessStopSignals::endProcess(int signal) {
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
  for (int signal : kStopSignals) sigaddset(&stops, signal);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &stops, &previous);
  int result = 0;
  int error = 0;
  if (gStopSignal == 0) {
    sigset_t during = previous;
    for (int signal : kStopSignals) sigdelset(&during, signal);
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
