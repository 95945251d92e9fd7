// The built Coordinator with scripted game servers on real TCP connections:
// logins and welcomes, the initial region, splits, merges, servers leaving,
// respawns and the statistics rows.
#include "Common/Network/LoginTypes.h"
#include "tests/Coordinator/CoordinatorProgramTestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using namespace coordinator_test;

using Status = Veltra::ServerStatus;

// Splits the text at any run of whitespace and joins the words with single spaces, so leading and
// trailing whitespace vanish and an all-whitespace or empty text gives "". For example "  --port
// arg\n     (=21040)  set" becomes "--port arg (=21040) set". The help test uses this to match
// option entries however the listing pads or wraps its columns, and the statistics reader uses it
// to tell whether a cell is blank.
std::string collapseWhitespace(std::string const& text) {
    std::istringstream words(text);
    std::string word, out;
    while (words >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

/// The local port of a scripted server's connection, as the coordinator sees it.
std::string peerPortOf(ScriptedServer& server) { return std::to_string(server.localPort()); }

/// Calls `send` once every 200 ms until the latest RegionUpdate at `watcher`
/// satisfies `done`: how a real server keeps reporting once a second while the
/// coordinator's 2000 ms gate after a region change is closed.
std::optional<Veltra::RegionUpdate> repeatUntil(std::function<bool()> const& send, ScriptedServer& watcher,
                                                std::function<bool(Veltra::RegionUpdate const&)> const& done) {
    // One deadline bounds the whole exchange. Each round costs one send plus up to 200 ms of
    // waiting, so roughly five reports go out per second until it passes.
    const auto deadline = std::chrono::steady_clock::now() + Deadline;
    while (std::chrono::steady_clock::now() < deadline) {
        // A send that fails ends the attempt at once, since no update can follow a report that
        // never left.
        if (!send()) return std::nullopt;
        // If no update at `watcher` satisfies `done` within 200 ms, the loop sends another report.
        // Before the gate opens, the coordinator only records each report's load.
        if (auto got = watcher.waitForLatest<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, done, 200ms))
            return got;
    }
    // The deadline passed without any update satisfying `done`.
    return std::nullopt;
}

// The predicate holds when the boxes that `update` assigns to `server` add up to WorldVolume. The
// 1.0 tolerance absorbs rounding when several boxes are summed.
std::function<bool(Veltra::RegionUpdate const&)> holdsWholeWorld(unsigned int server) {
    return [server](Veltra::RegionUpdate const& u) { return std::abs(volumeOf(u, server) - WorldVolume) < 1.0; };
}

// Start-up with --help must print the listing, which begins with "Allowed options:" and ends with
// an empty line, and exit with status 1. It must do so before listening or touching the split log,
// even though --splitlog names a file.
TEST(CoordinatorProgramTest, HelpListsEveryOptionAndExitsWithStatusOne) {
    TempDir dir;
    const std::string splitLog = dir.file("split.txt");
    auto coordinator = startCoordinatorRaw({"--help", "--splitlog", splitLog});
    // The exit status is checked first. waitForOutputEnd then makes sure all of the process's
    // output has been captured before it is read.
    ASSERT_EQ(std::optional<int>(1), coordinator->waitForExit(Deadline));
    ASSERT_TRUE(coordinator->waitForOutputEnd(Deadline));
    const std::string out = coordinator->output();
    // rfind with position 0 can only match at the very start, so a result of 0 means the output
    // begins with this header.
    EXPECT_EQ(0u, out.rfind("Allowed options:\n", 0)) << out;
    // The final two characters are both newlines: one ends the last option's line and the other
    // forms the empty line.
    EXPECT_EQ("\n\n", out.substr(out.size() - 2)) << "the listing is followed by an empty line";

    // After flattening, an option's whole entry can be found as one single-spaced substring even
    // where its description wraps, as the numberOfPlayers entry does.
    const std::string flat = collapseWhitespace(out);
    // The entries are matched verbatim as substrings, so their spelling must stay exactly as the
    // coordinator prints it.
    const char* expected[] = {
        "--help produce help message",
        "--port arg (=21040) set coordinator server port",
        "--spawnType arg (=0) game spawn type 0:plane 1:even 2:point",
        "--numberOfPlayers arg (=100) number of players to spawn when even chosen ( the number of elements in the "
        "grid )",
        "--timelimit arg (=0) exit after <timelimit> minutes, default (0) is no timeout",
        "--configfile arg (=server_config.cfg) config file for server regions LEGACY NOT USED ANYMORE",
        "--splitlog arg (=splitlog.txt) used to specify the log filere where the splits should be written to",
        "--hi-cpu arg (=90) Overloaded cpu limit in percent.",
        "--low-cpu arg (=20) Underloaded cpu limit in percent.",
        "--avg-cpu arg (=40) Average cpu limit in percent.",
        "--split-technique arg (=1) Splitting tecnique, 0: Matrix 1:Tolvar",
        "--split-dimension arg (=0) Matrix Split dimension ( 0:x 1:y 2:x )",
        "--split-threshold arg (=0) Tolvar split threshold",
        "--stats arg (=log.csv) log to this file",
        "--log arg (=1) enable logging",
    };
    // On a miss, the failure message names the option and includes the full output for comparison.
    for (const char* option : expected) EXPECT_NE(std::string::npos, flat.find(option)) << option << "\n" << out;
    EXPECT_EQ(std::string::npos, out.find("Listening")) << "help opens no port";
    EXPECT_FALSE(std::filesystem::exists(splitLog)) << "help touches no split log";
}

// A split log left from an earlier run is emptied at start-up, and an unknown option such as
// "--unknown 7" does not stop start-up. Technique 0 chooses Matrix, and another value, here 7,
// chooses Tolvar.
TEST(CoordinatorProgramTest, StartUpEmptiesTheSplitLogAndPrintsItsChoices) {
    TempDir dir;
    {
        // The inner scope closes the stream so that its non-empty content is on disk before the
        // coordinator starts.
        std::ofstream old(dir.file("splitlog.txt"));
        old << "########\n1\n\t0\n";
    }
    auto coordinator = startCoordinator(dir, {"--split-technique", "0", "--split-dimension", "1", "--unknown", "7"});
    EXPECT_TRUE(coordinator->waitForLine("Matrix technique chosen", Deadline)) << coordinator->output();
    // A size of zero shows that the old content was wiped rather than appended to.
    EXPECT_EQ(0u, std::filesystem::file_size(coordinator.splitLog));
    // No time limit: nothing armed. Statistics off: no file.
    EXPECT_EQ(std::string::npos, coordinator->output().find("Timelimit"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("stats.csv")));

    // A separate directory keeps the second coordinator's files apart from the first one's.
    TempDir other;
    auto tolvar = startCoordinator(other, {"--split-technique", "7"});
    EXPECT_TRUE(tolvar->waitForLine("Tolvar technique chosen", Deadline)) << tolvar->output();

    // A split log that cannot be written is reported; the coordinator serves on.
    const int port = testsupport::freePort();
    auto unwritable = startCoordinatorRaw(
        {"--port", std::to_string(port), "--log", "0", "--splitlog", dir.file("missing-folder/split.txt")});
    EXPECT_TRUE(unwritable->waitForLine("Error in wiping log file", Deadline)) << unwritable->output();
    // The coordinator still listens after reporting the error.
    ASSERT_TRUE(unwritable->waitForLine("Listening on port " + std::to_string(port), Deadline));
    // Server 0 logging in and receiving its RegionUpdate shows that handing out regions does not
    // depend on a writable split log.
    ScriptedServer zero(port);
    ASSERT_TRUE(zero.loginAndWait(0));
    EXPECT_TRUE(zero.waitFor<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, 0)) << unwritable->output();
}

