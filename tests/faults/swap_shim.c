/* swap_shim: a preload library that plays a spool writer who renames a new
 * file over a source at the worst moment: just before the program's next
 * open of that source's name.
 *
 *   POSTBAG_SWAP_PATH=PATH POSTBAG_SWAP_WITH=F1[:F2...]
 *   [POSTBAG_SWAP_LOG=FILE] LD_PRELOAD=libswap_shim.so COMMAND...
 *
 * Before each open or openat of PATH (as the program writes PATH from its
 * working directory, or a name relative to a directory descriptor that
 * leads to it; also their fortified forms), the next of F1, F2, ... is renamed to PATH, until
 * the list is used up; an empty item lets its call pass without a swap.
 * The call is then passed on unchanged. Each swap made (or call let pass)
 * is appended to FILE as a line "CALL FILE" ("CALL -"), so that a test can
 * tell that its race was met. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int swapsMade = 0;

/* The next definition of `name`, the system's. ISO C has no cast from the
 * object pointer that dlsym returns to a function pointer; POSIX makes the
 * bytes the same. */
static void next(const char* name, void* function, size_t size) {
  void* found = dlsym(RTLD_NEXT, name);
  memcpy(function, &found, size);
}

static const char* nextReplacement(int index, char* buffer, size_t size) {
  const char* list = getenv("POSTBAG_SWAP_WITH");
  if (list == NULL) return NULL;
  for (int i = 0; i < index; ++i) {
    list = strchr(list, ':');
    if (list == NULL) return NULL;
    ++list;
  }
  size_t length = strcspn(list, ":");
  if (length >= size) return NULL;
  memcpy(buffer, list, length);
  buffer[length] = '\0';
  return buffer;
}

/* Whether `path`, relative to the directory descriptor `dir` (AT_FDCWD:
 * the working directory), names `target`, a path as the program writes it
 * from the working directory. Both are compared as absolute paths, that of
 * a descriptor as /proc shows it. */
static int names(int dir, const char* path, const char* target) {
  if (dir == AT_FDCWD || path[0] == '/') return strcmp(path, target) == 0;
  char entry[64], directory[4096], wanted[8192], given[8192];
  snprintf(entry, sizeof entry, "/proc/self/fd/%d", dir);
  ssize_t length = readlink(entry, directory, sizeof directory - 1);
  if (length <= 0) return 0;
  directory[length] = '\0';
  snprintf(given, sizeof given, "%s/%s", directory, path);
  if (target[0] == '/') {
    snprintf(wanted, sizeof wanted, "%s", target);
  } else {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == NULL) return 0;
    snprintf(wanted, sizeof wanted, "%s/%s", cwd, target);
  }
  return strcmp(given, wanted) == 0;
}

static void swapBefore(const char* call, int dir, const char* path) {
  const char* target = getenv("POSTBAG_SWAP_PATH");
  if (target == NULL || path == NULL || !names(dir, path, target)) return;
  char replacement[4096];
  if (nextReplacement(swapsMade, replacement, sizeof replacement) == NULL) return;
  ++swapsMade;
  int (*realRename)(const char*, const char*);
  next("rename", &realRename, sizeof realRename);
  if (replacement[0] != '\0' && realRename(replacement, target) != 0) return;
  const char* log = getenv("POSTBAG_SWAP_LOG");
  if (log != NULL) {
    FILE* out = fopen(log, "a");
    if (out != NULL) {
      fprintf(out, "%s %s\n", call, replacement[0] != '\0' ? replacement : "-");
      fclose(out);
    }
  }
}

static mode_t modeArgument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

#define OPEN_SHIM(name)                        \
  int name(const char* path, int flags, ...) { \
    va_list args;                              \
    va_start(args, flags);                     \
    mode_t mode = modeArgument(flags, args);   \
    va_end(args);                              \
    swapBefore(#name, AT_FDCWD, path);         \
    int (*real)(const char*, int, ...);        \
    next(#name, &real, sizeof real);           \
    return real(path, flags, mode);            \
  }
OPEN_SHIM(open)
OPEN_SHIM(open64)

#define OPENAT_SHIM(name)                               \
  int name(int dir, const char* path, int flags, ...) { \
    va_list args;                                       \
    va_start(args, flags);                              \
    mode_t mode = modeArgument(flags, args);            \
    va_end(args);                                       \
    swapBefore(#name, dir, path);                       \
    int (*real)(int, const char*, int, ...);            \
    next(#name, &real, sizeof real);                    \
    return real(dir, path, flags, mode);                \
  }
OPENAT_SHIM(openat)
OPENAT_SHIM(openat64)

/* The fortified forms that a program built with _FORTIFY_SOURCE calls where
 * the flags are not known at compile time. */
#define OPEN_2_SHIM(name)                 \
  int name(const char* path, int flags) { \
    swapBefore(#name, AT_FDCWD, path);    \
    int (*real)(const char*, int);        \
    next(#name, &real, sizeof real);      \
    return real(path, flags);             \
  }
OPEN_2_SHIM(__open_2)
OPEN_2_SHIM(__open64_2)

#define OPENAT_2_SHIM(name)                        \
  int name(int dir, const char* path, int flags) { \
    swapBefore(#name, dir, path);                  \
    int (*real)(int, const char*, int);            \
    next(#name, &real, sizeof real);               \
    return real(dir, path, flags);                 \
  }
OPENAT_2_SHIM(__openat_2)
OPENAT_2_SHIM(__openat64_2)
