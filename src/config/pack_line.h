#ifndef POSTBAG_CONFIG_PACK_LINE_H_
#define POSTBAG_CONFIG_PACK_LINE_H_

#include <string>

namespace postbag {

// The fields of one accepted PACK line as written. The heading lookup turns
// the underscores of From, To and Subject into spaces once the line has been
// echoed; nothing of it outlives the line.
struct PackLine {
  std::string verb;               // at most 19 characters
  std::string fileSpecification;  // at most 79
  std::string areaTag;            // at most 19
  std::string from;               // at most 35
  std::string to;                 // at most 35
  std::string subject;            // at most 71
  std::string deleteWord;         // at most 3; may be empty
};

}  // namespace postbag

#endif  // POSTBAG_CONFIG_PACK_LINE_H_
