#ifndef POSTBAG_FUZZ_FUZZ_CHECK_H_
#define POSTBAG_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/bytes.h"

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
  std::string difference = testkit::firstDifference(expected, actual);
  if (!difference.empty()) fail(std::string(what) + ": " + difference);
}

}  // namespace postbag::fuzz

#endif  // POSTBAG_FUZZ_FUZZ_CHECK_H_