// A second coordinator on a port already in use exits with status 1 and logs "Error in coordinator
// main", while the first one keeps answering logins.
TEST(CoordinatorProgramTest, APortInUseEndsStartUpWithStatusOne) {
    TempDir dir;
    auto first = startCoordinator(dir);
    // The second coordinator gets a split log of its own, so the two do not write to the same
    // file.
    auto second = startCoordinatorRaw({"--port", std::to_string(first.port), "--log", "0", "--splitlog",
                                       dir.file("second.txt")});
    EXPECT_EQ(std::optional<int>(1), second->waitForExit(Deadline)) << second->output();
    EXPECT_TRUE(second->waitForLine("Error in coordinator main", Deadline)) << second->output();
    // The first one still serves.
    ScriptedServer server(first.port);
    // Id 4 is not server 0, so the welcome shows that the first coordinator still answers logins
    // in general.
    EXPECT_TRUE(server.loginAndWait(4));
}

// The cpu borders given as options come back in the welcome. Server 0 then receives a single
// RegionUpdate: itself as the only host, with the game port it announced, and one neighbourless
// region covering the whole world. The split log gets one matching block.
TEST(CoordinatorProgramTest, ServerZeroIsWelcomedAndGetsTheWholeWorld) {
    TempDir dir;
    auto coordinator = startCoordinator(dir, {"--hi-cpu", "85", "--low-cpu", "15", "--avg-cpu", "35"});
    ScriptedServer server(coordinator.port);
    // "23456" is the game port the server announces at login. The hosts entry below must carry
    // this port, not the port of the TCP connection.
    auto welcome = server.loginAndWait(0, "23456");
    ASSERT_TRUE(welcome) << coordinator->output();
    EXPECT_EQ(85u, welcome->overloadedcpuborder());
    EXPECT_EQ(15u, welcome->underloadedcpuborder());
    EXPECT_EQ(35u, welcome->averageloadedcpuborder());
    // The coordinator's clock starts at 0 when it starts.
    EXPECT_LT(welcome->timestamp(), 60000u);

    // Index 0 asks for the first RegionUpdate this connection received.
    auto update = server.waitFor<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, 0);
    ASSERT_TRUE(update) << coordinator->output();
    ASSERT_EQ(1, update->hosts_size());
    EXPECT_EQ(0u, update->hosts(0).serverid());
    EXPECT_EQ("127.0.0.1", update->hosts(0).host());
    EXPECT_EQ("23456", update->hosts(0).port());
    ASSERT_EQ(1, update->regions_size());
    EXPECT_EQ(0u, update->regions(0).hostid());
    EXPECT_TRUE(sameBox(WholeWorld, boxOf(update->regions(0))));
    EXPECT_EQ(0, update->regions(0).neighbourids_size());
    EXPECT_TRUE(coordinator->waitForLine("Sending initial region to 0", Deadline));

    // Each parsed block carries the coordinator-clock time of a map change and, for each server,
    // the regions it then held.
    auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 1);
    ASSERT_EQ(1u, blocks.size());
    // A new server counts as changed at time 0: the world waits for 2000 ms.
    EXPECT_GE(blocks[0].time, 2000);
    ASSERT_EQ(1u, blocks[0].servers.size());
    auto const* regions = blocks[0].regionsOf(0);
    ASSERT_TRUE(regions);
    ASSERT_EQ(1u, regions->size());
    // The region id in the split log is the same one sent to the server.
    EXPECT_EQ(update->regions(0).regionid(), (*regions)[0].id);
    // Coordinates are logged with six decimals in parentheses, so the comparison is on the exact
    // text.
    EXPECT_EQ("(-1000.000000,-1000.000000,-1000.000000)", (*regions)[0].min);
    EXPECT_EQ("(1000.000000,1000.000000,1000.000000)", (*regions)[0].max);
    // No server has reported any players yet, so the population is 0.
    EXPECT_EQ(0u, (*regions)[0].population);

    // Handed out once: a new login keeps the world and brings no second region.
    ASSERT_TRUE(server.sync(0, "23456"));
    ASSERT_TRUE(coordinator->waitForLine("Server id:0 has connected to us", Deadline));
    EXPECT_EQ(1u, server.count(MessageTypes::RegionUpdate));
}

