// The whole-program tests' process helper: what a program wrote before it
// exited is all there once its exit has been seen.
#include "tests/Support/Process.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using veltra_test::Process;

TEST(Process, TheExitIsSeenWithEveryLineWrittenBeforeIt) {
    // A pipe's worth of lines written just before the end: the reader has
    // them all to take when the exit is already there to be reaped.
    for (int round = 0; round < 10; ++round) {
        Process shell("/bin/sh", {"-c", "seq 1 20000; echo last line; exit 3"});
        auto status = shell.waitForExit(10000ms);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 3);
        ASSERT_EQ(shell.lines().size(), 20001u) << "round " << round;
        EXPECT_EQ(shell.lines().back(), "last line");
    }
}

}  // namespace
