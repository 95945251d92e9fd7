// A real coordinator and two real game servers: the world goes to server 0,
// an overload splits it onto server 1, the lower id connects to the other, and
// players move between the two. Built twice: the ship that flies across the
// border takes its time and runs with the slow tests.
#include "tests/Server/ServerTestSupport.h"
#include "tests/Server/WirePeer.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <atomic>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using veltra_test::Process;
using wirepeer::Peer;
using boost::asio::ip::tcp;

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

    /// Server 0 with the world, then server 1, then the split along x that
    /// leaves server 0 the half below x = 0 and gives server 1 the rest. Both
    /// then report an average load, so the coordinator leaves the map alone.
    void splitWorld() {
        Process& zero = startServer(0);
        ASSERT_TRUE(zero.waitForLine("Got coordinator welcome", Long)) << zero.output();
        ASSERT_TRUE(zero.waitForLine("min:(-1000", Long)) << "the whole world\n" << zero.output() << coordinator->output();
        Process& one = startServer(1);
        ASSERT_TRUE(one.write("acpu\n"));
        ASSERT_TRUE(one.waitForLine("Got coordinator welcome", Long)) << one.output();
        EXPECT_FALSE(one.waitForLine("Adding region", 500ms)) << "a free server has no region yet";
        ASSERT_TRUE(zero.write("hcpu\n"));
        ASSERT_TRUE(one.waitForLine("Adding region", Long)) << one.output() << coordinator->output();
        ASSERT_TRUE(zero.write("acpu\n"));
    }

    /// A scripted client connected to server `index`.
    std::unique_ptr<Peer> connectClient(size_t index) {
        auto socket = std::make_shared<tcp::socket>(io);
        socket->connect(tcp::endpoint(wirepeer::loopback(), static_cast<unsigned short>(ports[index])));
        return std::make_unique<Peer>(socket);
    }
    static Veltra::Login login(uint32_t type, uint32_t qport = 0) {
        Veltra::Login message;
        message.set_logintype(type);
        message.set_name("scripted");
        if (qport) message.set_qport(qport);
        return message;
    }

    boost::asio::io_context io;
    std::string dir;
    int coordinatorPort = 0;
    std::vector<int> ports;
    std::unique_ptr<Process> coordinator;
    std::vector<std::unique_ptr<Process>> servers;
};

#ifndef VELTRA_SLOW_CLUSTER_TESTS
TEST_F(ServerClusterTest, WorldGoesToServerZeroAndASplitLinksTheServersFromTheLowerId) {
    splitWorld();
    if (HasFatalFailure()) return;
    Process& zero = *servers[0];
    Process& one = *servers[1];

    const std::string link = "Connected to server 1 127.0.0.1:" + std::to_string(ports[1]);
    ASSERT_TRUE(zero.waitForLine(link, Long)) << zero.output();
    ASSERT_TRUE(one.waitForLine("Server 0 has connected to us", Long)) << one.output();
    EXPECT_FALSE(one.waitForLine("Connected to server 0", 1500ms)) << "the higher id waits to be connected";
    EXPECT_EQ(std::string::npos, zero.output().find("Connection to server")) << zero.output();
}

TEST_F(ServerClusterTest, PlayerPlacedInTheNeighboursRegionIsHandedOverAndItsClientFollows) {
    splitWorld();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(servers[0]->waitForLine("Connected to server 1", Long)) << servers[0]->output();
    Process& zero = *servers[0];
    Process& one = *servers[1];

    // Teams alternate from blue: the first player starts at the blue spawn
    // (x = -500, server 0's half), the second at the red one (x = 500, server 1's).
    auto blue = connectClient(0);
    blue->send(login(0));
    ASSERT_TRUE(blue->waitFor(MessageTypes::Welcome, Long));
    auto red = connectClient(0);
    red->send(login(0));
    auto welcome = red->waitFor(MessageTypes::Welcome, Long);
    ASSERT_TRUE(welcome);
    const auto& w = red->as<Veltra::Welcome>(welcome);
    const unsigned long long id = w.id();
    const uint32_t qport = w.qport();
    // A new player starts dead; once its client's UDP address is known the
    // server hands it to the coordinator to be placed at its team's spawn.
    boost::asio::ip::udp::socket udp(io, boost::asio::ip::udp::endpoint(wirepeer::loopback(), 0));
    Veltra::ClientUpdate input;
    input.mutable_orientation()->set_w(1.0f);
    input.mutable_orientation()->set_x(0.0f);
    input.mutable_orientation()->set_y(0.0f);
    input.mutable_orientation()->set_z(0.0f);
    input.set_boosterson(0);
    const std::string datagram = MessageSerializer::qportToString(qport) + MessageSerializer::serializeMessage(input);
    udp.send_to(boost::asio::buffer(datagram),
                boost::asio::ip::udp::endpoint(wirepeer::loopback(), static_cast<unsigned short>(ports[0])));

    // Server 0 tells the client that server 1 is its new master, and keeps
    // the connection as a watcher's.
    auto told = red->waitFor(MessageTypes::ConnectToNearBy, Long);
    ASSERT_TRUE(told) << zero.output() << coordinator->output();
    EXPECT_TRUE(red->as<Veltra::ConnectToNearBy>(told).isyournewmaster());
    EXPECT_EQ(std::to_string(ports[1]), red->as<Veltra::ConnectToNearBy>(told).port());
    char idText[32];
    std::snprintf(idText, sizeof idText, "(id:%llx", id);
    ASSERT_TRUE(zero.waitForLine(std::string("Chaning active region for player ") + idText, Long)) << zero.output();
    const size_t before = zero.lineCount();
    ASSERT_TRUE(zero.write("wt\n"));
    EXPECT_TRUE(zero.waitForLine(std::regex("^1$"), Long, before)) << "one watcher\n" << zero.output();

    // Server 1 controls the player and waits for its client, which comes back
    // with the qport it was given.
    ASSERT_TRUE(one.waitForLine(std::string("got control over player ") + idText, Long)) << one.output();
    auto follow = connectClient(1);
    follow->send(login(1, qport));
    ASSERT_TRUE(one.waitForLine("Yay we found a client for a player", Long)) << one.output();
    auto info = follow->waitFor(MessageTypes::ObjectInfo, Long);
    ASSERT_TRUE(info) << "the returning client is told about the players";
    const size_t mark = one.lineCount();
    ASSERT_TRUE(one.write("pl\n"));
    EXPECT_TRUE(one.waitForLine(std::regex("^1$"), Long, mark)) << one.output();
}

