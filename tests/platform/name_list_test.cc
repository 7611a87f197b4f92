#include "platform/name_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace postbag {
namespace {

// Names over many blocks, of every length a file name has, bytes above 0x7F
// among them, come back whole and sort as std::string sorts them.
TEST(NameList, NamesOverManyBlocksComeBackWholeInByteOrder) {
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    std::string name(static_cast<std::size_t>(1 + i * 7 % 255), static_cast<char>('a' + i % 26));
    name[0] = static_cast<char>(i * 37 % 251 + 1);
    name += std::to_string(i);
    names.push_back(name.substr(0, 255));
  }
  NameList list;
  for (const std::string& name : names) list.add(name);
  ASSERT_EQ(list.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(list[i], names[i]) << i;
  list.sort();
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(list[i], names[i]) << i;
}

}  // namespace
}  // namespace postbag
