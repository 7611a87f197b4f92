#include "packet/body_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define POSTBAG_BODY_FILTER_AVX2 1
#endif

namespace postbag {
namespace {

constexpr unsigned char kNul = 0x00;
constexpr unsigned char kControlLead = 0x01;
constexpr unsigned char kLf = 0x0A;
constexpr unsigned char kCr = 0x0D;
constexpr char kControlReplacement = '@';
// The first byte of a line that may need a space in front.
constexpr char kSeenByFirst = kSeenByPrefix[0];

bool isSpecial(unsigned char c) { return c == kNul || c == kControlLead || c == kLf; }

// Copies the bytes of [at, end) that need no more than a plain copy to
// `out`, up to the first one that does, and returns that one's position.
// An "S" right after a CR needs more too (the caller has looked at the
// first byte). `out` must have room for end - at bytes, which may all be
// written to. Every kernel but kScalar goes 16 bytes at a time (AVX2 too,
// for what its own blocks leave).
const char* copyPlainRun(const char* at, const char* end, char* out,
                         [[maybe_unused]] BodyKernel kernel) {
  bool afterCr = false;
#if defined(__SSE2__)
  if (kernel != BodyKernel::kScalar) {
    const __m128i nul = _mm_set1_epi8(static_cast<char>(kNul));
    const __m128i lead = _mm_set1_epi8(static_cast<char>(kControlLead));
    const __m128i lf = _mm_set1_epi8(static_cast<char>(kLf));
    const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
    const __m128i seenByFirst = _mm_set1_epi8(kSeenByFirst);
    std::uint32_t crCarry = 0;
    // Each block of 16 is stored whole; the bytes behind a special one are
    // overwritten by what follows it.
    while (end - at >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, nul), _mm_cmpeq_epi8(v, lead)),
                                 _mm_cmpeq_epi8(v, lf));
      auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
      auto crBits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
      auto firstBits =
          static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, seenByFirst)));
      mask |= (crBits << 1 | crCarry) & firstBits;
      crCarry = crBits >> 15;
      if (mask != 0) return at + __builtin_ctz(mask);
      at += 16;
      out += 16;
    }
    afterCr = crCarry != 0;
  }
#endif
  for (; at < end; ++at) {
    char c = *at;
    if (isSpecial(static_cast<unsigned char>(c))) break;
    if (afterCr && c == kSeenByFirst) break;
    afterCr = c == static_cast<char>(kCr);
    *out++ = c;
  }
  return at;
}

// Returns the first byte of [at, end) that is not 0x00. A 0x00 is dropped
// and changes nothing else, whatever comes before or after it, so a run of
// them is passed over whole: a source of zero bytes goes as fast as text.
const char* skipNulRun(const char* at, const char* end, [[maybe_unused]] BodyKernel kernel) {
#if defined(__SSE2__)
  if (kernel != BodyKernel::kScalar) {
    const __m128i zero = _mm_setzero_si128();
    auto load = [](const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    while (end - at >= 64) {
      __m128i any = _mm_or_si128(_mm_or_si128(load(at), load(at + 16)),
                                 _mm_or_si128(load(at + 32), load(at + 48)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) != 0xFFFF) break;
      at += 64;
    }
    while (end - at >= 16) {
      auto kept =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(at), zero))) ^ 0xFFFFu;
      if (kept != 0) return at + __builtin_ctz(kept);
      at += 16;
    }
  }
#endif
  while (at < end && static_cast<unsigned char>(*at) == kNul) ++at;
  return at;
}

#if defined(POSTBAG_BODY_FILTER_AVX2)

// Where filterLineEnds stopped, and what the blocks it took leave behind.
struct LineEndBlocks {
  const char* at;      // the first byte not taken
  char* out;           // past the last byte written
  bool previousWasCr;  // the last byte taken is a CR
  bool sawLf;          // an LF was taken
  // The last byte taken is an LF: the next line's start is still to be
  // compared with the marker.
  bool lineStart;
};

// For each set of dropped bytes in a group of 8 (bit i: byte i), the shuffle
// that moves the kept bytes to the group's front, and how many are kept.
struct CompactTable {
  std::array<std::array<std::uint8_t, 8>, 256> shuffle{};
  std::array<std::uint8_t, 256> kept{};
};

constexpr CompactTable makeCompactTable() {
  CompactTable table;
  for (unsigned dropped = 0; dropped < 256; ++dropped) {
    std::uint8_t n = 0;
    for (std::uint8_t i = 0; i < 8; ++i) {
      if ((dropped >> i & 1) == 0) table.shuffle[dropped][n++] = i;
    }
    table.kept[dropped] = n;
    for (std::uint8_t i = n; i < 8; ++i) table.shuffle[dropped][i] = 0x80;  // zero fill
  }
  return table;
}

constexpr CompactTable kCompact = makeCompactTable();

// Moves the kept bytes of the 8-byte group `bytes` to `out`, writing all 8.
__attribute__((target("avx2"))) char* storeGroup(char* out, __m128i bytes, std::uint32_t dropped) {
  __m128i order =
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompact.shuffle[dropped].data()));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(bytes, order));
  return out + kCompact.kept[dropped];
}

