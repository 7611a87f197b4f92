// The crash recorder: an LD_PRELOAD library that writes, in order, every
// call postbag makes that decides what survives a crash, to the descriptor
// CRASH_TRACE_FD (a pipe: a file-size limit on the run must not cut the
// trace short) or else to the file named by CRASH_TRACE. One line per call,
// its result last:
//
//   open FD FLAGS PATH            openat too; FD -1 on failure. A name
//                                 relative to a descriptor this library
//                                 tracks is logged as one path, that of the
//                                 descriptor's directory joined with it;
//                                 unlinkat likewise
//   write FD OFFSET COUNT HEX     COUNT bytes that reached the file at OFFSET
//   pwrite FD OFFSET COUNT HEX
//   ftruncate FD LENGTH RESULT
//   fsync FD RESULT               fdatasync is logged as fsync
//   sync_file_range FD OFFSET LENGTH FLAGS RESULT
//   rename FROM TO FLAGS RESULT   rename, renameat and renameat2
//   link FROM TO RESULT
//   unlink PATH RESULT
//   mkdir PATH RESULT
//   close FD RESULT
//
// Descriptors that were not opened through this library (the console,
// glibc's own opendir and fopen, libfaketime's shared memory) are not logged
// as operations: their writes never reach a file that matters; a truncate
// or sync of one is logged as a "# untracked" comment. Paths are logged as given; the workloads use
// relative paths from the working directory and no spaces.
//
// CRASH_REFUSE_RENAMEAT2 makes renameat2 fail with EINVAL, as on a file
// system that lacks it, so that postbag publishes with link and unlink.
//
// CRASH_MUTANT turns the library into a faulty postbag, for proving that the
// explorer catches the faults it is meant to catch:
//   fsync-noop     fsync and fdatasync of a regular file do nothing
//   dirsync-noop   fsync of a directory does nothing
//   early-delete   a source read under CRASH_EARLY_DELETE (a path prefix) is
//                  deleted as soon as it is closed, before the packet holding
//                  its message has been synced and published
//   stop-skips-dirsync
//                  once CRASH_SIGNAL has been sent, fsync of a directory does
//                  nothing: a stop path that, noticing the signal right after
//                  the rename, goes on to the deletions without syncing the
//                  packet's directory
//   attach-before-dirsync
//                  the fsync of the packet directory (CRASH_PACKET_DIRECTORY)
//                  is put off until a file under the outbound
//                  (CRASH_OUTBOUND) has been synced: a run that attaches its
//                  packet to a flow file before the packet's name is durable
//   stop-deletes   when the temporary packet is removed once CRASH_SIGNAL has
//                  been sent (the stop path before publication abandons it),
//                  every source read so far under CRASH_EARLY_DELETE is
//                  deleted too: a stop path that carries out the deletions of
//                  a packet never published
//
// CRASH_SIGNAL=SIGNAL:VERB:PART:N sends the process SIGNAL (a number) just
// after the Nth successful call VERB (write, pwrite, rename, link, unlink or
// close) whose path contains PART: for a write or close the path the
// descriptor was opened with, for a rename or link the target. The signal
// comes at the same call in every run, so the trace of a stopped run is the
// same each time; the trace notes it as a "# signal" comment.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kMaxTracked = 1024, kMaxSourcesRead = 256 };

static int trace_fd = -2;  // -2: not opened yet, -1: no trace wanted
static char* tracked_path[kMaxTracked];
static int tracked_flags[kMaxTracked];