#else
TEST_F(ServerClusterTest, PlayerFlyingAcrossTheBorderIsHandedOverOnTheConnectionItAlreadyWatches) {
    splitWorld();
    if (HasFatalFailure()) return;
    Process& zero = *servers[0];
    Process& one = *servers[1];
    ASSERT_TRUE(zero.waitForLine("Connected to server 1", Long)) << zero.output();

    // The first player is blue: placed by the coordinator at x = -500, on server 0.
    auto client = connectClient(0);
    client->send(login(0));
    auto welcome = client->waitFor(MessageTypes::Welcome, Long);
    ASSERT_TRUE(welcome);
    const unsigned long long id = client->as<Veltra::Welcome>(welcome).id();
    const uint32_t qport = client->as<Veltra::Welcome>(welcome).qport();
    char idText[32];
    std::snprintf(idText, sizeof idText, "(id:%llx", id);

    boost::asio::ip::udp::socket udp(io, boost::asio::ip::udp::endpoint(wirepeer::loopback(), 0));
    auto steer = [&](float w, float y, uint32_t bits) {
        Veltra::ClientUpdate input;
        input.mutable_orientation()->set_w(w);
        input.mutable_orientation()->set_x(0.0f);
        input.mutable_orientation()->set_y(y);
        input.mutable_orientation()->set_z(0.0f);
        input.set_boosterson(bits);
        const std::string datagram =
            MessageSerializer::qportToString(qport) + MessageSerializer::serializeMessage(input);
        udp.send_to(boost::asio::buffer(datagram),
                    boost::asio::ip::udp::endpoint(wirepeer::loopback(), static_cast<unsigned short>(ports[0])));
    };
    steer(1.0f, 0.0f, 0);
    ASSERT_TRUE(zero.waitForLine(std::string("got control over player ") + idText, Long)) << zero.output();

    // Full thrust along +x (a quarter turn about y takes the ship's nose, +z,
    // to +x). Like a real client, the input goes out every 50 ms: each one
    // thrusts for a frame, up to the top speed.
    const float half = 0.70710678f;
    std::atomic<bool> flying{true};
    std::thread pilot([&] {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (flying && std::chrono::steady_clock::now() < end) {
            steer(half, half, 0x1);
            std::this_thread::sleep_for(50ms);
        }
    });
    struct Land {
        std::atomic<bool>& flying;
        std::thread& pilot;
        ~Land() {
            flying = false;
            pilot.join();
        }
    } land{flying, pilot};

    // Near the border the client is told to watch server 1, and does.
    std::shared_ptr<NetworkEvent> watch;
    for (int i = 0; i < 3 && !watch; ++i) {
        auto told = client->waitFor(MessageTypes::ConnectToNearBy, Long);
        ASSERT_TRUE(told) << zero.output();
        if (!client->as<Veltra::ConnectToNearBy>(told).isyournewmaster()) watch = told;
    }
    ASSERT_TRUE(watch);
    EXPECT_EQ(std::to_string(ports[1]), client->as<Veltra::ConnectToNearBy>(watch).port());
    auto watcher = connectClient(1);
    watcher->send(login(1, qport));
    ASSERT_TRUE(one.waitForLine("Adding Watcher", Long)) << one.output();

    // Across the border server 1 takes control on the watcher's connection,
    // and server 0 names it the new master.
    auto master = client->waitFor(MessageTypes::ConnectToNearBy, 30s);
    ASSERT_TRUE(master) << zero.output();
    EXPECT_TRUE(client->as<Veltra::ConnectToNearBy>(master).isyournewmaster());
    EXPECT_EQ(std::to_string(ports[1]), client->as<Veltra::ConnectToNearBy>(master).port());
    ASSERT_TRUE(one.waitForLine(std::string("got control over player ") + idText, Long)) << one.output();
    const size_t mark = one.lineCount();
    ASSERT_TRUE(one.write("wt\n"));
    EXPECT_TRUE(one.waitForLine(std::regex("^0$"), Long, mark)) << "the watcher became the player's\n" << one.output();
    EXPECT_EQ(std::string::npos, one.output().find("overwriting tcp socket")) << one.output();
    const size_t zeroMark = zero.lineCount();
    ASSERT_TRUE(zero.write("wt\n"));
    EXPECT_TRUE(zero.waitForLine(std::regex("^1$"), Long, zeroMark)) << "server 0 keeps a watcher\n" << zero.output();
}
#endif

}  // namespace
