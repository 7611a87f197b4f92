/*
 * Replays a recorded trace of file system calls and works out which directory trees a crash could
 * leave behind. The text is parsed into operations by readTrace, and apply feeds them one by one
 * into the model, which keeps for each inode and directory a durable state plus an ordered list of
 * unsynced changes. Successful fsyncs fold changes into the durable state, while slots lists what
 * is still open at that moment. The crashState method takes one choice per slot, in the same order
 * and with no apply in between, and builds the resulting tree.
 */
#include "crash_model.h"

#include <fcntl.h>

#include <sstream>
#include <stdexcept>

#include "text/path_parts.h"

namespace postbag::crash {
namespace {

constexpr std::uint64_t kBlockSize = 4096;
constexpr std::size_t kAbridged = 120;
// More unsynced blocks than this in one file are too many subsets to choose
// among; the workloads stay well below it.
constexpr std::size_t kMostReorderedBlocks = 24;

// Two digits make one byte, so "4a6f" gives the two bytes 0x4a and 0x6f. The result may hold NUL
// bytes, which std::string carries without trouble.
std::string unhex(const std::string& hex) {
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return bytes;
}

void applyChange(std::string& content, bool truncate, std::uint64_t offset,
                 const std::string& bytes) {
  if (truncate) {
    // For a truncation the offset is the new length. A longer length than the present one extends
    // the content with zero bytes.
    content.resize(offset, '\0');
    return;
  }
  // A write past the end leaves a zero-filled gap: two bytes written at offset 5 of a 2-byte file
  // give 7 bytes, with zeros at 2 to 4. In crashState the gap can also come from an earlier block
  // that was not kept. Growing first also keeps the replace below within bounds.
  if (content.size() < offset + bytes.size()) content.resize(offset + bytes.size(), '\0');
  content.replace(offset, bytes.size(), bytes);
}

// Marks the changes that a failed sync covered as undecided for good.
template <typename Changes>
void leaveUndecided(Changes& changes) {
  for (auto& change : changes) {
    // Changes that an earlier sync settled stay settled; a later failure does not take them back.
    if (!change.settled) change.undecided = true;
  }
}

// Settles the changes a successful sync makes durable; true when none of
// them is undecided, so that all of them can be folded into what is durable.
template <typename Changes>
bool settle(Changes& changes) {
  bool clean = true;
  for (auto& change : changes) {
    if (change.undecided) {
      clean = false;
    } else {
      // The loop goes on after an undecided change, because later changes that this sync covers
      // still become certain. With one undecided change followed by a fresh one, the fresh one is
      // settled but stays in the list, since it has to be replayed after the undecided one in its
      // original order.
      change.settled = true;
    }
  }
  return clean;
}

// How many of `changes` a crash still chooses among.
template <typename Changes>
int choosable(const Changes& changes) {
  int n = 0;
  // Undecided changes count as open, exactly like those no sync has covered yet.
  for (const auto& change : changes) n += change.settled ? 0 : 1;
  return n;
}

// Being noreturn matters to the callers: several go on to use an inode index that would be -1 if
// this came back.
[[noreturn]] void unmodelled(const TraceOperation& operation, const std::string& why) {
  throw std::runtime_error("cannot model \"" + operation.line + "\": " + why);
}

}  // namespace

// Drops empty and "." parts, so "./a//b/" becomes "a/b" and "." becomes the empty string, the key
// of the top directory. A leading slash is lost as well, which is why apply tests the raw path to
// tell whether a name lies outside. A ".." part is kept as it stands.
std::string normalPath(const std::string& path) {
  std::string out;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    at = slash + 1;
  }
  return out;
}

std::string parentOf(const std::string& path) { return std::string(splitPath(path).directory); }

std::string baseName(const std::string& path) { return std::string(splitPath(path).name); }

