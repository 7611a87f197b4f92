/*
 * Limits a soak by a count of rounds and a deadline, and draws its moments from one seeded
 * generator. The deadline is checked only between rounds, so a round under way may run past it.
 */
#include "support/soak.h"

#include <cstdlib>

namespace postbag::testkit {
namespace {

unsigned chosenSeed() {
  // Text that does not start with a number gives seed 0.
  if (const char* seed = std::getenv("POSTBAG_SOAK_SEED")) return std::strtoul(seed, nullptr, 10);
  return std::random_device{}();
}

}  // namespace

// Members initialise in declaration order, so seed_ is ready before trace_ and random_ use it.
Soak::Soak(int mostRounds, std::chrono::steady_clock::duration mostTime)
    : seed_(chosenSeed()),
      trace_(__FILE__, __LINE__, "replay with POSTBAG_SOAK_SEED=" + std::to_string(seed_)),
      random_(seed_),
      mostRounds_(mostRounds),
      end_(std::chrono::steady_clock::now() + mostTime) {}

bool Soak::nextRound() {
  if (rounds_ >= mostRounds_ || std::chrono::steady_clock::now() >= end_) return false;
  ++rounds_;
  return true;
}

std::chrono::microseconds Soak::momentUpTo(std::chrono::microseconds longest) {
  return std::chrono::microseconds(
      std::uniform_int_distribution<long long>(0, longest.count())(random_));
}

std::string Soak::summary(const std::string& what) const {
  return "[ soak     ] seed " + std::to_string(seed_) + ", " + std::to_string(rounds_) +
         " rounds: " + what;
}

}  // namespace postbag::testkit
