#include "seal/executable_seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/files.h"

namespace postbag {
namespace {

// Only a file that was read can be found intact or broken; one that cannot
// be opened is unreadable, with the system's reason.
TEST(ExecutableSeal, VerdictsOfTheSelfTest) {
  testkit::TempDir dir;
  std::string program(5000, '\0');
  for (std::size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7 + 3);
  testkit::writeFile(dir / "sealed", program);
  std::string error;
  ASSERT_TRUE(sealExecutable(dir / "sealed", &error)) << error;
  std::string sealed = testkit::readFile(dir / "sealed");
  ASSERT_EQ(sealed.size(), program.size() + kSealSize);
  EXPECT_FALSE(sealExecutable(dir / "sealed", &error)) << "sealed twice";

  std::string flipped = sealed;
  flipped[100] = static_cast<char>(flipped[100] ^ 1);
  testkit::writeFile(dir / "flipped", flipped);
  testkit::writeFile(dir / "appended", sealed + "x");
  testkit::writeFile(dir / "cut", sealed.substr(0, sealed.size() - 1));
  testkit::writeFile(dir / "unsealed", program);
  testkit::writeFile(dir / "empty", "");
  testkit::writeFile(dir / "closed", sealed);
  chmod((dir / "closed").c_str(), 0);

  struct Case {
    std::string name;
    SealVerdict verdict;
    int errorNumber;
  };
  std::vector<Case> cases = {
      {"sealed", SealVerdict::kIntact, 0},           {"flipped", SealVerdict::kBroken, 0},
      {"appended", SealVerdict::kBroken, 0},         {"cut", SealVerdict::kBroken, 0},
      {"unsealed", SealVerdict::kBroken, 0},         {"empty", SealVerdict::kBroken, 0},
      {"missing", SealVerdict::kUnreadable, ENOENT},
  };
  // Root reads a file without read permission.
  if (geteuid() != 0) cases.push_back({"closed", SealVerdict::kUnreadable, EACCES});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SealCheck check = checkExecutableSeal(dir / c.name);
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(check.errorNumber, c.errorNumber);
    EXPECT_EQ(verifyExecutableSeal(dir / c.name), c.verdict == SealVerdict::kIntact);
  }
}

}  // namespace
}  // namespace postbag
