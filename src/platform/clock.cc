#include "platform/clock.h"

#include <ctime>

namespace postbag {
namespace {

timespec realTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

ClockReading clockReadingAt(std::int64_t epochSecond, long nanoseconds, bool local) {
  auto seconds = static_cast<std::time_t>(epochSecond);
  std::tm broken{};
  if (local) {
    localtime_r(&seconds, &broken);
  } else {
    gmtime_r(&seconds, &broken);
  }
  ClockReading reading;
  reading.year = broken.tm_year + 1900;
  reading.month = broken.tm_mon + 1;
  reading.day = broken.tm_mday;
  reading.hour = broken.tm_hour;
  reading.minute = broken.tm_min;
  // A leap second shows as 60; the packet formats know only 0 to 59.
  reading.second = broken.tm_sec > 59 ? 59 : broken.tm_sec;
  reading.hundredths = static_cast<int>(nanoseconds / 10'000'000);
  reading.epochSecond = epochSecond;
  // The zone's own offset at this moment, which localtime_r has looked up:
  // an hour that summer time's end repeats has one offset each time round.
  reading.utcOffsetMinutes = static_cast<int>(broken.tm_gmtoff / 60);
  return reading;
}

ClockReading LocalClock::now() {
  timespec ts = realTime();
  return clockReadingAt(ts.tv_sec, ts.tv_nsec, true);
}

ClockReading LocalClock::utcNow() {
  timespec ts = realTime();
  return clockReadingAt(ts.tv_sec, ts.tv_nsec, false);
}

std::int64_t LocalClock::monotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace postbag