// When the only server leaves, the coordinator removes it along with the world's regions. Server 0
// logging in again then receives the whole world once more, and a second split-log block records
// this.
TEST(CoordinatorProgramTest, AWorldLostWithTheLastServerGoesToServerZeroAgain) {
    TempDir dir;
    auto coordinator = startCoordinator(dir);
    {
        ScriptedServer zero(coordinator.port);
        ASSERT_TRUE(zero.loginAndWait(0));
        ASSERT_TRUE(zero.waitFor<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, 0));
    }
    ASSERT_TRUE(coordinator->waitForLine("Last server is going to be removed!", Deadline)) << coordinator->output();
    ASSERT_TRUE(coordinator->waitForLine("Server removed: 0", Deadline));

    // Nobody holds any part of the world: server 0 coming back gets all of it.
    ScriptedServer zero(coordinator.port);
    ASSERT_TRUE(zero.loginAndWait(0));
    auto world = zero.waitFor<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, 0);
    ASSERT_TRUE(world) << coordinator->output();
    EXPECT_TRUE(holdsWholeWorld(0)(*world));
    EXPECT_TRUE(coordinator->waitForLine("the world goes to server 0 again", Deadline));
    // Two blocks: the first handout and the second one after server 0 returned.
    EXPECT_EQ(2u, waitForSplitLogBlocks(coordinator.splitLog, 2).size());
}

// Servers 3 and 5 log in without server 0 present. The coordinator logs that it may not alter
// regions, sends neither server a RegionUpdate and leaves the split log empty. When server 5
// leaves, it is only removed.
TEST(CoordinatorProgramTest, WithoutServerZeroNoRegionIsHandedOut) {
    TempDir dir;
    auto coordinator = startCoordinator(dir);
    ScriptedServer three(coordinator.port), five(coordinator.port);
    ASSERT_TRUE(three.loginAndWait(3));
    ASSERT_TRUE(five.loginAndWait(5));
    // Lines counted here mark where the search for refusals begins, so only output after the
    // logins counts.
    const size_t afterLogins = coordinator->lineCount();
    auto first = coordinator->waitForLine("May !NOT! alter regions Or server 0 not found", Deadline, afterLogins);
    ASSERT_TRUE(first) << coordinator->output();
    // The second search starts just past the first match, so two separate refusal lines are
    // needed.
    ASSERT_TRUE(coordinator->waitForLine("May !NOT! alter regions Or server 0 not found", Deadline, *first + 1));
    // These relogins act as barriers: once their welcomes arrive, any RegionUpdate the coordinator
    // had sent on those connections has arrived too.
    ASSERT_TRUE(three.sync(3));
    ASSERT_TRUE(five.sync(5));
    EXPECT_EQ(0u, three.count(MessageTypes::RegionUpdate));
    EXPECT_EQ(0u, five.count(MessageTypes::RegionUpdate));
    // No map change took place, so the split log stays empty.
    EXPECT_EQ(0u, std::filesystem::file_size(coordinator.splitLog));

    // A free server leaving is only removed.
    five.close();
    EXPECT_TRUE(coordinator->waitForLine("Server removed: 5", Deadline)) << coordinator->output();
    ASSERT_TRUE(three.sync(3));
    EXPECT_EQ(0u, three.count(MessageTypes::RegionUpdate));
}

/// A coordinator with server 0 holding the whole world and server 1 free.
class TwoServers : public ::testing::Test {
protected:
    // Every TwoServers test starts from the same state. Server 0 announces 23000 and server 1
    // announces 23001. The test waits until server 0 holds the whole world and the first split-log
    // block exists.
    void start(std::vector<std::string> options = {}) {
        coordinator = startCoordinator(dir, std::move(options));
        zero = std::make_unique<ScriptedServer>(coordinator.port);
        one = std::make_unique<ScriptedServer>(coordinator.port);
        ASSERT_TRUE(zero->loginAndWait(0, "23000"));
        ASSERT_TRUE(one->loginAndWait(1, "23001"));
        auto world = zero->waitFor<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, 0);
        ASSERT_TRUE(world) << coordinator->output();
        ASSERT_TRUE(holdsWholeWorld(0)(*world));
        ASSERT_EQ(1u, waitForSplitLogBlocks(coordinator.splitLog, 1).size());
    }

    /// Server 0 reports overloaded; both servers end up with their share.
    void split() {
        // The counts taken before the report let waitFor pick the first RegionUpdate that arrives
        // after it, not an earlier one.
        const size_t zeroBefore = zero->count(MessageTypes::RegionUpdate);
        const size_t oneBefore = one->count(MessageTypes::RegionUpdate);
        ASSERT_TRUE(zero->reportOverloaded());
        auto atZero = zero->waitFor<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, zeroBefore);
        auto atOne = one->waitFor<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, oneBefore);
        ASSERT_TRUE(atZero && atOne) << coordinator->output();
        // Each lists itself first, then the other.
        EXPECT_EQ((std::vector<unsigned int>{0u, 1u}), hostIds(*atZero));
        EXPECT_EQ((std::vector<unsigned int>{1u, 0u}), hostIds(*atOne));
        // Both servers' views must agree that the world is fully shared: each share is positive
        // and the two add up to the world within 1.0.
        for (auto const* update : {&*atZero, &*atOne}) {
            const double zeroShare = volumeOf(*update, 0), oneShare = volumeOf(*update, 1);
            EXPECT_GT(zeroShare, 0.0);
            EXPECT_GT(oneShare, 0.0);
            EXPECT_NEAR(WorldVolume, zeroShare + oneShare, 1.0);
        }
        // Server 1's view is kept so tests can later look up region ids and host entries as they
        // stood right after the split.
        afterSplit = *atOne;
        EXPECT_TRUE(coordinator->waitForLine("Server 0 partitioned its regions with server 1", Deadline));
    }

    /// Waits until 2000 ms of the coordinator's time have passed since the
    /// last map change, so the servers may change again. `server` (logged in
    /// as `id`) reads the coordinator's clock from its welcomes.
    void waitForOpenGate(ScriptedServer& server, unsigned int id, std::string const& port) {
        // The last block's time is the coordinator-clock moment of the latest map change. For
        // example, a block at 4312 gives opens = 6312.
        auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 1);
        ASSERT_FALSE(blocks.empty());
        const auto opens = static_cast<uint32_t>(blocks.back().time) + 2000u;
        const auto deadline = std::chrono::steady_clock::now() + Deadline;
        for (;;) {
            // Each relogin returns a welcome stamped with the coordinator's clock. Comparing
            // against that clock, not the test's own, avoids any offset between the two.
            auto welcome = server.loginAndWait(id, port);
            ASSERT_TRUE(welcome);
            if (welcome->timestamp() >= opens) return;
            // This fatal assertion ends only this helper, so callers wrap it in
            // ASSERT_NO_FATAL_FAILURE.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(100ms);
        }
    }

    TempDir dir;
    RunningCoordinator coordinator;
    std::unique_ptr<ScriptedServer> zero, one;
    Veltra::RegionUpdate afterSplit;
};

