// The whole-program test support itself, on the shell: other tests trust its
// statuses and deadlines.
#include "tests/Support/Process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace std::chrono_literals;
using veltra_test::Process;

TEST(ProcessTest, ReportsExitStatusSignalAndStartFailure) {
    // The script blocks on read, so a zero-length wait sees no exit yet; the unterminated "tail"
    // still counts as a line once output ends.
    Process exits("/bin/sh", {"-c", "read line; echo \"got $line\"; printf tail; exit 7"});
    EXPECT_FALSE(exits.waitForExit(0ms));
    ASSERT_TRUE(exits.write("abc\n"));
    EXPECT_EQ(std::optional<int>(7), exits.waitForExit(10s));
    ASSERT_TRUE(exits.waitForOutputEnd(10s));
    EXPECT_EQ((std::vector<std::string>{"got abc", "tail"}), exits.lines());

    // exec makes sleep the child itself, so SIGTERM kills it directly, and a death by signal is
    // reported as 128 plus the signal number.
    Process killed("/bin/sh", {"-c", "exec sleep 60"});
    killed.signal(SIGTERM);
    EXPECT_EQ(std::optional<int>(128 + SIGTERM), killed.waitForExit(10s));

    EXPECT_THROW(Process("/nonexistent/program", {}), std::runtime_error);
}

TEST(ProcessTest, WaitForLineHonoursStartIndexAndDeadline) {
    Process p("/bin/sh", {"-c", "echo one; echo two; echo one; exec sleep 60"});
    const auto first = p.waitForLine("one", 10s);
    ASSERT_EQ(std::optional<size_t>(0), first);
    EXPECT_EQ(std::optional<size_t>(2), p.waitForLine(std::regex("^o.e$"), 10s, *first + 1));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.waitForLine("three", 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    // The destructor kills and reaps the sleeping child.
}

}  // namespace
