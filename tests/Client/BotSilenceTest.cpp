// A player whose servers fall silent: after --udp-timeout seconds without a
// datagram it ends with status 1, and still sums up.
#include "tests/Support/Process.h"
#include "tests/Support/ScriptedPeer.h"

#include <gtest/gtest.h>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using boost::asio::ip::udp;
using veltra_test::Process;
using veltra_test::programPath;

TEST(BotSilence, TheUdpTimeoutWithoutADatagramEndsTheBotWithStatusOne) {
    ScriptedListener server;  // takes the connection, never sends a datagram
    // The bot counts the silence from its own start, which comes after this.
    const auto start = std::chrono::steady_clock::now();
    Process bot(programPath("Veltra_bot"), {"--port", server.portText(), "--pattern", "idle", "--udp-timeout", "3"});
    ASSERT_TRUE(server.accept(15000ms)) << bot.output();
    auto status = bot.waitForExit(30000ms);
    ASSERT_TRUE(status) << bot.output();
    EXPECT_EQ(*status, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3000ms);
    const std::string out = bot.output();
    EXPECT_NE(out.find("No UDP packet received in 3 seconds - exiting with error"), std::string::npos) << out;
    EXPECT_NE(out.find("exit:no UDP packet received in 3 seconds"), std::string::npos) << out;
}

}  // namespace
