#include "support/waits.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace postbag::testkit {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks again: short beside any state a test waits for.
constexpr auto kLookAgain = std::chrono::milliseconds(1);

// The "MAJOR:MINOR:INODE" by which /proc/locks names the file at `path`
// (majors and minors in hex, at least two digits), or "" when there is none.
std::string lockedFileName(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return "";
  char name[64];
  std::snprintf(name, sizeof name, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  return name;
}

// How many FLOCK entries of `pid`, blocked or granted as `blocked` says,
// /proc/locks has on the file named `file` ("" for any).
int flockEntries(pid_t pid, const std::string& file, bool blocked) {
  // A line: "ID: [-> ]FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE START END".
  std::ifstream locks("/proc/locks");
  std::string line;
  int entries = 0;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, owner, name;
    fields >> id >> kind;
    bool waits = kind == "->";
    if (waits) fields >> kind;
    fields >> mode >> access >> owner >> name;
    if (waits != blocked || kind != "FLOCK" || owner != std::to_string(pid)) continue;
    if (file.empty() || name == file) ++entries;
  }
  return entries;
}

}  // namespace

bool waitUntil(const std::function<bool()>& observed, Clock::duration bound) {
  Clock::time_point end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (observed()) return true;
    std::this_thread::sleep_for(kLookAgain);
  }
  return observed();
}

int flocksHeld(pid_t pid, const std::string& path) {
  std::string file = lockedFileName(path);
  return file.empty() ? 0 : flockEntries(pid, file, false);
}

bool holdsFlock(pid_t pid, const std::string& path) { return flocksHeld(pid, path) > 0; }

bool blockedInFlock(pid_t pid, const std::string& path) {
  std::string file;
  if (!path.empty() && (file = lockedFileName(path)).empty()) return false;
  return flockEntries(pid, file, true) > 0;
}

bool waitingForInput(pid_t pid, const std::string& path) {
  std::string proc = "/proc/" + std::to_string(pid);
  // The first field is the number of the call the process is in; "running"
  // when it is in none.
  long call = -1;
  {
    std::ifstream syscall(proc + "/syscall");
    if (!(syscall >> call)) return false;
  }
  if (call != SYS_read && call != SYS_readv && call != SYS_ppoll && call != SYS_pselect6) {
    return false;
  }
  std::error_code ignored;
  std::filesystem::path target = std::filesystem::canonical(path, ignored);
  if (ignored) return false;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ignored)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable) == target) return true;
  }
  return false;
}

bool blockedOpeningFifo(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string function;
  return static_cast<bool>(std::getline(wchan, function)) && function == "wait_for_partner";
}

}  // namespace postbag::testkit
