// Whole programs: a real coordinator, two game servers and one swarm process
// driving thirty players. Every player logs in on its own connection and
// flies; server 0 is split along x while they cross it, control of the ships
// follows them to server 1 and they play on. Then server 1 goes away: the
// players it was master of end as a client ends when its master's connection
// closes, and the others play to the end of their time.
#include "tests/Client/SplitCluster.h"
#include "tests/Support/Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;
using veltra_test::Process;
using veltra_test::programPath;

constexpr int Players = 30;

/// The number after `key` in `line` (e.g. "handovers:"), or -1.
long long field(std::string const& line, std::string const& key) {
    const size_t at = line.find(" " + key);
    if (at == std::string::npos) return -1;
    return std::stoll(line.substr(at + 1 + key.size()));
}

TEST(Swarm, ThirtyPlayersLogInFlyAreHandedOverAtASplitAndEndWithTheirMaster) {
    SplitCluster cluster("swarm");
    ASSERT_TRUE(cluster.ready());

    // Orbiting players circle the origin through both halves of the world;
    // wandering ones roam a box across x = 0; every fifth one fires.
    Process swarm(programPath("Veltra_swarm"),
                  {"--port", std::to_string(cluster.serverPorts[0]), "--players", std::to_string(Players), "--ramp", "30",
                   "--pattern", "orbit,wander", "--target", "0,0,0", "--radius", "200", "--box",
                   "-300,-100,-100,300,100,100", "--fire-every", "5", "--duration", "30", "--report", "1",
                   "--per-player", "true", "--positions", "1"});
    const std::regex everyoneFlies("swarm: .* alive:30 ships:30 ");
    auto flying = swarm.waitForLine(everyoneFlies, 20000ms);
    ASSERT_TRUE(flying) << swarm.output();

    ASSERT_TRUE(cluster.split());

    // Hand-overs happen and nobody drops out meanwhile.
    const std::regex handedOver("swarm: .* alive:30 ships:30 handovers:([1-9][0-9]+) ");
    ASSERT_TRUE(swarm.waitForLine(handedOver, 20000ms, *flying)) << swarm.output();
    // Once a second every player says where it is and which server is its
    // master: now server 1 for some.
    const std::regex placedOnServer1("swarm: player [0-9]+ at \\(-?[0-9.]+,-?[0-9.]+,-?[0-9.]+\\) master [0-9.]+:" +
                                     std::to_string(cluster.serverPorts[1]) + "$");
    ASSERT_TRUE(swarm.waitForLine(placedOnServer1, 5000ms, *flying)) << swarm.output();

    cluster.servers[1]->signal(SIGKILL);
    auto status = swarm.waitForExit(45000ms);
    ASSERT_TRUE(status) << swarm.output();
    EXPECT_EQ(*status, 0);

    const std::string out = swarm.output();
    std::string summary;
    std::map<std::string, int> exits;
    int withSamples = 0;
    std::set<int> placed;
    const std::regex place("swarm: player ([0-9]+) at ");
    for (std::string const& line : swarm.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, place)) placed.insert(std::stoi(m[1]));
        if (line.find("swarm summary: ") != std::string::npos) summary = line;
        const size_t at = line.find("bot summary: ");
        if (at == std::string::npos) continue;
        ++exits[line.substr(line.find(" exit:") + 6)];
        if (field(line, "own-samples:") > 0) ++withSamples;
    }
    ASSERT_FALSE(summary.empty()) << out;
    EXPECT_EQ(field(summary, "connected:"), Players) << summary;
    EXPECT_GE(field(summary, "handovers:"), 10) << summary;
    EXPECT_GT(field(summary, "bytes-in:"), 0) << summary;
    EXPECT_GT(field(summary, "delay-samples:"), 0) << summary;
    EXPECT_EQ(withSamples, Players) << out;
    EXPECT_EQ(placed.size(), static_cast<size_t>(Players)) << out;
    EXPECT_EQ(*placed.rbegin(), Players - 1) << out;
    // Server 1 was master of some when it went, and server 0 of the others.
    EXPECT_EQ(exits["master connection closed"] + exits["duration reached"], Players) << out;
    EXPECT_GE(exits["master connection closed"], 1) << out;
    EXPECT_GE(exits["duration reached"], 1) << out;
}

}  // namespace
