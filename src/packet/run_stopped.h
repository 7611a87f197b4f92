#ifndef POSTBAG_PACKET_RUN_STOPPED_H_
#define POSTBAG_PACKET_RUN_STOPPED_H_

#include "platform/stop_signals.h"

namespace postbag {

// A stop signal noticed at a point where the run can stop cleanly: between
// configuration lines, between sources, between the blocks of a body, before
// a pause. It is thrown there and caught only by the run driver, which
// decides what becomes of the packet and the exit status.
struct RunStopped {
  int signal;
};

// Throws RunStopped once a stop signal has arrived.
inline void stopWhenSignalled(StopSignals& signals) {
  if (int signal = signals.received()) throw RunStopped{signal};
}

}  // namespace postbag

#endif  // POSTBAG_PACKET_RUN_STOPPED_H_