// The body 32 bytes at a time, for as long as the blocks hold no 0x00 or
// 0x01: each LF becomes a CR, and an LF right after a CR is dropped.
// With a cut-off marker (its first byte `markerFirst`, otherwise -1) it also
// stops before any block in which a line starts with that byte, and before
// any block in which a packed line (after a CR or LF) starts with "SEE".
// `previousWasCr` tells whether the kept byte before `at`
// is a CR. `out` must have room for end - at bytes, which may all be
// written to.
__attribute__((target("avx2"))) LineEndBlocks filterLineEnds(const char* at, const char* end,
                                                             char* out, bool previousWasCr,
                                                             int markerFirst) {
  const __m256i nul = _mm256_set1_epi8(static_cast<char>(kNul));
  const __m256i lead = _mm256_set1_epi8(static_cast<char>(kControlLead));
  const __m256i seenByFirst = _mm256_set1_epi8(kSeenByFirst);
  const __m256i seenBySecond = _mm256_set1_epi8(kSeenByPrefix[1]);
  const __m256i lf = _mm256_set1_epi8(static_cast<char>(kLf));
  const __m256i cr = _mm256_set1_epi8(static_cast<char>(kCr));
  const __m256i first = _mm256_set1_epi8(static_cast<char>(markerFirst));
  std::uint32_t crCarry = previousWasCr ? 1 : 0;
  std::uint32_t lfCarry = 0;
  std::uint32_t anyLf = 0;
  while (end - at >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256i rare = _mm256_or_si256(_mm256_cmpeq_epi8(v, nul), _mm256_cmpeq_epi8(v, lead));
    if (!_mm256_testz_si256(rare, rare)) break;
    __m256i isLf = _mm256_cmpeq_epi8(v, lf);
    auto lfBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(isLf));
    if (markerFirst >= 0) {
      // A line that may start with the marker is left to the byte rules.
      auto firstBits =
          static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, first)));
      if (((lfBits << 1 | lfCarry) & firstBits) != 0) break;
    }
    auto crBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
    // A packed line that may start with "SEE" is left to the byte rules;
    // the bytes behind the block's last two may be "E"s. The caller has
    // looked at the first byte, unless it follows a CR. A line start whose
    // next bytes hold a 0x00 has stopped the blocks already.
    auto firstBits =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, seenByFirst)));
    auto eBits =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, seenBySecond)));
    std::uint32_t seeBits = firstBits & (eBits >> 1 | 1u << 31) & (eBits >> 2 | 3u << 30);
    if ((((crBits | lfBits) << 1 | crCarry | lfCarry) & seeBits) != 0) break;
    std::uint32_t dropped = lfBits & (crBits << 1 | crCarry);
    // Every LF becomes a CR; those after a CR are then left out.
    v = _mm256_blendv_epi8(v, cr, isLf);
    __m128i low = _mm256_castsi256_si128(v);
    __m128i upper = _mm256_extracti128_si256(v, 1);
    out = storeGroup(out, low, dropped & 0xFF);
    out = storeGroup(out, _mm_unpackhi_epi64(low, low), dropped >> 8 & 0xFF);
    out = storeGroup(out, upper, dropped >> 16 & 0xFF);
    out = storeGroup(out, _mm_unpackhi_epi64(upper, upper), dropped >> 24);
    crCarry = crBits >> 31;
    lfCarry = lfBits >> 31;
    anyLf |= lfBits;
    at += 32;
  }
  return {at, out, crCarry != 0, anyLf != 0, lfCarry != 0};
}

bool cpuHasAvx2() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

#endif  // POSTBAG_BODY_FILTER_AVX2

}  // namespace

const char* bodyKernelName(BodyKernel kernel) {
  switch (kernel) {
    case BodyKernel::kScalar:
      return "scalar";
    case BodyKernel::kSse2:
      return "sse2";
    case BodyKernel::kAvx2:
      return "avx2";
  }
  return "unknown";
}

bool bodyKernelSupported(BodyKernel kernel) {
  switch (kernel) {
    case BodyKernel::kScalar:
      return true;
    case BodyKernel::kSse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case BodyKernel::kAvx2:
#if defined(POSTBAG_BODY_FILTER_AVX2)
      return cpuHasAvx2();
#else
      return false;
#endif
  }
  return false;
}

BodyKernel bestBodyKernel() {
  for (BodyKernel kernel : {BodyKernel::kAvx2, BodyKernel::kSse2}) {
    if (bodyKernelSupported(kernel)) return kernel;
  }
  return BodyKernel::kScalar;
}

BodyFilter::BodyFilter(std::string_view cutoffMarker, BodyKernel kernel)
    : marker_(cutoffMarker.substr(0, kLineStartCapacity)),
      kernel_(bodyKernelSupported(kernel) ? kernel : bestBodyKernel()) {}

