// A real coordinator and two real game servers: the world goes to server 0,
// an overload splits it onto server 1, the lower id connects to the other, and
// players move between the two. Built twice: the ship that flies across the
// border takes its time and runs with the slow tests.
#include "tests/Server/ServerTestSupport.h"
#include "tests/Support/ScriptedPeer.h"
#include "tests/Support/StatisticsFile.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <atomic>
#include <string>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using veltra_test::Process;
using testsupport::WireLink;
using testsupport::as;
using boost::asio::ip::tcp;

constexpr auto Long = 20s;

class ServerClusterTest : public ::testing::Test {
protected:
    /// Options the coordinator and every server are given; `dir` exists.
    virtual std::vector<std::string> clusterOptions() { return {}; }

    void SetUp() override {
        char pattern[] = "/tmp/veltra_cluster_test_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir = pattern;
        sharedOptions = clusterOptions();
        coordinatorPort = server_test::freePort();
        // Matrix split along x: server 0 keeps one half, server 1 gets the other.
        std::vector<std::string> args{"--port", std::to_string(coordinatorPort), "--log", "false", "--splitlog",
                                      dir + "/splitlog.txt", "--split-technique", "0", "--split-dimension", "0"};
        args.insert(args.end(), sharedOptions.begin(), sharedOptions.end());
        coordinator = std::make_unique<Process>(veltra_test::programPath("Coordinator"), args);
        ASSERT_TRUE(coordinator->waitForLine("Listening on port", Long)) << coordinator->output();
    }
    void TearDown() override {
        servers.clear();
        coordinator.reset();
        std::remove((dir + "/splitlog.txt").c_str());
        std::remove((dir + "/cluster.key").c_str());
        for (int id = 0; id < 2; ++id) std::remove(statsPath(id).c_str());
        ::rmdir(dir.c_str());
    }

    /// The statistics file of server `id` when `withStats` is set.
    std::string statsPath(int id) const { return dir + "/server" + std::to_string(id) + ".csv"; }

    Process& startServer(int id) {
        ports.push_back(server_test::freePort());
        std::vector<std::string> args{"--port", std::to_string(ports.back()), "--server-id", std::to_string(id),
                                      "--log", withStats ? "true" : "false", "--stats", statsPath(id),
                                      "--coord-port", std::to_string(coordinatorPort)};
        args.insert(args.end(), serverOptions.begin(), serverOptions.end());
        args.insert(args.end(), sharedOptions.begin(), sharedOptions.end());
        servers.push_back(server_test::startServerRaw(args));
        return *servers.back();
    }

    /// Server 0, given the whole world.
    void startWorld() {
        Process& zero = startServer(0);
        ASSERT_TRUE(zero.waitForLine("Got coordinator welcome", Long)) << zero.output();
        ASSERT_TRUE(zero.waitForLine("min:(-1000", Long)) << "the whole world\n" << zero.output() << coordinator->output();
    }

    /// Server 0 with the world, then server 1, then the split along x that
    /// leaves server 0 the half below x = 0 and gives server 1 the rest. Both
    /// then report an average load, so the coordinator leaves the map alone.
    void splitWorld() {
        startWorld();
        if (HasFatalFailure()) return;
        splitOntoSecondServer();
    }
    void splitOntoSecondServer() {
        Process& zero = *servers[0];
        Process& one = startServer(1);
        ASSERT_TRUE(one.write("acpu\n"));
        ASSERT_TRUE(one.waitForLine("Got coordinator welcome", Long)) << one.output();
        EXPECT_FALSE(one.waitForLine("Adding region", 500ms)) << "a free server has no region yet";
        ASSERT_TRUE(zero.write("hcpu\n"));
        ASSERT_TRUE(one.waitForLine("Adding region", Long)) << one.output() << coordinator->output();
        ASSERT_TRUE(zero.write("acpu\n"));
    }

    /// A scripted client connected to server `index`.
    std::unique_ptr<WireLink> connectClient(size_t index) {
        auto socket = std::make_shared<tcp::socket>(io);
        socket->connect(tcp::endpoint(testsupport::loopback(), static_cast<unsigned short>(ports[index])));
        return std::make_unique<WireLink>(socket);
    }
    static Veltra::Login login(uint32_t type, uint32_t qport = 0) {
        Veltra::Login message;
        message.set_logintype(type);
        message.set_name("scripted");
        if (qport) message.set_qport(qport);
        return message;
    }

