// Whole programs: a real coordinator and game servers with headless players.
// Players log in, are welcomed and fly where their pilot steers. Server 0 is
// split along x while the players fly across x = 0 from the two team sides:
// control of each ship follows it between the servers, a hand-over to a
// server already watched reuses that connection, and nobody drops out.
#include "tests/Client/SplitCluster.h"
#include "tests/Support/Process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>

namespace {

using namespace std::chrono_literals;
using veltra_test::Process;
using veltra_test::programPath;

/// The "pos:(x,y,z)" of a bot summary, or nullopt.
bool finalPosition(std::string const& output, float& x, float& y, float& z) {
    std::smatch m;
    static const std::regex pos("bot summary: .* pos:\\(([-0-9.e+]+),([-0-9.e+]+),([-0-9.e+]+)\\)");
    if (!std::regex_search(output, m, pos)) return false;
    x = std::stof(m[1]);
    y = std::stof(m[2]);
    z = std::stof(m[3]);
    return true;
}

size_t count(std::string const& text, std::string const& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(BotCluster, PlayersFlyUnderTheirControlsAndTheMovedOneIsHandedOverWithoutReconnecting) {
    SplitCluster cluster("bot_cluster");
    ASSERT_TRUE(cluster.ready());

    // Teams alternate from blue (spawning near x = -500) to red (near x = 500)
    // in login order, so the players log in one after the other; each flies
    // to the other team's side, across the cut.
    const char* targets[2] = {"300,150,0", "-300,150,0"};
    const float targetX[2] = {300.0f, -300.0f};
    std::unique_ptr<Process> bots[2];
    for (int b = 0; b < 2; ++b) {
        bots[b] = std::make_unique<Process>(
            programPath("Veltra_bot"),
            std::vector<std::string>{"--port", std::to_string(cluster.serverPorts[0]), "--name", "bot" + std::to_string(b),
                                     "--pattern", "fly-to", "--target", targets[b], "--duration", "32"});
        ASSERT_TRUE(bots[b]->waitForLine("bot: welcome id:", 10000ms)) << bots[b]->output();
    }

    // Once both ships fly (each player has reported a position), and long
    // before they reach x = 0 (about 12 s from their spawns at x = -500 and
    // 500), overload server 0: the coordinator gives half of its world to
    // server 1.
    for (auto& bot : bots) ASSERT_TRUE(bot->waitForLine("bot: at (", 10000ms)) << bot->output();
    ASSERT_TRUE(cluster.split());

    for (int b = 0; b < 2; ++b) {
        auto status = bots[b]->waitForExit(40000ms);
        ASSERT_TRUE(status) << bots[b]->output();
        EXPECT_EQ(*status, 0);
        const std::string out = bots[b]->output();
        EXPECT_NE(out.find("exit:duration reached"), std::string::npos) << out;
        float x = 0, y = 0, z = 0;
        ASSERT_TRUE(finalPosition(out, x, y, z)) << out;
        EXPECT_NE(out.find(b == 0 ? "team:blue" : "team:red"), std::string::npos) << out;
        EXPECT_LT(std::hypot(x - targetX[b], y - 150.0f, z), 60.0f) << "bot " << b << " did not reach its target";
    }
    size_t reusedConnections = 0;
    for (auto& bot : bots) {
        const std::string out = bot->output();
        EXPECT_NE(out.find("(hand-over 1)"), std::string::npos) << "control never moved: " << out;
        EXPECT_EQ(count(out, "Attempting to connect to "), 1u) << "logged in again: " << out;
        for (uint16_t port : cluster.serverPorts)
            EXPECT_LE(count(out, "Attempting to connect(watch) to 127.0.0.1:" + std::to_string(port)), 1u)
                << "a second connection to the same server: " << out;
        reusedConnections += count(out, "Already Connected to new master");
    }
    EXPECT_GE(reusedConnections, 1u) << bots[0]->output() << bots[1]->output();
}

}  // namespace