std::vector<TraceOperation> readTrace(const std::string& text) {
  std::vector<TraceOperation> trace;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    TraceOperation op;
    // Only the copy used in error messages is shortened; the fields are read from the whole line.
    op.line = line.size() > kAbridged ? line.substr(0, kAbridged) + "..." : line;
    fields >> op.verb;
    if (op.verb == "open") {
      fields >> op.fd >> op.flags >> op.path;
      // An open has no separate result field: the descriptor is the result, and a negative one
      // means the call failed.
      op.result = op.fd;
    } else if (op.verb == "write" || op.verb == "pwrite") {
      std::string hex;
      fields >> op.fd >> op.offset >> op.result >> hex;
      op.bytes = unhex(hex);
    } else if (op.verb == "ftruncate") {
      fields >> op.fd >> op.offset >> op.result;
    } else if (op.verb == "fsync" || op.verb == "close") {
      fields >> op.fd >> op.result;
    } else if (op.verb == "sync_file_range") {
      std::uint64_t length = 0;
      unsigned flags = 0;
      // Length and flags are read only to reach the result behind them.
      fields >> op.fd >> op.offset >> length >> flags >> op.result;
    } else if (op.verb == "rename") {
      fields >> op.path >> op.target >> op.flags >> op.result;
    } else if (op.verb == "link") {
      fields >> op.path >> op.target >> op.result;
    } else if (op.verb == "unlink" || op.verb == "mkdir") {
      fields >> op.path >> op.result;
    } else {
      throw std::runtime_error("trace line of an unmodelled call: " + op.line);
    }
    // A single check after all branches is enough, because a stream that failed on one field stays
    // failed for those after it.
    if (fields.fail()) throw std::runtime_error("malformed trace line: " + op.line);
    trace.push_back(std::move(op));
  }
  return trace;
}

// Without subsets the choice is a count of leading operations. With subsets it is a bit mask in
// which bit i stands for operation i + 1, so choice 5 of 3 operations reads "{1,3} of 3".
std::string ChoiceSlot::describe(int choice) const {
  std::string text = what + ": ";
  if (!subsets) {
    return text + std::to_string(choice) + " of " + std::to_string(operations) +
           " unsynced operations persist";
  }
  std::string kept;
  for (int i = 0; i < operations; ++i) {
    if (choice & (1 << i)) kept += (kept.empty() ? "" : ",") + std::to_string(i + 1);
  }
  return text + "unsynced operations {" + kept + "} of " + std::to_string(operations) + " persist";
}

// Everything in the initial tree counts as durable, so no change is recorded for it. Directories
// must come parent first, the empty path leading, since at() throws for a parent that has not been
// entered yet.
CrashModel::CrashModel(const Tree& initial, bool reorderBlocks) : reorderBlocks_(reorderBlocks) {
  for (const std::string& path : initial.directories) {
    inodes_.push_back(Inode{true, {}, {}, {}});
    int inode = static_cast<int>(inodes_.size()) - 1;
    directories_[path].inode = inode;
    names_[path] = inode;
    if (!path.empty()) directories_.at(parentOf(path)).durable[baseName(path)] = inode;
  }
  for (const auto& [path, content] : initial.files) {
    inodes_.push_back(Inode{false, content, content, {}});
    int inode = static_cast<int>(inodes_.size()) - 1;
    names_[path] = inode;
    directories_.at(parentOf(path)).durable[baseName(path)] = inode;
  }
}

// Looks a name up as the running program sees it, synced or not; -1 means there is no such name.
int CrashModel::inodeAt(const std::string& path) const {
  auto found = names_.find(path);
  return found == names_.end() ? -1 : found->second;
}

CrashModel::Directory& CrashModel::directoryOf(const std::string& path) {
  auto found = directories_.find(parentOf(path));
  if (found == directories_.end()) throw std::runtime_error("no directory holds " + path);
  return found->second;
}

void CrashModel::addEntry(const std::string& path, int inode) {
  // The name is visible at once through names_, but on disk it hangs on the parent directory's
  // unsynced list until that directory is synced.
  directoryOf(path).unsynced.push_back({{}, baseName(path), inode});
  names_[path] = inode;
}

void CrashModel::write(int inode, std::uint64_t offset, const std::string& bytes) {
  Inode& file = inodes_[inode];
  applyChange(file.current, false, offset, bytes);
  // Cut at block boundaries: a crash may keep the first blocks of a write.
  std::uint64_t at = 0;
  while (at < bytes.size()) {
    // The end of the block that holds the current position. For 200 bytes at offset 4000 the first
    // pass takes 96 bytes up to 4096, and the second takes the other 104 from 4096 on.
    std::uint64_t blockEnd = ((offset + at) / kBlockSize + 1) * kBlockSize;
    std::uint64_t take = std::min<std::uint64_t>(bytes.size() - at, blockEnd - offset - at);
    file.unsynced.push_back({false, offset + at, bytes.substr(at, take)});
    at += take;
  }
}

