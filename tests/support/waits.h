#ifndef POSTBAG_TESTS_SUPPORT_WAITS_H_
#define POSTBAG_TESTS_SUPPORT_WAITS_H_

// Waits for states a test can observe: a process blocked in flock or in a
// read, as /proc shows it, a file written. Every wait is
// bounded, so that a state that never comes fails the test instead of
// hanging it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace postbag::testkit {

// Long enough for any state a test here waits for on a loaded machine (a
// sanitized build, eight engineers sharing the cores); only a state that
// never comes takes it.
constexpr std::chrono::milliseconds kObservedStateBound{30'000};

// Looks at `observed` until it holds, or `bound` has passed; whether it
// held. It is looked at once more after the bound.
bool waitUntil(const std::function<bool()>& observed,
               std::chrono::steady_clock::duration bound = kObservedStateBound);

// How many flock(2) locks /proc/locks shows granted to process `pid` on the
// file or directory at `path` (one per open file description), and whether
// there is one.
int flocksHeld(pid_t pid, const std::string& path);
bool holdsFlock(pid_t pid, const std::string& path);

// Whether /proc/locks shows process `pid` blocked waiting for an flock(2)
// lock (a "->" entry); on the file or directory at `path` unless empty.
bool blockedInFlock(pid_t pid, const std::string& path = "");

// Whether process `pid` sleeps in a call that waits for input (a read, or a
// poll that may stand before it) while it holds `path` open: /proc/PID/syscall
// and /proc/PID/fd show it.
bool waitingForInput(pid_t pid, const std::string& path);

// Whether process `pid` sleeps in the open of a FIFO, waiting for a process
// to open its other end: /proc/PID/wchan shows it.
bool blockedOpeningFifo(pid_t pid);

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_WAITS_H_
