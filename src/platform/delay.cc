#include "platform/delay.h"

#include <chrono>
#include <thread>

namespace postbag {

void SleepDelay::pause(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace postbag
