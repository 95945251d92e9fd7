// The server's record: what it is master of, and nothing it holds as a
// replica of another server's; written out every tenth record.
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/Gamelogic/General.h"
#include "Common/Gamelogic/VTEntryPoint.h"
#include "Common/Replay/RecordStream.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/ServerRecorder.h"
#include "tests/Support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

namespace {

class ServerRecorderTest : public ::testing::Test {
protected:
    // The factory gets id 3, the same server id that the snapshot is asked to record under.
    void SetUp() override {
        TestSupport::captureStdout([] { SceneGraph::getInstance()->reset(); });
        SceneObjectFactory::getInstance()->init(3);
        General::getInstance()->setRegionCenterSource([] { return Vector3(0.0f, 0.0f, 0.0f); });
        // The process id in the name keeps parallel test processes from sharing a file; the file
        // is removed before and after each test.
        path = ::testing::TempDir() + "veltra_server_record_" + std::to_string(::getpid()) + ".bin";
        std::remove(path.c_str());
    }
    void TearDown() override {
        TestSupport::captureStdout([] { SceneGraph::getInstance()->reset(); });
        General::getInstance()->setRegionCenterSource(nullptr);
        std::remove(path.c_str());
    }
    static Player* player(Vector3 at, Team::Team team) {
        return SceneObjectFactory::getInstance()->createAndAttachPlayer(*SceneGraph::getInstance(), "p", at,
                                                                        Quaternion(), 100.0f, team, 0);
    }
    std::string path;
};

TEST_F(ServerRecorderTest, RecordsWhatItIsMasterOfAndNoReplicaNorTeamShip) {
    // Whatever init adds to the scene must stay out of the record; the count of three below checks
    // that.
    TestSupport::captureStdout([] { VTEntryPoint::getInstance()->init(*SceneGraph::getInstance()); });
    Player* red = player(Vector3(1.0f, 2.0f, 3.0f), Team::Red);
    red->orientation = Quaternion::FromAxisAngle(0.5f, Vector3(0.0f, 1.0f, 0.0f));
    red->health = 57.5f;
    Player* blue = player(Vector3(-4.0f, 0.0f, 0.0f), Team::Blue);
    Player* replica = player(Vector3(9.0f, 9.0f, 9.0f), Team::Red);
    // A Red player marked as a replica must not appear, even though it sits in the same scene.
    replica->setIsReplica(true);
    Projectile* shot = SceneObjectFactory::getInstance()->createAndAttachProjectile(
        *SceneGraph::getInstance(), Vector3(0.0f, 0.0f, 7.0f), Quaternion(), Vector3(0.0f, 0.0f, 10.0f), Team::Blue, 0,
        blue->id);

    // The server id and synced time passed in come back unchanged in the record.
    const Veltra::ReplayRecord record = ServerRecorder::snapshot(*SceneGraph::getInstance(), 3, 123456);
    EXPECT_EQ(3u, record.serverid());
    EXPECT_EQ(123456u, record.syncedtime());
    std::map<uint64_t, Veltra::RecordedObject> byId;
    for (auto const& o : record.objects()) byId[o.id()] = o;
    ASSERT_EQ(3u, byId.size()) << "two players and a shot; no replica, no team ship";
    ASSERT_EQ(1u, byId.count(red->id));
    Veltra::RecordedObject const& r = byId[red->id];
    // In these records, players have object type 0 and projectiles type 1.
    EXPECT_EQ(0, r.objecttype());
    EXPECT_FALSE(r.blueteam());
    EXPECT_EQ(Vector3(1.0f, 2.0f, 3.0f), Vector3(r.position().x(), r.position().y(), r.position().z()));
    EXPECT_EQ(red->orientation,
              Quaternion(r.orientation().w(), r.orientation().x(), r.orientation().y(), r.orientation().z()));
    EXPECT_FLOAT_EQ(57.5f, r.health());
    EXPECT_TRUE(byId[blue->id].blueteam());
    ASSERT_EQ(1u, byId.count(shot->id));
    EXPECT_EQ(1, byId[shot->id].objecttype());
    EXPECT_TRUE(byId[shot->id].blueteam());
    // Health is filled in for players only; the shot's record leaves it unset.
    EXPECT_FALSE(byId[shot->id].has_health());
}

TEST_F(ServerRecorderTest, WritesOutEveryTenthRecord) {
    player(Vector3(1.0f, 0.0f, 0.0f), Team::Red);
    ServerRecorder recorder(path, 3);
    ASSERT_TRUE(recorder.ok());
    auto recordsInFile = [this] {
        std::ifstream in(path, std::ios::binary);
        RecordStream::Reader reader(in, "f");
        Veltra::ReplayRecord r;
        unsigned n = 0;
        while (reader.next(r) == RecordStream::Reader::Status::Record) ++n;
        return n;
    };
    for (unsigned i = 1; i <= 25; ++i) {
        recorder.record(*SceneGraph::getInstance(), 1000 + 100 * i);
        // Integer division rounds down to whole batches of ten. After record 9 the file holds 0
        // records, after 10 it holds 10, and after 25 it holds 20.
        EXPECT_EQ(i / ServerRecorder::RecordsPerFlush * ServerRecorder::RecordsPerFlush, recordsInFile())
            << "after record " << i;
    }
    // An explicit flush writes the five records still held back.
    recorder.flush();
    EXPECT_EQ(25u, recordsInFile());
    // The byte count the recorder keeps must match the file's size on disk.
    EXPECT_EQ(std::filesystem::file_size(path), recorder.bytesWritten());
}

}  // namespace
