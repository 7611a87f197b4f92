#ifndef POSTBAG_PLATFORM_PLATFORM_H_
#define POSTBAG_PLATFORM_PLATFORM_H_

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/delay.h"
#include "platform/diagnostics.h"
#include "platform/file_system.h"
#include "platform/run_log.h"
#include "platform/stop_signals.h"

namespace postbag {

// Everything the run needs from the outside world, in one place so that
// tests can fix the clock, skip the pauses, capture the console and send
// a stop signal at a moment of their choosing.
struct Platform {
  Console& console;
  Clock& clock;
  Delay& delay;
  FileSystem& fileSystem;
  Diagnostics& diagnostics;
  StopSignals& stopSignals = noStopSignals();
  RunLog& log = noRunLog();
};

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_PLATFORM_H_
