// The replay's timeline: objects between records, the map of the split log
// at a time, players per server, and a damaged file ending the replay.
#include "Common/Replay/RecordStream.h"
#include "Common/Replay/ReplayPlayback.h"
#include "Common/Replay/ReplayTimeline.h"
#include "Common/Replay/SplitLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One object to put into a record. Orientation defaults to Quaternion(1, 0, 0, 0) unless a case
// gives one.
struct Put {
    uint64_t id;
    int type;
    Vector3 position;
    Quaternion orientation = Quaternion(1, 0, 0, 0);
};

// Blue team is set for odd ids, so id 9 is blue. Health is always 80.
Veltra::ReplayRecord record(uint32_t server, uint32_t time, std::vector<Put> const& objects) {
    Veltra::ReplayRecord r;
    r.set_serverid(server);
    r.set_syncedtime(time);
    for (Put const& p : objects) {
        Veltra::RecordedObject* o = r.add_objects();
        o->set_id(p.id);
        o->set_objecttype(p.type);
        o->set_blueteam(p.id % 2 == 1);
        o->mutable_position()->set_x(p.position.x);
        o->mutable_position()->set_y(p.position.y);
        o->mutable_position()->set_z(p.position.z);
        o->mutable_orientation()->set_w(p.orientation.w);
        o->mutable_orientation()->set_x(p.orientation.x);
        o->mutable_orientation()->set_y(p.orientation.y);
        o->mutable_orientation()->set_z(p.orientation.z);
        o->set_health(80.0f);
    }
    return r;
}

// Linear scan that returns a pointer into objects. The pointer is valid only while that vector is
// alive and unchanged.
ReplayTimeline::Object const* find(std::vector<ReplayTimeline::Object> const& objects, uint64_t id) {
    for (auto const& o : objects)
        if (o.id == id) return &o;
    return nullptr;
}

TEST(ReplayTimeline, ObjectsMoveBetweenRecordsAndVanishWhenTheirServerStops) {
    ReplayTimeline timeline;
    const Quaternion quarter = Quaternion::FromAxisAngle(static_cast<float>(M_PI / 2), Vector3(0, 1, 0));
    // Object 9 appears only in the first record of server 0.
    ASSERT_TRUE(timeline.addRecord(record(0, 1000, {{7, 0, Vector3(0, 0, 0)}, {9, 1, Vector3(5, 5, 5)}})));
    ASSERT_TRUE(timeline.addRecord(record(0, 1100, {{7, 0, Vector3(10, -20, 4), quarter}})));
    // Rejected because it is older than 1100, server 0's last record.
    EXPECT_FALSE(timeline.addRecord(record(0, 1099, {}))) << "older than the last record of its server";
    EXPECT_EQ(1000, timeline.startMs());
    EXPECT_EQ(1100, timeline.endMs());

    // 1025 is a quarter of the way from 1000 to 1100. So x goes 0 to 10 and gives 2.5, y goes 0 to
    // -20 and gives -5, and z goes 0 to 4 and gives 1.
    auto at = timeline.objectsAt(1025);
    ASSERT_EQ(2u, at.size());
    ReplayTimeline::Object const* ship = find(at, 7);
    ASSERT_NE(nullptr, ship);
    EXPECT_NEAR(2.5f, ship->position.x, 1e-4);
    EXPECT_NEAR(-5.0f, ship->position.y, 1e-4);
    EXPECT_NEAR(1.0f, ship->position.z, 1e-4);
    // A quarter of the way to a quarter turn about y: an eighth of pi.
    const Quaternion expected = Quaternion::FromAxisAngle(static_cast<float>(M_PI / 8), Vector3(0, 1, 0));
    // Taking the absolute dot product accepts q and -q, which are the same rotation.
    EXPECT_NEAR(1.0f, std::fabs(ship->orientation.dotProduct(expected)), 1e-4);
    // The shot its next record lacks stays where it was until then.
    ReplayTimeline::Object const* shot = find(at, 9);
    ASSERT_NE(nullptr, shot);
    // It is not interpolated toward anything: object 9 is gone by 1100, where only one object
    // remains.
    EXPECT_EQ(Vector3(5, 5, 5), shot->position);
    EXPECT_TRUE(shot->blueTeam);

    at = timeline.objectsAt(1100);
    ASSERT_EQ(1u, at.size());
    EXPECT_EQ(Vector3(10, -20, 4), at[0].position);
    // After the last record, objects are held for HoldMs inclusive and are gone one millisecond
    // later. Before the first record nothing is shown.
    EXPECT_EQ(1u, timeline.objectsAt(1100 + ReplayTimeline::HoldMs).size());
    EXPECT_TRUE(timeline.objectsAt(1101 + ReplayTimeline::HoldMs).empty());
    EXPECT_TRUE(timeline.objectsAt(999).empty());
}

