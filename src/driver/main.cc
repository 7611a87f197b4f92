// postbag: packs the text files left in spool directories into one FidoNet
// Type-2 packet, as its configuration file says.

#include <unistd.h>
#include <csignal>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/run_driver.h"
#include "platform/platform.h"
#include "platform/standard_descriptors.h"
#include "platform/stop_signals.h"
#include "seal/executable_seal.h"

int main(int argc, char** argv) {
  // Before anything is opened: a file must never become the console.
  postbag::openClosedStandardDescriptors();
  postbag::FileError signalsRefused = postbag::ProcessStopSignals::install();
  // A console that has gone away (a reader that quit early) must not kill a
  // run halfway through its packet; its writes then simply fail.
  std::signal(SIGPIPE, SIG_IGN);
  // Under a file-size limit (ulimit -f) the write that crosses it must fail
  // like a full disk, so that the whole messages are still published.
  std::signal(SIGXFSZ, SIG_IGN);
  postbag::StdoutConsole console;
  postbag::LocalClock clock;
  postbag::SleepDelay delay;
  postbag::PosixFileSystem fileSystem;
  postbag::StderrDiagnostics diagnostics;
  postbag::ProcessStopSignals stopSignals;
  postbag::FileRunLog log(fileSystem, clock, diagnostics, static_cast<long>(::getpid()));
  postbag::Platform platform{console, clock, delay, fileSystem, diagnostics, stopSignals, log};
  if (!signalsRefused.ok()) {
    // A run that a signal could end halfway is not started: the system
    // refused what stopping cleanly needs, as it does nowhere in practice.
    diagnostics.reportFailure("", "cannot catch the stop signals", signalsRefused.reason);
    return postbag::kExitCorrupted;
  }

  int status = 0;
  try {
    const std::string self = "/proc/self/exe";
    bool intact = false;
    postbag::FileError readError = postbag::checkExecutableSeal(self, &intact);
    const postbag::SelfTest selfTest{std::move(readError), intact, self};
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    status = postbag::runPostbag(arguments, selfTest, platform);
  } catch (const std::bad_alloc&) {
    // The configuration is named, not yet opened.
    bool check = argc > 2 && std::string_view(argv[1]) == "--check";
    status = postbag::reportOutOfMemory(argc > 1 ? argv[check ? 2 : 1] : "", platform);
  }
  // Ended by a stop signal: the parent is told so the way it would be had
  // the signal killed the run.
  if (int signal = stopSignals.received();
      signal != 0 && status == postbag::exitStatusForSignal(signal)) {
    postbag::ProcessStopSignals::endProcess(signal);
  }
  return status;
}
