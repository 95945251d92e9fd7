// The time limit counts in whole minutes, so this takes a minute.
#include "tests/Coordinator/CoordinatorProgramTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace coordinator_test;

TEST(CoordinatorTimelimitTest, CoordinatorExitsWithStatusZeroWhenTheTimeLimitExpires) {
    TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    auto coordinator = startCoordinator(dir, {"--timelimit", "1"});
    ASSERT_TRUE(coordinator->waitForLine("Timelimit is 1 minute(s)", Deadline)) << coordinator->output();
    // A logged-in server keeps it busy; the limit ends it all the same.
    ScriptedServer server(coordinator.port);
    ASSERT_TRUE(server.loginAndWait(0));

    const auto status = coordinator->waitForExit(90s);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(std::optional<int>(0), status) << coordinator->output();
    EXPECT_GE(elapsed, 59s);
    EXPECT_TRUE(coordinator->waitForLine("Timeout expired", 5s)) << coordinator->output();
    EXPECT_TRUE(server.waitForEnd()) << "the connection closes with the process";
}

}  // namespace