// Object 4 is in server 0's record at 1000 and server 1's at 1040 and 1140, but not in server 0's
// at 1100. From 1040 on it comes from server 1, never from both.
TEST(ReplayTimeline, AHandedOverObjectIsShownOnceFromTheNewestRecordHoldingIt) {
    ReplayTimeline timeline;
    timeline.addRecord(record(0, 1000, {{4, 0, Vector3(99, 0, 0)}}));
    timeline.addRecord(record(1, 1040, {{4, 0, Vector3(101, 0, 0)}}));
    timeline.addRecord(record(0, 1100, {}));
    timeline.addRecord(record(1, 1140, {{4, 0, Vector3(111, 0, 0)}}));
    for (int64_t t : {1000, 1039, 1040, 1099, 1100, 1140}) {
        auto at = timeline.objectsAt(t);
        ASSERT_EQ(1u, at.size()) << "at " << t;
        EXPECT_EQ(t < 1040 ? 0u : 1u, at[0].serverId) << "at " << t;
    }
    // Interpolated between server 1's records: 101 + (111 − 101) × 50/100 = 106.
    EXPECT_NEAR(106.0f, timeline.objectsAt(1090)[0].position.x, 1e-4);

    // Each server counts from its own records. At 1050 both count object 4, although objectsAt
    // shows it once. At 1120 server 0's newest record is empty.
    auto players = timeline.playersPerServer(1050);
    EXPECT_EQ(1u, players[0]);
    EXPECT_EQ(1u, players[1]);
    players = timeline.playersPerServer(1120);
    EXPECT_EQ(0u, players[0]);
    EXPECT_EQ(1u, players[1]);
}

TEST(ReplayTimeline, RegionsFollowTheSplitLogsBlocks) {
    // Each block is a separator, a time line, tab-indented server ids and double-tab region lines.
    // A region line holds its id, min and max corners and a trailing number read as population.
    // The block at 4000 has a server with no regions.
    const std::string text =
        "########\n500\n\t0\n\t\t1 (-1000.000000,-1000.000000,-1000.000000) (1000.000000,1000.000000,1000.000000) 0 \n"
        "########\n2500\n\t0\n\t\t1 (-1000.000000,-1000.000000,-1000.000000) (0.000000,1000.000000,1000.000000) 3 \n"
        "\t1\n\t\t2 (0.000000,-1000.000000,-1000.000000) (1000.000000,1000.000000,1000.000000) 4 \n"
        "########\n4000\n\t1\n";
    SplitLog::Parsed parsed = SplitLog::parse(text);
    ASSERT_TRUE(parsed.problem.empty()) << parsed.problem;
    ASSERT_EQ(3u, parsed.blocks.size());
    ReplayTimeline timeline;
    timeline.setSplitLog(parsed.blocks);
    EXPECT_EQ((std::vector<int64_t>{500, 2500, 4000}), timeline.splitTimes());

    // Each block's regions apply from its time until the next block's time.
    EXPECT_TRUE(timeline.regionsAt(499).empty());
    auto regions = timeline.regionsAt(500);
    ASSERT_EQ(1u, regions.size());
    EXPECT_EQ(Vector3(1000, 1000, 1000), regions[0].max);
    EXPECT_EQ(1u, timeline.regionsAt(2499).size());
    regions = timeline.regionsAt(2500);
    ASSERT_EQ(2u, regions.size());
    EXPECT_EQ(0u, regions[0].serverId);
    EXPECT_EQ(Vector3(0, 1000, 1000), regions[0].max);
    EXPECT_EQ(1u, regions[1].serverId);
    EXPECT_EQ(2u, regions[1].regionId);
    EXPECT_EQ(4u, regions[1].population);
    EXPECT_TRUE(timeline.regionsAt(4000).empty());

    // Returns the first split strictly after the given time, and nothing after the last one.
    EXPECT_EQ(500, timeline.nextSplitAfter(0));
    EXPECT_EQ(2500, timeline.nextSplitAfter(500));
    EXPECT_EQ(4000, timeline.nextSplitAfter(2500));
    EXPECT_FALSE(timeline.nextSplitAfter(4000));
}

