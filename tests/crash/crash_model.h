#ifndef POSTBAG_TESTS_CRASH_CRASH_MODEL_H_
#define POSTBAG_TESTS_CRASH_CRASH_MODEL_H_

// What a crash may leave of a recorded run.
//
// Persistence model: what a power loss just after operation k may leave.
//
//  - Everything present before the run is durable.
//  - File data: what a file held at its last fsync (or fdatasync) is
//    durable, size included. Writes since are cut into the 4096-byte blocks
//    they touch; of those blocks and of the truncates since, any subset may
//    persist, applied in the order they were made (blocks reach the disk out
//    of order). With in-order persistence only, just the prefixes of that
//    sequence may. sync_file_range makes nothing durable (it neither writes
//    metadata nor flushes the device cache).
//  - Directory entries: a name created, renamed, linked or removed is
//    durable only once its directory has been fsynced. Until then, of the
//    entry operations on one directory any prefix in the order they were
//    made may persist, independently of other directories and of file data.
//    A rename is atomic: either the old name or the new one. fsync of a file
//    makes its data and size durable, never its name.
//  - A failed sync is never made good: what a failed fsync covered (every
//    unsynced change of that file or directory; for a file also an error
//    from sync_file_range) stays undecided for good, as Linux marks the
//    pages of a failed write-back clean. A later fsync that succeeds makes
//    durable only the changes made since; the undecided ones may or may not
//    persist, in the same way as unsynced ones, in any crash after.
//
// The states a point allows are the product of a choice for every file and
// every directory with unsynced operations.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace postbag::crash {

// One recorded call; `result` is its return value (bytes for writes).
struct TraceOperation {
  std::string verb;  // open, write, pwrite, ftruncate, fsync, rename, ...
  int fd = -1;
  int flags = 0;
  std::uint64_t offset = 0;  // write offset, truncate length
  std::string path;          // open, unlink, mkdir; rename and link source
  std::string target;        // rename and link target
  std::string bytes;         // what a write put into the file
  long long result = 0;
  std::string line;  // as recorded, abridged, for reports
};

// Reads a trace written by the recorder; throws std::runtime_error on a line
// it does not know, so that no call goes unmodelled.
std::vector<TraceOperation> readTrace(const std::string& text);

// A file system tree: paths relative to the run's directory ("" is that
// directory itself), file contents by path.
struct Tree {
  std::set<std::string> directories;
  std::map<std::string, std::string> files;
};

// A place where a crash state makes a choice: how many of the unsynced
// operations of one file or one directory persist.
struct ChoiceSlot {
  std::string what;      // "file out/.postbag-..." or "directory out"
  int count = 0;         // choices are 0..count
  bool subsets = false;  // a choice is a bit set of the operations that persist
  int operations = 0;

  // What `choice` keeps, in words.
  std::string describe(int choice) const;
};

// Replays a trace over the tree it started from, keeping what is durable
// apart from what is not.
class CrashModel {
 public:
  // `reorderBlocks` lets unsynced blocks of a file persist out of order.
  CrashModel(const Tree& initial, bool reorderBlocks);

  // Applies the next recorded operation; throws std::runtime_error on one
  // that it cannot model.
  void apply(const TraceOperation& operation);

  // The choices a crash now has.
  std::vector<ChoiceSlot> slots() const;

  // The tree a crash now leaves with `choices` (one per slot).
  Tree crashState(const std::vector<int>& choices) const;

 private:
  // An unsynced change stays open to a crash's choice; a settled one was
  // made durable by a sync but follows undecided ones, so it keeps its place
  // in the order in which changes apply.
  struct Change {
    bool truncate = false;
    std::uint64_t offset = 0;  // write offset or new size
    std::string bytes;
    bool undecided = false;  // a sync of it failed
    bool settled = false;
  };
  struct Inode {
    bool directory = false;
    std::string durable;
    std::string current;
    std::vector<Change> unsynced;
  };
  struct EntryChange {
    std::string removed;  // names within the directory; empty when none
    std::string added;
    int inode = -1;
    bool undecided = false;
    bool settled = false;
  };
  struct Directory {
    int inode = -1;
    std::map<std::string, int> durable;
    std::vector<EntryChange> unsynced;
  };

  int inodeAt(const std::string& path) const;
  Directory& directoryOf(const std::string& path);
  void addEntry(const std::string& path, int inode);
  void write(int inode, std::uint64_t offset, const std::string& bytes);

  bool reorderBlocks_;
  std::vector<Inode> inodes_;
  std::map<std::string, Directory> directories_;  // by path
  std::map<std::string, int> names_;              // what the running program sees
  std::map<int, int> open_;                       // descriptor to inode
};

std::string normalPath(const std::string& path);
std::string parentOf(const std::string& path);
std::string baseName(const std::string& path);

}  // namespace postbag::crash

#endif  // POSTBAG_TESTS_CRASH_CRASH_MODEL_H_
