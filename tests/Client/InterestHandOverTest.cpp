// Whole programs with an interest radius: a coordinator, two game servers
// started with --interest-radius 400 and three headless players. Two idle
// players wait at the team starts, 1000 apart or more (a start is anywhere on
// a 500 x 500 square at x = -500 or 500); the third flies from the blue start
// across the cut between the servers to 50 before the red start's centre,
// within 360 of any point of that square. The idle
// ones never hear of each other; the flying one is described to the red one
// once it comes within the radius. Its hand-over is one the player cannot
// feel: the new master sends the ship at once, and its controls go unapplied
// only briefly (both servers note when).
#include "tests/Client/SplitCluster.h"
#include "tests/Support/Process.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>

namespace {

using namespace std::chrono_literals;
using veltra_test::Process;
using veltra_test::programPath;

constexpr float Radius = 400.0f;

/// Every "described player <name> ... at <d> units" line: name and distance.
std::multimap<std::string, float> described(std::string const& output) {
    std::multimap<std::string, float> found;
    static const std::regex line("bot: described player (\\S+) \\(id:[0-9a-f]+\\) at ([0-9.]+) units");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        found.emplace((*it)[1], std::stof((*it)[2]));
    return found;
}

/// Synced times of the hand-over lines of `kind` ("out" or "in"), by player id.
std::map<std::string, long long> handOverTimes(std::string const& output, std::string const& kind) {
    std::map<std::string, long long> times;
    const std::regex line("Hand-over " + kind + " \\(id:([0-9a-f]+) qport:[0-9a-f]+\\) [a-z]+-control:([0-9]+)");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        times.emplace((*it)[1], std::stoll((*it)[2]));  // the first of each player
    return times;
}

TEST(InterestAndHandOver, FarPlayersAreNeverDescribedAndAHandOverIsNotFelt) {
    SplitCluster cluster("interest_handover", {"--interest-radius", "400"});
    ASSERT_TRUE(cluster.ready());
    auto& servers = cluster.servers;
    auto& serverPorts = cluster.serverPorts;

    // Teams alternate from blue (start at x = -500) in login order.
    struct Bot {
        char const* name;
        std::vector<std::string> pilot;
    };
    const Bot plan[3] = {{"mover", {"--pattern", "fly-to", "--target", "450,0,0"}},
                         {"redidle", {"--pattern", "idle"}},
                         {"blueidle", {"--pattern", "idle"}}};
    std::unique_ptr<Process> bots[3];
    for (int b = 0; b < 3; ++b) {
        std::vector<std::string> args{"--port", std::to_string(serverPorts[0]), "--name", plan[b].name,
                                      "--duration", "30"};
        args.insert(args.end(), plan[b].pilot.begin(), plan[b].pilot.end());
        bots[b] = std::make_unique<Process>(programPath("Veltra_bot"), args);
        ASSERT_TRUE(bots[b]->waitForLine("bot: welcome id:", 10000ms)) << bots[b]->output();
    }

    // Before the mover reaches x = 0, half of server 0's world goes to server 1.
    // By then every player has been placed at its team's start (x = -500 or
    // 500): until then they all stood at the origin, near each other, and
    // were described so. A bot says where its ship is once a second.
    static const std::regex atTeamStart("bot: at \\(-?[3-9][0-9][0-9]\\.");
    for (auto& bot : bots) ASSERT_TRUE(bot->waitForLine(atTeamStart, 10000ms)) << bot->output();
    size_t placed[3];
    for (int b = 0; b < 3; ++b) placed[b] = bots[b]->output().size();
    ASSERT_TRUE(cluster.split());

    std::string outputs[3];
    for (int b = 0; b < 3; ++b) {
        auto status = bots[b]->waitForExit(40000ms);
        ASSERT_TRUE(status) << bots[b]->output();
        EXPECT_EQ(*status, 0);
        outputs[b] = bots[b]->output().substr(placed[b]);
        ASSERT_NE(outputs[b].find("exit:duration reached"), std::string::npos) << outputs[b];
    }

    // Nobody is described from beyond the radius (plus its hysteresis and the
    // difference between the server's and the client's view of the ships).
    for (auto const& output : outputs)
        for (auto const& [name, distance] : described(output))
            EXPECT_LE(distance, Radius * 1.1f + 20.0f) << name << " described from afar: " << output;
    EXPECT_EQ(described(outputs[2]).count("redidle"), 0u) << outputs[2];
    EXPECT_EQ(described(outputs[1]).count("blueidle"), 0u) << outputs[1];
    EXPECT_EQ(described(outputs[1]).count("mover"), 1u) << "the mover flew in unseen: " << outputs[1];

    // The mover was handed over when it crossed the cut, the red one when the
    // cut put it on server 1; each new master's first sample of the ship
    // came at once, not by the once-a-second rule.
    for (int b = 0; b < 2; ++b) {
        EXPECT_NE(outputs[b].find("(hand-over 1)"), std::string::npos) << outputs[b];
        std::smatch first;
        ASSERT_TRUE(std::regex_search(outputs[b], first, std::regex("handover-first-sample:([0-9,ms]+) ")))
            << outputs[b];
        const std::string delays = first[1];
        static const std::regex delay("([0-9]+)ms");
        for (std::sregex_iterator it(delays.begin(), delays.end(), delay), end; it != end; ++it)
            EXPECT_LE(std::stoi((*it)[1]), 500) << outputs[b];
    }

    // Every hand-over that left a server arrived at the other with its
    // controls applied again soon.
    const std::string serverOut[2] = {servers[0]->output(), servers[1]->output()};
    size_t joined = 0;
    for (int from = 0; from < 2; ++from) {
        const auto outs = handOverTimes(serverOut[from], "out");
        const auto ins = handOverTimes(serverOut[1 - from], "in");
        for (auto const& [player, last] : outs) {
            auto in = ins.find(player);
            if (in == ins.end()) continue;
            ++joined;
            // A take-over with a control the client sent beforehand comes
            // a millisecond after the old master let go, and the servers'
            // clocks are some milliseconds apart.
            EXPECT_GE(in->second - last, -100) << player;
            EXPECT_LE(in->second - last, 1000) << player << "\n" << serverOut[0] << serverOut[1];
        }
    }
    EXPECT_GE(joined, 1u) << serverOut[0] << serverOut[1];
}

}  // namespace
