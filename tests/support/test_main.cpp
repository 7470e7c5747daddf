// The test programs' main: GoogleTest's own, except that a run in which a test skipped and none
// failed ends with status 77, which CTest shows as skipped (SKIP_RETURN_CODE). A status and not the
// "[  SKIPPED ]" text, because CTest lets a text match win over the exit status: a skipped test
// whose program then fails at exit (a leak found, a crash in a destructor) would pass for skipped.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const auto* run = ::testing::UnitTest::GetInstance();
    if (failed == 0 && run->skipped_test_count() > 0) return 77;
    return failed;
}