void CrashModel::apply(const TraceOperation& op) {
  const std::string& verb = op.verb;
  std::string path = normalPath(op.path);
  if (verb == "open") {
    if (op.fd < 0) return;
    bool inside = !op.path.empty() && op.path[0] != '/';
    // Outside names get -1, and open_ keeps that value too, so that later calls on the descriptor
    // are recognised instead of being reported as never opened.
    int inode = inside ? inodeAt(path) : -1;
    bool writes = (op.flags & O_ACCMODE) != O_RDONLY || (op.flags & (O_CREAT | O_TRUNC));
    // A file made outside only to be read (the MSGID serial lock file in a
    // fresh /run/lock) holds no data a crash could lose.
    if (!inside && (op.flags & O_ACCMODE) == O_RDONLY && (op.flags & O_TRUNC) == 0) writes = false;
    if (writes && !inside) unmodelled(op, "a file written outside the run's directory");
    if (inode < 0 && writes) {
      if (!(op.flags & O_CREAT)) unmodelled(op, "opened for writing a file that is not there");
      inodes_.push_back(Inode{});
      inode = static_cast<int>(inodes_.size()) - 1;
      addEntry(path, inode);
    }
    // Truncating a file that is already empty changes nothing, so no change is recorded that would
    // only add equal crash states.
    if (inode >= 0 && (op.flags & O_TRUNC) && !inodes_[inode].current.empty()) {
      inodes_[inode].current.clear();
      inodes_[inode].unsynced.push_back({true, 0, {}});
    }
    open_[op.fd] = inode;
    return;
  }
  if (verb == "close") {
    open_.erase(op.fd);
    return;
  }
  if (verb == "write" || verb == "pwrite" || verb == "ftruncate" || verb == "fsync" ||
      verb == "sync_file_range") {
    auto found = open_.find(op.fd);
    if (found == open_.end()) unmodelled(op, "a descriptor that was never opened");
    int inode = found->second;
    // A failed write or ftruncate leaves no trace in the model. A failed sync does: what it
    // covered may or may not have reached the disk, and no later sync settles that.
    if (op.result < 0) {
      if (inode >= 0 && (verb == "fsync" || verb == "sync_file_range")) {
        if (inodes_[inode].directory) {
          for (auto& [dirPath, directory] : directories_) {
            if (directory.inode == inode) leaveUndecided(directory.unsynced);
          }
        } else {
          leaveUndecided(inodes_[inode].unsynced);
        }
      }
      return;
    }
    if (inode < 0) {
      if (verb == "fsync" || verb == "sync_file_range") return;
      unmodelled(op, "a write to a file outside the run's directory");
    }
    Inode& node = inodes_[inode];
    if (verb == "write" || verb == "pwrite") {
      write(inode, op.offset, op.bytes);
    } else if (verb == "ftruncate") {
      applyChange(node.current, true, op.offset, {});
      // The truncation joins the same list as the writes, because replaying them in another order
      // would give other contents.
      node.unsynced.push_back({true, op.offset, {}});
    } else if (verb == "fsync") {
      // A successful sync_file_range reaches none of these branches, so it makes nothing durable
      // here.
      if (node.directory) {
        for (auto& [dirPath, directory] : directories_) {
          if (directory.inode != inode || !settle(directory.unsynced)) continue;
          // Folded in the order of the calls: for a file created as "a" and renamed to "b", the
          // entry "a" is added first and then replaced by "b".
          for (const EntryChange& change : directory.unsynced) {
            if (!change.removed.empty()) directory.durable.erase(change.removed);
            if (!change.added.empty()) directory.durable[change.added] = change.inode;
          }
          directory.unsynced.clear();
        }
      } else if (settle(node.unsynced)) {
        // Copying is enough because current is always durable with every unsynced change applied
        // in order, and none of them is left out here.
        node.durable = node.current;
        node.unsynced.clear();
      }
    }
    return;
  }
  if (op.result != 0) return;
  // Names outside the run's directory (libfaketime's shared memory) hold
  // nothing of the run.
  auto outside = [](const std::string& name) { return name.starts_with('/'); };
  if (outside(op.path) && (op.target.empty() || outside(op.target))) return;
  if (verb == "rename") {
    std::string target = normalPath(op.target);
    if (parentOf(path) != parentOf(target)) unmodelled(op, "a rename between directories");
    int inode = inodeAt(path);
    if (inode < 0) unmodelled(op, "a rename of a name that is not there");
    // Removal and addition form one change, so a crash keeps both or neither and never shows the
    // file under no name or under both because of the rename.
    directoryOf(path).unsynced.push_back({baseName(path), baseName(target), inode});
    names_.erase(path);
    names_[target] = inode;
  } else if (verb == "link") {
    int inode = inodeAt(path);
    if (inode < 0) unmodelled(op, "a link to a name that is not there");
    addEntry(normalPath(op.target), inode);
  } else if (verb == "unlink") {
    if (inodeAt(path) < 0) unmodelled(op, "an unlink of a name that is not there");
    // Only the name goes. The inode stays in inodes_, since a crash may bring the durable entry
    // back and its contents are then needed; the -1 is never read because nothing is added.
    directoryOf(path).unsynced.push_back({baseName(path), {}, -1});
    names_.erase(path);
  } else if (verb == "mkdir") {
    inodes_.push_back(Inode{true, {}, {}, {}});
    int inode = static_cast<int>(inodes_.size()) - 1;
    // The new directory starts with no durable entries, and its own name is an unsynced change in
    // the parent. A file inside it therefore survives for certain only once both directories have
    // been synced.
    directories_[path].inode = inode;
    addEntry(path, inode);
  }
}

