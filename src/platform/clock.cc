/*
 * Breaks one realtime reading down with the converter passed in; calendar fields, hundredths and
 * epoch second share that reading, so they cannot straddle a second boundary.
 */
#include "platform/clock.h"

#include <ctime>

namespace postbag {
namespace {

ClockReading readClock(std::tm* (*convert)(const std::time_t*, std::tm*)) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm broken{};
  convert(&ts.tv_sec, &broken);
  ClockReading reading;
  // tm_year counts from 1900: 95 becomes 1995.
  reading.year = broken.tm_year + 1900;
  reading.month = broken.tm_mon + 1;
  reading.day = broken.tm_mday;
  reading.hour = broken.tm_hour;
  reading.minute = broken.tm_min;
  // A leap second shows as 60; the packet formats know only 0 to 59.
  reading.second = broken.tm_sec > 59 ? 59 : broken.tm_sec;
  // Truncates rather than rounds: 999,999,999 ns gives 99, never 100.
  reading.hundredths = static_cast<int>(ts.tv_nsec / 10'000'000);
  reading.epochSecond = ts.tv_sec;
  return reading;
}

}  // namespace

ClockReading LocalClock::now() { return readClock(localtime_r); }

ClockReading LocalClock::utcNow() { return readClock(gmtime_r); }

}  // namespace postbag