// Server 0's overload report moves part of the world to free server 1. Underload reports then
// merge it back, and a later overload splits onto server 1 again.
TEST_F(TwoServers, OverloadSplitsOntoTheFreeServerAndUnderloadMergesBack) {
    start();
    ASSERT_NO_FATAL_FAILURE(split());
    // Server 1's host entry carries the game port it announced, 23001.
    auto const* oneEntry = hostEntry(afterSplit, 1);
    ASSERT_TRUE(oneEntry);
    EXPECT_EQ("127.0.0.1", oneEntry->host());
    EXPECT_EQ("23001", oneEntry->port());

    auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 2);
    ASSERT_EQ(2u, blocks.size());
    // The second block lists regions for both servers, and its time is not earlier than the first
    // block's.
    ASSERT_TRUE(blocks[1].regionsOf(0) && blocks[1].regionsOf(1));
    EXPECT_FALSE(blocks[1].regionsOf(0)->empty());
    EXPECT_FALSE(blocks[1].regionsOf(1)->empty());
    EXPECT_GE(blocks[1].time, blocks[0].time);

    // Server 0 is never merged away, however idle; server 1 is, once server 0
    // is light enough to take its regions. Both at their borders: server 1 at
    // the underloaded border (20), server 0 at the average one (40).
    ASSERT_TRUE(zero->report(Status::Normal, 40));
    // The reports are repeated because the gate is closed for 2000 ms after the split, and reports
    // before then only record load.
    auto merged = repeatUntil([&] { return one->report(Status::Normal, 20); }, *zero, holdsWholeWorld(0));
    ASSERT_TRUE(merged) << coordinator->output();
    EXPECT_TRUE(coordinator->waitForLine("Server 1 merged to server 0", Deadline));
    // A server with no regions has a volume of exactly 0.0, so an exact comparison is safe here.
    auto atOne = one->waitForLatest<Veltra::RegionUpdate>(
        MessageTypes::RegionUpdate, [](Veltra::RegionUpdate const& u) { return volumeOf(u, 1) == 0.0; });
    EXPECT_TRUE(atOne) << "the donor learns that it holds nothing";
    blocks = waitForSplitLogBlocks(coordinator.splitLog, 3);
    ASSERT_EQ(3u, blocks.size());
    // The third block, written for the merge, lists server 1 with an empty region list.
    ASSERT_TRUE(blocks[2].regionsOf(1));
    EXPECT_TRUE(blocks[2].regionsOf(1)->empty());

    // The freed server is the next split's target.
    auto again = repeatUntil([&] { return zero->reportOverloaded(); }, *one,
                             [](Veltra::RegionUpdate const& u) { return volumeOf(u, 1) > 0.0; });
    ASSERT_TRUE(again) << coordinator->output();
    EXPECT_EQ(4u, waitForSplitLogBlocks(coordinator.splitLog, 4).size());
}

// Within 2000 ms of a split, reports only record load: neither the idle server 1 nor server 0's
// renewed overload changes the map.
TEST_F(TwoServers, ReportsWithinTwoSecondsOfASplitOnlyRecordTheLoad) {
    start();
    ASSERT_NO_FATAL_FAILURE(split());
    auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 2);
    ASSERT_EQ(2u, blocks.size());
    const size_t afterSplit = coordinator->lineCount();
    // At once after the split: server 1 idle, server 0 light enough to take
    // its regions, then server 0 overloaded again.
    ASSERT_TRUE(zero->report(Status::Normal, 5));
    ASSERT_TRUE(one->report(Status::Normal, 5));
    ASSERT_TRUE(zero->reportOverloaded());
    // Relogging in fetches the coordinator's current time. If 2000 ms have already passed since
    // the split block, the gate may have opened, and the test cannot tell, so it skips.
    auto welcome = zero->loginAndWait(0, "23000");
    ASSERT_TRUE(welcome);
    if (welcome->timestamp() - static_cast<uint32_t>(blocks[1].time) >= 2000u)
        GTEST_SKIP() << "the reports came too late to meet the closed gate";
    ASSERT_TRUE(one->sync(1, "23001"));
    // Server 0 has only its world update and its split update, and server 1 only its share.
    EXPECT_EQ(2u, zero->count(MessageTypes::RegionUpdate)) << coordinator->output();
    EXPECT_EQ(1u, one->count(MessageTypes::RegionUpdate)) << coordinator->output();
    // A wait of 0 ms reads the split log as it stands, without waiting for new blocks.
    EXPECT_EQ(2u, waitForSplitLogBlocks(coordinator.splitLog, 2, 0ms).size());
    // No line saying "is overloaded" appears after the split, so the renewed overload report was
    // not acted on.
    EXPECT_FALSE(coordinator->waitForLine("is overloaded", 0ms, afterSplit)) << coordinator->output();
}

