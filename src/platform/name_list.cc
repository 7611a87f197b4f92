/*
 * Packs names end to end into 64 KiB blocks and keeps a 32-bit start for each, the block number
 * above a 16-bit offset; sorting reorders the starts alone, so the bytes stay put.
 */
#include "platform/name_list.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace postbag {

void NameList::add(std::string_view name) {
  if (name.size() >= kBlockSize) throw std::bad_alloc();
  // A name never straddles two blocks.
  if (blocks_.empty() || used_ + name.size() + 1 > kBlockSize) {
    // A block's number must fit the upper 16 bits of a start, which caps the list at 65535 blocks.
    if (blocks_.size() >= (std::size_t{std::numeric_limits<std::uint32_t>::max()} >> kBlockBits)) {
      throw std::bad_alloc();
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    used_ = 0;
  }
  // used_ is below 65536 here, so the parts never overlap: offset 10 in the third block gives 2 <<
  // 16 | 10 = 131082.
  auto start = static_cast<std::uint32_t>((blocks_.size() - 1) << kBlockBits | used_);
  starts_.push_back(start);
  char* into = blocks_.back().get() + used_;
  std::memcpy(into, name.data(), name.size());
  into[name.size()] = '\0';
  used_ += name.size() + 1;
}

void NameList::sort() {
  // strcmp compares bytes as unsigned, as std::string's order does.
  std::sort(starts_.begin(), starts_.end(),
            [this](std::uint32_t a, std::uint32_t b) { return std::strcmp(at(a), at(b)) < 0; });
}

void NameList::clear() {
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  std::vector<std::uint32_t>().swap(starts_);
  used_ = 0;
}

void NameList::shrinkToFit() {
  blocks_.shrink_to_fit();
  starts_.shrink_to_fit();
}

}  // namespace postbag