    /// A player of a scripted client logged in to server `index`: its TCP
    /// connection, and the UDP socket its steering input goes out on.
    struct ScriptedPlayer {
        std::unique_ptr<WireLink> tcp;
        std::unique_ptr<boost::asio::ip::udp::socket> udp;
        unsigned long long id = 0;
        uint32_t qport = 0;
        unsigned short serverPort = 0;

        /// One ClientUpdate: orientation (w, 0, y, 0) and the booster bits.
        void steer(float w, float y, uint32_t bits) {
            Veltra::ClientUpdate input;
            input.mutable_orientation()->set_w(w);
            input.mutable_orientation()->set_x(0.0f);
            input.mutable_orientation()->set_y(y);
            input.mutable_orientation()->set_z(0.0f);
            input.set_boosterson(bits);
            const std::string datagram =
                MessageSerializer::qportToString(qport) + MessageSerializer::serializeMessage(input);
            udp->send_to(boost::asio::buffer(datagram), boost::asio::ip::udp::endpoint(testsupport::loopback(), serverPort));
        }
        /// The next ObjectUpdate with a position that the server sends the
        /// client about this player, or nothing within `timeout`.
        std::optional<Veltra::ObjectUpdate> nextUpdate(std::chrono::milliseconds timeout) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return std::nullopt;
                pollfd p{udp->native_handle(), POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
                std::vector<char> chunk(65536);
                boost::asio::ip::udp::endpoint from;
                boost::system::error_code error;
                const size_t n = udp->receive_from(boost::asio::buffer(chunk), from, 0, error);
                if (error) return std::nullopt;
                std::string leftovers;
                for (auto& e : MessageSerializer::deserializeMessageArray(chunk.data(), n, &leftovers)) {
                    if (e->messageType != MessageTypes::ObjectUpdate) continue;
                    const auto& update = static_cast<Veltra::ObjectUpdate const&>(*e->message);
                    if (update.id() == id && update.has_position()) return update;
                }
            }
        }
        std::string idText() const {
            char text[32];
            std::snprintf(text, sizeof text, "(id:%llx", id);
            return text;
        }
    };

    /// Logs a new player in to server `index` and sends its first input, so
    /// the server learns its UDP address and has the coordinator place it.
    ScriptedPlayer logInPlayer(size_t index) {
        ScriptedPlayer player;
        player.tcp = connectClient(index);
        player.tcp->send(login(0));
        auto welcome = player.tcp->next(MessageTypes::Welcome, Long);
        EXPECT_TRUE(welcome);
        if (!welcome) return player;
        player.id = as<Veltra::Welcome>(welcome).id();
        player.qport = as<Veltra::Welcome>(welcome).qport();
        player.serverPort = static_cast<unsigned short>(ports[index]);
        player.udp = std::make_unique<boost::asio::ip::udp::socket>(
            io, boost::asio::ip::udp::endpoint(testsupport::loopback(), 0));
        player.steer(1.0f, 0.0f, 0);
        return player;
    }

    /// A player placed by the coordinator and then, by the console's "reset
    /// all", at the centre of server 0's whole world, (0, 0, 0), at rest. After
    /// the split along x it sits on server 0's side of the border (a region
    /// holds its upper bound, not its lower one), touching server 1's region.
    ScriptedPlayer playerOnTheComingBorder() {
        Process& zero = *servers[0];
        ScriptedPlayer player = logInPlayer(0);
        if (!player.udp) return player;
        EXPECT_TRUE(zero.waitForLine("got control over player " + player.idText(), Long)) << zero.output();
        EXPECT_TRUE(zero.write("ra\n"));
        return player;
    }
    /// Server 0 with the world and statistics on, `player` logged in and put
    /// on the border that the split then draws, and server 0 linked to
    /// server 1. Check HasFailure() afterwards.
    void splitWithAPlayerOnTheBorder(ScriptedPlayer& player) {
        withStats = true;
        startWorld();
        if (HasFatalFailure()) return;
        player = playerOnTheComingBorder();
        if (HasFailure()) return;
        splitOntoSecondServer();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(servers[0]->waitForLine("Connected to server 1", Long)) << servers[0]->output();
    }

    /// After a split, a player placed at the red spawn (server 1's half) is
    /// handed over from server 0 to server 1, and its client follows.
    void placedPlayerIsHandedOverAndItsClientFollows() {
        splitWorld();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(servers[0]->waitForLine("Connected to server 1", Long)) << servers[0]->output();
        Process& zero = *servers[0];
        Process& one = *servers[1];

        // Teams alternate from blue: the first player starts at the blue spawn
        // (x = -500, server 0's half), the second at the red one (x = 500, server 1's).
        auto blue = connectClient(0);
        blue->send(login(0));
        ASSERT_TRUE(blue->next(MessageTypes::Welcome, Long));
        auto red = connectClient(0);
        red->send(login(0));
        auto welcome = red->next(MessageTypes::Welcome, Long);
        ASSERT_TRUE(welcome);
        const auto& w = as<Veltra::Welcome>(welcome);
        const unsigned long long id = w.id();
        const uint32_t qport = w.qport();
        // A new player starts dead; once its client's UDP address is known the
        // server hands it to the coordinator to be placed at its team's spawn.
        boost::asio::ip::udp::socket udp(io, boost::asio::ip::udp::endpoint(testsupport::loopback(), 0));
        Veltra::ClientUpdate input;
        input.mutable_orientation()->set_w(1.0f);
        input.mutable_orientation()->set_x(0.0f);
        input.mutable_orientation()->set_y(0.0f);
        input.mutable_orientation()->set_z(0.0f);
        input.set_boosterson(0);
        const std::string datagram = MessageSerializer::qportToString(qport) + MessageSerializer::serializeMessage(input);
        udp.send_to(boost::asio::buffer(datagram),
                    boost::asio::ip::udp::endpoint(testsupport::loopback(), static_cast<unsigned short>(ports[0])));

        // Server 0 tells the client that server 1 is its new master, and keeps
        // the connection as a watcher's.
        auto told = red->next(MessageTypes::ConnectToNearBy, Long);
        ASSERT_TRUE(told) << zero.output() << coordinator->output();
        EXPECT_TRUE(as<Veltra::ConnectToNearBy>(told).isyournewmaster());
        EXPECT_EQ(std::to_string(ports[1]), as<Veltra::ConnectToNearBy>(told).port());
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
        auto info = follow->next(MessageTypes::ObjectInfo, Long);
        ASSERT_TRUE(info) << "the returning client is told about the players";
        const size_t mark = one.lineCount();
        ASSERT_TRUE(one.write("pl\n"));
        EXPECT_TRUE(one.waitForLine(std::regex("^1$"), Long, mark)) << one.output();
    }

    /// Waits until the rows of column `name` of server `id`'s statistics file
    /// satisfy `done`; returns the last values read.
    std::vector<long long> waitForStats(int id, std::string const& name,
                                        std::function<bool(std::vector<long long> const&)> const& done,
                                        std::chrono::milliseconds timeout = Long) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<long long> values;
        for (;;) {
            values = veltra_test::statisticsColumn(statsPath(id), name);
            if (done(values) || std::chrono::steady_clock::now() >= deadline) return values;
            std::this_thread::sleep_for(100ms);
        }
    }
    /// The number a console command such as "sh" prints, or -1 without reply.
    static long long consoleNumber(Process& server, std::string const& command) {
        const size_t mark = server.lineCount();
        if (!server.write(command + "\n")) return -1;
        const auto at = server.waitForLine(std::regex("^[0-9]+$"), Long, mark);
        return at ? std::stoll(server.lines()[*at]) : -1;
    }
    static std::string show(std::vector<long long> const& values) {
        std::string text;
        for (long long v : values) text += std::to_string(v) + " ";
        return text;
    }

    boost::asio::io_context io;
    bool withStats = false;
    std::vector<std::string> serverOptions;  ///< more options for every server
    std::vector<std::string> sharedOptions;  ///< clusterOptions(), for the coordinator and every server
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

