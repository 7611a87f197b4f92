#include "platform/delay.h"

#include <time.h>

namespace postbag {

void SleepDelay::pause(int milliseconds) {
  timespec length{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000};
  // Not resumed after EINTR: the only signals handled are the stop signals,
  // and the run is to stop at once then.
  ::nanosleep(&length, nullptr);
}

}  // namespace postbag
