// A player whose servers fall silent: after 15 s without a datagram it ends
// with status 1, whatever the command line says, and still sums up.
#include "ScriptedServer.h"
#include "tests/Support/Process.h"

#include <gtest/gtest.h>

namespace {

using namespace clienttest;
using veltra_test::Process;
using veltra_test::programPath;

TEST(BotSilence, FifteenSecondsWithoutUdpEndTheBotWithStatusOne) {
    ScriptedServer server;  // takes the connection, never sends a datagram
    Process bot(programPath("Veltra_bot"), {"--port", server.portText(), "--pattern", "idle", "--udp-timeout", "2"});
    ASSERT_TRUE(server.accept());
    const auto start = std::chrono::steady_clock::now();
    auto status = bot.waitForExit(30000ms);
    ASSERT_TRUE(status) << bot.output();
    EXPECT_EQ(*status, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 14000ms);
    const std::string out = bot.output();
    EXPECT_NE(out.find("No UDP packet received in 15 seconds - exiting with error"), std::string::npos) << out;
    EXPECT_NE(out.find("exit:no UDP packet received in 15 seconds"), std::string::npos) << out;
}

}  // namespace
