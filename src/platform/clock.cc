#include "platform/clock.h"

#include <ctime>

namespace postbag {

ClockReading LocalClock::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  ClockReading reading;
  reading.year = local.tm_year + 1900;
  reading.month = local.tm_mon + 1;
  reading.day = local.tm_mday;
  reading.hour = local.tm_hour;
  reading.minute = local.tm_min;
  // A leap second shows as 60; the packet formats know only 0 to 59.
  reading.second = local.tm_sec > 59 ? 59 : local.tm_sec;
  reading.hundredths = static_cast<int>(ts.tv_nsec / 10'000'000);
  return reading;
}

}  // namespace postbag
