#ifndef POSTBAG_TESTS_SUPPORT_E2E_H_
#define POSTBAG_TESTS_SUPPORT_E2E_H_

// Helpers for tests that run the built postbag executable in a fresh
// temporary directory and look only at what a user sees.

#include <string>
#include <vector>

namespace postbag::testing {

// Path of the built (sealed) postbag executable.
std::string postbagExecutable();

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` under this directory.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

struct RunOptions {
  std::string workingDirectory;          // empty: the current one
  std::vector<std::string> environment;  // NAME=VALUE, replacing inherited ones
  std::vector<std::string> wrapper;      // e.g. {"faketime", "1995-03-07 14:05:09"}
  long fileSizeLimit = -1;               // RLIMIT_FSIZE in bytes, SIGXFSZ ignored
};

// The inherited environment with each NAME=VALUE of `overrides` replacing
// the inherited NAME.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

// `wrapper`, then `program` and `arguments`: the words of one command line.
std::vector<std::string> commandLine(const std::vector<std::string>& wrapper,
                                     const std::string& program,
                                     const std::vector<std::string>& arguments);

// Runs `program` with `arguments` and waits for it.
RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const RunOptions& options = {});

// Runs the built postbag.
RunResult runPostbag(const std::vector<std::string>& arguments, const RunOptions& options = {});

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// Names in `directory`, sorted, "." and ".." left out.
std::vector<std::string> listDirectory(const std::string& directory);

// "" when equal, otherwise where and how `actual` first differs from `expected`.
std::string firstDifference(const std::string& expected, const std::string& actual);

}  // namespace postbag::testing

#endif  // POSTBAG_TESTS_SUPPORT_E2E_H_