TEST_F(ServerClusterTest, BusyServerWithMeasuredLoadReportsItselfOverloadedAndIsSplit) {
    // Server 0 measures its load, and every tick it burns 40 ms of CPU time:
    // more than the 33 ms tick period, so its figure goes to 100 by itself.
    withStats = true;
    serverOptions = {"--load", "measured", "--busy-tick-ms", "40"};
    startWorld();
    if (HasFatalFailure()) return;
    Process& zero = *servers[0];
    EXPECT_TRUE(zero.waitForLine("CPU-load figure is measured", Long)) << zero.output();
    ASSERT_TRUE(coordinator->waitForLine("server 0 is overloaded", Long)) << coordinator->output();

    serverOptions.clear();
    Process& one = startServer(1);
    ASSERT_TRUE(one.write("acpu\n"));
    ASSERT_TRUE(one.waitForLine("Adding region", Long)) << one.output() << coordinator->output();

    const std::vector<long long> cpu = veltra_test::statisticsColumn(statsPath(0), "CPU");
    ASSERT_FALSE(cpu.empty());
    EXPECT_EQ(100, *std::max_element(cpu.begin(), cpu.end())) << "the statistics file shows the measured figure";
}

TEST_F(ServerClusterTest, WithAnInterestRadiusAWatcherHearsOfWhatIsNearTheShipItLoggedInWith) {
    serverOptions = {"--interest-radius", "300"};
    startWorld();
    if (HasFatalFailure()) return;
    ScriptedPlayer player = playerOnTheComingBorder();  // at the origin
    ASSERT_TRUE(player.udp);
    ASSERT_TRUE(player.nextUpdate(Long)) << servers[0]->output();

    // A client whose ship (a neighbour's) stands 100 from the player starts
    // watching. It never reports its ship later on (a real client does once a
    // second), so whatever it hears of comes from its login.
    auto watcher = connectClient(0);
    Veltra::Login watch = login(1, 0x7abc);
    watch.set_shipid(0x900000002ull);
    watch.mutable_shipposition()->set_x(100.0f);
    watch.mutable_shipposition()->set_y(0.0f);
    watch.mutable_shipposition()->set_z(0.0f);
    watcher->send(watch);
    bool described = false;
    while (!described) {
        auto info = watcher->next(MessageTypes::ObjectInfo, Long);
        ASSERT_TRUE(info) << "the player near the watcher's ship was never described\n" << servers[0]->output();
        described = as<Veltra::ObjectInfo>(info).id() == player.id;
    }
}

