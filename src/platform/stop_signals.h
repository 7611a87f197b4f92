#ifndef POSTBAG_PLATFORM_STOP_SIGNALS_H_
#define POSTBAG_PLATFORM_STOP_SIGNALS_H_

#include <time.h>

#include "types/file_error.h"

namespace postbag {

// The signals that ask a run to stop: SIGINT (Ctrl-C), SIGTERM (kill,
// shutdown), SIGHUP (the terminal went away) and every other signal whose
// default would end the run where it stands (SIGQUIT, SIGUSR1, SIGALRM,
// SIGXCPU at a CPU-time limit, the real-time signals, ...; the list and
// what it leaves out are in stop_signals.cc). A run notes such a signal and
// looks for it at the points where it can stop cleanly; what stopping means
// there is the driver's business.
class StopSignals {
 public:
  virtual ~StopSignals() = default;

  // The first stop signal that has arrived, or 0 while none has.
  virtual int received() = 0;
};

// A run that is never asked to stop, for callers without a process of their
// own to watch (fuzzers, benchmarks).
class NoStopSignals : public StopSignals {
 public:
  int received() override { return 0; }
};

StopSignals& noStopSignals();

// The stop signals sent to this process.
class ProcessStopSignals : public StopSignals {
 public:
  // Gives each stop signal a handler that only notes the signal; one that the process was started
  // with ignored (nohup, a background job of a script) stays ignored. The handler is installed
  // without SA_RESTART, so a call blocked in a pause, a read of a pipe or a
  // wait for a lock returns EINTR at once. A stop signal blocked in the mask
  // the process was started with is unblocked. Fails when the system refuses
  // one of these changes.
  static FileError install();

  int received() override;

  // Ends the process as `signal` ends it by default, so that its parent sees
  // a death by that signal (a shell reports 128 + its number), but never
  // with a core. Falls back to exiting with 128 + `signal` should the
  // process survive it.
  [[noreturn]] static void endProcess(int signal);
};

// The stop signal this process has received, or 0: for the platform's own
// calls that are retried on EINTR, which must give up once the run is asked
// to stop.
int processStopSignal();

// Creates a timer of the monotonic clock (not armed) whose expiry ends a
// blocked call with EINTR, as a stop signal does, but never counts as a stop
// signal, although it is delivered as one (SIGRTMIN): the stop signals'
// handler tells a tick from the same signal sent by a process.
FileError createTickTimer(timer_t* timer);

// Waits until the descriptor `fd` has something to read, or its writers
// have gone. Stop signals are blocked from the look for one to the wait, and
// the wait unblocks them only while it lasts, so that one which arrives just
// before the wait ends it too. EINTR once a stop signal has arrived.
FileError awaitInput(int fd);

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_STOP_SIGNALS_H_
