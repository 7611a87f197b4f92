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
  FileError error = sealExecutable(dir / "sealed");
  ASSERT_TRUE(error.ok()) << error.reason;
  std::string sealed = testkit::readFile(dir / "sealed");
  ASSERT_EQ(sealed.size(), program.size() + kSealSize);
  EXPECT_FALSE(sealExecutable(dir / "sealed").ok()) << "sealed twice";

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
    bool intact;
    int errorNumber;  // 0: the file was read
  };
  std::vector<Case> cases = {
      {"sealed", true, 0},    {"flipped", false, 0}, {"appended", false, 0},     {"cut", false, 0},
      {"unsealed", false, 0}, {"empty", false, 0},   {"missing", false, ENOENT},
  };
  // Root reads a file without read permission.
  if (geteuid() != 0) cases.push_back({"closed", false, EACCES});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool intact = !c.intact;
    FileError error = checkExecutableSeal(dir / c.name, &intact);
    EXPECT_EQ(intact, c.intact);
    EXPECT_EQ(error.number, c.errorNumber);
    EXPECT_EQ(error.ok(), c.errorNumber == 0);
  }
}

}  // namespace
}  // namespace postbag
