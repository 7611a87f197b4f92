#include "packet/pending_deletions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace postbag {
namespace {

NameList namesOf(int count, const std::string& stem) {
  NameList names;
  for (int i = 0; i < count; ++i) names.add(stem + std::to_string(i));
  return names;
}

// The version of the `i`th source of a line: inodes repeat on another
// device, so that a device tells two files apart too.
FileVersion versionOf(std::uint64_t device, int i) {
  return FileVersion{{device, static_cast<std::uint64_t>(1000 + i)},
                     static_cast<std::uint64_t>(i * 3),
                     static_cast<std::int64_t>(i) * 1'000'000'007};
}

struct Removal {
  std::string path;
  FileVersion version;
  friend bool operator==(const Removal&, const Removal&) = default;
};

// Lines that delete and one that does not, with enough sources to make the
// table grow while files of earlier lines are in it: every file packed is
// found again by its identity, on its own device only, and the deletions
// come out in the order noted, with their paths and versions, up to the
// first whose message ends beyond the packet published.
TEST(PendingDeletions, FilesAreFoundAgainAndDeletedInTheOrderNoted) {
  PendingDeletions pending;
  std::vector<Removal> noted;
  std::uint64_t end = 100;
  const int kCount = 3000;

  pending.beginLine("a/", namesOf(kCount, "m"), true);
  for (int i = 0; i < kCount; ++i) {
    // Every third source is not packed whole and keeps no deletion.
    pending.note(i, versionOf(7, i), PendingDeletions::kNotPacked);
    if (i % 3 == 2) {
      pending.forget(i);
      continue;
    }
    pending.packed(i, end += 10);
    noted.push_back({"a/m" + std::to_string(i), versionOf(7, i)});
  }
  pending.endLine();

  pending.beginLine("", namesOf(5, "kept"), false);
  EXPECT_EQ(pending.names()[4], "kept4");
  pending.endLine();

  pending.beginLine("b/", namesOf(kCount, "n"), true);
  for (int i = 0; i < kCount; ++i) {
    // The same inodes on another device are other files.
    EXPECT_FALSE(pending.packedEnd(versionOf(9, i).identity).has_value()) << i;
    pending.note(i, versionOf(9, i), PendingDeletions::kNotPacked);
    pending.packed(i, end += 10);
    noted.push_back({"b/n" + std::to_string(i), versionOf(9, i)});
  }
  // A name found again for a file of the first line waits with it.
  std::optional<std::uint64_t> again = pending.packedEnd(versionOf(7, 4).identity);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 100u + 10 * 4);
  pending.endLine();

  std::uint64_t published = end - 10 * 100;
  std::vector<Removal> removed;
  pending.carryOut(published, [&](const std::string& path, const FileVersion& version) {
    removed.push_back({path, version});
  });
  noted.resize(noted.size() - 100);
  ASSERT_EQ(removed.size(), noted.size());
  for (std::size_t i = 0; i < noted.size(); ++i) ASSERT_EQ(removed[i], noted[i]) << i;
  EXPECT_FALSE(pending.packedEnd(versionOf(7, 0).identity).has_value())
      << "nothing is left once carried out";
}

}  // namespace
}  // namespace postbag
