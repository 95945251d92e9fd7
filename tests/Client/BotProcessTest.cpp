// Veltra_bot as a process against servers played by the test: login, the
// control stream, a hand-over to a new master on a connection of its own, and
// the ways it ends.
#include "Common/Network/ProtobufConversion.h"
#include "tests/Support/Process.h"
#include "tests/Support/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using boost::asio::ip::udp;
using veltra_test::Process;
using veltra_test::programPath;

// 1<<32 plus 2 is 0x100000002, so the bot's "id:100000002" log line shows the id in hex.
constexpr uint64_t PlayerId = (1ull << 32) + 2;
// 65536 + 2 is 0x10002, which the bot prints as "qport:10002". Every ClientUpdate datagram must
// carry it, and the watch login to a new master repeats it.
constexpr uint32_t PlayerQport = 65536 + 2;

// Plays the server's side of a login. It sends a Welcome with the player's id, qport, full health
// and the box from -1000 to 1000 on each axis, then an ObjectInfo for the player's own ship at the
// origin on the blue team. The bot counts that ObjectInfo as its first own sample and its one
// known object.
void welcome(ScriptedListener& server) {
    Veltra::Welcome w;
    w.set_id(PlayerId);
    w.set_qport(PlayerQport);
    w.mutable_playerdata()->set_health(100.0f);
    ProtobufConversion::toPosition(Vector3(-1000, -1000, -1000), w.mutable_min());
    ProtobufConversion::toPosition(Vector3(1000, 1000, 1000), w.mutable_max());
    server.link().send(w);

    Veltra::ObjectInfo ship;
    ship.set_id(PlayerId);
    ship.set_objecttype(0);
    ship.set_timestamp(5000);
    ProtobufConversion::toPosition(Vector3(0, 0, 0), ship.mutable_position());
    ProtobufConversion::toOrientation(Quaternion(), ship.mutable_orientation());
    ship.mutable_playerdata()->set_health(100.0f);
    ship.mutable_playerdata()->set_blueteam(true);
    ship.mutable_playerdata()->set_name("tester");
    server.link().send(ship);
}

