#ifndef POSTBAG_TESTS_SUPPORT_UNCONTENDED_LOCK_H_
#define POSTBAG_TESTS_SUPPORT_UNCONTENDED_LOCK_H_

// The lock of a file system held in memory: no other process meets its
// files, so every lock is granted at once. Header-only, for the fuzz targets.

#include "platform/file_system.h"

namespace postbag::testkit {

class UncontendedLock : public FileLock {
 public:
  FileError lock(int, bool* taken) override {
    *taken = true;
    return {};
  }
  FileError unlock() override { return {}; }
};

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_UNCONTENDED_LOCK_H_