TEST_F(ServerClusterTest, PlayerPlacedInTheNeighboursRegionIsHandedOverAndItsClientFollows) {
    placedPlayerIsHandedOverAndItsClientFollows();
}

/// The same cluster with a cluster secret: the coordinator's and the
/// servers' logins prove it; players need none.
class ServerClusterWithSecretTest : public ServerClusterTest {
protected:
    std::vector<std::string> clusterOptions() override {
        const std::string key = dir + "/cluster.key";
        std::ofstream(key, std::ios::binary) << "a cluster secret shared by this test's programs";
        return {"--secret-file", key};
    }
};

TEST_F(ServerClusterWithSecretTest, PlayerPlacedInTheNeighboursRegionIsHandedOverAndItsClientFollows) {
    placedPlayerIsHandedOverAndItsClientFollows();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(servers[1]->waitForLine("Server 0 from 127.0.0.1 proved the cluster secret", 0ms))
        << servers[1]->output();
}

TEST_F(ServerClusterTest, PlayerTouchingTheNeighboursRegionIsReplicatedThereUntilItDriftsAway) {
    ScriptedPlayer player;
    splitWithAPlayerOnTheBorder(player);
    if (HasFailure()) return;
    Process& zero = *servers[0];
    Process& one = *servers[1];

    // On the border, within 10 units of server 1's region: server 1 holds a
    // replica, and server 0 keeps control.
    const auto held = waitForStats(1, "Num Replicas", [](auto const& v) { return !v.empty() && v.back() == 1; });
    ASSERT_TRUE(!held.empty() && held.back() == 1) << show(held) << "\n" << zero.output() << one.output();
    size_t mark = zero.lineCount();
    ASSERT_TRUE(zero.write("pl\n"));
    EXPECT_TRUE(zero.waitForLine(std::regex("^1$"), Long, mark)) << zero.output();
    EXPECT_EQ(std::string::npos, one.output().find("got control over player")) << one.output();

    // Told by server 0 to watch server 1, the client logs in there and is
    // shown the replica, where server 0 keeps it.
    std::shared_ptr<NetworkEvent> told = player.tcp->next(MessageTypes::ConnectToNearBy, Long);
    ASSERT_TRUE(told) << zero.output();
    EXPECT_FALSE(as<Veltra::ConnectToNearBy>(told).isyournewmaster());
    EXPECT_EQ(std::to_string(ports[1]), as<Veltra::ConnectToNearBy>(told).port());
    auto watcher = connectClient(1);
    watcher->send(login(1, player.qport));
    auto shown = watcher->next(MessageTypes::ObjectInfo, Long);
    ASSERT_TRUE(shown) << one.output();
    const auto& replica = as<Veltra::ObjectInfo>(shown);
    EXPECT_EQ(player.id, replica.id());
    EXPECT_EQ(0u, replica.objecttype());
    EXPECT_EQ(0.0f, replica.position().x()) << "on the border, on server 0's side";

    // Five thrusts along -x, five back 3.5 s later: the player comes to rest
    // about 17.5 units from the border, past the 15 at which server 0 tells
    // server 1 to drop its replica, short of the 20 at which server 1 would
    // drop it by itself.
    for (uint32_t bits : {0x4u, 0x8u}) {
        for (int i = 0; i < 5; ++i) {
            player.steer(1.0f, 0.0f, bits);
            std::this_thread::sleep_for(50ms);
        }
        if (bits == 0x4u) std::this_thread::sleep_for(3250ms);
    }
    float restX = 0.0f;
    bool atRest = false;
    std::optional<float> lastX;
    for (int i = 0; i < 40 && !atRest; ++i) {
        const auto update = player.nextUpdate(Long);
        ASSERT_TRUE(update) << zero.output();
        const float x = update->position().x();
        atRest = x < -10.0f && lastX && std::abs(x - *lastX) < 0.05f;
        lastX = x;
        restX = x;
    }
    ASSERT_TRUE(atRest) << "last x " << restX;
    ASSERT_GT(restX, -19.5f) << "the drift went too far to tell the two rules apart";
    ASSERT_LT(restX, -15.5f) << "the drift fell short";

    // Told at 15 units, server 1 has dropped it by now (a row a second). A
    // replica nobody updates would only go after 15 s of silence.
    const auto gone = waitForStats(
        1, "Num Replicas", [&](auto const& v) { return v.size() > held.size() && v.back() == 0; }, 8s);
    EXPECT_TRUE(gone.size() > held.size() && gone.back() == 0) << show(gone) << "\n" << zero.output() << one.output();
    // A client that starts watching server 1 now is shown no player; the
    // console's reply proves the tick that served the login is over.
    const size_t logins = one.lineCount();
    auto late = connectClient(1);
    late->send(login(1, player.qport + 1));
    ASSERT_TRUE(one.waitForLine("Adding Watcher", Long, logins)) << one.output();
    ASSERT_TRUE(server_test::roundTrip(one, logins)) << one.output();
    EXPECT_FALSE(late->next(MessageTypes::ObjectInfo, 300ms)) << one.output();
    mark = zero.lineCount();
    ASSERT_TRUE(zero.write("pl\n"));
    EXPECT_TRUE(zero.waitForLine(std::regex("^1$"), Long, mark)) << "server 0 still has its player\n" << zero.output();
}