std::size_t BodyFilter::filterByte(unsigned char byte, char* output) {
  if (byte == kNul) return 0;
  if (byte == kLf) {
    // The line ends: so does every wait for its first bytes.
    std::size_t n = finish(output);
    collected_ = 0;
    bool written = !previousKeptWasCr_;
    previousKeptWasCr_ = false;
    if (!written) return n;
    output[n++] = static_cast<char>(kCr);
    atPackedLineStart_ = true;
    return n;
  }
  bool opensLine = atPackedLineStart_;
  previousKeptWasCr_ = byte == kCr;
  char out = byte == kControlLead && opensLine ? kControlReplacement : static_cast<char>(byte);
  atPackedLineStart_ = byte == kCr;
  if (collected_ < marker_.size()) {
    lineStart_[collected_++] = static_cast<char>(byte);
    if (collected_ == marker_.size() &&
        std::memcmp(lineStart_.data(), marker_.data(), collected_) == 0) {
      complete_ = true;
    }
  }
  return emit(out, opensLine, output);
}

std::size_t BodyFilter::emit(char byte, bool opensLine, char* output) {
  if (held_.empty() && !(opensLine && byte == kSeenByFirst)) {
    *output = byte;
    return 1;
  }
  held_.push_back(byte);
  // The marker's line is written as it is.
  if (complete_) {
    std::memcpy(output, held_.data(), held_.size());
    std::size_t n = held_.size();
    held_.clear();
    return n;
  }
  return heldUndecided() ? 0 : releaseHeld(output);
}

bool BodyFilter::heldUndecided() const {
  if (held_.size() < kSeenByPrefix.size()) return kSeenByPrefix.starts_with(held_);
  // A "SEEN-BY:" line that may yet spell the marker waits for it. The held
  // bytes lie within the line start being compared, since an LF releases
  // them.
  return collected_ < marker_.size() &&
         std::memcmp(lineStart_.data(), marker_.data(), collected_) == 0;
}

std::size_t BodyFilter::releaseHeld(char* output) {
  if (held_.empty()) return 0;
  std::string held;
  held.swap(held_);
  if (!held.starts_with(kSeenByPrefix)) {
    // Up to its last byte the held text is a part of "SEEN-BY:", which
    // holds no CR, so no packed line starts within it.
    std::memcpy(output, held.data(), held.size());
    return held.size();
  }
  std::size_t n = 0;
  output[n++] = ' ';
  std::memcpy(output + n, held.data(), kSeenByPrefix.size());
  n += kSeenByPrefix.size();
  // The bytes held behind it while the marker was still in reach may open a
  // packed line of their own.
  bool opensLine = false;
  for (std::size_t i = kSeenByPrefix.size(); i < held.size(); ++i) {
    n += emit(held[i], opensLine, output + n);
    opensLine = held[i] == static_cast<char>(kCr);
  }
  return n;
}

std::size_t BodyFilter::finish(char* output) {
  // Whatever a release holds anew is a part of "SEEN-BY:" at most, which
  // nothing follows any more.
  std::size_t n = 0;
  while (!held_.empty()) n += releaseHeld(output + n);
  return n;
}

std::size_t BodyFilter::filter(const char* input, std::size_t size, char* output) {
  const char* at = input;
  const char* end = input + size;
  char* out = output;
  while (at < end && !complete_) {
    if (static_cast<unsigned char>(*at) == kNul) {
      at = skipNulRun(at, end, kernel_);
      continue;
    }
    // A packed line that may begin with "SEEN-BY:" goes byte by byte.
    if (!held_.empty() || (atPackedLineStart_ && *at == kSeenByFirst)) {
      out += filterByte(static_cast<unsigned char>(*at++), out);
      continue;
    }
    if (collected_ < marker_.size()) {
      out += filterLineStart(at, end, out);
      continue;
    }
#if defined(POSTBAG_BODY_FILTER_AVX2)
    if (kernel_ == BodyKernel::kAvx2) {
      int markerFirst = marker_.empty() ? -1 : static_cast<unsigned char>(marker_[0]);
      LineEndBlocks blocks = filterLineEnds(at, end, out, previousKeptWasCr_, markerFirst);
      if (blocks.at != at) {
        at = blocks.at;
        out = blocks.out;
        previousKeptWasCr_ = blocks.previousWasCr;
        unsigned char last = static_cast<unsigned char>(at[-1]);
        atPackedLineStart_ = last == kCr || last == kLf;
        // A line begun in the blocks does not start with the marker's first
        // byte, so it can no longer match; one begun right behind them can.
        if (blocks.sawLf) collected_ = blocks.lineStart ? 0 : marker_.size();
        if (collected_ < marker_.size()) continue;
        if (atPackedLineStart_ && at < end && *at == kSeenByFirst) continue;
      }
    }
#endif
    // Past the marker's reach: copy the run of plain bytes up to the next
    // byte that needs attention.
    const char* special = copyPlainRun(at, end, out, kernel_);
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
  auto needsByteRules = [](char c) {
    return isSpecial(static_cast<unsigned char>(c)) || c == kSeenByFirst;
  };
  if (static_cast<std::size_t>(end - at) < want || std::any_of(at, at + want, needsByteRules)) {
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
