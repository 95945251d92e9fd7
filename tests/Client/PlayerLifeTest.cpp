// Whole programs: a coordinator, two game servers split along x (server 0
// keeps the half below x = 0, blue's side; server 1 the rest, red's side) and
// headless players. Covers a player's life around the border: watch links
// opened near the neighbour and closed far from it, regions merged back under
// the players' feet, and a server dying under its players.
#include "tests/Support/FreePort.h"
#include "tests/Support/Process.h"
#include "tests/Support/StatisticsFile.h"
#include "tests/Support/ScriptedPeer.h"
#include "ScriptedPlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using veltra_test::Process;
using veltra_test::programPath;

constexpr auto Deadline = 30s;

using clienttest::ScriptedPlayer;

class PlayerLife : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veltra_player_life_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir = pattern;
        const uint16_t coordPort = testsupport::freePort();
        coordinator = std::make_unique<Process>(
            programPath("Coordinator"),
            std::vector<std::string>{"--port", std::to_string(coordPort), "--split-technique", "0",
                                     "--split-dimension", "0", "--splitlog", dir + "/splitlog.txt", "--log",
                                     "false"});
        for (int id = 0; id < 2; ++id) {
            do ports[id] = testsupport::freePort();
            while (ports[id] == coordPort || (id == 1 && ports[1] == ports[0]));
            servers[id] = std::make_unique<Process>(
                programPath("Veltra_server"),
                std::vector<std::string>{"--server-id", std::to_string(id), "--port", std::to_string(ports[id]),
                                         "--coord-port", std::to_string(coordPort), "--log", "true", "--stats",
                                         statsPath(id)});
        }
        for (auto& server : servers) ASSERT_TRUE(server->waitForLine("Got coordinator welcome", Deadline)) << server->output();
        ASSERT_TRUE(servers[0]->waitForLine("min:(-1000", Deadline)) << servers[0]->output() << coordinator->output();
    }

    void TearDown() override {
        bots.clear();
        for (auto& server : servers) server.reset();
        coordinator.reset();
        std::remove((dir + "/splitlog.txt").c_str());
        for (int id = 0; id < 2; ++id) std::remove(statsPath(id).c_str());
        ::rmdir(dir.c_str());
    }

    std::string statsPath(int id) const { return dir + "/server" + std::to_string(id) + ".csv"; }
    std::string address(int id) const { return "127.0.0.1:" + std::to_string(ports[id]); }

    /// "hcpu" on server 0: server 1 gets the half from x = 0 up. Server 0 then
    /// reports an average load, too high to take server 1's regions back, so
    /// the map stays as it is while server 1 reports none.
    void split() {
        const size_t oneFrom = servers[1]->lineCount();
        ASSERT_TRUE(servers[0]->write("hcpu\n"));
        ASSERT_TRUE(servers[1]->waitForLine(std::regex("Adding region [0-9]+ \\(min:\\(-?0\\.0+,.* to server 1$"),
                                            Deadline, oneFrom))
            << servers[1]->output() << coordinator->output();
        ASSERT_TRUE(servers[0]->write("acpu\n"));
    }

    /// A headless player logged in to server `id`, welcomed.
    Process& startBot(int id, std::string const& name, std::vector<std::string> const& flight) {
        std::vector<std::string> args{"--port", std::to_string(ports[id]), "--name", name};
        args.insert(args.end(), flight.begin(), flight.end());
        bots.push_back(std::make_unique<Process>(programPath("Veltra_bot"), args));
        Process& bot = *bots.back();
        EXPECT_TRUE(bot.waitForLine("bot: welcome id:", Deadline)) << bot.output();
        return bot;
    }

    /// The number a console command prints, or -1 without a reply in time.
    static long long consoleNumber(Process& server, std::string const& command) {
        const size_t mark = server.lineCount();
        if (!server.write(command + "\n")) return -1;
        auto line = server.waitForLine(std::regex("^[0-9]+$"), 5000ms, mark);
        return line ? std::atoll(server.lines()[*line].c_str()) : -1;
    }
    /// Asks the console until it prints `wanted`; false if it never did in time.
    static bool consoleReaches(Process& server, std::string const& command, long long wanted) {
        const auto deadline = std::chrono::steady_clock::now() + Deadline;
        while (std::chrono::steady_clock::now() < deadline) {
            if (consoleNumber(server, command) == wanted) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    /// Waits until the rows of `name` in server `id`'s statistics satisfy `done`.
    bool waitForStats(int id, std::string const& name, std::function<bool(std::vector<long long> const&)> const& done) {
        const auto deadline = std::chrono::steady_clock::now() + Deadline;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(veltra_test::statisticsColumn(statsPath(id), name))) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    std::string dir;
    std::unique_ptr<Process> coordinator;
    uint16_t ports[2] = {0, 0};
    std::unique_ptr<Process> servers[2];
    std::vector<std::unique_ptr<Process>> bots;
};

TEST_F(PlayerLife, APlayerWatchesTheNeighbourOnlyWhileNearItsRegion) {
    ASSERT_NO_FATAL_FAILURE(split());
    // The first player of server 0 is blue and starts near x = -500; it flies
    // to x = -65, within 100 units of server 1's region but not into it.
    Process& bot = startBot(0, "border", {"--pattern", "fly-to", "--target", "-65,0,0"});
    const auto watching = bot.waitForLine("bot: watching " + address(1), 90s);
    ASSERT_TRUE(watching) << bot.output();
    EXPECT_TRUE(consoleReaches(*servers[1], "wt", 1)) << servers[1]->output();

    // "reset all" puts it back at the centre of server 0's half, (-500, 0, 0):
    // far from server 1, whose watch connection the player closes.
    const size_t oneFrom = servers[1]->lineCount();
    ASSERT_TRUE(servers[0]->write("ra\n"));
    const auto dropped = bot.waitForLine("bot: stopped watching " + address(1), Deadline, *watching);
    ASSERT_TRUE(dropped) << bot.output();
    EXPECT_TRUE(servers[1]->waitForLine("Watcher Disconnected.", Deadline, oneFrom)) << servers[1]->output();
    EXPECT_TRUE(consoleReaches(*servers[1], "wt", 0)) << servers[1]->output();

    // Flying back near the border opens a new watch link; control never moved.
    EXPECT_TRUE(bot.waitForLine("bot: watching " + address(1), 90s, *dropped)) << bot.output();
    EXPECT_TRUE(consoleReaches(*servers[1], "wt", 1)) << servers[1]->output();
    bot.signal(SIGTERM);
    auto status = bot.waitForExit(Deadline);
    ASSERT_TRUE(status) << bot.output();
    EXPECT_EQ(0, *status);
    const std::string out = bot.output();
    EXPECT_EQ(std::string::npos, out.find("bot: master is now")) << out;
    EXPECT_NE(std::string::npos, out.find("handovers:0 ")) << out;
}

TEST_F(PlayerLife, MergedAwayPlayersAreHandedBackAndKeepPlaying) {
    ASSERT_NO_FATAL_FAILURE(split());
    // Of two players logged in to server 0 the first is blue and stays there,
    // the second is red and is placed on red's side, server 1's.
    Process& blue = startBot(0, "blue", {"--pattern", "idle", "--duration", "40"});
    Process& red = startBot(0, "red", {"--pattern", "idle", "--duration", "40"});
    const auto moved = red.waitForLine("bot: master is now " + address(1), Deadline);
    ASSERT_TRUE(moved) << red.output() << servers[1]->output();
    ASSERT_TRUE(consoleReaches(*servers[1], "pl", 1)) << servers[1]->output();

    const size_t coordFrom = coordinator->lineCount();
    ASSERT_TRUE(servers[0]->write("lcpu\n"));
    ASSERT_TRUE(servers[1]->write("lcpu\n"));
    ASSERT_TRUE(coordinator->waitForLine("Server 1 merged to server 0", Deadline, coordFrom)) << coordinator->output();
    EXPECT_TRUE(red.waitForLine("bot: master is now " + address(0), Deadline, *moved)) << red.output();
    EXPECT_TRUE(consoleReaches(*servers[0], "pl", 2)) << servers[0]->output();
    EXPECT_TRUE(consoleReaches(*servers[1], "pl", 0)) << servers[1]->output();

    for (Process* bot : {&blue, &red}) {
        auto status = bot->waitForExit(60s);
        ASSERT_TRUE(status) << bot->output();
        EXPECT_EQ(0, *status);
        EXPECT_NE(std::string::npos, bot->output().find("exit:duration reached")) << bot->output();
    }
    EXPECT_NE(std::string::npos, red.output().find("master:" + address(0))) << red.output();
}

TEST_F(PlayerLife, ADyingServersRegionsAndPlayersGoWithIt) {
    // A blue player of server 0, put by "reset all" at the centre of the
    // world, (0, 0, 0): after the split it sits on server 0's side of the
    // border, replicated on server 1.
    Process& bot = startBot(0, "border", {"--pattern", "idle"});
    ASSERT_TRUE(servers[0]->waitForLine("got control over player", Deadline)) << servers[0]->output();
    ASSERT_TRUE(servers[0]->write("ra\n"));
    ASSERT_NO_FATAL_FAILURE(split());
    ASSERT_TRUE(bot.waitForLine("bot: watching " + address(1), Deadline)) << bot.output();
    // Three rows with the replica: the map has settled for over two seconds.
    ASSERT_TRUE(waitForStats(1, "Num Replicas", [](std::vector<long long> const& rows) {
        return std::count_if(rows.begin(), rows.end(), [](long long n) { return n >= 1; }) >= 3;
    })) << servers[1]->output();

    const size_t oneFrom = servers[1]->lineCount();
    const size_t rowsBefore = veltra_test::statisticsColumn(statsPath(1), "Num Replicas").size();
    servers[0]->signal(SIGKILL);
    ASSERT_TRUE(servers[0]->waitForExit(Deadline));

    // The player's master is gone: its client ends normally.
    auto status = bot.waitForExit(Deadline);
    ASSERT_TRUE(status) << bot.output();
    EXPECT_EQ(0, *status) << bot.output();
    EXPECT_NE(std::string::npos, bot.output().find("Connection closed - exiting")) << bot.output();
    EXPECT_NE(std::string::npos, bot.output().find("exit:master connection closed")) << bot.output();
    // Server 1 takes the world, and the dead server's player leaves it.
    EXPECT_TRUE(coordinator->waitForLine("Server removed: 0", Deadline)) << coordinator->output();
    EXPECT_TRUE(servers[1]->waitForLine(
        std::regex("Adding region [0-9]+ \\(min:\\((-1000\\.0+,){2}-1000\\.0+\\) max:\\((1000\\.0+,){2}1000\\.0+\\)\\) "
                   "to server 1$"),
        Deadline, oneFrom))
        << servers[1]->output() << coordinator->output();
    EXPECT_TRUE(waitForStats(1, "Num Replicas", [&](std::vector<long long> const& rows) {
        return rows.size() > rowsBefore + 1 && rows.back() == 0;
    })) << servers[1]->output();
    EXPECT_EQ(0, consoleNumber(*servers[1], "pl"));
}

/// Flies `player` of `server` away from its team's start at x = `home`, then
/// presses the die key: its server hands it to the coordinator, which puts it
/// back at the start.
void dieAndComeBack(ScriptedPlayer& player, Process& server, float home, Process& coordinator) {
    const auto atHome = [home](float x) { return std::fabs(x - home) <= 0.5f; };
    // Thrust carries the ship away from its start (not as far as the world's
    // centre, where a new player waits for its first placement), ...
    auto away = player.waitForX(
        [home](float x) { return std::fabs(x - home) > 20.0f && std::fabs(x - home) < 200.0f; }, 0x4);
    ASSERT_TRUE(away) << server.output();
    // ... the die key brings it back through the coordinator.
    const size_t from = server.lineCount();
    player.steer(0x10000000);
    char idText[64];
    std::snprintf(idText, sizeof idText, "(id:%llx) to coordinator from just died", player.id);
    EXPECT_TRUE(server.waitForLine(idText, Deadline, from)) << server.output();
    EXPECT_TRUE(player.waitForX(atHome, 0)) << server.output() << coordinator.output();
}

TEST_F(PlayerLife, TheDieKeyPutsThePlayerBackAtItsTeamsStart) {
    // Server 0 holds the whole world. Its players alternate blue, red; the
    // coordinator starts blue ones on the plane x = -500, red ones on x = 500.
    boost::asio::io_context io;
    const float startX[2] = {-500.0f, 500.0f};
    std::vector<std::unique_ptr<ScriptedPlayer>> players;
    for (int team = 0; team < 2; ++team) {
        players.push_back(std::make_unique<ScriptedPlayer>(io, ports[0]));
        ASSERT_TRUE(players.back()->logIn()) << servers[0]->output();
    }
    for (int team = 0; team < 2; ++team) {
        SCOPED_TRACE(team == 0 ? "blue" : "red");
        dieAndComeBack(*players[static_cast<size_t>(team)], *servers[0], startX[team], *coordinator);
    }
}

TEST_F(PlayerLife, ThePlacedPlayerGoesToTheServerOfItsStartAndDiesThere) {
    ASSERT_NO_FATAL_FAILURE(split());
    boost::asio::io_context io;
    // The first player of server 1 is blue: its start lies in server 0's half,
    // so server 1 tells its client that server 0 is its master now.
    ScriptedPlayer blue(io, ports[1]);
    ASSERT_TRUE(blue.logIn()) << servers[1]->output();
    auto moved = blue.tcp->next(MessageTypes::ConnectToNearBy, Deadline);
    ASSERT_TRUE(moved) << servers[1]->output() << coordinator->output();
    const auto& connect = testsupport::as<Veltra::ConnectToNearBy>(moved);
    EXPECT_TRUE(connect.isyournewmaster());
    EXPECT_EQ(std::to_string(ports[0]), connect.port());
    EXPECT_FLOAT_EQ(-1000.0f, connect.min().x());
    EXPECT_FLOAT_EQ(0.0f, connect.max().x());

    // The second is red and stays; dying, it comes back on server 1's side.
    ScriptedPlayer red(io, ports[1]);
    ASSERT_TRUE(red.logIn()) << servers[1]->output();
    dieAndComeBack(red, *servers[1], 500.0f, *coordinator);
    EXPECT_FALSE(red.tcp->next(MessageTypes::ConnectToNearBy, 500ms)) << "the red player was sent away";
}

}  // namespace
