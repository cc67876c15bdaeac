// The unit tests' entry point: after every case each subsystem is shut down
// to the state a fresh process has, so the binary run as one process (in any
// order) gives the same results as CTest running one process per case.
#include <gtest/gtest.h>

#include "tests/support/core_fixture.h"

namespace {

struct reset_after_each_case : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override { t2_reset_for_tests(); }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new reset_after_each_case);
    return RUN_ALL_TESTS();
}
