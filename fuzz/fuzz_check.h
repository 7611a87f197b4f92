#ifndef POSTBAG_FUZZ_FUZZ_CHECK_H_
#define POSTBAG_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace postbag::fuzz {

// Ends the run as a crash, which libFuzzer records with the input.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "\nFUZZ CHECK FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool holds, std::string_view what) {
  if (!holds) fail(what);
}

// Fails unless the two byte strings are equal, naming the first offset at
// which they differ.
inline void checkSameBytes(std::string_view expected, std::string_view actual,
                           std::string_view what) {
  if (expected == actual) return;
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  auto byteAt = [](std::string_view s, std::size_t i) {
    return i < s.size() ? static_cast<int>(static_cast<unsigned char>(s[i])) : -1;
  };
  std::fprintf(stderr,
               "\n%.*s: first difference at offset %zu: expected byte %d, actual %d "
               "(-1: past the end); sizes %zu expected, %zu actual\n",
               static_cast<int>(what.size()), what.data(), at, byteAt(expected, at),
               byteAt(actual, at), expected.size(), actual.size());
  std::abort();
}

}  // namespace postbag::fuzz

#endif  // POSTBAG_FUZZ_FUZZ_CHECK_H_