TEST_F(ServerClusterTest, ShotFiredAcrossTheBorderIsHandedOverToTheNeighbour) {
    ScriptedPlayer player;
    splitWithAPlayerOnTheBorder(player);
    if (HasFailure()) return;
    Process& zero = *servers[0];
    Process& one = *servers[1];

    // The client watches server 1, as a real one does when its ship is near.
    auto watcher = connectClient(1);
    watcher->send(login(1, player.qport));
    ASSERT_TRUE(one.waitForLine("Adding Watcher", Long)) << one.output();

    // Fire along +x (a quarter turn about y takes the nose, +z, to +x). The
    // guns allow one shot per half second, so the repeats fire nothing more.
    const float half = 0.70710678f;
    for (int i = 0; i < 3; ++i) {
        player.steer(half, half, 0x40000000);
        std::this_thread::sleep_for(50ms);
    }

    // Server 1 announces the shot to its watcher twice: as the replica server 0
    // sends while the shot is within 10 units of server 1's region, and again
    // when it takes control beyond the border.
    auto nextShot = [&]() -> Veltra::ObjectInfo const* {
        for (int i = 0; i < 10; ++i) {
            auto info = watcher->next(MessageTypes::ObjectInfo, Long);
            if (!info) return nullptr;
            if (as<Veltra::ObjectInfo>(info).objecttype() == 1) return &as<Veltra::ObjectInfo>(info);
        }
        return nullptr;
    };
    auto const* replica = nextShot();
    ASSERT_TRUE(replica) << zero.output() << one.output();
    EXPECT_EQ(0u, replica->id() >> 32) << "a shot made on server 0";
    ASSERT_TRUE(replica->has_projectiledata());
    EXPECT_EQ(player.id, replica->projectiledata().shooterid());
    EXPECT_TRUE(replica->projectiledata().blueteam());
    EXPECT_GT(replica->projectiledata().velocity().x(), 90.0f);
    EXPECT_LE(replica->position().x(), 0.0f) << "still on server 0's side";

    auto const* control = nextShot();
    ASSERT_TRUE(control) << zero.output() << one.output();
    EXPECT_EQ(replica->id(), control->id()) << "the same shot, not a new one";
    EXPECT_GT(control->position().x(), 0.0f) << "taken over inside server 1's region\n" << one.output();

    // Server 0's copy, a replica now, goes once the shot is 20 units past its
    // region, long before the shot's 20 s of life run out.
    long long left = -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((left = consoleNumber(zero, "sh")) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0, left) << zero.output();

    const auto taken = waitForStats(1, "Projectile ctrl", [](auto const& v) {
        long long sum = 0;
        for (long long n : v) sum += n;
        return sum == 1;
    });
    long long sum = 0;
    for (long long n : taken) sum += n;
    EXPECT_EQ(1, sum) << show(taken) << "\n" << one.output();
}