// A second connection logging in with server 1's id gets no welcome and is closed. Its closing
// removes nothing, and the real server 1 can still merge back into server 0.
TEST_F(TwoServers, ALoginForTheIdOfAConnectedServerIsRefusedAndCutOff) {
    start();
    ASSERT_NO_FATAL_FAILURE(split());
    const size_t before = coordinator->lineCount();
    {
        // The scope closes the stranger's socket once its checks are done.
        ScriptedServer stranger(coordinator.port);
        ASSERT_TRUE(stranger.login(1, "24001"));
        // waitForEnd succeeds when the coordinator closes the connection from its side.
        EXPECT_TRUE(stranger.waitForEnd()) << coordinator->output();
        EXPECT_EQ(0u, stranger.count(MessageTypes::CoordinatorWelcome));
    }
    ASSERT_TRUE(coordinator->waitForLine("Error, server 1 is connected already, login refused", Deadline, before))
        << coordinator->output();
    // The stranger's end removes nothing: server 1 is still the real one,
    // served on its own connection, and merges back into server 0.
    ASSERT_TRUE(one->sync(1, "23001"));
    // Searching from `before` covers the stranger's whole lifetime, including its disconnect.
    EXPECT_FALSE(coordinator->waitForLine("Server removed", 0ms, before)) << coordinator->output();
    EXPECT_EQ(2u, waitForSplitLogBlocks(coordinator.splitLog, 2, 0ms).size());
    ASSERT_TRUE(zero->report(Status::Normal, 5));
    // A successful merge shows that the coordinator still holds server 1 as the original
    // connection with its regions.
    auto merged = repeatUntil([&] { return one->report(Status::Normal, 10); }, *zero, holdsWholeWorld(0));
    ASSERT_TRUE(merged) << coordinator->output();
}

// Populations that server 0 reports for its own regions reach the technique's cell counts for the
// next split. A population reported for a region id the coordinator does not know leaves no trace.
TEST_F(TwoServers, PopulationsOfExistingRegionsGuideTheNextSplit) {
    start();
    ASSERT_NO_FATAL_FAILURE(split());
    std::vector<unsigned int> zeroRegions;
    for (auto const& r : afterSplit.regions())
        if (r.hostid() == 0) zeroRegions.push_back(r.regionid());
    // At least two regions on server 0 make the count of 5s below check more than a single cell.
    ASSERT_GE(zeroRegions.size(), 2u);
    // Server 2 logs in free, as the target of the next split.
    ScriptedServer two(coordinator.port);
    ASSERT_TRUE(two.loginAndWait(2, "23002"));
    // With the gate open, the overload report below leads to a split instead of only being
    // recorded.
    ASSERT_NO_FATAL_FAILURE(waitForOpenGate(*zero, 0, "23000"));

    const size_t before = coordinator->lineCount();
    // The third argument edits the Status message before it is sent, adding the existing-region
    // entries.
    ASSERT_TRUE(zero->report(Status::Overloaded, 95, [&](Status& m) {
        for (unsigned int id : zeroRegions) {
            auto* entry = m.add_existingregionstatus();
            entry->set_regionid(id);
            entry->set_population(5);
        }
        // 99999 is not among the coordinator's region ids, so its population of 9 must not appear.
        auto* unknown = m.add_existingregionstatus();
        unknown->set_regionid(99999);
        unknown->set_population(9);
    }));
    ASSERT_TRUE(coordinator->waitForLine("Server 0 partitioned its regions with server 2", Deadline, before))
        << coordinator->output();
    // The technique saw the reported counts on server 0's cells, nothing else.
    auto line = coordinator->waitForLine("Population: ", 0ms, before);
    ASSERT_TRUE(line) << coordinator->output();
    // The numbers after ": " are read one by one until the first value that is not a number.
    std::istringstream counts(coordinator->lines()[*line].substr(coordinator->lines()[*line].find(": ") + 2));
    std::vector<int> values;
    for (int n; counts >> n;) values.push_back(n);
    // Exactly as many 5s as server 0 has regions, and every other cell 0, so the 9 reported for
    // the unknown id went nowhere.
    EXPECT_EQ(zeroRegions.size(), static_cast<size_t>(std::count(values.begin(), values.end(), 5)))
        << coordinator->lines()[*line];
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](int n) { return n == 5 || n == 0; }))
        << coordinator->lines()[*line];
    EXPECT_TRUE(two.waitFor<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, 0));
}

