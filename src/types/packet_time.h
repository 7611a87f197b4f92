#ifndef POSTBAG_TYPES_PACKET_TIME_H_
#define POSTBAG_TYPES_PACKET_TIME_H_

namespace postbag {

// The moment the packet directory was accepted; the packet's name, its header
// and the date of every message of the run come from it.
struct PacketTime {
  int year = 0;    // full year, e.g. 1995
  int month = 0;   // 0 to 11
  int day = 1;     // 1 to 31
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 59
  // How far the local time above is ahead of UTC, in minutes (west of
  // Greenwich negative), as the zone stood at that moment.
  int utcOffsetMinutes = 0;
};

}  // namespace postbag

#endif  // POSTBAG_TYPES_PACKET_TIME_H_
