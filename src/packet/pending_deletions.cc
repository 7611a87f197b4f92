#include "packet/pending_deletions.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace postbag {

std::uint64_t PendingDeletions::endOf(const Entry& entry) {
  std::uint64_t end = entry.endAndDevice & kEndMask;
  return end == kEndMask ? kNotPacked : end;
}

void PendingDeletions::beginLine(std::string prefix, NameList names, bool deletes) {
  if (lineOpen_) endLine();
  std::uint32_t first = 0;
  if (!lines_.empty()) {
    first = lines_.back().first + static_cast<std::uint32_t>(lines_.back().entries.size());
  }
  Line line{std::move(prefix), std::move(names), {}, first, false};
  if (deletes) {
    // Entries are numbered, plus one, in 32 bits.
    if (line.names.size() >= std::numeric_limits<std::uint32_t>::max() - first) {
      throw std::bad_alloc();
    }
    line.entries.assign(line.names.size(), Entry{});
    reserveFiles(line.names.size());
  }
  lines_.push_back(std::move(line));
  lineOpen_ = true;
}

void PendingDeletions::endLine() {
  lineOpen_ = false;
  if (!lines_.empty() && !lines_.back().noted) lines_.pop_back();
}

std::optional<std::uint64_t> PendingDeletions::packedEnd(const FileIdentity& identity) const {
  if (table_.empty()) return std::nullopt;
  std::uint32_t slot = table_[slotOf(identity)];
  if (slot == 0) return std::nullopt;
  return endOf(entryNumbered(slot - 1));
}

void PendingDeletions::note(std::size_t index, const FileVersion& version,
                            std::uint64_t messageEnd) {
  Line& line = lines_.back();
  Entry& entry = line.entries[index];
  entry.inode = version.identity.inode;
  entry.size = version.size;
  entry.modified = version.modifiedNanoseconds;
  entry.endAndDevice =
      deviceIndex(version.identity.device) << kEndBits | std::min(messageEnd, kEndMask);
  line.noted = true;
}

void PendingDeletions::packed(std::size_t index, std::uint64_t messageEnd) {
  Line& line = lines_.back();
  Entry& entry = line.entries[index];
  std::uint64_t device = entry.endAndDevice >> kEndBits;
  entry.endAndDevice = device << kEndBits | std::min(messageEnd, kEndMask);
  // The table has room for every name of the line: no allocation here,
  // after the message has been written.
  std::size_t slot = slotOf(FileIdentity{devices_[device], entry.inode});
  if (table_[slot] == 0) {
    table_[slot] = line.first + static_cast<std::uint32_t>(index) + 1;
    ++files_;
  }
}

void PendingDeletions::forget(std::size_t index) { lines_.back().entries[index] = Entry{}; }

void PendingDeletions::carryOut(
    std::uint64_t publishedEnd,
    const std::function<void(const std::string& path, const FileVersion& version)>& remove) {
  bool beyond = false;
  for (const Line& line : lines_) {
    for (std::size_t i = 0; i < line.entries.size() && !beyond; ++i) {
      const Entry& entry = line.entries[i];
      std::uint64_t device = entry.endAndDevice >> kEndBits;
      if (device == kNoDevice) continue;
      if (endOf(entry) > publishedEnd) {
        beyond = true;
        break;
      }
      std::string path = line.prefix;
      path += line.names[i];
      remove(path, FileVersion{{devices_[device], entry.inode}, entry.size, entry.modified});
    }
    if (beyond) break;
  }
  std::vector<Line>().swap(lines_);
  lineOpen_ = false;
  std::vector<std::uint64_t>().swap(devices_);
  std::vector<std::uint32_t>().swap(table_);
  files_ = 0;
}

std::uint64_t PendingDeletions::deviceIndex(std::uint64_t device) {
  auto found = std::find(devices_.begin(), devices_.end(), device);
  if (found != devices_.end()) return static_cast<std::uint64_t>(found - devices_.begin());
  if (devices_.size() >= kNoDevice) throw std::bad_alloc();
  devices_.push_back(device);
  return devices_.size() - 1;
}

std::size_t PendingDeletions::slotOf(const FileIdentity& identity) const {
  std::size_t slot = FileIdentityHash{}(identity) % table_.size();
  while (table_[slot] != 0) {
    const Entry& entry = entryNumbered(table_[slot] - 1);
    if (entry.inode == identity.inode &&
        devices_[entry.endAndDevice >> kEndBits] == identity.device) {
      break;
    }
    slot = slot + 1 == table_.size() ? 0 : slot + 1;
  }
  return slot;
}

const PendingDeletions::Entry& PendingDeletions::entryNumbered(std::uint32_t number) const {
  // The last line whose first entry is at or before `number`: the entries
  // numbered there are all in one line.
  auto after = std::upper_bound(lines_.begin(), lines_.end(), number,
                                [](std::uint32_t n, const Line& line) { return n < line.first; });
  const Line* line = &*(after - 1);
  while (number - line->first >= line->entries.size()) --line;
  return line->entries[number - line->first];
}

void PendingDeletions::reserveFiles(std::size_t count) {
  std::size_t needed = files_ + count;
  // At most three slots in four are taken, so that a probe ends soon.
  if (needed <= table_.size() / 4 * 3) return;
  std::vector<std::uint32_t> old(needed / 3 * 4 + 16, 0);
  old.swap(table_);
  for (std::uint32_t slot : old) {
    if (slot == 0) continue;
    const Entry& entry = entryNumbered(slot - 1);
    table_[slotOf(FileIdentity{devices_[entry.endAndDevice >> kEndBits], entry.inode})] = slot;
  }
}

}  // namespace postbag
