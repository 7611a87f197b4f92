#include "packet/body_filter.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace postbag {
namespace {

constexpr unsigned char kNul = 0x00;
constexpr unsigned char kControlLead = 0x01;
constexpr unsigned char kLf = 0x0A;
constexpr unsigned char kCr = 0x0D;
constexpr unsigned char kDroppedHigh = 0xA1;
constexpr char kControlReplacement = '@';

bool isSpecial(unsigned char c) {
  return c == kNul || c == kControlLead || c == kLf || c == kDroppedHigh;
}

// Copies the bytes of [at, end) that need no more than a plain copy to
// `out`, up to the first one that does, and returns that one's position.
// `out` must have room for end - at bytes, which may all be written to.
const char* copyPlainRun(const char* at, const char* end, char* out) {
#if defined(__SSE2__)
  const __m128i nul = _mm_set1_epi8(static_cast<char>(kNul));
  const __m128i lead = _mm_set1_epi8(static_cast<char>(kControlLead));
  const __m128i lf = _mm_set1_epi8(static_cast<char>(kLf));
  const __m128i high = _mm_set1_epi8(static_cast<char>(kDroppedHigh));
  // Each block of 16 is stored whole; the bytes behind a special one are
  // overwritten by what follows it.
  while (end - at >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, nul), _mm_cmpeq_epi8(v, lead)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, high)));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return at + __builtin_ctz(static_cast<unsigned>(mask));
    at += 16;
    out += 16;
  }
#endif
  while (at < end && !isSpecial(static_cast<unsigned char>(*at))) *out++ = *at++;
  return at;
}

}  // namespace

BodyFilter::BodyFilter(std::string_view cutoffMarker)
    : marker_(cutoffMarker.substr(0, kLineStartCapacity)) {}

std::size_t BodyFilter::filterByte(unsigned char byte, char* output) {
  if (byte == kNul || byte == kDroppedHigh) return 0;
  if (byte == kLf) {
    collected_ = 0;
    bool written = !previousKeptWasCr_;
    previousKeptWasCr_ = false;
    if (!written) return 0;
    *output = static_cast<char>(kCr);
    atPackedLineStart_ = true;
    return 1;
  }
  previousKeptWasCr_ = byte == kCr;
  char out =
      byte == kControlLead && atPackedLineStart_ ? kControlReplacement : static_cast<char>(byte);
  *output = out;
  atPackedLineStart_ = byte == kCr;
  if (collected_ < marker_.size()) {
    lineStart_[collected_++] = static_cast<char>(byte);
    if (collected_ == marker_.size() &&
        std::memcmp(lineStart_.data(), marker_.data(), collected_) == 0) {
      complete_ = true;
    }
  }
  return 1;
}

std::size_t BodyFilter::filter(const char* input, std::size_t size, char* output) {
  const char* at = input;
  const char* end = input + size;
  char* out = output;
  while (at < end && !complete_) {
    if (collected_ < marker_.size()) {
      out += filterLineStart(at, end, out);
      continue;
    }
    // Past the marker's reach: copy the run of plain bytes up to the next
    // byte that needs attention.
    const char* special = copyPlainRun(at, end, out);
    if (special != at) {
      out += special - at;
      previousKeptWasCr_ = static_cast<unsigned char>(special[-1]) == kCr;
      atPackedLineStart_ = previousKeptWasCr_;
      at = special;
    }
    if (at < end) out += filterByte(static_cast<unsigned char>(*at++), out);
  }
  return static_cast<std::size_t>(out - output);
}

std::size_t BodyFilter::filterLineStart(const char*& at, const char* end, char* output) {
  // The first bytes of a line are compared with the marker. When the bytes
  // still to be collected are all plain ones, they go in one step.
  std::size_t want = marker_.size() - collected_;
  if (static_cast<std::size_t>(end - at) < want ||
      std::any_of(at, at + want, [](char c) { return isSpecial(static_cast<unsigned char>(c)); })) {
    return filterByte(static_cast<unsigned char>(*at++), output);
  }
  std::memcpy(output, at, want);
  std::memcpy(lineStart_.data() + collected_, at, want);
  collected_ += want;
  at += want;
  previousKeptWasCr_ = static_cast<unsigned char>(at[-1]) == kCr;
  atPackedLineStart_ = previousKeptWasCr_;
  complete_ = std::memcmp(lineStart_.data(), marker_.data(), collected_) == 0;
  return want;
}

}  // namespace postbag