// An overload report whose future-region lists have 26 entries for three-by-three-by-three and 7
// for two-by-two-by-two is refused and moves nothing. A second report with 27 and 5 entries, with
// varying values, leads to a split onto server 1.
TEST_F(TwoServers, WrongFutureRegionCountsAreRefusedAndAnyRightOneSplits) {
    start();
    ASSERT_TRUE(zero->report(Status::Overloaded, 95, [](Status& m) {
        for (int i = 0; i < 26; ++i) m.mutable_futureregions()->add_threexthreexthree(1);
        for (int i = 0; i < 7; ++i) m.mutable_futureregions()->add_twoxtwoxtwo(1);
    }));
    ASSERT_TRUE(coordinator->waitForLine("Did not get the correct number of future regions", Deadline))
        << coordinator->output();
    // The relogin round-trip makes sure server 1 would already have seen any RegionUpdate from the
    // refused report.
    ASSERT_TRUE(one->sync(1, "23001"));
    EXPECT_EQ(0u, one->count(MessageTypes::RegionUpdate));

    ASSERT_TRUE(zero->report(Status::Overloaded, 95, [](Status& m) {
        // i % 4 cycles through 0, 1, 2 and 3, so the accepted report carries unequal per-cell
        // values.
        for (int i = 0; i < 27; ++i) m.mutable_futureregions()->add_threexthreexthree(i % 4);
        for (int i = 0; i < 5; ++i) m.mutable_futureregions()->add_twoxtwoxtwo(1);
    }));
    auto atOne = one->waitFor<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, 0);
    ASSERT_TRUE(atOne) << coordinator->output();
    EXPECT_GT(volumeOf(*atOne, 1), 0.0);
}

// Server 1 leaving hands its regions to server 0, which reported 30. That is light enough to take
// them but not so low that it would merge of its own accord.
TEST_F(TwoServers, ALeavingServersRegionsGoToItsLightNeighbour) {
    start();
    ASSERT_NO_FATAL_FAILURE(split());
    // Loaded, but not underloaded: no merge of its own accord.
    ASSERT_TRUE(zero->report(Status::Normal, 30));
    // The gate is opened first so that the regions can move as soon as server 1's connection
    // closes.
    ASSERT_NO_FATAL_FAILURE(waitForOpenGate(*zero, 0, "23000"));
    one->close();
    auto whole = zero->waitForLatest<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, holdsWholeWorld(0));
    ASSERT_TRUE(whole) << coordinator->output();
    // Server 0 is now the only listed host.
    EXPECT_EQ(std::vector<unsigned int>{0u}, hostIds(*whole));
    EXPECT_TRUE(coordinator->waitForLine("Server removed: 1", Deadline));
    auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 3);
    ASSERT_EQ(3u, blocks.size());
    // Logged as the regions move, just before the leaving entry goes.
    ASSERT_TRUE(blocks[2].regionsOf(1));
    EXPECT_TRUE(blocks[2].regionsOf(1)->empty());
}

// When server 0 leaves after a split, its regions still go to server 1, so a lower id confers no
// special standing on departure.
TEST_F(TwoServers, ALeavingServerWithTheSmallerIdStillHandsItsRegionsOn) {
    start();
    ASSERT_NO_FATAL_FAILURE(split());
    ASSERT_TRUE(one->report(Status::Normal, 30));
    // The gate is read through server 1's welcomes, since server 0 is about to close.
    ASSERT_NO_FATAL_FAILURE(waitForOpenGate(*one, 1, "23001"));
    zero->close();
    auto whole = one->waitForLatest<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, holdsWholeWorld(1));
    ASSERT_TRUE(whole) << coordinator->output();
    EXPECT_EQ(std::vector<unsigned int>{1u}, hostIds(*whole)) << "server 0 is not listed any more";
    // Server 1 has known server 0's regions as server 0's; what it takes over
    // comes under ids it has not seen.
    for (auto const& before : afterSplit.regions()) {
        if (before.hostid() != 0) continue;
        for (auto const& now : whole->regions()) EXPECT_NE(before.regionid(), now.regionid());
    }
    EXPECT_TRUE(coordinator->waitForLine("Server removed: 0", Deadline));
    auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 3);
    ASSERT_EQ(3u, blocks.size());
    ASSERT_TRUE(blocks[2].regionsOf(1));
    // The third block shows server 1 holding regions.
    EXPECT_FALSE(blocks[2].regionsOf(1)->empty());
}

// Server 0 is still at 95 % from the split, so when server 1 leaves, no neighbour is light enough.
// Its regions go to the newly logged-in free server 2 under fresh ids, and server 0 is told of its
// new neighbour.
TEST_F(TwoServers, ALeavingServersRegionsGoToAFreeServerWhenNoNeighbourIsLight) {
    start();
    ASSERT_NO_FATAL_FAILURE(split());
    ScriptedServer two(coordinator.port);
    ASSERT_TRUE(two.loginAndWait(2, "23002"));
    // Server 0 still counts as overloaded (95 %): no merge partner for server 1.
    const double volumeOfOne = volumeOf(afterSplit, 1);
    std::vector<unsigned int> regionsOfOne;
    for (auto const& r : afterSplit.regions())
        if (r.hostid() == 1) regionsOfOne.push_back(r.regionid());
    ASSERT_FALSE(regionsOfOne.empty());

    one->close();
    auto handed = two.waitFor<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, 0);
    ASSERT_TRUE(handed) << coordinator->output();
    std::vector<unsigned int> regionsOfTwo;
    for (auto const& r : handed->regions())
        if (r.hostid() == 2) regionsOfTwo.push_back(r.regionid());
    // Server 2 receives as many regions as server 1 had, covering the same volume within 1.0.
    EXPECT_EQ(regionsOfOne.size(), regionsOfTwo.size());
    EXPECT_NEAR(volumeOfOne, volumeOf(*handed, 2), 1.0) << "the same boxes";
    // Under new ids: server 0 knows the old ones as server 1's.
    for (unsigned int id : regionsOfTwo)
        EXPECT_EQ(regionsOfOne.end(), std::find(regionsOfOne.begin(), regionsOfOne.end(), id));
    // Server 2 lists itself first, then server 0.
    EXPECT_EQ((std::vector<unsigned int>{2u, 0u}), hostIds(*handed));
    EXPECT_NEAR(WorldVolume, volumeOf(*handed, 0) + volumeOf(*handed, 2), 1.0);
    // The neighbour learns its new neighbour.
    auto atZero = zero->waitForLatest<Veltra::RegionUpdate>(
        MessageTypes::RegionUpdate, [](Veltra::RegionUpdate const& u) { return hostEntry(u, 2) != nullptr; });
    ASSERT_TRUE(atZero);
    EXPECT_EQ(nullptr, hostEntry(*atZero, 1));
    EXPECT_EQ("23002", hostEntry(*atZero, 2)->port());
    // The same log line as in the single-server case appears even though other servers remain.
    EXPECT_TRUE(coordinator->waitForLine("Last server is going to be removed!", Deadline));
    EXPECT_TRUE(coordinator->waitForLine("Server removed: 1", Deadline));
}