// The bot asks for the red team, but the welcome puts its ship on blue, so the final summary must
// report "team:blue (wanted red)".
TEST(BotProcess, LogsInSteersAtMostEveryFiftyMillisecondsAndFollowsAHandOver) {
    ScriptedListener first;
    Process bot(programPath("Veltra_bot"), {"--port", first.portText(), "--name", "tester", "--pattern", "fly-to",
                                            "--target", "500,0,0", "--team", "red"});
    ASSERT_TRUE(first.accept());
    // The bot's first TCP message must be a Login of type 0 carrying the --name value.
    auto login = first.link().next(MessageTypes::Login);
    ASSERT_TRUE(login);
    EXPECT_EQ(as<Veltra::Login>(login).logintype(), 0u);
    EXPECT_EQ(as<Veltra::Login>(login).name(), "tester");

    welcome(first);
    ASSERT_TRUE(bot.waitForLine("bot: welcome id:100000002 qport:10002", 5000ms)) << bot.output();

    // One second of controls: about 20 ClientUpdates, never one per frame.
    auto firstUpdate = first.nextDatagramWith(MessageTypes::ClientUpdate);
    // Counting starts only after the first ClientUpdate arrives, so the bot's start-up time does
    // not eat into the one-second window.
    ASSERT_TRUE(firstUpdate);
    const auto start = std::chrono::steady_clock::now();
    int updates = 0;
    Veltra::ClientUpdate last;
    while (std::chrono::steady_clock::now() - start < 1000ms) {
        // The 200 ms wait keeps the loop checking the clock; an empty wait simply goes round
        // again.
        auto d = first.nextDatagram(200ms);
        if (!d) continue;
        for (auto const& e : d->events) {
            if (e->messageType != MessageTypes::ClientUpdate) continue;
            EXPECT_EQ(d->qport, PlayerQport);
            last = as<Veltra::ClientUpdate>(e);
            ++updates;
        }
    }
    EXPECT_GE(updates, 5) << "controls keep flowing";
    // At one update per 50 ms a second holds about 20, and 22 leaves room at the window's edges.
    // The lower bound of 5 tolerates a slow machine.
    EXPECT_LE(updates, 22);
    EXPECT_EQ(last.boosterson(), 0x1u) << "thrust towards the far target";
    // The bot sits at the origin and its target is (500,0,0), so the last orientation must turn
    // the local +z nose onto +x.
    const Quaternion heading = ProtobufConversion::toQuaternion(last.orientation());
    EXPECT_NEAR(heading.rotate(Vector3(0, 0, 1)).x, 1.0f, 1e-3f) << "nose towards +x";

    // Hand-over to a server it does not know yet.
    ScriptedListener second;
    // Names the second listener as the bot's new master. With min x at 0, its region is the
    // positive-x half of the first box.
    Veltra::ConnectToNearBy request;
    request.set_host("127.0.0.1");
    request.set_port(second.portText());
    request.set_isyournewmaster(true);
    ProtobufConversion::toPosition(Vector3(0, -1000, -1000), request.mutable_min());
    ProtobufConversion::toPosition(Vector3(1000, 1000, 1000), request.mutable_max());
    first.link().send(request);
    ASSERT_TRUE(second.accept());
    // The bot must open its own TCP connection to the new master and log in with type 1 and its
    // existing qport, not with a fresh login.
    auto watchLogin = second.link().next(MessageTypes::Login);
    ASSERT_TRUE(watchLogin);
    EXPECT_EQ(as<Veltra::Login>(watchLogin).logintype(), 1u);
    EXPECT_EQ(as<Veltra::Login>(watchLogin).qport(), PlayerQport);
    ASSERT_TRUE(bot.waitForLine("bot: master is now 127.0.0.1:" + second.portText() + " (hand-over 1)", 5000ms))
        << bot.output();
    // Controls now go to the new master.
    EXPECT_TRUE(second.nextDatagramWith(MessageTypes::ClientUpdate));

    // The former master going away is no reason to stop; the master is.
    first.link(0).close();
    // Half a second without an exit shows that losing the former master's connection does not end
    // the bot.
    EXPECT_FALSE(bot.waitForExit(500ms));
    second.link(0).close();
    auto status = bot.waitForExit(5000ms);
    ASSERT_TRUE(status) << bot.output();
    EXPECT_EQ(*status, 0);
    // The summary must name the second server as master, count one hand-over and one object, and
    // give the closed master connection as the reason for exiting.
    EXPECT_TRUE(bot.waitForLine(std::regex("bot summary: id:100000002 master:127\\.0\\.0\\.1:" +
                                           second.portText() +
                                           " handovers:1 objects:1 team:blue \\(wanted red\\) .*exit:master "
                                           "connection closed"),
                                1000ms))
        << bot.output();
}

TEST(BotProcess, DurationEndsTheBotWithASummary) {
    ScriptedListener server;
    // With the idle pattern and no welcome, only the one-second --duration can end the bot, and it
    // must still exit with 0.
    Process bot(programPath("Veltra_bot"), {"--port", server.portText(), "--duration", "1", "--pattern", "idle"});
    ASSERT_TRUE(server.accept());
    auto status = bot.waitForExit(10000ms);
    ASSERT_TRUE(status) << bot.output();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(bot.output().find("exit:duration reached"), std::string::npos) << bot.output();
}

// Sends count ObjectUpdates for the player's ship, each stamped 50 after the previous and sent 50
// ms apart, so the bot sees a steady 20 Hz stream. The timestamp is advanced in place, so a later
// call continues the same sequence.
void sendOwnUpdates(ScriptedListener& server, uint32_t& timestamp, int count) {
    for (int i = 0; i < count; ++i) {
        Veltra::ObjectUpdate update;
        update.set_id(PlayerId);
        timestamp += 50;
        update.set_timestamp(timestamp);
        ProtobufConversion::toPosition(Vector3(0, 0, 0), update.mutable_position());
        ProtobufConversion::toOrientation(Quaternion(), update.mutable_orientation());
        server.link().send(update);
        std::this_thread::sleep_for(50ms);
    }
}

