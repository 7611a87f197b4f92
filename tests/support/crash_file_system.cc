/*
 * Models a disk as directories that map names to inode numbers and inodes that hold bytes, each
 * with a visible and a durable side. Calls change the visible side at once; sync() carries a
 * file's bytes over to the durable side, publish() a directory's names, and crash() copies the
 * durable side back. Open output files hold an inode number, not a name, so they go on working
 * after a rename, a removal or a crash. Changes are reported through changed() once the tables
 * hold them, so its callback sees the state of that moment.
 */
#include "support/crash_file_system.h"

#include <algorithm>
#include <cerrno>

#include "platform/directory_search.h"
#include "text/path_parts.h"

namespace postbag::testkit {
namespace {

// One device for every file, so two identities differ exactly when their inode numbers do.
constexpr std::uint64_t kDevice = 7;

std::string parentOf(const std::string& path) { return std::string(splitPath(path).directory); }

std::string nameOf(const std::string& path) { return std::string(splitPath(path).name); }

// Holds a copy of the bytes taken at opening: later writes, removals and crashes do not reach a
// reader that is already open.
class CrashSourceFile : public SourceFile {
 public:
  CrashSourceFile(std::string bytes, FileVersion version)
      : bytes_(std::move(bytes)), version_(version) {}
  FileError read(char* buffer, std::size_t size, std::size_t* got) override {
    // `at_` never passes the size, so the subtraction cannot wrap. At the end this gives 0 bytes
    // and success, which is how a reader learns of the end.
    std::size_t n = std::min(size, bytes_.size() - at_);
    bytes_.copy(buffer, n, at_);
    at_ += n;
    *got = n;
    return {};
  }
  FileError rewind() override {
    at_ = 0;
    return {};
  }
  FileVersion version() const override { return version_; }

 private:
  std::string bytes_;
  FileVersion version_;
  std::size_t at_ = 0;
};

}  // namespace

// Stands outside the unnamed namespace because the header names it as a friend; inside, it would
// be another class without access to the inodes. It refers to the file system, which must outlive
// it.
class CrashOutputFile : public OutputFile {
 public:
  CrashOutputFile(CrashFileSystem& system, std::uint64_t inode, std::string path)
      : system_(system), inode_(inode), path_(std::move(path)) {}

  FileError write(const char* data, std::size_t size, std::size_t* written) override {
    *written = 0;
    if (closed_) return systemError(EBADF);
    // The limit counts bytes written to all files together, and truncating or removing gives none
    // back. With a limit of 10 and 8 written, a write of 5 stores 2 and returns ENOSPC with
    // *written at 2. The min keeps the subtraction from wrapping when a test lowers the limit
    // below what was written.
    std::uint64_t room = system_.writeLimit - std::min(system_.writeLimit, system_.bytesWritten_);
    std::size_t put = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
    std::string& visible = file().visible;
    // A crash can leave the file shorter than the offset. After 6 unsynced bytes and a crash, a
    // write of 2 goes to offset 6 and the gap becomes six zero bytes; without the resize, replace
    // would throw.
    if (visible.size() < offset_ + put) visible.resize(offset_ + put, '\0');
    visible.replace(offset_, put, data, put);
    offset_ += put;
    system_.bytesWritten_ += put;
    file().modified = ++system_.clock_;
    system_.changed("write " + path_);
    *written = put;
    return put < size ? systemError(ENOSPC) : FileError{};
  }
  FileError truncate(std::uint64_t size) override {
    if (closed_) return systemError(EBADF);
    file().visible.resize(size, '\0');
    // The next write continues at the new end.
    offset_ = size;
    system_.changed("truncate " + path_);
    return {};
  }
  FileError sync() override {
    if (closed_) return systemError(EBADF);
    // Makes the bytes durable but not the name: a new file that was synced and never published is
    // still gone after a crash.
    file().durable = file().visible;
    system_.changed("sync " + path_);
    return {};
  }
  FileError close() override {
    bool wasOpen = !closed_;
    closed_ = true;
    return wasOpen ? FileError{} : systemError(EBADF);
  }
  FileIdentity identity() const override { return FileIdentity{kDevice, inode_}; }