TEST(SplitLog, ALineThatIsNotOfAMapKeepsTheMapsBeforeIt) {
    const std::string first = "########\n100\n\t0\n\t\t1 (0.000000,0.000000,0.000000) (1.000000,1.000000,1.000000) 0 \n";
    struct Case {
        char const* name;
        std::string tail;
        std::size_t blocks;
        char const* problem;
    };
    const std::vector<Case> cases{
        {"a last block still without its time", "########\n", 1, ""},
        {"a last line without its newline", "########\n200\n\t1\n\t\t2 (0,0,0) (1,1,1) 0", 2, ""},
        {"a time that is not a number", "########\nabc\n", 1, "line 6: expected the map's synced time"},
        {"two separators", "########\n########\n", 1, "line 6: a map without its time line"},
        {"a region before its server", "########\n200\n\t\t2 (0,0,0) (1,1,1) 0\n", 1, "line 7: a region before"},
        {"min above max", "########\n200\n\t1\n\t\t2 (2,0,0) (1,1,1) 0\n", 1, "line 8: not a region line"},
        {"corner out of the world", "########\n200\n\t1\n\t\t2 (0,0,0) (1e9,1,1) 0\n", 1, "line 8: not a region"},
        {"stray text", "########\n200\nhello\n", 1, "line 7: not a line of a region map"},
        {"a huge line", "########\n200\n" + std::string(10000, '\t') + "\n", 1, "line 7: a line of more than"},
        {"stray text in the first map drops it", "hello\n", 0, "line 5: not a line of a region map"},
    };
    for (Case const& c : cases) {
        SplitLog::Parsed parsed = SplitLog::parse(first + c.tail);
        EXPECT_EQ(c.blocks, parsed.blocks.size()) << c.name;
        // An empty expected problem means none is reported. A trailing block without its time is
        // dropped silently, and a last line without its newline still counts.
        if (*c.problem == '\0')
            EXPECT_TRUE(parsed.problem.empty()) << c.name << ": " << parsed.problem;
        else
            EXPECT_EQ(0u, parsed.problem.find(c.problem)) << c.name << ": " << parsed.problem;
    }
    EXPECT_EQ(0u, SplitLog::parse("\t0\n").problem.find("line 1: text before the first map"));
}