Veltra::TransferControl deadPlayer(uint64_t id, bool blue) {
    Veltra::TransferControl message;
    message.set_id(id);
    auto* data = message.mutable_data();
    // The loop fills position and velocity alike through pointers to both.
    for (auto* p : {data->mutable_position(), data->mutable_velocity()}) {
        p->set_x(12.0f);
        p->set_y(-3.0f);
        p->set_z(7.0f);
    }
    auto* info = message.mutable_objectinfo();
    info->set_id(id);
    info->set_objecttype(0);
    info->set_timestamp(1);
    // The object info's position is copied from the data position so that the two agree.
    info->mutable_position()->CopyFrom(data->position());
    auto* o = info->mutable_orientation();
    o->set_x(0.0f);
    o->set_y(0.0f);
    o->set_z(0.0f);
    o->set_w(1.0f);
    info->mutable_playerdata()->set_health(0.0f);
    info->mutable_playerdata()->set_blueteam(blue);
    info->mutable_playerdata()->set_name("pilot");
    message.mutable_playerinfo()->set_qport(77);
    message.mutable_playerinfo()->set_host("127.0.0.1");
    return message;
}

// The "Respawn rate" column (38th) summed over all complete rows.
std::optional<long long> respawnsInStatistics(std::string const& path, bool* playersBlank) {
    // A missing file, an empty file or a header that does not start with "Timestamp" returns
    // nullopt, so the caller polls again.
    std::ifstream file(path);
    std::string line;
    if (!std::getline(file, line) || line.rfind("Timestamp", 0) != 0) return std::nullopt;
    long long sum = 0;
    while (std::getline(file, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        // A row without exactly 42 cells, such as a line still being written, returns nullopt
        // instead of a partial sum.
        if (cells.size() != 42) return std::nullopt;
        // Index 37 is the 38th column, the respawn rate.
        sum += std::stoll(cells[37]);
        // The flag is only ever cleared, so it stays true only while column 26 is blank in every
        // row. Passing a null pointer skips this check.
        if (playersBlank) *playersBlank = *playersBlank && collapseWhitespace(cells[25]).empty();
    }
    return sum;
}

// After a split along x, server 1 holds x >= 0. A dead red player is sent to server 1, where red
// starts. Server 0 is told where the player now goes, and server 1 receives it revived at red's
// start with zero velocity and full health.
TEST_F(TwoServers, ADeadPlayerComesBackAtItsTeamsStartWithItsNewServer) {
    // Matrix along x: server 1 takes the half with x >= 0, where red starts.
    start({"--split-technique", "0", "--split-dimension", "0", "--log", "1"});
    ASSERT_NO_FATAL_FAILURE(split());

    ASSERT_TRUE(zero->send(deadPlayer(0x100000002ull, false)));
    // Server 0 learns the player's new server, 23001, and server 1's half of the world: x from 0
    // to 1000, with y and z spanning the full range.
    auto moved = zero->waitFor<Veltra::TransferPlayerTo>(MessageTypes::TransferPlayerTo, 0);
    ASSERT_TRUE(moved) << coordinator->output();
    EXPECT_EQ(0x100000002ull, moved->playerid());
    EXPECT_EQ("127.0.0.1", moved->host());
    EXPECT_EQ("23001", moved->port());
    EXPECT_EQ(0.0f, moved->min().x());
    EXPECT_EQ(-1000.0f, moved->min().y());
    EXPECT_EQ(1000.0f, moved->max().x());
    EXPECT_EQ(1000.0f, moved->max().z());

    auto taken = one->waitFor<Veltra::TransferControl>(MessageTypes::TransferControl, 0);
    ASSERT_TRUE(taken) << coordinator->output();
    EXPECT_EQ(0x100000002ull, taken->id());
    // The new position is near x = 500, with |y| and |z| within 250, inside server 1's half.
    EXPECT_NEAR(500.0f, taken->data().position().x(), 1.0f);
    EXPECT_LE(std::abs(taken->data().position().y()), 250.0f);
    EXPECT_LE(std::abs(taken->data().position().z()), 250.0f);
    EXPECT_EQ(taken->data().position().x(), taken->objectinfo().position().x());
    EXPECT_EQ(taken->data().position().y(), taken->objectinfo().position().y());
    // Velocity is reset to zero and health to 100, while the name and the client's qport carry
    // over.
    EXPECT_EQ(0.0f, taken->data().velocity().x());
    EXPECT_EQ(0.0f, taken->data().velocity().y());
    EXPECT_EQ(0.0f, taken->data().velocity().z());
    EXPECT_EQ(100.0f, taken->objectinfo().playerdata().health());
    EXPECT_EQ("pilot", taken->objectinfo().playerdata().name());
    EXPECT_EQ(77u, taken->playerinfo().qport()) << "the client's address travels on";

    // Blue starts in server 0's half: only the transfer back to server 0.
    ASSERT_TRUE(zero->send(deadPlayer(0x100000003ull, true)));
    // A blue player stays with server 0: it gets the revived player back directly, with no
    // TransferPlayerTo.
    auto back = zero->waitFor<Veltra::TransferControl>(MessageTypes::TransferControl, 0);
    ASSERT_TRUE(back) << coordinator->output();
    EXPECT_EQ(0x100000003ull, back->id());
    EXPECT_NEAR(-500.0f, back->data().position().x(), 1.0f);
    EXPECT_EQ(100.0f, back->objectinfo().playerdata().health());
    // These relogins act as barriers, so the counts below include everything sent before them.
    ASSERT_TRUE(zero->sync(0, "23000"));
    ASSERT_TRUE(one->sync(1, "23001"));
    EXPECT_EQ(1u, zero->count(MessageTypes::TransferPlayerTo));
    EXPECT_EQ(1u, one->count(MessageTypes::TransferControl));
    EXPECT_EQ(0u, one->count(MessageTypes::TransferPlayerTo));

    // Both respawns are counted in the coordinator's statistics rows, which
    // leave the server-only columns blank.
    const auto deadline = std::chrono::steady_clock::now() + Deadline;
    std::optional<long long> respawns;
    bool playersBlank = true;
    while (std::chrono::steady_clock::now() < deadline) {
        // The flag is reset on each poll because the reader only ever clears it.
        playersBlank = true;
        respawns = respawnsInStatistics(dir.file("stats.csv"), &playersBlank);
        // Polling stops once both respawns appear in complete rows.
        if (respawns == 2) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(std::optional<long long>(2), respawns);
    EXPECT_TRUE(playersBlank);
}

// A connection that never logged in as a server is refused when it logs in as a player. Its
// respawn request and load report are dropped, it receives nothing, and its leaving is only noted.
TEST_F(TwoServers, PeersThatAreNotLoggedInServersGetNoAnswer) {
    start();
    ScriptedServer stranger(coordinator.port);
    // A player's login is refused.
    Veltra::Login player;
    // NewUser is a player's login type, which the coordinator refuses on its server port.
    player.set_logintype(LoginType::NewUser);
    player.set_name("pilot");
    ASSERT_TRUE(stranger.send(player));
    ASSERT_TRUE(coordinator->waitForLine("Error, got a invalid login type", Deadline)) << coordinator->output();

    // A respawn or a load report from it changes nothing.
    const size_t before = coordinator->lineCount();
    ASSERT_TRUE(stranger.send(deadPlayer(0x200000002ull, true)));
    ASSERT_TRUE(stranger.reportOverloaded());
    // The line containing "dropped" shows that the coordinator received the stranger's messages
    // and discarded them.
    ASSERT_TRUE(coordinator->waitForLine("dropped", Deadline, before)) << coordinator->output();
    ASSERT_TRUE(zero->sync(0, "23000"));
    ASSERT_TRUE(one->sync(1, "23001"));
    // No revived player reached server 0, and no split reached server 1.
    EXPECT_EQ(0u, zero->count(MessageTypes::TransferControl));
    EXPECT_EQ(0u, one->count(MessageTypes::RegionUpdate));
    EXPECT_EQ(0u, stranger.count(MessageTypes::CoordinatorWelcome));
    EXPECT_EQ(0u, stranger.count(MessageTypes::TransferPlayerTo));

    // Its leaving is only noted.
    stranger.close();
    // The closing of a peer that never became a server is only logged.
    EXPECT_TRUE(coordinator->waitForLine("Unknown type disconnected", Deadline, before)) << coordinator->output();
}

// A connection sending bytes that cannot be read as frames is closed, while logged-in servers keep
// being served and can still split.
TEST_F(TwoServers, GarbageOnOneConnectionLeavesTheOthersServed) {
    start();
    ScriptedServer stranger(coordinator.port);
    // A frame whose body does not parse, then a length field of zero, after
    // which the stream cannot be cut into frames any more.
    ASSERT_TRUE(stranger.write(std::string("\x05\x00\x38\xff\xff\xff\xff", 7)));
    ASSERT_TRUE(stranger.write(std::string("\x00\x00\x31garbage", 10)));
    EXPECT_TRUE(stranger.waitForEnd()) << "the coordinator closes a connection it cannot read\n"
                                       << coordinator->output();
    // Server 0 is still welcomed, and a full split still succeeds afterwards.
    ASSERT_TRUE(zero->sync(0, "23000"));
    ASSERT_NO_FATAL_FAILURE(split());
}

// A server that gives no port at login is listed with its connection's port, as the coordinator
// sees it from the other end.
TEST_F(TwoServers, AServerLoggingInWithoutAPortIsReachedAtItsConnectionsPort) {
    start();
    ScriptedServer two(coordinator.port);
    // std::nullopt leaves the port out of the login entirely.
    ASSERT_TRUE(two.login(2, std::nullopt));
    ASSERT_TRUE(two.waitFor<Veltra::CoordinatorWelcome>(MessageTypes::CoordinatorWelcome, 0));
    // Server 2 is the newest free server: the split goes to it.
    ASSERT_TRUE(zero->reportOverloaded());
    auto atTwo = two.waitFor<Veltra::RegionUpdate>(MessageTypes::RegionUpdate, 0);
    ASSERT_TRUE(atTwo) << coordinator->output();
    auto const* entry = hostEntry(*atTwo, 2);
    ASSERT_TRUE(entry);
    // The listed port equals the local port of server 2's own connection.
    EXPECT_EQ(peerPortOf(two), entry->port());
}

}  // namespace
