#ifndef POSTBAG_TYPES_FILE_ERROR_H_
#define POSTBAG_TYPES_FILE_ERROR_H_

#include <cstring>
#include <string>

namespace postbag {

// The error convention of every layer below the driver (README, Layout):
// every call that can fail in a way its caller decides about returns a
// FileError, whose empty state means success (ok()), and hands its results
// back through pointer parameters, as leveldb's Status does; what ends the
// run is thrown for the driver (PacketFailure, RunStopped, bad_alloc). No
// call leaves its reason to be fetched afterwards, and none returns an errno
// value or a flag beside a reason. Where a caller must tell one failure from
// the others, the error number does it (EEXIST: the name is taken; ENOENT:
// nothing is there), as each call documents. A question that cannot fail
// (does this path name an entry? what version did the file have?) answers
// directly.
//
// [[nodiscard]]: a failure is handled, reported or documented as left to a
// later call; it is never dropped unseen.
struct [[nodiscard]] FileError {
  // The system's error number (an errno value), or 0 where the system
  // reported no error and `reason` says what went wrong.
  int number = 0;
  // The system's text for `number`, or the cause in words.
  std::string reason;

  bool ok() const { return number == 0 && reason.empty(); }
};

// The error the system reports as `number`, with the system's text for it.
inline FileError systemError(int number) { return FileError{number, std::strerror(number)}; }

}  // namespace postbag

#endif  // POSTBAG_TYPES_FILE_ERROR_H_
