// Whole programs: two servers record a run with a split and a few headless
// players; the replay's timeline read from the run folder gives back what
// they recorded, its boxes change at the split log's times, and a cut-off
// record file plays up to its last whole record.
#include "Common/Replay/RecordStream.h"
#include "Common/Replay/ReplayTimeline.h"
#include "Common/Replay/RunFolder.h"
#include "tests/Client/SplitCluster.h"
#include "tests/Support/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using veltra_test::Process;
using veltra_test::programPath;
namespace fs = std::filesystem;

struct Read {
    std::vector<Veltra::ReplayRecord> records;
    std::vector<uint64_t> ends;  ///< byte offset after each record
    bool whole = false;          ///< ended cleanly
};

Read readFile(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    RecordStream::Reader reader(in, path.filename().string());
    Read result;
    Veltra::ReplayRecord r;
    RecordStream::Reader::Status status;
    while ((status = reader.next(r)) == RecordStream::Reader::Status::Record) {
        result.records.push_back(r);
        result.ends.push_back(static_cast<uint64_t>(in.tellg()));
    }
    result.whole = status == RecordStream::Reader::Status::End;
    return result;
}

/// Waits until server `id`'s record holds a player; false at the deadline.
bool recordsAPlayer(fs::path const& file, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        for (auto const& r : readFile(file).records)
            for (auto const& o : r.objects())
                if (o.objecttype() == 0) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

class RecordReplay : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) / ("veltra_replay_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(RecordReplay, TheTimelineGivesBackTheRecordsAndTheSplitLogsMaps) {
    std::set<uint64_t> botIds;
    {
        SplitCluster cluster("record_replay", {"--record", (dir / "record-{id}.bin").string()});
        ASSERT_TRUE(cluster.ready());
        // Teams alternate, so the ships start on both sides of x = 0 and fly across it.
        std::vector<std::unique_ptr<Process>> bots;
        const char* targets[3] = {"300,100,0", "-300,100,0", "300,-100,50"};
        for (int b = 0; b < 3; ++b) {
            bots.push_back(std::make_unique<Process>(
                programPath("Veltra_bot"),
                std::vector<std::string>{"--port", std::to_string(cluster.serverPorts[0]), "--name",
                                         "bot" + std::to_string(b), "--pattern", "fly-to", "--target", targets[b],
                                         "--duration", "30"}));
            auto line = bots.back()->waitForLine(std::regex("bot: welcome id:([0-9a-f]+)"), 10000ms);
            ASSERT_TRUE(line) << bots.back()->output();
            std::smatch m;
            const std::string text = bots.back()->lines()[*line];
            ASSERT_TRUE(std::regex_search(text, m, std::regex("id:([0-9a-f]+)")));
            botIds.insert(std::stoull(m[1], nullptr, 16));
        }
        ASSERT_TRUE(recordsAPlayer(dir / "record-0.bin", 10000ms));
        ASSERT_TRUE(cluster.split());
        // Server 1 takes the ships that are on its side or cross to it.
        ASSERT_TRUE(recordsAPlayer(dir / "record-1.bin", 20000ms)) << cluster.servers[1]->output();
        std::this_thread::sleep_for(1500ms);  // a flush of both after the hand-over
        for (auto& bot : bots) bot->signal(SIGINT);
        bots.clear();
        fs::copy_file(cluster.splitLog, dir / "splitlog.txt");
    }

    // Both servers' files as written; a kill may have cut the last record.
    std::map<uint32_t, Read> files;
    for (uint32_t id : {0u, 1u}) {
        files[id] = readFile(dir / ("record-" + std::to_string(id) + ".bin"));
        ASSERT_GT(files[id].records.size(), 10u) << id;
    }

    ReplayTimeline timeline;
    ASSERT_EQ(2u, RunFolder::load(dir.string(), timeline));

    // At each record's time, what that server held is where it recorded it;
    // the same ship may come from the other server's record only while it
    // is being handed over.
    std::set<uint64_t> playersSeen;
    std::size_t checked = 0, fromTheOther = 0;
    for (auto const& [id, read] : files)
        for (Veltra::ReplayRecord const& r : read.records) {
            ASSERT_EQ(id, r.serverid());
            if (static_cast<int64_t>(r.syncedtime()) > timeline.endMs()) continue;
            const auto at = timeline.objectsAt(r.syncedtime());
            for (Veltra::RecordedObject const& o : r.objects()) {
                if (o.objecttype() == 0) playersSeen.insert(o.id());
                auto it = std::find_if(at.begin(), at.end(), [&](auto const& x) { return x.id == o.id(); });
                ASSERT_NE(at.end(), it) << "object " << o.id() << " at " << r.syncedtime();
                ++checked;
                if (it->serverId != id) {
                    ++fromTheOther;
                    continue;
                }
                EXPECT_EQ(Vector3(o.position().x(), o.position().y(), o.position().z()), it->position);
                EXPECT_EQ(o.blueteam(), it->blueTeam);
                EXPECT_EQ(o.objecttype(), it->type);
            }
        }
    EXPECT_EQ(botIds, playersSeen);
    EXPECT_LT(fromTheOther * 10, checked) << fromTheOther << " of " << checked;

    // The boxes: one region of server 0 until the split, then server 0's and 1's.
    const std::vector<int64_t> splits = timeline.splitTimes();
    ASSERT_GE(splits.size(), 2u);
    const auto before = timeline.regionsAt(splits[1] - 1);
    const auto after = timeline.regionsAt(splits[1]);
    ASSERT_EQ(1u, before.size());
    EXPECT_EQ(0u, before[0].serverId);
    std::set<uint32_t> servers;
    for (auto const& r : after) servers.insert(r.serverId);
    EXPECT_EQ((std::set<uint32_t>{0, 1}), servers);
    // Players per server: as many as the server's record at that time holds.
    for (Veltra::ReplayRecord const& r : files[1].records) {
        const auto players = static_cast<unsigned>(std::count_if(
            r.objects().begin(), r.objects().end(), [](auto const& o) { return o.objecttype() == 0; }));
        if (players == 0) continue;
        EXPECT_EQ(players, timeline.playersPerServer(r.syncedtime()).at(1));
        break;
    }

    // Server 1's file cut in the middle of a record: the replay ends at the
    // record before it, and says so.
    Read const& one = files[1];
    const std::size_t keep = one.records.size() / 2;
    fs::resize_file(dir / "record-1.bin", one.ends[keep - 1] + (one.ends[keep] - one.ends[keep - 1]) / 2);
    ReplayTimeline cut;
    RunFolder::load(dir.string(), cut);
    EXPECT_TRUE(cut.endsEarly());
    EXPECT_EQ(static_cast<int64_t>(one.records[keep - 1].syncedtime()), cut.endMs());
    EXPECT_EQ(0u, cut.endsEarlyBecause().find("record-1.bin: record " + std::to_string(keep + 1) + " at byte " +
                                              std::to_string(one.ends[keep - 1]) + ": cut off"))
        << cut.endsEarlyBecause();
    EXPECT_FALSE(cut.objectsAt(cut.endMs()).empty());
}

}  // namespace
