// Failures between the built programs on 127.0.0.1: a neighbour that never
// answers does not stall a server's tick, a stopped server's regions are
// handed on, and a restarted coordinator gets its servers and its map back.
#include "tests/Coordinator/CoordinatorProgramTestSupport.h"
#include "tests/Support/BlackHole.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <regex>

namespace {

using namespace coordinator_test;

/// Volume of the regions of one split-log block (corner texts "(x,y,z)").
double volumeOf(SplitLogBlock const& block) {
    double volume = 0.0;
    for (auto const& [server, regions] : block.servers) {
        for (auto const& r : regions) {
            float a[3], b[3];
            if (std::sscanf(r.min.c_str(), "(%f,%f,%f)", &a[0], &a[1], &a[2]) != 3 ||
                std::sscanf(r.max.c_str(), "(%f,%f,%f)", &b[0], &b[1], &b[2]) != 3)
                return -1.0;
            volume += double(b[0] - a[0]) * double(b[1] - a[1]) * double(b[2] - a[2]);
        }
    }
    return volume;
}
constexpr double WorldVolume = 8.0e9;

std::unique_ptr<Process> startServer(unsigned int id, int port, int coordinatorPort) {
    return std::make_unique<Process>(veltra_test::programPath("Veltra_server"),
                                     std::vector<std::string>{"--port", std::to_string(port), "--server-id",
                                                              std::to_string(id), "--coord-port",
                                                              std::to_string(coordinatorPort), "--log", "0"});
}

TEST(Recovery, ANeighbourThatNeverAnswersDoesNotStallTheTick) {
    testsupport::BlackHole hole;
    if (!hole.hangs) GTEST_SKIP() << "connects to a full listener are answered here";
    TempDir dir;
    RunningCoordinator coordinator = startCoordinator(dir);
    // A stranger logs in as server 1 with the black hole as its game port;
    // the split that makes it server 0's neighbour has server 0 connect there.
    ScriptedServer stranger(coordinator.port);
    ASSERT_TRUE(stranger.loginAndWait(1, std::to_string(hole.port)));
    auto zero = startServer(0, testsupport::freePort(), coordinator.port);
    ASSERT_TRUE(zero->waitForLine("Adding region", Deadline)) << zero->output();
    ASSERT_TRUE(zero->write("hcpu\n"));
    ASSERT_TRUE(zero->waitForLine("Adding/Updating server 1", Deadline)) << zero->output() << coordinator->output();

    // The console is served by the tick: every line gets its answer at once
    // while the connect hangs, past its deadline and into the next try.
    const auto until = std::chrono::steady_clock::now() + 5s;
    int answered = 0;
    while (std::chrono::steady_clock::now() < until) {
        const size_t from = zero->lineCount();
        ASSERT_TRUE(zero->write("nosuchcommand\n"));
        ASSERT_TRUE(zero->waitForLine("unknown command", 1000ms, from))
            << "the tick stalled after " << answered << " answers\n"
            << zero->output();
        ++answered;
        std::this_thread::sleep_for(200ms);
    }
    // The attempt ended by its deadline and is retried later, not at once.
    const std::string failed = "Connection to server 127.0.0.1:" + std::to_string(hole.port) + " failed";
    EXPECT_TRUE(zero->waitForLine(failed, Deadline)) << zero->output();
    EXPECT_TRUE(zero->waitForLine("next try in 1000 ms", Deadline)) << zero->output();
}

class TwoRealServers : public ::testing::Test {
protected:
    void start(std::vector<std::string> coordinatorOptions) {
        coordinator = startCoordinator(dir, coordinatorOptions);
        for (unsigned int id : {0u, 1u}) {
            ports[id] = testsupport::freePort();
            servers[id] = startServer(id, ports[id], coordinator.port);
        }
        for (unsigned int id : {0u, 1u})
            ASSERT_TRUE(servers[id]->waitForLine("Got coordinator welcome", Deadline)) << servers[id]->output();
        ASSERT_TRUE(servers[0]->waitForLine("Adding region", Deadline)) << servers[0]->output();
        ASSERT_TRUE(servers[0]->write("hcpu\n"));
        ASSERT_TRUE(coordinator->waitForLine("Server 0 partitioned its regions with server 1", Deadline))
            << coordinator->output();
        ASSERT_EQ(2u, waitForSplitLogBlocks(coordinator.splitLog, 2).size());
        ASSERT_TRUE(servers[0]->write("acpu\n"));
    }

