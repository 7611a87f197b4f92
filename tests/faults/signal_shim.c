/* signal_shim: a preload library that sends a program a signal at one exact
 * moment of its run, so that a test can stop it there and nowhere else.
 *
 *   POSTBAG_RAISE_SIGNAL=NUMBER POSTBAG_RAISE_AT=MOMENT
 *   [POSTBAG_RAISE_LOG=FILE] LD_PRELOAD=libsignal_shim.so COMMAND...
 *
 * MOMENT is one of
 *   body-written  right after the first write to a temporary packet file
 *                 (a regular file whose name starts with ".postbag-"): with
 *                 a body larger than the packet's buffer, the middle of it
 *   published     right after a rename that gave a file a name ending in
 *                 ".PKT"
 * The signal is sent once, by kill() to the program's own process, as
 * another process would send it; FILE then gets the line "MOMENT NUMBER". */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int sent = 0;

/* The next definition of `name`, the system's. ISO C has no cast from the
 * object pointer that dlsym returns to a function pointer; POSIX makes the
 * bytes the same. */
static void next(const char* name, void* function, size_t size) {
  void* found = dlsym(RTLD_NEXT, name);
  memcpy(function, &found, size);
}

static int armedFor(const char* moment) {
  const char* at = getenv("POSTBAG_RAISE_AT");
  return !sent && at != NULL && strcmp(at, moment) == 0 && getenv("POSTBAG_RAISE_SIGNAL") != NULL;
}

static void sendSignal(const char* moment) {
  int signal = atoi(getenv("POSTBAG_RAISE_SIGNAL"));
  sent = 1;
  const char* log = getenv("POSTBAG_RAISE_LOG");
  if (log != NULL) {
    int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
      dprintf(out, "%s %d\n", moment, signal);
      close(out);
    }
  }
  kill(getpid(), signal);
}

static int isTemporaryPacket(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  path[length > 0 ? length : 0] = '\0';
  const char* slash = strrchr(path, '/');
  return strncmp(slash != NULL ? slash + 1 : path, ".postbag-", 9) == 0;
}

static int namesPacket(const char* path) {
  size_t length = strlen(path);
  return length >= 4 && strcmp(path + length - 4, ".PKT") == 0;
}

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL) next("write", &real, sizeof real);
  ssize_t result = real(fd, data, size);
  if (result > 0 && armedFor("body-written") && isTemporaryPacket(fd)) sendSignal("body-written");
  return result;
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int);
  if (real == NULL) next("renameat2", &real, sizeof real);
  int result = real(fromDirectory, from, toDirectory, to, flags);
  if (result == 0 && armedFor("published") && namesPacket(to)) sendSignal("published");
  return result;
}