/// The "name:NNNms" value of a summary line, or -1.
long long summaryMilliseconds(std::string const& output, std::string const& name) {
    std::smatch match;
    // The pattern requires a space after "ms", so another summary field must follow the value. A
    // missing field yields -1, which fails the lower bounds below.
    if (!std::regex_search(output, match, std::regex("bot summary: .* " + name + ":([0-9]+)ms "))) return -1;
    return std::stoll(match[1]);
}

TEST(BotProcess, SummaryReportsTheLongestSilenceOfTheOwnShipAndTheOneAtTheHandOver) {
    ScriptedListener first;
    Process bot(programPath("Veltra_bot"), {"--port", first.portText(), "--pattern", "idle"});
    ASSERT_TRUE(first.accept());
    ASSERT_TRUE(first.link().next(MessageTypes::Login));
    welcome(first);
    uint32_t timestamp = 5000;
    sendOwnUpdates(first, timestamp, 10);

    // The old master falls silent; the new one is announced within the silence
    // and takes up the updates only after it.
    constexpr auto Silence = 700ms;
    const auto silenceStart = std::chrono::steady_clock::now();
    // The new master is announced 350 ms into the silence, so the silence spans the announcement.
    std::this_thread::sleep_for(Silence / 2);
    ScriptedListener second;
    Veltra::ConnectToNearBy request;
    request.set_host("127.0.0.1");
    request.set_port(second.portText());
    request.set_isyournewmaster(true);
    ProtobufConversion::toPosition(Vector3(-1000, -1000, -1000), request.mutable_min());
    ProtobufConversion::toPosition(Vector3(1000, 1000, 1000), request.mutable_max());
    first.link().send(request);
    ASSERT_TRUE(second.accept());
    ASSERT_TRUE(second.link().next(MessageTypes::Login));
    ASSERT_TRUE(bot.waitForLine("bot: master is now 127.0.0.1:" + second.portText() + " (hand-over 1)", 5000ms))
        << bot.output();
    // Waiting until a fixed point after silenceStart keeps the accept and login from stretching
    // the silence.
    std::this_thread::sleep_until(silenceStart + Silence);
    // Game time jumps by the same 700 ms, so timestamps keep pace with wall time.
    timestamp += 700;
    sendOwnUpdates(second, timestamp, 10);

    second.link(0).close();
    ASSERT_TRUE(bot.waitForExit(5000ms)) << bot.output();
    ASSERT_TRUE(bot.waitForLine("bot summary:", 1000ms)) << bot.output();
    std::smatch samples;
    const std::string output = bot.output();
    ASSERT_TRUE(std::regex_search(output, samples, std::regex("own-samples:([0-9]+) "))) << output;
    // 21 sent; a frame that dispatches two of them counts one.
    EXPECT_GE(std::stoi(samples[1]), 5) << output;
    EXPECT_LE(std::stoi(samples[1]), 21) << output;
    const long long longest = summaryMilliseconds(bot.output(), "own-update-gap");
    const long long atHandOver = summaryMilliseconds(bot.output(), "handover-gap");
    // The silence lasts at least 750 ms; a late frame may shorten what the bot sees.
    EXPECT_GE(longest, 500) << bot.output();
    EXPECT_LT(longest, 5000) << bot.output();
    // The only long silence is the one that spans the hand-over, so the longest gap overall and
    // the hand-over's gap must be the same value.
    EXPECT_EQ(atHandOver, longest) << "the longest silence was the hand-over's: " << bot.output();
}

TEST(BotProcess, WithoutAHandOverTheSummarySaysSo) {
    ScriptedListener server;
    Process bot(programPath("Veltra_bot"), {"--port", server.portText(), "--duration", "1", "--pattern", "idle"});
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.link().next(MessageTypes::Login));
    welcome(server);
    auto status = bot.waitForExit(10000ms);
    ASSERT_TRUE(status) << bot.output();
    // Only the welcome's ObjectInfo arrives, giving one own sample. With no hand-over the gap
    // reads "none", while own-update-gap is still printed.
    EXPECT_TRUE(bot.waitForLine(std::regex("bot summary: .* own-samples:1 own-update-gap:[0-9]+ms handover-gap:none "
                                           ".*exit:duration reached"),
                                1000ms))
        << bot.output();
}

}  // namespace