    TempDir dir;
    RunningCoordinator coordinator;
    int ports[2] = {0, 0};
    std::unique_ptr<Process> servers[2];
};

TEST_F(TwoRealServers, AStoppedServersRegionsAreHandedOnAndItRejoinsWhenItGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start({"--report-timeout", "2"}));
    const size_t from = coordinator->lineCount();
    servers[1]->signal(SIGSTOP);
    ASSERT_TRUE(coordinator->waitForLine(std::regex("Server 1 sent no load report for [0-9]+ ms, taken as gone"),
                                         Deadline, from))
        << coordinator->output();
    ASSERT_TRUE(coordinator->waitForLine("Server removed: 1", Deadline, from)) << coordinator->output();
    auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 3);
    ASSERT_EQ(3u, blocks.size());
    EXPECT_TRUE(blocks[2].regionsOf(1) == nullptr || blocks[2].regionsOf(1)->empty());
    EXPECT_NEAR(WorldVolume, volumeOf(blocks[2]), 1.0) << "the world keeps every part";
    EXPECT_TRUE(servers[0]->waitForLine("Removing server 1", Deadline)) << servers[0]->output();

    // Going on, it finds its connection closed, logs in again and is told it
    // holds nothing now.
    const size_t oneFrom = servers[1]->lineCount();
    servers[1]->signal(SIGCONT);
    EXPECT_TRUE(servers[1]->waitForLine("logging in again", Deadline, oneFrom)) << servers[1]->output();
    EXPECT_TRUE(servers[1]->waitForLine("Got region update", Deadline, oneFrom)) << servers[1]->output();
    EXPECT_TRUE(coordinator->waitForLine("Server id:1 has connected to us", Deadline, from)) << coordinator->output();
}

TEST_F(TwoRealServers, ARestartedCoordinatorGetsItsServersAndItsMapBack) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    auto before = waitForSplitLogBlocks(coordinator.splitLog, 2);
    ASSERT_EQ(2u, before.size());
    const size_t zeroFrom = servers[0]->lineCount(), oneFrom = servers[1]->lineCount();
    coordinator->signal(SIGKILL);
    ASSERT_TRUE(coordinator->waitForExit(Deadline));
    EXPECT_TRUE(servers[0]->waitForLine("Coordinator closed connection", Deadline, zeroFrom)) << servers[0]->output();

    // Same port and log, told to take the map back.
    const int port = coordinator.port;
    coordinator.process = startCoordinatorRaw({"--port", std::to_string(port), "--splitlog", coordinator.splitLog,
                                               "--log", "0", "--report-timeout", "0", "--recover-map", "1"});
    ASSERT_TRUE(coordinator->waitForLine(std::regex("Recovered [0-9]+ regions of 2 servers from the split log"),
                                         Deadline))
        << coordinator->output();
    for (unsigned int id : {0u, 1u})
        EXPECT_TRUE(coordinator->waitForLine("Server id:" + std::to_string(id) + " has connected to us", 20s))
            << coordinator->output();
    EXPECT_TRUE(servers[0]->waitForLine("logging in again", Deadline, zeroFrom)) << servers[0]->output();
    EXPECT_TRUE(servers[1]->waitForLine("logging in again", Deadline, oneFrom)) << servers[1]->output();
    EXPECT_FALSE(coordinator->waitForLine("Sending initial region", 0ms)) << coordinator->output();

    // The new log starts with the map the old one ended with.
    auto after = waitForSplitLogBlocks(coordinator.splitLog, 1);
    ASSERT_GE(after.size(), 1u);
    auto boxes = [](std::vector<SplitLogBlock::Entry> const& regions) {
        std::vector<std::string> out;
        for (auto const& r : regions) out.push_back(r.min + " " + r.max);
        std::sort(out.begin(), out.end());
        return out;
    };
    for (unsigned int id : {0u, 1u}) {
        ASSERT_TRUE(after[0].regionsOf(id) && before[1].regionsOf(id));
        EXPECT_EQ(boxes(*before[1].regionsOf(id)), boxes(*after[0].regionsOf(id))) << "server " << id;
    }
    // And it works on it: server 0's load is handled again.
    const size_t from = coordinator->lineCount();
    ASSERT_TRUE(servers[0]->write("hcpu\n"));
    EXPECT_TRUE(coordinator->waitForLine("server 0 is overloaded", Deadline, from)) << coordinator->output();
}

}  // namespace
