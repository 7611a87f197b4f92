#ifndef POSTBAG_TESTS_SUPPORT_BYTES_H_
#define POSTBAG_TESTS_SUPPORT_BYTES_H_

// Byte strings for tests of byte formats: little-endian fields to build the
// expected bytes with, and a comparison that names the first differing
// offset. Header-only, so that the fuzz targets use it too.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace postbag::testkit {

// The two bytes of a 16-bit little-endian field.
inline std::string le16(int value) {
  auto bits = static_cast<std::uint16_t>(value);
  return std::string{static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8)};
}

// `text` and its terminating zero byte.
inline std::string zeroTerminated(const std::string& text) { return text + std::string(1, '\0'); }

// "" when equal, otherwise where and how `actual` first differs from `expected`.
inline std::string firstDifference(std::string_view expected, std::string_view actual) {
  std::size_t n = std::min(expected.size(), actual.size());
  std::size_t at = 0;
  while (at < n && expected[at] == actual[at]) ++at;
  if (at == n && expected.size() == actual.size()) return "";
  char text[160];
  auto byteAt = [](std::string_view s, std::size_t i) {
    return i < s.size() ? static_cast<int>(static_cast<unsigned char>(s[i])) : -1;
  };
  std::snprintf(text, sizeof text,
                "first difference at offset %zu (0x%zx): expected byte %d, actual byte %d "
                "(-1: past the end); sizes %zu expected, %zu actual",
                at, at, byteAt(expected, at), byteAt(actual, at), expected.size(), actual.size());
  return text;
}

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_BYTES_H_
