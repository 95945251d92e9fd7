// Console commands that read or change the world: players, shots, reset all.
#include "Common/Debug/ResourceMonitor.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/GameObjects/WorldNetworkHooks.h"
#include "Common/Gamelogic/General.h"
#include "Common/Gamelogic/VTEntryPoint.h"
#include "Common/Network/Network.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/ServerConsole.h"
#include "tests/Support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class ServerConsoleWorldTest : public ::testing::Test {
protected:
    // The scene singleton is cleared before and after each test, with its console output captured,
    // so objects from one test are not counted in the next. The region centre source is fixed at
    // (5, 6, 7), where reset all moves players.
    void SetUp() override {
        TestSupport::captureStdout([] { SceneGraph::getInstance()->reset(); });
        SceneObjectFactory::getInstance()->init(1);
        General::getInstance()->setRegionCenterSource([] { return Vector3(5.0f, 6.0f, 7.0f); });
    }
    void TearDown() override {
        TestSupport::captureStdout([] { SceneGraph::getInstance()->reset(); });
        // Clears the source so the General singleton no longer holds this test's lambda.
        General::getInstance()->setRegionCenterSource(nullptr);
    }
    /// A line run on the world the factory fills, with no network behind it.
    std::string run(std::string const& line) {
        // Unlike ServerConsoleTest, this context uses the scene singleton, so objects the factory
        // attaches are what the commands see.
        return ServerConsole::execute(line, {*SceneGraph::getInstance(), network, *ResourceMonitor::getInstance(),
                                             *General::getInstance(), fakeCpuMode});
    }
    Network network;
    bool fakeCpuMode = false;

    // Every player made here is named p, uses the identity rotation and is on the red team; only
    // the position varies.
    static Player* player(Vector3 at) {
        return SceneObjectFactory::getInstance()->createAndAttachPlayer(*SceneGraph::getInstance(), "p", at,
                                                                        Quaternion(), 100.0f, Team::Red, 0);
    }
};

TEST_F(ServerConsoleWorldTest, PlayersAndShotsCountTheWorldInBothForms) {
    // The two team ships are in the scene but are neither players nor shots.
    TestSupport::captureStdout([] { VTEntryPoint::getInstance()->init(*SceneGraph::getInstance()); });
    // Counts come back as decimal strings.
    EXPECT_EQ("0", run("players"));
    EXPECT_EQ("0", run("shots"));

    Player* a = player(Vector3(1.0f, 0.0f, 0.0f));
    player(Vector3(2.0f, 0.0f, 0.0f));
    // One projectile shot by a: it counts as a shot, and the player count stays 2.
    SceneObjectFactory::getInstance()->createAndAttachProjectile(*SceneGraph::getInstance(), Vector3(), Quaternion(),
                                                                 Vector3(), Team::Red, 0, a->id);
    EXPECT_EQ("2", run("players"));
    EXPECT_EQ("2", run("pl"));
    EXPECT_EQ("1", run("shots"));
    EXPECT_EQ("1", run("sh"));
}

TEST_F(ServerConsoleWorldTest, ResetAllRespawnsEveryPlayerAtTheRegionCentre) {
    Player* a = player(Vector3(100.0f, 0.0f, 0.0f));
    Player* b = player(Vector3(-300.0f, 20.0f, 0.0f));
    // Both players are moved, given speed and damaged, so that each part of the reset can be seen.
    for (Player* p : {a, b}) {
        p->position = Vector3(400.0f, -400.0f, 10.0f);
        p->velocity = Vector3(30.0f, 0.0f, 0.0f);
        p->health = 15.0f;
    }
    // Replies with an empty string; each player's position goes to the centre source, velocity to
    // zero and health to Player::FullHealth.
    EXPECT_EQ("", run("reset all"));
    for (Player* p : {a, b}) {
        EXPECT_EQ(Vector3(5.0f, 6.0f, 7.0f), p->position);
        EXPECT_EQ(Vector3(0.0f, 0.0f, 0.0f), p->velocity);
        EXPECT_FLOAT_EQ(Player::FullHealth, p->health);
    }
    // Moving a again shows that the short form ra does the same.
    a->position = Vector3(1.0f, 1.0f, 1.0f);
    EXPECT_EQ("", run("ra"));
    EXPECT_EQ(Vector3(5.0f, 6.0f, 7.0f), a->position);
}

}  // namespace
