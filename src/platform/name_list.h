#ifndef POSTBAG_PLATFORM_NAME_LIST_H_
#define POSTBAG_PLATFORM_NAME_LIST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace postbag {

// File names kept in blocks of memory: the bytes of each name and a NUL,
// and where each begins. A name costs its length and five bytes, where a
// std::string of its own costs 32 bytes or more; a directory of a million
// spool files is held in some 20 MB. The blocks are of a fixed size and
// never moved, so that the list grows without ever holding two copies of
// its names.
class NameList {
 public:
  // Appends `name`, which holds no NUL and is shorter than a block (a file
  // name is at most 255 bytes). Running out of memory, or 4 GiB of names,
  // throws std::bad_alloc.
  void add(std::string_view name);

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }

  // The `index`th name; valid while the list lives and is not changed.
  std::string_view operator[](std::size_t index) const { return at(starts_[index]); }

  // Puts the names in ascending byte order.
  void sort();

  // Forgets every name and gives back the memory.
  void clear();

  // Gives back the memory kept for names still to come.
  void shrinkToFit();

 private:
  static constexpr std::size_t kBlockBits = 16;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;

  const char* at(std::uint32_t start) const {
    return blocks_[start >> kBlockBits].get() + (start & (kBlockSize - 1));
  }

  std::vector<std::unique_ptr<char[]>> blocks_;  // kBlockSize bytes each
  std::size_t used_ = 0;                         // bytes taken in the last block
  std::vector<std::uint32_t> starts_;            // block number and offset of each name
};

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_NAME_LIST_H_
