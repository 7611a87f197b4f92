#ifndef POSTBAG_PLATFORM_NAME_LIST_H_
#define POSTBAG_PLATFORM_NAME_LIST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace postbag {

// File names kept in one block of memory: the bytes of each name, and where
// each begins. A name costs its length and five bytes, where a std::string
// of its own costs 32 bytes or more; a directory of a million spool files
// is held in some 20 MB.
class NameList {
 public:
  // Appends `name`, which holds no NUL. Running out of memory, or names of
  // more than 4 GiB in all, throws std::bad_alloc.
  void add(std::string_view name);

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }

  // The `index`th name; valid while the list lives and is not changed.
  std::string_view operator[](std::size_t index) const { return bytes_.data() + starts_[index]; }

  // Puts the names in ascending byte order.
  void sort();

  // Forgets every name and gives back the memory.
  void clear();

  // Gives back the memory kept for names still to come.
  void shrinkToFit();

 private:
  std::string bytes_;                  // every name, each followed by a NUL
  std::vector<std::uint32_t> starts_;  // where each name begins in bytes_
};

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_NAME_LIST_H_
