/* stop_window_shim: a preload library that sends the program a signal at
 * the moment it has just opened a given path, before it makes any other
 * call: the window between an open and the blocking read that follows it.
 *
 *   POSTBAG_SIGNAL_AFTER_OPEN=PATH [POSTBAG_SIGNAL_NUMBER=N]
 *   [POSTBAG_SIGNAL_LOG=FILE] LD_PRELOAD=libstop_window_shim.so COMMAND...
 *
 * Once an open of PATH (compared as the program passed it) has succeeded,
 * the signal N (SIGTERM unless set) is raised in the program, once, and the
 * line "raised N after open PATH" is appended to FILE, so that a test can
 * tell that the signal came at that moment. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int raised = 0;

static void afterOpen(const char* path, int fd) {
  const char* target = getenv("POSTBAG_SIGNAL_AFTER_OPEN");
  if (fd < 0 || raised || target == NULL || strcmp(path, target) != 0) return;
  raised = 1;
  const char* number = getenv("POSTBAG_SIGNAL_NUMBER");
  int signal = number != NULL ? atoi(number) : SIGTERM;
  const char* log = getenv("POSTBAG_SIGNAL_LOG");
  if (log != NULL) {
    FILE* file = fopen(log, "a");
    if (file != NULL) {
      fprintf(file, "raised %d after open %s\n", signal, path);
      fclose(file);
    }
  }
  raise(signal);
}

/* The next definition of `name`, the system's. ISO C has no cast from the
 * object pointer that dlsym returns to a function pointer; POSIX makes the
 * bytes the same. */
static void next(const char* name, void* function, size_t size) {
  void* found = dlsym(RTLD_NEXT, name);
  memcpy(function, &found, size);
}

/* The mode argument is there only when the flags create a file. */
static mode_t modeOf(int flags, va_list arguments) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

#define SHIM_OPEN(name)                                \
  int name(const char* path, int flags, ...) {         \
    static int (*real)(const char*, int, ...) = NULL;  \
    if (real == NULL) next(#name, &real, sizeof real); \
    va_list arguments;                                 \
    va_start(arguments, flags);                        \
    mode_t mode = modeOf(flags, arguments);            \
    va_end(arguments);                                 \
    int fd = real(path, flags, mode);                  \
    afterOpen(path, fd);                               \
    return fd;                                         \
  }

#define SHIM_OPENAT(name)                                     \
  int name(int directory, const char* path, int flags, ...) { \
    static int (*real)(int, const char*, int, ...) = NULL;    \
    if (real == NULL) next(#name, &real, sizeof real);        \
    va_list arguments;                                        \
    va_start(arguments, flags);                               \
    mode_t mode = modeOf(flags, arguments);                   \
    va_end(arguments);                                        \
    int fd = real(directory, path, flags, mode);              \
    afterOpen(path, fd);                                      \
    return fd;                                                \
  }

SHIM_OPEN(open)
SHIM_OPEN(open64)
SHIM_OPENAT(openat)
SHIM_OPENAT(openat64)
