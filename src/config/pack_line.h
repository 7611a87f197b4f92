#ifndef POSTBAG_CONFIG_PACK_LINE_H_
#define POSTBAG_CONFIG_PACK_LINE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace postbag {

// The longest To and From name and the longest subject, without their
// terminating zero bytes: what the fields of a packed message hold, and so
// what those fields of a PACK line may hold. The packet's facts
// (packet/packet_format.h) take them from here.
inline constexpr std::size_t kNameCapacity = 35;
inline constexpr std::size_t kSubjectCapacity = 71;

// The longest text each field of a PACK line may have (From and To
// kNameCapacity, Subject kSubjectCapacity); a longer field makes the line a
// bad line. Every configuration line is split the same way, so the first two
// hold for the verb and argument of every other line too.
inline constexpr std::size_t kVerbCapacity = 19;
inline constexpr std::size_t kFileSpecificationCapacity = 79;
inline constexpr std::size_t kAreaTagCapacity = 19;
inline constexpr std::size_t kDeleteWordCapacity = 3;

// The file specification of a PACK line that packs one message from
// standard input.
inline constexpr std::string_view kStandardInputSpecification = "-";

// The fields of one accepted PACK line as written; nothing changes them (the
// heading lookup writes the underscores of From, To and Subject as spaces
// into the heading it builds), and nothing of them outlives the line.
struct PackLine {
  std::string verb;
  std::string fileSpecification;
  std::string areaTag;
  std::string from;
  std::string to;
  std::string subject;
  std::string deleteWord;  // may be empty
};

}  // namespace postbag

#endif  // POSTBAG_CONFIG_PACK_LINE_H_
