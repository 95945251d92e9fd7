// A real coordinator and two real game servers: the world goes to server 0,
// an overload splits it onto server 1, and the lower id connects to the other.
#include "tests/Server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using veltra_test::Process;

constexpr auto Long = 20s;

class ServerClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veltra_cluster_test_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir = pattern;
        coordinatorPort = server_test::freePort();
        // Matrix split along x: server 0 keeps one half, server 1 gets the other.
        coordinator = std::make_unique<Process>(
            veltra_test::programPath("Coordinator"),
            std::vector<std::string>{"--port", std::to_string(coordinatorPort), "--log", "false", "--splitlog",
                                     dir + "/splitlog.txt", "--split-technique", "0", "--split-dimension", "0"});
        ASSERT_TRUE(coordinator->waitForLine("Listening on port", Long)) << coordinator->output();
    }
    void TearDown() override {
        servers.clear();
        coordinator.reset();
        std::remove((dir + "/splitlog.txt").c_str());
        ::rmdir(dir.c_str());
    }

    Process& startServer(int id) {
        ports.push_back(server_test::freePort());
        servers.push_back(server_test::startServerRaw(
            {"--port", std::to_string(ports.back()), "--server-id", std::to_string(id), "--log", "false",
             "--coord-port", std::to_string(coordinatorPort)}));
        return *servers.back();
    }

    std::string dir;
    int coordinatorPort = 0;
    std::vector<int> ports;
    std::unique_ptr<Process> coordinator;
    std::vector<std::unique_ptr<Process>> servers;
};

TEST_F(ServerClusterTest, WorldGoesToServerZeroAndASplitLinksTheServersFromTheLowerId) {
    Process& zero = startServer(0);
    ASSERT_TRUE(zero.waitForLine("Got coordinator welcome", Long)) << zero.output();
    ASSERT_TRUE(zero.waitForLine("Adding region", Long)) << zero.output() << coordinator->output();
    ASSERT_TRUE(zero.waitForLine("min:(-1000", Long)) << "the whole world\n" << zero.output();

    Process& one = startServer(1);
    ASSERT_TRUE(one.waitForLine("Got coordinator welcome", Long)) << one.output();
    EXPECT_FALSE(one.waitForLine("Adding region", 500ms)) << "a free server has no region yet";

    // Overloaded: the coordinator splits server 0's region onto server 1, and
    // both learn the new map.
    ASSERT_TRUE(zero.write("hcpu\n"));
    ASSERT_TRUE(one.waitForLine("Adding region", Long)) << one.output() << coordinator->output();
    ASSERT_TRUE(zero.write("lcpu\n"));

    const std::string link = "Connected to server 1 127.0.0.1:" + std::to_string(ports[1]);
    ASSERT_TRUE(zero.waitForLine(link, Long)) << zero.output();
    ASSERT_TRUE(one.waitForLine("Server 0 has connected to us", Long)) << one.output();
    EXPECT_FALSE(one.waitForLine("Connected to server 0", 1500ms)) << "the higher id waits to be connected";
    EXPECT_EQ(std::string::npos, zero.output().find("Connection to server")) << zero.output();
}

}  // namespace
