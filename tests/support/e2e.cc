/*
 * Runs a program in a child process and hands back its exit status and output, with small file
 * helpers for the tests around it. The argument and environment arrays are built before the fork,
 * so the child only has to redirect, apply the options and exec. Output is captured in files and
 * not in pipes, so the parent can wait first and read afterwards without a full pipe stalling the
 * child.
 */
#include "support/e2e.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace postbag::testing {

std::string postbagExecutable() { return POSTBAG_EXECUTABLE; }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/postbag-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy of the
  // pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // The overloads taking an error code do not throw; an exception leaving a destructor would end
  // the whole test process.
  std::error_code ignored;
  // Tests may leave read-only directories behind.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  // The iterator yields a directory before it opens it, so the permissions added in the body are
  // in place when increment() descends.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Changing permissions follows a symlink, which could lead to a directory outside this one.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The name keeps its "=", so an override HOME=/x replaces HOME=/root but leaves HOMEPAGE=y
    // alone.
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                  [&](const std::string& o) { return o.rfind(name, 0) == 0; });
    if (!overridden) environment.push_back(entry);
  }
  environment.insert(environment.end(), overrides.begin(), overrides.end());
  return environment;
}

std::vector<std::string> commandLine(const std::vector<std::string>& wrapper,
                                     const std::string& program,
                                     const std::vector<std::string>& arguments) {
  std::vector<std::string> words = wrapper;
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const RunOptions& options) {
  // Lives until the function returns, so the captured files are still there when they are read at
  // the end.
  TempDir capture;
  std::string outPath = capture / "stdout";
  std::string errPath = capture / "stderr";

  std::vector<std::string> argvStrings = commandLine(options.wrapper, program, arguments);
  std::vector<char*> argv;
  // These pointers lead into argvStrings, which must stay unchanged until the child has called
  // exec.
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> overrides = options.environment;
  if (!options.wrapper.empty()) {
    // A wrapper such as faketime preloads its library ahead of the sanitizer
    // runtime of a sanitized build, which the runtime would refuse.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept: detect_leaks=0 becomes
    // detect_leaks=0:verify_asan_link_order=0.
    overrides.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                        ":verify_asan_link_order=0");
  }
  std::vector<std::string> envStrings = environmentWith(overrides);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Opened before the chdir, so that a relative TMPDIR still leads to the capture directory.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
      _exit(126);
    // An ignored signal stays ignored across exec, so a write past the limit fails with EFBIG
    // instead of killing the program. The limit covers the captured output too, as that goes to
    // regular files.
    if (options.fileSizeLimit >= 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                   static_cast<rlim_t>(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // A program name without a slash is looked up in the PATH of the test process, not in the one
    // passed in envp.
    execvpe(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run and be flushed twice. A status of 127 means that exec failed, 126 that chdir
    // did.
    _exit(127);
  }
  int status = 0;
  // Repeats the wait when a signal interrupts it.
  while (waitpid(child, &status, 0) < 0) {
  }
  RunResult result;
  // A child killed by signal 9 gives 137, the same as one that exits with 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

RunResult runPostbag(const std::vector<std::string>& arguments, const RunOptions& options) {
  return runProgram(postbagExecutable(), arguments, options);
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

// lstat does not follow links, so a dangling symlink counts as existing.
bool fileExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDirectory(const std::string& directory) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, like one with nothing in it.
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

// Comparing "abc" with "ab" stops at offset 2 and reports expected byte 99 and actual byte -1.
std::string firstDifference(const std::string& expected, const std::string& actual) {
  std::size_t n = std::min(expected.size(), actual.size());
  std::size_t at = 0;
  while (at < n && expected[at] == actual[at]) ++at;
  if (at == n && expected.size() == actual.size()) return "";
  char text[160];
  auto byteAt = [](const std::string& s, std::size_t i) {
    // Going through unsigned char makes the byte 0xFF 255, so it cannot be mistaken for the -1
    // past the end.
    return i < s.size() ? static_cast<int>(static_cast<unsigned char>(s[i])) : -1;
  };
  std::snprintf(text, sizeof text,
                "first difference at offset %zu (0x%zx): expected byte %d, actual byte %d "
                "(-1: past the end); sizes %zu expected, %zu actual",
                at, at, byteAt(expected, at), byteAt(actual, at), expected.size(), actual.size());
  return text;
}

}  // namespace postbag::testing
