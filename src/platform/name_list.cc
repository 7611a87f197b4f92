#include "platform/name_list.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace postbag {

void NameList::add(std::string_view name) {
  if (bytes_.size() + name.size() + 1 > std::numeric_limits<std::uint32_t>::max()) {
    throw std::bad_alloc();
  }
  auto start = static_cast<std::uint32_t>(bytes_.size());
  bytes_.append(name);
  bytes_.push_back('\0');
  starts_.push_back(start);
}

void NameList::sort() {
  // strcmp compares bytes as unsigned, as std::string's order does.
  const char* bytes = bytes_.data();
  std::sort(starts_.begin(), starts_.end(), [bytes](std::uint32_t a, std::uint32_t b) {
    return std::strcmp(bytes + a, bytes + b) < 0;
  });
}

void NameList::clear() {
  std::string().swap(bytes_);
  std::vector<std::uint32_t>().swap(starts_);
}

void NameList::shrinkToFit() {
  bytes_.shrink_to_fit();
  starts_.shrink_to_fit();
}

}  // namespace postbag
