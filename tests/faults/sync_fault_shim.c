/* sync_fault_shim: a preload library that makes the system report a failed
 * write-back to a program, the way Linux reports an I/O error of the disk:
 * EIO from the call that sees it, once, and success from the calls after it.
 *
 *   POSTBAG_SYNC_FAULT=KIND [POSTBAG_SYNC_FAULT_TIMES=N]
 *   [POSTBAG_SYNC_FAULT_LOG=FILE] LD_PRELOAD=libsync_fault_shim.so COMMAND...
 *
 * KIND names the calls that fail:
 *   file-sync        fsync or fdatasync of a temporary packet file
 *   write-back       sync_file_range of a temporary packet file
 *   directory-sync   fsync or fdatasync of a directory
 * The first N such calls (1 unless set) fail with EIO without doing
 * anything; every other call is passed on. A temporary packet file is a
 * regular file whose name starts with ".postbag-". Each failure made is
 * appended to FILE as a line "CALL PATH", so that a test can tell that its
 * fault was met. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum target { kNone, kFileSync, kWriteBack, kDirectorySync };

static enum target faultTarget(void) {
  const char* kind = getenv("POSTBAG_SYNC_FAULT");
  if (kind == NULL) return kNone;
  if (strcmp(kind, "file-sync") == 0) return kFileSync;
  if (strcmp(kind, "write-back") == 0) return kWriteBack;
  if (strcmp(kind, "directory-sync") == 0) return kDirectorySync;
  return kNone;
}

static int failureCount(void) {
  static int count = -1;
  if (count < 0) {
    const char* times = getenv("POSTBAG_SYNC_FAULT_TIMES");
    count = times != NULL ? atoi(times) : 1;
  }
  return count;
}

/* The path of `fd`, or "" when it cannot be told. */
static void pathOf(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, size - 1);
  path[length > 0 ? length : 0] = '\0';
}

static int isTemporaryPacket(int fd, const char* path) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const char* slash = strrchr(path, '/');
  return strncmp(slash != NULL ? slash + 1 : path, ".postbag-", 9) == 0;
}

static int isDirectory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Whether this call of `call` on `fd`, one of the calls of `kind`, fails. */
static int failsNow(const char* call, int fd, enum target kind) {
  static int failed = 0;
  if (faultTarget() != kind || failed >= failureCount()) return 0;
  char path[4096];
  pathOf(fd, path, sizeof path);
  int matches = kind == kDirectorySync ? isDirectory(fd) : isTemporaryPacket(fd, path);
  if (!matches) return 0;
  ++failed;
  const char* log = getenv("POSTBAG_SYNC_FAULT_LOG");
  if (log != NULL) {
    int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
      dprintf(out, "%s %s\n", call, path);
      close(out);
    }
  }
  return 1;
}

/* The next definition of `name`, the system's. ISO C has no cast from the
 * object pointer that dlsym returns to a function pointer; POSIX makes the
 * bytes the same. */
static void next(const char* name, void* function, size_t size) {
  void* found = dlsym(RTLD_NEXT, name);
  memcpy(function, &found, size);
}

typedef int (*SyncCall)(int);

/* fsync or fdatasync, named `call`: fails when its turn has come, else the
 * system's `*real` does it. */
static int syncOrFail(const char* call, int fd, SyncCall* real) {
  if (failsNow(call, fd, isDirectory(fd) ? kDirectorySync : kFileSync)) {
    errno = EIO;
    return -1;
  }
  if (*real == NULL) next(call, real, sizeof *real);
  return (*real)(fd);
}

int fsync(int fd) {
  static SyncCall real;
  return syncOrFail("fsync", fd, &real);
}

int fdatasync(int fd) {
  static SyncCall real;
  return syncOrFail("fdatasync", fd, &real);
}

int sync_file_range(int fd, off_t offset, off_t count, unsigned int flags) {
  static int (*real)(int, off_t, off_t, unsigned int);
  if (failsNow("sync_file_range", fd, kWriteBack)) {
    errno = EIO;
    return -1;
  }
  if (real == NULL) next("sync_file_range", &real, sizeof real);
  return real(fd, offset, count, flags);
}
