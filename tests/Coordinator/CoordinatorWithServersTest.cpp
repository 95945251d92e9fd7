// The built Coordinator with two built game servers on 127.0.0.1: the world
// goes to server 0, a CPU figure typed on a server's console splits and merges
// the world, and a server that dies hands its regions on.
#include "tests/Coordinator/CoordinatorProgramTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace {

using namespace coordinator_test;

/// "Adding region <id> (min:<min> max:<max>) to server <server>" for a box
/// given as the two corner texts.
std::regex addingRegion(std::string const& min, std::string const& max, unsigned int server) {
    auto escape = [](std::string text) { return std::regex_replace(text, std::regex(R"([().])"), R"(\$&)"); };
    return std::regex("Adding region [0-9]+ \\(min:" + escape(min) + " max:" + escape(max) + "\\) to server " +
                      std::to_string(server) + "$");
}
const std::string WorldMin = "(-1000.000000,-1000.000000,-1000.000000)";
const std::string WorldMax = "(1000.000000,1000.000000,1000.000000)";

/// The synced time in the prefix "id:<node>:[<time>] " of a diagnostic line.
std::optional<uint32_t> timeOf(std::string const& line) {
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(R"(^id:[0-9a-f]+:\[([0-9]+)\])"))) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(match[1]));
}

class CoordinatorWithServers : public ::testing::Test {
protected:
    void SetUp() override {
        coordinator = startCoordinator(dir);
        for (unsigned int id : {0u, 1u}) {
            ports[id] = testsupport::freePort();
            servers[id] = std::make_unique<Process>(
                veltra_test::programPath("Veltra_server"),
                std::vector<std::string>{"--port", std::to_string(ports[id]), "--server-id", std::to_string(id),
                                         "--coord-port", std::to_string(coordinator.port), "--log", "0"});
        }
        for (unsigned int id : {0u, 1u})
            ASSERT_TRUE(servers[id]->waitForLine("Got coordinator welcome", Deadline)) << servers[id]->output();
        ASSERT_TRUE(servers[0]->waitForLine(addingRegion(WorldMin, WorldMax, 0), Deadline))
            << servers[0]->output() << coordinator->output();
        ASSERT_EQ(1u, waitForSplitLogBlocks(coordinator.splitLog, 1).size());
    }

    /// "hcpu" on server 0: the coordinator splits its world with server 1,
    /// both servers learn their regions and server 0 links up with server 1.
    void split() {
        const size_t zeroFrom = servers[0]->lineCount(), oneFrom = servers[1]->lineCount();
        ASSERT_TRUE(servers[0]->write("hcpu\n"));
        splitLine = coordinator->waitForLine("Server 0 partitioned its regions with server 1", Deadline);
        ASSERT_TRUE(splitLine) << coordinator->output();
        EXPECT_TRUE(servers[1]->waitForLine(std::regex("Adding region [0-9]+ .* to server 1$"), Deadline, oneFrom))
            << servers[1]->output();
        EXPECT_TRUE(servers[0]->waitForLine("Adding/Updating server 1", Deadline, zeroFrom)) << servers[0]->output();
        // The lower id connects to the higher, at the address the coordinator gave.
        EXPECT_TRUE(servers[0]->waitForLine("Connected to server 1 127.0.0.1:" + std::to_string(ports[1]), Deadline,
                                            zeroFrom))
            << servers[0]->output();
        EXPECT_TRUE(servers[1]->waitForLine("Server 0 has connected to us", Deadline, oneFrom)) << servers[1]->output();
        auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 2);
        ASSERT_EQ(2u, blocks.size());
        ASSERT_TRUE(blocks[1].regionsOf(0) && blocks[1].regionsOf(1));
        EXPECT_FALSE(blocks[1].regionsOf(0)->empty());
        EXPECT_FALSE(blocks[1].regionsOf(1)->empty());
    }

    /// Kills server 0 (SIGKILL); the coordinator removes it and server 1
    /// is given the whole world.
    void killServerZeroAndSeeServerOneTakeTheWorld() {
        const size_t oneFrom = servers[1]->lineCount(), coordinatorFrom = coordinator->lineCount();
        servers[0]->signal(SIGKILL);
        ASSERT_TRUE(servers[0]->waitForExit(Deadline));
        EXPECT_TRUE(coordinator->waitForLine("Server removed: 0", Deadline, coordinatorFrom))
            << coordinator->output();
        EXPECT_TRUE(servers[1]->waitForLine(addingRegion(WorldMin, WorldMax, 1), Deadline, oneFrom))
            << servers[1]->output() << coordinator->output();
    }

    TempDir dir;
    RunningCoordinator coordinator;
    int ports[2] = {0, 0};
    std::unique_ptr<Process> servers[2];
    std::optional<size_t> splitLine;
};

