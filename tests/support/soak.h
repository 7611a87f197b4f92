#ifndef POSTBAG_TESTS_SUPPORT_SOAK_H_
#define POSTBAG_TESTS_SUPPORT_SOAK_H_

// A soak: one kind of round (a run killed, a run signalled) over and over,
// every round drawing its moments from one seeded generator, until a count
// of rounds or a time has passed, whichever comes first. The seed is
// POSTBAG_SOAK_SEED when set, else fresh from the system; every failure
// inside the soak names it, and so does its closing line, so that
//
//   POSTBAG_SOAK_SEED=N ctest --test-dir build-tests -R NAME
//
// replays the same draws (the moments they fall on in a run still depend on
// the machine).

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

namespace postbag::testkit {

class Soak {
 public:
  Soak(int mostRounds, std::chrono::steady_clock::duration mostTime);
  Soak(const Soak&) = delete;
  Soak& operator=(const Soak&) = delete;

  // Whether another round is to run; counts it when it is.
  bool nextRound();
  int rounds() const { return rounds_; }

  unsigned seed() const { return seed_; }
  std::mt19937& random() { return random_; }
  // A moment drawn evenly from 0 to `longest`.
  std::chrono::microseconds momentUpTo(std::chrono::microseconds longest);

  // "[ soak     ] seed N, R rounds: WHAT", for the soak's closing line.
  std::string summary(const std::string& what) const;

 private:
  unsigned seed_;
  ::testing::ScopedTrace trace_;
  std::mt19937 random_;
  int mostRounds_;
  std::chrono::steady_clock::time_point end_;
  int rounds_ = 0;
};

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_SOAK_H_
