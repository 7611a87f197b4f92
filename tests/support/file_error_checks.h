#ifndef POSTBAG_TESTS_SUPPORT_FILE_ERROR_CHECKS_H_
#define POSTBAG_TESTS_SUPPORT_FILE_ERROR_CHECKS_H_

// Checks of a FileError that say what failed and why: EXPECT_OK(call) and
// ASSERT_OK(call) print the call and the error's number and reason, where
// EXPECT_TRUE(call.ok()) prints only "false".

#include <gtest/gtest.h>

#include <ostream>

#include "types/file_error.h"

namespace postbag {

// How GoogleTest shows a FileError in a failure message.
inline void PrintTo(const FileError& error, std::ostream* out) {
  if (error.ok()) {
    *out << "ok";
    return;
  }
  *out << "error " << error.number << " (" << error.reason << ")";
}

namespace testkit {

inline ::testing::AssertionResult isOk(const char* call, const FileError& error) {
  if (error.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << call << " failed: " << ::testing::PrintToString(error);
}

}  // namespace testkit
}  // namespace postbag

#define EXPECT_OK(call) EXPECT_PRED_FORMAT1(::postbag::testkit::isOk, call)
#define ASSERT_OK(call) ASSERT_PRED_FORMAT1(::postbag::testkit::isOk, call)

#endif  // POSTBAG_TESTS_SUPPORT_FILE_ERROR_CHECKS_H_
