/*
 * Creates throwaway directories and does whole-file work on real files through POSIX calls and the
 * standard library. Setup steps that fail, such as a write or a mkdir, throw, while the readers
 * and queries answer with an empty or false result. The TempDir destructor swallows errors
 * instead.
 */
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace postbag::testkit {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/postbag-test-XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable, zero-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  // The iterator yields a directory before it descends into it, so adding owner rights here lets
  // the next increment list it. Symlinks are skipped because changing permissions follows them,
  // possibly out of this tree.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as "", just like an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
  // lstat does not follow links, so a dangling symlink counts as existing.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDirectory(const std::string& directory) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list.
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void makeDirectories(const TempDir& dir, const std::vector<std::string>& relatives) {
  for (const std::string& relative : relatives) {
    // mkdir makes one level and fails on an existing name, so list "a" before "a/b".
    if (mkdir((dir / relative).c_str(), 0755) != 0) {
      throw std::runtime_error("cannot make directory " + dir / relative);
    }
  }
}

void backdate(const std::string& path, int seconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const timespec when[2] = {{now.tv_sec - seconds, 0}, {now.tv_sec - seconds, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), when, 0) != 0) {
    throw std::runtime_error("cannot backdate " + path);
  }
}

bool reachableByOthers(const std::string& path) {
  // Starting at 1 skips the root. For /a/b/c this checks /a and /a/b, but not c itself.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    struct stat st {};
    if (::stat(path.substr(0, slash).c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace postbag::testkit
