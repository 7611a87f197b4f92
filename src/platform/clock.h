#ifndef POSTBAG_PLATFORM_CLOCK_H_
#define POSTBAG_PLATFORM_CLOCK_H_

#include <cstdint>

namespace postbag {

// One reading of the wall clock, date and time of day together.
struct ClockReading {
  int year = 0;        // full year, e.g. 1995
  int month = 1;       // 1 to 12
  int day = 1;         // 1 to 31
  int hour = 0;        // 0 to 23
  int minute = 0;      // 0 to 59
  int second = 0;      // 0 to 59
  int hundredths = 0;  // 0 to 99
  // The same moment in whole seconds since 1970-01-01 00:00 UTC, as file
  // times are kept: whatever the zone, a file modified within this second
  // has this modification second.
  std::int64_t epochSecond = 0;
  // How far the time of day above is ahead of UTC at this moment, in
  // minutes (west of Greenwich negative): the zone's summer time, and its
  // half and quarter hours, as they stand at the moment read. 0 in UTC.
  int utcOffsetMinutes = 0;
};

// The reading of the moment `epochSecond` and `nanoseconds` past it, in the
// process's local time zone (TZ) when `local`, else in UTC.
ClockReading clockReadingAt(std::int64_t epochSecond, long nanoseconds, bool local);

class Clock {
 public:
  virtual ~Clock() = default;
  // Local time.
  virtual ClockReading now() = 0;
  // Coordinated universal time, which never repeats an hour when summer
  // time ends and is the same for every run on every machine.
  virtual ClockReading utcNow() = 0;
  // Milliseconds of the run's monotonic time since some fixed moment: only
  // the difference of two readings means anything. No setting of the wall
  // clock moves it, so a wait measured by it ends on time however the
  // clock is set meanwhile.
  virtual std::int64_t monotonicMilliseconds() = 0;
};

// The system clock: local time as the node's sysop reads it on the wall,
// and UTC.
class LocalClock : public Clock {
 public:
  ClockReading now() override;
  ClockReading utcNow() override;
  std::int64_t monotonicMilliseconds() override;
};

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_CLOCK_H_