std::vector<ChoiceSlot> CrashModel::slots() const {
  std::vector<ChoiceSlot> slots;
  for (const auto& [path, directory] : directories_) {
    if (int n = choosable(directory.unsynced); n > 0) {
      slots.push_back({"directory " + (path.empty() ? std::string(".") : path), n, false, n});
    }
  }
  for (std::size_t i = 0; i < inodes_.size(); ++i) {
    std::size_t n = static_cast<std::size_t>(choosable(inodes_[i].unsynced));
    if (n == 0) continue;
    std::string name;
    for (const auto& [path, inode] : names_) {
      // A file with several links is shown under the last name visited, and one whose names are
      // all gone under its inode number.
      if (inode == static_cast<int>(i)) name = path;
    }
    if (reorderBlocks_ && n > kMostReorderedBlocks) {
      throw std::runtime_error("too many unsynced blocks in " + name + " to reorder");
    }
    // The count is the highest valid choice, with 0 meaning that none of the open changes
    // persists. Three blocks give 0 to 7 as masks when reordering, or 0 to 3 as a prefix length
    // otherwise. The limit above keeps the shift within an int.
    int count = reorderBlocks_ ? (1 << n) - 1 : static_cast<int>(n);
    slots.push_back({"file " + (name.empty() ? "#" + std::to_string(i) : name), count,
                     reorderBlocks_, static_cast<int>(n)});
  }
  return slots;
}

Tree CrashModel::crashState(const std::vector<int>& choices) const {
  // Slots come in the order slots() gives: directories, then files.
  std::size_t next = 0;
  std::map<std::string, std::map<std::string, int>> entries;
  for (const auto& [path, directory] : directories_) {
    std::map<std::string, int> kept = directory.durable;
    int take = choosable(directory.unsynced) > 0 ? choices.at(next++) : 0;
    int chosen = 0;
    for (const EntryChange& change : directory.unsynced) {
      // Settled changes are applied whatever the choice and do not use it up, as the short circuit
      // skips the increment. With take 2, the first two open changes are kept and the later open
      // ones dropped.
      if (!change.settled && chosen++ >= take) continue;
      if (!change.removed.empty()) kept.erase(change.removed);
      if (!change.added.empty()) kept[change.added] = change.inode;
    }
    entries[path] = std::move(kept);
  }
  std::vector<std::string> contents(inodes_.size());
  for (std::size_t i = 0; i < inodes_.size(); ++i) {
    const Inode& node = inodes_[i];
    contents[i] = node.durable;
    // This has to skip the same files as slots() or the choices would shift. It does, because a
    // list is emptied once all its changes are settled, so one that is not empty holds at least
    // one open change.
    if (node.unsynced.empty()) continue;
    int choice = choices.at(next++);
    int k = 0;  // among the choosable changes
    for (const Change& change : node.unsynced) {
      // With three open changes, choice 5 keeps the first and third when blocks are reordered;
      // otherwise choice 2 keeps the first two.
      bool kept = change.settled || (reorderBlocks_ ? (choice >> k) & 1 : k < choice);
      if (!change.settled) ++k;
      if (kept) applyChange(contents[i], change.truncate, change.offset, change.bytes);
    }
  }
  // Walk from the top: a directory whose own entry did not persist takes
  // everything below it along.
  Tree tree;
  tree.directories.insert("");
  for (const auto& [path, kept] : entries) {
    // The map is sorted, so "a" is visited before "a/b" and a parent has already been accepted or
    // left out when its children come up.
    if (!tree.directories.contains(path)) continue;
    for (const auto& [name, inode] : kept) {
      std::string child = path.empty() ? name : path + "/" + name;
      if (inodes_[inode].directory) {
        tree.directories.insert(child);
      } else {
        tree.files[child] = contents[inode];
      }
    }
  }
  return tree;
}

}  // namespace postbag::crash
