#pragma once

// For a test program that CTest runs whole: GoogleTest counts a skipped test
// as passed, so a program whose tests were all skipped would look as if it
// had checked something. CTest takes this code as "skipped" through the
// test's SKIP_RETURN_CODE.

#include <gtest/gtest.h>

namespace quorvanetest {

constexpr int kSkipped = 77;

// What main returns after RUN_ALL_TESTS gave `result`: a failure stays a
// failure; a run in which any test was skipped is reported as skipped.
inline int skipsTold(int result) {
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (result != 0 || run.failed_test_count() > 0)
        return result != 0 ? result : 1;
    return run.skipped_test_count() > 0 ? kSkipped : 0;
}

}  // namespace quorvanetest