TEST(ReplayTimeline, ACutOffFileEndsTheReplayAtItsLastWholeRecord) {
    std::string first, second;
    // Both files get 21 records, from 1000 to 3000 ms in steps of 100.
    for (uint32_t t = 1000; t <= 3000; t += 100) {
        for (uint32_t server : {0u, 1u}) {
            RecordStream::appendRecord(record(server, t, {{server + 2, 0, Vector3(float(t), 0, 0)}}),
                                       server == 0 ? first : second);
        }
    }
    // Server 1's file is cut in the middle of its record of 2000 ms.
    const std::size_t perRecord = second.size() / 21;
    second.resize(perRecord * 10 + perRecord / 2);
    ReplayTimeline timeline;
    std::istringstream a(first), b(second);
    // addRecords returns how many records it took from the stream.
    EXPECT_EQ(21u, timeline.addRecords(a, "record-0.bin"));
    EXPECT_EQ(10u, timeline.addRecords(b, "record-1.bin"));
    EXPECT_TRUE(timeline.endsEarly());
    // The replay ends at server 1's last whole record, even though server 0's file runs to 3000.
    EXPECT_EQ(1900, timeline.endMs());
    // The problem names the file and the 1-based number of the broken record.
    EXPECT_EQ(0u, timeline.problem().find("record-1.bin: record 11 at byte")) << timeline.problem();
    EXPECT_EQ(2u, timeline.objectsAt(1900).size());

    // A record going back in time, or one over the limit of object states,
    // ends the file's part like a cut.
    auto file = [](std::vector<Veltra::ReplayRecord> const& records) {
        std::string out;
        for (auto const& r : records) RecordStream::appendRecord(r, out);
        return out;
    };
    std::vector<Put> ten;
    // Ten objects per record, ids 1 to 10.
    for (uint64_t id = 1; id <= 10; ++id) ten.push_back({id, 0, Vector3(0, 0, 0)});
    struct Case {
        char const* name;
        std::vector<Veltra::ReplayRecord> records;
        std::size_t limit;
        std::size_t taken;
        int64_t end;
        char const* reason;
    };
    // Two records hold 20 object states, and a third would make 30, over the limit of 25. In both
    // cases two records are taken and the end is 1100.
    const std::vector<Case> cases{
        {"back in time", {record(0, 1000, ten), record(0, 1100, ten), record(0, 1050, ten)}, 1000, 2, 1100,
         "r.bin: record 3 is older than the one before it"},
        {"over the limit", {record(0, 1000, ten), record(0, 1100, ten), record(0, 1200, ten)}, 25, 2, 1100,
         "r.bin: record 3 would take the replay over 25 object states"},
    };
    for (Case const& c : cases) {
        ReplayTimeline limited;
        limited.setObjectLimit(c.limit);
        std::istringstream in(file(c.records));
        EXPECT_EQ(c.taken, limited.addRecords(in, "r.bin")) << c.name;
        EXPECT_TRUE(limited.endsEarly()) << c.name;
        EXPECT_EQ(c.end, limited.endMs()) << c.name;
        EXPECT_EQ(0u, limited.endsEarlyBecause().find(c.reason)) << c.name << ": " << limited.endsEarlyBecause();
    }

    // A file with no whole record at all ends it at the start.
    ReplayTimeline broken;
    // A one-byte file that holds no whole record.
    std::istringstream c(first), d(std::string("\x85", 1));
    broken.addRecords(c, "record-0.bin");
    broken.addRecords(d, "record-1.bin");
    // The end falls back to the start, although record-0.bin runs to 3000.
    EXPECT_EQ(1000, broken.endMs());
}

}  // namespace

namespace {

TEST(ReplayPlayback, PlaysAtItsSpeedPausesJumpsToSplitsAndStopsAtTheEnd) {
    ReplayTimeline timeline;
    timeline.addRecord(record(0, 10000, {}));
    timeline.addRecord(record(0, 20000, {}));
    timeline.setSplitLog({{9000, {}}, {12000, {}}, {15000, {}}, {25000, {}}});
    ReplayPlayback playback(timeline);
    // Playback starts at the first record, not at the earlier split at 9000.
    EXPECT_EQ(10000, playback.nowMs());
    // At speed 1, 0.5 s of play moves 500 ms.
    playback.advance(0.5);
    EXPECT_EQ(10500, playback.nowMs());
    for (int i = 0; i < 10; ++i) playback.faster();
    // faster stops at 8.
    EXPECT_EQ(8.0, playback.speed());
    playback.advance(0.1);
    // 0.1 s × 8 = 800 ms, so 10500 becomes 11300.
    EXPECT_EQ(11300, playback.nowMs());
    for (int i = 0; i < 10; ++i) playback.slower();
    // slower stops at 0.25.
    EXPECT_EQ(0.25, playback.speed());
    playback.advance(1.0);
    // 1 s × 0.25 = 250 ms, so 11300 becomes 11550.
    EXPECT_EQ(11550, playback.nowMs());
    playback.togglePause();
    playback.advance(5.0);
    EXPECT_EQ(11550, playback.nowMs());
    // Jumps work while paused and skip splits at or before now, such as 9000.
    EXPECT_TRUE(playback.jumpToNextSplit());
    EXPECT_EQ(12000, playback.nowMs());
    EXPECT_TRUE(playback.jumpToNextSplit());
    EXPECT_EQ(15000, playback.nowMs());
    // The next map comes after the last record: no jump past the end.
    EXPECT_FALSE(playback.jumpToNextSplit());
    EXPECT_EQ(15000, playback.nowMs());
    playback.togglePause();
    EXPECT_FALSE(playback.atEnd());
    playback.advance(1000.0);
    // Advancing clamps at the last record's time.
    EXPECT_EQ(20000, playback.nowMs());
    EXPECT_TRUE(playback.atEnd());
}

}  // namespace