 private:
  // Inodes are never erased, so this finds the file even when no name leads to it any more.
  CrashFileSystem::Inode& file() { return system_.inodes_.at(inode_); }

  CrashFileSystem& system_;
  std::uint64_t inode_;
  std::string path_;  // the name it was created under, for the operation log
  std::uint64_t offset_ = 0;
  bool closed_ = false;
};

CrashFileSystem::CrashFileSystem() { directories_[""]; }

std::uint64_t CrashFileSystem::newInode(bool directory, const std::string& contents) {
  std::uint64_t inode = nextInode_++;
  inodes_[inode] = Inode{directory, contents, contents, ++clock_};
  return inode;
}

// A directory is entered twice: as an inode under its name in the parent, which lets openSource
// answer EISDIR, and as a table of its own. The parent must have been added before, or at()
// throws.
void CrashFileSystem::addDirectory(const std::string& path) {
  std::uint64_t inode = newInode(true, {});
  Directory& parent = directories_.at(parentOf(path));
  parent.durable[nameOf(path)] = parent.visible[nameOf(path)] = inode;
  directories_[path];
}

void CrashFileSystem::addFile(const std::string& path, const std::string& contents) {
  std::uint64_t inode = newInode(false, contents);
  Directory& parent = directories_.at(parentOf(path));
  parent.durable[nameOf(path)] = parent.visible[nameOf(path)] = inode;
}

// Names and bytes come from the same side. A file written with "abc" and published without a sync
// is therefore listed by durableFiles() under its new name with empty contents.
CrashFileSystem::Files CrashFileSystem::files(bool durable) const {
  Files files;
  for (const auto& [path, directory] : directories_) {
    // A directory made during the run does not happen here: every one is
    // added before it.
    for (const auto& [name, inode] : durable ? directory.durable : directory.visible) {
      const Inode& node = inodes_.at(inode);
      if (node.directory) continue;
      files[path.empty() ? name : path + "/" + name] = durable ? node.durable : node.visible;
    }
  }
  return files;
}

CrashFileSystem::Files CrashFileSystem::visibleFiles() const { return files(false); }
CrashFileSystem::Files CrashFileSystem::durableFiles() const { return files(true); }

void CrashFileSystem::crash() {
  for (auto& [path, directory] : directories_) directory.visible = directory.durable;
  for (auto& [inode, node] : inodes_) node.visible = node.durable;
  // Logged directly, so afterChange is not called for the crash itself, though the entry counts in
  // the numbers of later changes.
  operations.push_back("crash");
}

void CrashFileSystem::changed(const std::string& what) {
  operations.push_back(what);
  if (afterChange) afterChange(operations.size());
}

CrashFileSystem::Directory* CrashFileSystem::directoryOf(const std::string& path) {
  auto found = directories_.find(parentOf(path));
  return found == directories_.end() ? nullptr : &found->second;
}

const std::uint64_t* CrashFileSystem::visibleInode(const std::string& path) {
  Directory* directory = directoryOf(path);
  if (directory == nullptr) return nullptr;
  auto found = directory->visible.find(nameOf(path));
  return found == directory->visible.end() ? nullptr : &found->second;
}

bool CrashFileSystem::exists(const std::string& path) {
  return directories_.contains(path) || visibleInode(path) != nullptr;
}

FileError CrashFileSystem::openSource(const std::string& path, std::unique_ptr<SourceFile>* file) {
  file->reset();
  const std::uint64_t* inode = visibleInode(path);
  if (inode == nullptr) return systemError(ENOENT);
  if (inodes_.at(*inode).directory) return systemError(EISDIR);
  const Inode& node = inodes_.at(*inode);
  FileVersion version{{kDevice, *inode}, node.visible.size(), node.modified};
  *file = std::make_unique<CrashSourceFile>(node.visible, version);
  return {};
}

FileError CrashFileSystem::openConfiguration(const std::string& path,
                                             std::unique_ptr<SourceFile>* file) {
  return openSource(path, file);
}

FileError CrashFileSystem::createExclusive(const std::string& path,
                                           std::unique_ptr<OutputFile>* file) {
  file->reset();
  Directory* directory = directoryOf(path);
  if (directory == nullptr) return systemError(ENOENT);
  if (exists(path)) return systemError(EEXIST);
  std::uint64_t inode = newInode(false, {});
  // Entered on the visible side alone, so a crash before the directory is synced loses the name.
  directory->visible[nameOf(path)] = inode;
  changed("create " + path);
  *file = std::make_unique<CrashOutputFile>(*this, inode, path);
  return {};
}

FileError CrashFileSystem::createTemporary(const std::string& stem, std::string* path,
                                           std::unique_ptr<OutputFile>* file) {
  FileError error;
  // Any failure moves on to the next number, not just a name already taken; after 100 attempts the
  // last error is returned and the path is empty.
  for (int attempt = 0; attempt < 100; ++attempt) {
    *path = stem + ".1." + std::to_string(attempt) + ".tmp";
    error = createExclusive(*path, file);
    if (error.ok()) return error;
  }
  path->clear();
  return error;
}

FileError CrashFileSystem::publish(const std::string& from, const std::string& to,
                                   bool* leftVisible) {
  *leftVisible = false;
  const std::uint64_t* inode = visibleInode(from);
  Directory* directory = directoryOf(to);
  if (inode == nullptr || directory == nullptr) return systemError(ENOENT);
  if (directoryOf(from) != directory) return systemError(EXDEV);
  if (exists(to)) return systemError(EEXIST);
  // Copied before the erase, because `inode` points into the map entry that the erase destroys.
  std::uint64_t moved = *inode;
  directory->visible.erase(nameOf(from));
  directory->visible[nameOf(to)] = moved;
  changed("publish " + from + " " + to);
  // As with a real directory sync, all names in the directory become durable, including earlier
  // creations and removals of other files. The change reported just before lets a test see the new
  // name visible while a crash would still bring back the old names.
  directory->durable = directory->visible;
  changed("sync directory " + parentOf(to));
  return {};
}

// Takes away the visible name only: a durable file comes back after a crash unless a later
// publish() in its directory has made the removal durable.
FileError CrashFileSystem::remove(const std::string& path) {
  Directory* directory = directoryOf(path);
  if (directory == nullptr || directory->visible.erase(nameOf(path)) == 0) {
    return systemError(ENOENT);
  }
  changed("remove " + path);
  return {};
}

FileError CrashFileSystem::removeIfUnchanged(const std::string& path, const FileVersion& version) {
  const std::uint64_t* inode = visibleInode(path);
  if (inode == nullptr) return systemError(ENOENT);
  const Inode& node = inodes_.at(*inode);
  FileVersion now{{kDevice, *inode}, node.visible.size(), node.modified};
  // The error number is 0 because this refusal comes from the comparison, not from a system call.
  if (!(now == version)) return FileError{0, "changed after it was read"};
  return remove(path);
}

FileError CrashFileSystem::searchFiles(std::string_view spec, NameList* found) {
  PathParts parts = splitPath(spec);
  std::string directory(parts.directory);
  std::string pattern(parts.name);
  NameList& names = *found;
  names.clear();
  auto listed = directories_.find(directory);
  // A directory that does not exist is no error: the list is empty, as when nothing matches.
  if (listed == directories_.end()) return {};
  for (const auto& [name, inode] : listed->second.visible) {
    if (name[0] != '.' && !inodes_.at(inode).directory && matchesNamePattern(name, pattern)) {
      names.add(name);
    }
  }
  return {};  // a std::map keeps the names in ascending byte order
}

}  // namespace postbag::testkit
