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

// The first bytes of a tosser's SEEN-BY list line.
inline constexpr std::string_view kSeenByPrefix = "SEEN-BY:";

// The block scanners the filter can run on. Each gives exactly the bytes of
// the others; they differ only in how many bytes one step looks at.
enum class BodyKernel {
  kScalar,  // one byte at a time
  kSse2,    // 16-byte runs of plain bytes and of 0x00 bytes
  kAvx2,    // as SSE2, and 32-byte blocks whose line ends it turns in place
};

inline constexpr BodyKernel kAllBodyKernels[] = {BodyKernel::kScalar, BodyKernel::kSse2,
                                                 BodyKernel::kAvx2};

// "scalar", "sse2" or "avx2".
const char* bodyKernelName(BodyKernel kernel);

// Whether this build and the CPU it runs on can run `kernel`.
bool bodyKernelSupported(BodyKernel kernel);

// The fastest kernel supported.
BodyKernel bestBodyKernel();

// Turns the bytes of a source file into the bytes of a message body:
// - 0x00 is dropped;
// - an LF is written as CR, unless the kept source byte before it is a CR
//   (so CR LF and LF alone both end a packed line with one CR);
// - a 0x01 at the start of a packed line is written as "@", so that no line
//   of the source can pose as a control line;
// - with a non-empty cut-off marker, the body ends right after the marker's
//   own bytes at the first line start whose kept bytes spell it; the rest of
//   that line is not written. A line begins at the body's start and after
//   each LF; CR does not begin one;
// - a packed line whose bytes begin with "SEEN-BY:" gets one space in front,
//   so that a tosser does not take it for the message's own SEEN-BY list (in
//   echomail) or move it out of the text into one (a JAM base does so with
//   netmail too); the line that ends the body by spelling the marker is
//   written as it is. A packed line begins at the body's start and after
//   each CR written.
// Every other byte passes unchanged, 0xA1 and every other byte above 0x7F
// included. The input may be fed in blocks of any size; the result is the
// same as feeding it byte by byte, whichever kernel runs it.
class BodyFilter {
 public:
  // A `kernel` the CPU cannot run gives way to the best one it can.
  explicit BodyFilter(std::string_view cutoffMarker, BodyKernel kernel = bestBodyKernel());

  // The room `filter` needs for `size` bytes of input: the bytes held back
  // from earlier blocks and one space per "SEEN-BY:" line come on top.
  static constexpr std::size_t outputRoom(std::size_t size) {
    return size + size / kSeenByPrefix.size() + 2 * kLineStartCapacity;
  }
  // The room `finish` needs.
  static constexpr std::size_t kFinishRoom = kLineStartCapacity + 1;

  // Filters up to `size` bytes of `input` into `output`, which must have room
  // for `outputRoom(size)` bytes. Returns the number of bytes written. Stops
  // early once the marker has ended the body; `complete()` then tells so.
  // The first bytes of a packed line that may still turn out to be a
  // "SEEN-BY:" line are held back until the following bytes tell.
  std::size_t filter(const char* input, std::size_t size, char* output);

  // At the end of the source (and of each line): writes the bytes still
  // held back to `output` (room for kFinishRoom bytes) and returns their
  // number.
  std::size_t finish(char* output);

  bool complete() const { return complete_; }

 private:
  // Handles one byte the way the rules state them; returns bytes written.
  std::size_t filterByte(unsigned char byte, char* output);

  // Handles the next bytes of a line while it is still compared with the
  // marker; advances `at` and returns bytes written.
  std::size_t filterLineStart(const char*& at, const char* end, char* output);

  // Writes one body byte, or holds it back while it belongs to a packed
  // line's first bytes that may spell "SEEN-BY:". `opensLine` tells whether
  // the byte opens a packed line. Returns bytes written.
  std::size_t emit(char byte, bool opensLine, char* output);

  // Whether the held bytes can still become a "SEEN-BY:" line that needs
  // its space, or one that the marker ends the body with.
  bool heldUndecided() const;

  // Writes every held byte, with the space in front of a "SEEN-BY:" line.
  std::size_t releaseHeld(char* output);

  std::string marker_;
  BodyKernel kernel_;
  std::string held_;
  std::array<char, kLineStartCapacity> lineStart_{};
  std::size_t collected_ = 0;
  bool previousKeptWasCr_ = false;
  bool atPackedLineStart_ = true;
  bool complete_ = false;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_BODY_FILTER_H_