TEST_F(CoordinatorWithServers, LoadTypedOnTheConsolesSplitsAndMergesTheWorld) {
    ASSERT_NO_FATAL_FAILURE(split());

    const size_t zeroFrom = servers[0]->lineCount(), oneFrom = servers[1]->lineCount();
    ASSERT_TRUE(servers[0]->write("lcpu\n"));
    ASSERT_TRUE(servers[1]->write("lcpu\n"));
    ASSERT_TRUE(coordinator->waitForLine("Server 1 merged to server 0", Deadline, *splitLine))
        << coordinator->output();
    // Server 0 holds the world again, server 1 nothing.
    EXPECT_TRUE(servers[0]->waitForLine(addingRegion(WorldMin, WorldMax, 0), Deadline, zeroFrom))
        << servers[0]->output();
    EXPECT_TRUE(servers[1]->waitForLine(addingRegion(WorldMin, WorldMax, 0), Deadline, oneFrom))
        << servers[1]->output();
    auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 3);
    ASSERT_EQ(3u, blocks.size());
    ASSERT_TRUE(blocks[2].regionsOf(0) && blocks[2].regionsOf(1));
    EXPECT_TRUE(blocks[2].regionsOf(1)->empty());
    ASSERT_EQ(1u, blocks[2].regionsOf(0)->size());
    EXPECT_EQ(WorldMin, blocks[2].regionsOf(0)->front().min);
    EXPECT_EQ(WorldMax, blocks[2].regionsOf(0)->front().max);

    // And splits again when server 0 is busy once more.
    const size_t again = coordinator->lineCount();
    ASSERT_TRUE(servers[0]->write("hcpu\n"));
    EXPECT_TRUE(coordinator->waitForLine("Server 0 partitioned its regions with server 1", Deadline, again))
        << coordinator->output();
    EXPECT_EQ(4u, waitForSplitLogBlocks(coordinator.splitLog, 4).size());
}

TEST_F(CoordinatorWithServers, AServerThatDiesHandsItsRegionsOn) {
    ASSERT_NO_FATAL_FAILURE(split());
    // Server 0 stays too busy to take server 1's share, so the idle server 1
    // keeps it; not overloaded any more, so it asks for no further split.
    // Once the 2000 ms after the split are over, server 0 dies: server 1 may
    // take everything.
    const size_t zeroFrom = servers[0]->lineCount();
    ASSERT_TRUE(servers[0]->write("acpu\n\n"));
    ASSERT_TRUE(servers[0]->waitForLine("unknown command", Deadline, zeroFrom)) << servers[0]->output();
    auto splitTime = timeOf(coordinator->lines()[*splitLine]);
    ASSERT_TRUE(splitTime);
    {
        ScriptedServer clock(coordinator.port);
        const auto deadline = std::chrono::steady_clock::now() + Deadline;
        for (;;) {
            auto welcome = clock.loginAndWait(7);
            ASSERT_TRUE(welcome);
            if (welcome->timestamp() >= *splitTime + 2000u) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(coordinator->waitForLine("Server removed: 7", Deadline)) << coordinator->output();

    const size_t oneFrom = servers[1]->lineCount();
    ASSERT_NO_FATAL_FAILURE(killServerZeroAndSeeServerOneTakeTheWorld());
    EXPECT_TRUE(servers[1]->waitForLine("Removing server 0", Deadline, oneFrom)) << servers[1]->output();
    auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 3);
    ASSERT_EQ(3u, blocks.size());
    ASSERT_TRUE(blocks[2].regionsOf(1));
    ASSERT_EQ(1u, blocks[2].regionsOf(1)->size());
    EXPECT_EQ(WorldMin, blocks[2].regionsOf(1)->front().min);
    EXPECT_EQ(WorldMax, blocks[2].regionsOf(1)->front().max);
    const std::string out = coordinator->output();
    EXPECT_EQ(std::string::npos, out.find("ARGH EXPLODE")) << out;
}

TEST_F(CoordinatorWithServers, AFormerPartnerTakesOverTheWorldOfAServerThatDies) {
    // Split and merged back: server 1 is free again but has seen server 0's
    // regions. When server 0 dies nobody can merge, so the free server 1
    // takes the world, and its own map must show it as its own.
    ASSERT_NO_FATAL_FAILURE(split());
    ASSERT_TRUE(servers[0]->write("lcpu\n"));
    ASSERT_TRUE(servers[1]->write("lcpu\n"));
    ASSERT_TRUE(coordinator->waitForLine("Server 1 merged to server 0", Deadline, *splitLine))
        << coordinator->output();
    ASSERT_EQ(3u, waitForSplitLogBlocks(coordinator.splitLog, 3).size());

    ASSERT_NO_FATAL_FAILURE(killServerZeroAndSeeServerOneTakeTheWorld());
    auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 4);
    ASSERT_EQ(4u, blocks.size());
    ASSERT_TRUE(blocks[3].regionsOf(1));
    EXPECT_EQ(1u, blocks[3].regionsOf(1)->size());
}

TEST_F(CoordinatorWithServers, AFreeServerThatDiesIsOnlyRemoved) {
    const size_t zeroFrom = servers[0]->lineCount();
    servers[1]->signal(SIGKILL);
    ASSERT_TRUE(servers[1]->waitForExit(Deadline));
    EXPECT_TRUE(coordinator->waitForLine("Server removed: 1", Deadline)) << coordinator->output();
    // Server 0 still holds the world and keeps working: it asks for a split
    // that nobody can take.
    ASSERT_TRUE(servers[0]->write("hcpu\n"));
    EXPECT_TRUE(coordinator->waitForLine("Server 0 could not partition its regions", Deadline))
        << coordinator->output();
    EXPECT_EQ(1u, waitForSplitLogBlocks(coordinator.splitLog, 1, 0ms).size());
    EXPECT_FALSE(servers[0]->waitForLine("Got region update", 0ms, zeroFrom)) << servers[0]->output();
}

}  // namespace