#else
TEST_F(ServerClusterTest, PlayerFlyingAcrossTheBorderIsHandedOverOnTheConnectionItAlreadyWatches) {
    splitWorld();
    if (HasFatalFailure()) return;
    Process& zero = *servers[0];
    Process& one = *servers[1];
    ASSERT_TRUE(zero.waitForLine("Connected to server 1", Long)) << zero.output();

    // The first player is blue: placed by the coordinator at x = -500, on server 0.
    ScriptedPlayer player = logInPlayer(0);
    ASSERT_TRUE(player.udp);
    WireLink* client = player.tcp.get();
    ASSERT_TRUE(zero.waitForLine("got control over player " + player.idText(), Long)) << zero.output();

    // Full thrust along +x (a quarter turn about y takes the ship's nose, +z,
    // to +x). Like a real client, the input goes out every 50 ms: each one
    // thrusts for a frame, up to the top speed.
    const float half = 0.70710678f;
    std::atomic<bool> flying{true};
    std::thread pilot([&] {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (flying && std::chrono::steady_clock::now() < end) {
            player.steer(half, half, 0x1);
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
        auto told = client->next(MessageTypes::ConnectToNearBy, Long);
        ASSERT_TRUE(told) << zero.output();
        if (!as<Veltra::ConnectToNearBy>(told).isyournewmaster()) watch = told;
    }
    ASSERT_TRUE(watch);
    EXPECT_EQ(std::to_string(ports[1]), as<Veltra::ConnectToNearBy>(watch).port());
    auto watcher = connectClient(1);
    watcher->send(login(1, player.qport));
    ASSERT_TRUE(one.waitForLine("Adding Watcher", Long)) << one.output();

    // Across the border server 1 takes control on the watcher's connection,
    // and server 0 names it the new master.
    auto master = client->next(MessageTypes::ConnectToNearBy, 30s);
    ASSERT_TRUE(master) << zero.output();
    EXPECT_TRUE(as<Veltra::ConnectToNearBy>(master).isyournewmaster());
    EXPECT_EQ(std::to_string(ports[1]), as<Veltra::ConnectToNearBy>(master).port());
    ASSERT_TRUE(one.waitForLine("got control over player " + player.idText(), Long)) << one.output();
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