static void put_all(const char* data, size_t size) {
  while (size > 0) {
    long put = syscall(SYS_write, trace_fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    data += put;
    size -= (size_t)put;
  }
}

static int tracing(void) {
  if (trace_fd == -2) {
    const char* fd = getenv("CRASH_TRACE_FD");
    const char* name = getenv("CRASH_TRACE");
    if (fd != NULL) {
      trace_fd = atoi(fd);
    } else {
      trace_fd = name == NULL ? -1
                              : (int)syscall(SYS_openat, AT_FDCWD, name,
                                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    }
    if (trace_fd >= 0 && trace_fd < kMaxTracked) {
      // Keep the trace's own descriptor out of the range postbag uses.
      int high = (int)syscall(SYS_fcntl, trace_fd, F_DUPFD_CLOEXEC, 900);
      if (high >= 0) {
        syscall(SYS_close, trace_fd);
        trace_fd = high;
      }
    }
  }
  return trace_fd >= 0;
}

static void logf_line(const char* format, ...) {
  if (!tracing()) return;
  char line[8192];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length > 0) put_all(line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
}

static int is_tracked(int fd) { return fd >= 0 && fd < kMaxTracked && tracked_path[fd] != NULL; }

static const char* mutant(void) {
  const char* name = getenv("CRASH_MUTANT");
  return name == NULL ? "" : name;
}

static int stop_signal_sent = 0;

// Sends CRASH_SIGNAL once its call has come; `path` as described above.
static void signal_after(const char* verb, const char* path) {
  static int signal_number = -1, wanted = 0, seen = 0;
  static char wanted_verb[32], part[512];
  if (signal_number < 0) {
    signal_number = 0;
    const char* spec = getenv("CRASH_SIGNAL");
    if (spec != NULL &&
        sscanf(spec, "%d:%31[^:]:%511[^:]:%d", &signal_number, wanted_verb, part, &wanted) != 4) {
      signal_number = 0;
    }
  }
  if (signal_number == 0 || stop_signal_sent || path == NULL || strcmp(verb, wanted_verb) != 0 ||
      strstr(path, part) == NULL || ++seen < wanted) {
    return;
  }
  stop_signal_sent = 1;
  logf_line("# signal %d after %s %s\n", signal_number, verb, path);
  raise(signal_number);
}

static const char* tracked_name(int fd) { return is_tracked(fd) ? tracked_path[fd] : NULL; }

// The sources closed after reading, for the stop-deletes mutant.
static char* sources_read[kMaxSourcesRead];
static int sources_read_count = 0;

static int is_directory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// POSIX allows what ISO C does not: a function pointer from dlsym.
#define REAL(name) (__extension__(__typeof__(&name)) dlsym(RTLD_NEXT, #name))

// The path of `name` in the directory a tracked descriptor holds, as one
// path from the working directory (to be freed); NULL for an untracked one.
static char* joined_path(int dirfd, const char* name) {
  if (dirfd < 0 || dirfd >= kMaxTracked || tracked_path[dirfd] == NULL) return NULL;
  const char* directory = tracked_path[dirfd];
  if (strcmp(name, ".") == 0 || name[0] == '\0') return strdup(directory);
  size_t length = strlen(directory);
  int slash = length > 0 && directory[length - 1] == '/';
  char* joined = malloc(length + strlen(name) + 2);
  if (joined == NULL) abort();
  sprintf(joined, "%s%s%s", directory, slash ? "" : "/", name);
  return joined;
}

static void track_open(int fd, int flags, const char* path) {
  logf_line("open %d %d %s\n", fd, flags, path);
  if (fd >= 0 && fd < kMaxTracked) {
    free(tracked_path[fd]);
    tracked_path[fd] = strdup(path);
    tracked_flags[fd] = flags;
  }
}

static int mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

// Logs an open that returned `fd`, keeping errno as the call left it.
static int opened(int fd, int flags, const char* path) {
  int saved = errno;
  track_open(fd, flags, path);
  errno = saved;
  return fd;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int mode = mode_argument(flags, args);
  va_end(args);
  return opened(REAL(open)(path, flags, mode), flags, path);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int mode = mode_argument(flags, args);
  va_end(args);
  return opened(REAL(open64)(path, flags, mode), flags, path);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int mode = mode_argument(flags, args);
  va_end(args);
  int fd = REAL(openat)(dirfd, path, flags, mode);
  int saved = errno;
  char* joined = NULL;
  if (dirfd == AT_FDCWD || path[0] == '/') {
    track_open(fd, flags, path);
  } else if ((joined = joined_path(dirfd, path)) != NULL) {
    track_open(fd, flags, joined);
    free(joined);
  } else {
    logf_line("openat-relative %d %d %s\n", dirfd, fd, path);
  }
  errno = saved;
  return fd;
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int mode = mode_argument(flags, args);
  va_end(args);
  return openat(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

static void log_bytes(const char* verb, int fd, long long offset, const void* data, ssize_t count) {
  if (!tracing() || count < 0) return;
  char head[128];
  int length = snprintf(head, sizeof head, "%s %d %lld %zd ", verb, fd, offset, count);
  static const char kDigits[] = "0123456789abcdef";
  size_t hex_size = (size_t)count * 2 + 1;
  char* hex = malloc(hex_size);
  if (hex == NULL) abort();
  const unsigned char* bytes = data;
  for (ssize_t i = 0; i < count; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  hex[hex_size - 1] = '\n';
  put_all(head, (size_t)length);
  put_all(hex, hex_size);
  free(hex);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (!is_tracked(fd)) return REAL(write)(fd, data, size);
  long long offset = (long long)lseek(fd, 0, SEEK_CUR);
  ssize_t put = REAL(write)(fd, data, size);
  int saved = errno;
  log_bytes("write", fd, offset, data, put);
  if (put > 0) signal_after("write", tracked_name(fd));
  errno = saved;
  return put;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  ssize_t put = REAL(pwrite)(fd, data, size, offset);
  int saved = errno;
  if (is_tracked(fd)) log_bytes("pwrite", fd, (long long)offset, data, put);
  if (put > 0) signal_after("pwrite", tracked_name(fd));
  errno = saved;
  return put;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  return pwrite(fd, data, size, offset);
}

int ftruncate(int fd, off_t length) {
  int result = REAL(ftruncate)(fd, length);
  int saved = errno;
  logf_line("%sftruncate %d %lld %d\n", is_tracked(fd) ? "" : "# untracked ", fd, (long long)length,
            result);
  errno = saved;
  return result;
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

// The packet directory's sync that attach-before-dirsync put off.
static int dirsync_put_off = 0;
static int dirsync_late = 0;  // that sync is being made now

static int under(const char* path, const char* directory) {
  size_t length = directory == NULL ? 0 : strlen(directory);
  return length > 0 && path != NULL && strncmp(path, directory, length) == 0 &&
         (path[length] == '/' || path[length] == '\0');
}

static int sync_call(int fd, int (*real)(int)) {
  int directory = is_directory(fd);
  if (strcmp(mutant(), "attach-before-dirsync") == 0 && !dirsync_late) {
    const char* packets = getenv("CRASH_PACKET_DIRECTORY");
    const char* path = is_tracked(fd) ? tracked_path[fd] : NULL;
    if (directory && under(path, packets)) {
      logf_line("# %s put off fsync %d\n", mutant(), fd);
      dirsync_put_off = 1;
      return 0;
    }
    if (!directory && dirsync_put_off && under(path, getenv("CRASH_OUTBOUND"))) {
      int result = real(fd);
      int saved = errno;
      logf_line("fsync %d %d\n", fd, result);
      dirsync_put_off = 0;
      dirsync_late = 1;
      int late = open(packets, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (late >= 0) {
        fsync(late);
        close(late);
      }
      dirsync_late = 0;
      errno = saved;
      return result;
    }
  }
  if ((!directory && strcmp(mutant(), "fsync-noop") == 0) ||
      (directory && strcmp(mutant(), "dirsync-noop") == 0) ||
      (directory && stop_signal_sent && strcmp(mutant(), "stop-skips-dirsync") == 0)) {
    logf_line("# %s skipped fsync %d\n", mutant(), fd);
    return 0;
  }
  int result = real(fd);
  int saved = errno;
  logf_line("%sfsync %d %d\n", is_tracked(fd) ? "" : "# untracked ", fd, result);
  errno = saved;
  return result;
}

int fsync(int fd) { return sync_call(fd, REAL(fsync)); }
int fdatasync(int fd) { return sync_call(fd, REAL(fdatasync)); }

int sync_file_range(int fd, off_t offset, off_t length, unsigned int flags) {
  int result = REAL(sync_file_range)(fd, offset, length, flags);
  int saved = errno;
  logf_line("%ssync_file_range %d %lld %lld %u %d\n", is_tracked(fd) ? "" : "# untracked ", fd,
            (long long)offset, (long long)length, flags, result);
  errno = saved;
  return result;
}

static void log_rename(int from_dir, const char* from, int to_dir, const char* to,
                       unsigned int flags, int result) {
  if ((from_dir == AT_FDCWD || from[0] == '/') && (to_dir == AT_FDCWD || to[0] == '/')) {
    logf_line("rename %s %s %u %d\n", from, to, flags, result);
  } else {
    logf_line("rename-relative %d %s %d %s %u %d\n", from_dir, from, to_dir, to, flags, result);
  }
  if (result == 0) signal_after("rename", to);
}

int rename(const char* from, const char* to) {
  int result = REAL(rename)(from, to);
  int saved = errno;
  log_rename(AT_FDCWD, from, AT_FDCWD, to, 0, result);
  errno = saved;
  return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  int result = REAL(renameat)(from_dir, from, to_dir, to);
  int saved = errno;
  log_rename(from_dir, from, to_dir, to, 0, result);
  errno = saved;
  return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (getenv("CRASH_REFUSE_RENAMEAT2") != NULL) {
    logf_line("# renameat2 refused as by a file system without it\n");
    errno = EINVAL;
    return -1;
  }
  int result = REAL(renameat2)(from_dir, from, to_dir, to, flags);
  int saved = errno;
  log_rename(from_dir, from, to_dir, to, flags, result);
  errno = saved;
  return result;
}

int link(const char* from, const char* to) {
  int result = REAL(link)(from, to);
  int saved = errno;
  logf_line("link %s %s %d\n", from, to, result);
  if (result == 0) signal_after("link", to);
  errno = saved;
  return result;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  int result = REAL(linkat)(from_dir, from, to_dir, to, flags);
  int saved = errno;
  if ((from_dir == AT_FDCWD || from[0] == '/') && (to_dir == AT_FDCWD || to[0] == '/')) {
    logf_line("link %s %s %d\n", from, to, result);
  } else {
    logf_line("link-relative %d %s %d %s %d\n", from_dir, from, to_dir, to, result);
  }
  if (result == 0) signal_after("link", to);
  errno = saved;
  return result;
}

int unlink(const char* path) {
  int result = REAL(unlink)(path);
  int saved = errno;
  logf_line("unlink %s %d\n", path, result);
  if (result == 0 && stop_signal_sent && strstr(path, "/.postbag-") != NULL &&
      strcmp(mutant(), "stop-deletes") == 0) {
    for (int i = 0; i < sources_read_count; ++i) {
      unlink(sources_read[i]);
      free(sources_read[i]);
    }
    sources_read_count = 0;
  }
  if (result == 0) signal_after("unlink", path);
  errno = saved;
  return result;
}

int unlinkat(int dirfd, const char* path, int flags) {
  int result = REAL(unlinkat)(dirfd, path, flags);
  int saved = errno;
  char* joined = NULL;
  if (dirfd == AT_FDCWD || path[0] == '/') {
    logf_line("unlink %s %d\n", path, result);
  } else if ((joined = joined_path(dirfd, path)) != NULL) {
    logf_line("unlink %s %d\n", joined, result);
  } else {
    logf_line("unlink-relative %d %s %d\n", dirfd, path, result);
  }
  if (result == 0) signal_after("unlink", joined != NULL ? joined : path);
  free(joined);
  errno = saved;
  return result;
}

int mkdir(const char* path, mode_t mode) {
  int result = REAL(mkdir)(path, mode);
  int saved = errno;
  logf_line("mkdir %s %d\n", path, result);
  errno = saved;
  return result;
}

int close(int fd) {
  char* path = NULL;
  int read_only = 0;
  if (is_tracked(fd)) {
    path = tracked_path[fd];
    read_only = (tracked_flags[fd] & O_ACCMODE) == O_RDONLY &&
                !(tracked_flags[fd] & (O_DIRECTORY | O_PATH));
    tracked_path[fd] = NULL;
  }
  int result = REAL(close)(fd);
  int saved = errno;
  if (path != NULL) {
    logf_line("close %d %d\n", fd, result);
    const char* prefix = getenv("CRASH_EARLY_DELETE");
    int source = read_only && prefix != NULL && strncmp(path, prefix, strlen(prefix)) == 0;
    if (source && strcmp(mutant(), "early-delete") == 0) unlink(path);
    if (result == 0) signal_after("close", path);
    if (source && strcmp(mutant(), "stop-deletes") == 0 && sources_read_count < kMaxSourcesRead) {
      sources_read[sources_read_count++] = path;
    } else {
      free(path);
    }
  }
  errno = saved;
  return result;
}
