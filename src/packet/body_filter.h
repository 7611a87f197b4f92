#ifndef POSTBAG_PACKET_BODY_FILTER_H_
#define POSTBAG_PACKET_BODY_FILTER_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "config/run_settings.h"

namespace postbag {

// The longest cut-off marker, so the most bytes of a line start ever compared.
inline constexpr std::size_t kLineStartCapacity = kCutoffMarkerCapacity;

// Turns the bytes of a source file into the bytes of a message body:
// - 0x00 and 0xA1 are dropped;
// - an LF is written as CR, unless the kept source byte before it is a CR
//   (so CR LF and LF alone both end a packed line with one CR);
// - a 0x01 at the start of a packed line is written as "@", so that no line
//   of the source can pose as a control line;
// - with a non-empty cut-off marker, the body ends right after the marker's
//   own bytes at the first line start whose kept bytes spell it; the rest of
//   that line is not written. A line begins at the body's start and after
//   each LF; CR does not begin one.
// Every other byte passes unchanged. The input may be fed in blocks of any
// size; the result is the same as feeding it byte by byte.
class BodyFilter {
 public:
  explicit BodyFilter(std::string_view cutoffMarker);

  // Filters up to `size` bytes of `input` into `output`, which must have room
  // for `size` bytes. Returns the number of bytes written. Stops early once
  // the marker has ended the body; `complete()` then tells so.
  std::size_t filter(const char* input, std::size_t size, char* output);

  bool complete() const { return complete_; }

 private:
  // Handles one byte the way the rules state them; returns bytes written.
  std::size_t filterByte(unsigned char byte, char* output);

  // Handles the next bytes of a line while it is still compared with the
  // marker; advances `at` and returns bytes written.
  std::size_t filterLineStart(const char*& at, const char* end, char* output);

  std::string marker_;
  std::array<char, kLineStartCapacity> lineStart_{};
  std::size_t collected_ = 0;
  bool previousKeptWasCr_ = false;
  bool atPackedLineStart_ = true;
  bool complete_ = false;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_BODY_FILTER_H_
