// The time limit counts in whole minutes, so this takes a minute.
#include "tests/Server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(ServerTimelimitTest, ServerExitsWithStatusZeroWhenTheTimeLimitExpires) {
    const auto started = std::chrono::steady_clock::now();
    auto process = server_test::startServer({"--timelimit", "1"});
    veltra_test::Process& server = *process;
    // A second one never reaches its coordinator: the limit holds all the same.
    auto stranded = server_test::startServerRaw({"--port", std::to_string(server_test::freePort()), "--log", "false",
                                                 "--timelimit", "1", "--coord-port",
                                                 std::to_string(server_test::freePort())});
    ASSERT_TRUE(server.waitForLine("Timelimit is 1 minute(s)", 10s)) << server.output();
    ASSERT_TRUE(server.write("\n"));  // keeps ticking and answering while it waits
    ASSERT_TRUE(server.waitForLine("unknown command", 10s));

    const auto status = server.waitForExit(90s);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(std::optional<int>(0), status) << server.output();
    EXPECT_GE(elapsed, 59s);
    EXPECT_TRUE(server.waitForLine("Timeout expired", 5s)) << server.output();

    EXPECT_EQ(std::optional<int>(0), stranded->waitForExit(10s)) << stranded->output();
    EXPECT_TRUE(stranded->waitForLine("Timeout expired", 5s)) << stranded->output();
    EXPECT_TRUE(stranded->waitForLine("Attempting to connect the coordinator", 0s)) << stranded->output();
}

}  // namespace
