// run_timed: runs one command and prints how long it took and how much
// memory it held, for bench/run.
//
//   run_timed RESULT_FILE [NAME=VALUE...] COMMAND [ARGUMENT...]
//
// Runs COMMAND with the NAME=VALUE pairs added to its environment (and to its
// environment only) and appends one line to RESULT_FILE: the wall time in microseconds, the peak
// resident set of the command in KiB (getrusage of the waited child) and its
// exit status. The command's own output is left where it goes.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long long nowMicroseconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1'000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: run_timed RESULT_FILE [NAME=VALUE...] COMMAND [ARGUMENT...]\n");
    return 2;
  }
  std::FILE* result = std::fopen(argv[1], "ae");
  if (result == nullptr) {
    std::fprintf(stderr, "run_timed: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  int command = 2;
  while (command < argc && std::strchr(argv[command], '=') != nullptr) ++command;
  if (command == argc) {
    std::fprintf(stderr, "run_timed: no command\n");
    return 2;
  }
  long long start = nowMicroseconds();
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "run_timed: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    for (int i = 2; i < command; ++i) putenv(argv[i]);
    execvp(argv[command], argv + command);
    std::fprintf(stderr, "run_timed: %s: %s\n", argv[command], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "run_timed: wait4: %s\n", std::strerror(errno));
      return 2;
    }
  }
  long long elapsed = nowMicroseconds() - start;
  int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(result, "%lld %ld %d\n", elapsed, usage.ru_maxrss, exitStatus);
  return std::fclose(result) == 0 ? 0 : 2;
}
