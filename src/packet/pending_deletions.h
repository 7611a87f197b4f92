#ifndef POSTBAG_PACKET_PENDING_DELETIONS_H_
#define POSTBAG_PACKET_PENDING_DELETIONS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/name_list.h"

namespace postbag {

// The sources a run deletes once its packet is published, in the order
// they were noted, and the files packed for deletion, which count as gone
// for the later PACK lines.
//
// A spool can hold millions of sources, so what is kept per source is small:
// its name, once, in the names its PACK line found (kept here with the
// line's directory as written); its inode, size and modification time (the
// version the deletion checks), its device as an index into the few devices
// met; where its message ends; and one slot of the table that finds a file
// by its identity. About 60 bytes a source with a name of 13 characters.
//
// Each line takes all the memory its deletions need when it begins, so
// noting a deletion never runs out of memory.
class PendingDeletions {
 public:
  // Where a deletion noted ends while its message is not whole: behind every
  // packet.
  static constexpr std::uint64_t kNotPacked = static_cast<std::uint64_t>(-1);

  // Begins a PACK line: `names`, found in the directory `prefix` (as the
  // line writes it, its "/" included), are kept here while the line is
  // packed and, for those to be deleted, until the deletions are carried
  // out. `deletes`: the line deletes its sources.
  void beginLine(std::string prefix, NameList names, bool deletes);

  // The names of the line begun last.
  const NameList& names() const { return lines_.back().names; }

  // The line begun last has been packed: its names go unless a deletion
  // waits for one of them.
  void endLine();

  // Where the message of the file `identity` ends, when it was packed for
  // deletion (kNotPacked where it never ends in a packet: in a check).
  std::optional<std::uint64_t> packedEnd(const FileIdentity& identity) const;

  // Notes the deletion of the line's `index`th name, read at `version`, for
  // once a packet ending at `messageEnd` or later is published.
  void note(std::size_t index, const FileVersion& version, std::uint64_t messageEnd);

  // The message of the `index`th name, whose deletion is noted, is whole and
  // ends at `messageEnd`; its file now counts as packed for deletion.
  void packed(std::size_t index, std::uint64_t messageEnd);

  // Forgets the deletion noted for the `index`th name.
  void forget(std::size_t index);

  // Hands `remove` each deletion noted, path and version, in the order
  // noted, up to the first whose message ends beyond `publishedEnd`; then
  // forgets every deletion and every file packed.
  void carryOut(
      std::uint64_t publishedEnd,
      const std::function<void(const std::string& path, const FileVersion& version)>& remove);

 private:
  struct Entry {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    // The message end in the low 48 bits (all ones: kNotPacked), the index
    // of the device in the high 16 (all ones: nothing noted).
    std::uint64_t endAndDevice = kNothing;
  };
  static constexpr std::uint64_t kEndBits = 48;
  static constexpr std::uint64_t kEndMask = (std::uint64_t{1} << kEndBits) - 1;
  static constexpr std::uint64_t kNoDevice = 0xFFFF;
  static constexpr std::uint64_t kNothing = kNoDevice << kEndBits | kEndMask;

  struct Line {
    std::string prefix;
    NameList names;
    std::vector<Entry> entries;  // one per name when the line deletes, else none
    std::uint32_t first = 0;     // the number of the line's first entry among all
    bool noted = false;          // a deletion was noted in the line
  };

  static std::uint64_t endOf(const Entry& entry);
  std::uint64_t deviceIndex(std::uint64_t device);
  // The table's slot for `identity`: the one holding it, or the empty one
  // where it would go.
  std::size_t slotOf(const FileIdentity& identity) const;
  const Entry& entryNumbered(std::uint32_t number) const;
  // Makes room in the table for `count` more files, so that adding them
  // never allocates.
  void reserveFiles(std::size_t count);

  std::vector<Line> lines_;
  bool lineOpen_ = false;
  std::vector<std::uint64_t> devices_;
  // Open addressing: each slot 0 or the number of an entry packed, plus one.
  std::vector<std::uint32_t> table_;
  std::size_t files_ = 0;  // the entries in table_
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_PENDING_DELETIONS_H_
