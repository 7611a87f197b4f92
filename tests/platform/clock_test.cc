#include "platform/clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace postbag {
namespace {

// Sets TZ for one test and puts back what it was.
class ZoneSetting {
 public:
  explicit ZoneSetting(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneSetting() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

bool zoneInstalled(const std::string& zone) {
  return zone == "UTC" || ::access(("/usr/share/zoneinfo/" + zone).c_str(), R_OK) == 0;
}

// The offset is that of the moment read, not of the day or of the run: the
// two sides of a summer-time change differ by an hour, and the hour that
// its end repeats has a different offset each time round.
TEST(LocalClockReading, OffsetIsTheZonesAtTheMomentRead) {
  struct Case {
    const char* zone;
    std::int64_t epochSecond;
    int hour, minute, second;
    int offsetMinutes;
  };
  const Case cases[] = {
      {"UTC", 1705320000, 12, 0, 0, 0},
      {"America/New_York", 1705320000, 7, 0, 0, -300},
      // 2024-03-31 01:00 UTC: Central European summer time begins.
      {"Europe/Berlin", 1711846799, 1, 59, 59, 60},
      {"Europe/Berlin", 1711846800, 3, 0, 0, 120},
      // 2024-10-27 01:00 UTC: it ends, and 02:00 to 03:00 comes twice.
      {"Europe/Berlin", 1729990799, 2, 59, 59, 120},
      {"Europe/Berlin", 1729990800, 2, 0, 0, 60},
      // Half hours, east and west, with and without summer time.
      {"Asia/Kolkata", 1705320000, 17, 30, 0, 330},
      {"Australia/Adelaide", 1705320000, 22, 30, 0, 630},
      {"Australia/Adelaide", 1721044800, 21, 30, 0, 570},
      {"America/St_Johns", 1705320000, 8, 30, 0, -210},
      {"America/St_Johns", 1721044800, 9, 30, 0, -150},
      // Quarter hours.
      {"Asia/Kathmandu", 1705320000, 17, 45, 0, 345},
      {"Pacific/Chatham", 1705320000, 1, 45, 0, 825},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.epochSecond));
    if (!zoneInstalled(c.zone)) {
      GTEST_SKIP() << "time zone " << c.zone << " is not installed (package tzdata)";
    }
    ZoneSetting zone(c.zone);
    ClockReading local = clockReadingAt(c.epochSecond, 470'000'000, true);
    EXPECT_EQ(local.hour, c.hour);
    EXPECT_EQ(local.minute, c.minute);
    EXPECT_EQ(local.second, c.second);
    EXPECT_EQ(local.hundredths, 47);
    EXPECT_EQ(local.epochSecond, c.epochSecond);
    EXPECT_EQ(local.utcOffsetMinutes, c.offsetMinutes);
    // UTC is UTC in every zone.
    ClockReading utc = clockReadingAt(c.epochSecond, 0, false);
    EXPECT_EQ(utc.utcOffsetMinutes, 0);
    EXPECT_EQ((utc.hour * 60 + utc.minute + c.offsetMinutes + 24 * 60) % (24 * 60),
              local.hour * 60 + local.minute);
  }
}

// The clock the run reads gives the same offset as the zone's own rules for
// the moment it read.
TEST(LocalClockReading, NowCarriesTheOffsetOfItsOwnMoment) {
  if (!zoneInstalled("Asia/Kolkata")) GTEST_SKIP() << "time zone Asia/Kolkata is not installed";
  ZoneSetting zone("Asia/Kolkata");
  LocalClock clock;
  EXPECT_EQ(clock.now().utcOffsetMinutes, 330);
  EXPECT_EQ(clock.utcNow().utcOffsetMinutes, 0);
}

}  // namespace
}  // namespace postbag
