#ifndef POSTBAG_TESTS_SUPPORT_SELF_TEST_DOUBLES_H_
#define POSTBAG_TESTS_SUPPORT_SELF_TEST_DOUBLES_H_

// What the self-test found, for runs driven inside a test process: a test
// binary carries no seal, so runPostbag is handed the finding instead.

#include "driver/run_driver.h"
#include "seal/executable_seal.h"

namespace postbag::testkit {

inline const SelfTest kIntactExecutable{.readError = {}, .intact = true, .path = "postbag"};
inline const SelfTest kBrokenExecutable{.readError = {}, .intact = false, .path = "postbag"};

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_SELF_TEST_DOUBLES_H_
