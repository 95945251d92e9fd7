// The client's game objects: shown by prediction, never collide, time out.
#include "Common/Collision/CollisionHandler.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/GameObjects/Ship.h"
#include "Common/Scene/SceneGraph.h"
#include "tests/Support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// SceneGraph is one shared instance, so it is reset around every test to keep one test's objects
// out of the next; what the scene prints while resetting or updating is captured rather than
// shown.
class ClientWorldTest : public ::testing::Test {
protected:
    void SetUp() override { TestSupport::captureStdout([] { SceneGraph::getInstance()->reset(); }); }
    // Resetting again after the test leaves the shared scene empty for whatever runs next.
    void TearDown() override { SetUp(); }
    SceneGraph& scene() { return *SceneGraph::getInstance(); }
    // Updates first and then applies the remove list, so an object that timed out during this
    // update is already gone when frame returns; the timeout test depends on that order.
    void frame(float dt) {
        TestSupport::captureStdout([&] {
            scene().update(dt);
            scene().applyRemoveList();
        });
    }
};

TEST_F(ClientWorldTest, ObjectsKeepTheirHealthAndHaveNoSpheres) {
    SceneObjectFactory& f = *SceneObjectFactory::getInstance();
    Player* p = f.createAndAttachPlayer(scene(), "x", Vector3(1, 2, 3), Quaternion(), 42.0f, Team::Blue, 5);
    Projectile* shot = f.createAndAttachProjectile(scene(), Vector3(1, 2, 3), Quaternion(), Vector3(), Team::Red, 6, 0);
    auto* ship = scene().attachNew(std::make_unique<Ship>(0LL, Team::Red));
    EXPECT_FLOAT_EQ(p->health, 42.0f);
    EXPECT_EQ(p->position, Vector3(1, 2, 3));
    EXPECT_EQ(p->getSphere(), nullptr);
    EXPECT_EQ(shot->getSphere(), nullptr);
    EXPECT_EQ(ship->getSphere(), nullptr);
    // None of the three has a sphere, so this pass finds no pair and the player's health stays at
    // 42.
    CollisionHandler::handleCollissionsBetween(scene().getListOfType(SceneGraphType::Player),
                                               scene().getListOfType(SceneGraphType::Projectile));
    EXPECT_FLOAT_EQ(p->health, 42.0f);
    EXPECT_EQ(scene().numberOfPlayers(), 1u);
}

TEST_F(ClientWorldTest, PlayersAndShotsAreShownWhereThePredictionSays) {
    SceneObjectFactory& f = *SceneObjectFactory::getInstance();
    Player* p = f.createAndAttachPlayer(scene(), "x", Vector3(), Quaternion(), 100.0f, Team::Blue, 5);
    Projectile* shot =
        f.createAndAttachProjectile(scene(), Vector3(), Quaternion(), Vector3(50, 0, 0), Team::Red, 6, 0);
    p->updateInfo(1000, Vector3(10, 0, 0), Quaternion(), true);
    p->velocity = Vector3(99, 0, 0);  // the client never moves objects by their own velocity
    shot->newUpdateMessage(1000, Vector3(0, 5, 0), Quaternion(), true);
    frame(0.1f);
    EXPECT_EQ(p->position, Vector3(10, 0, 0));
    EXPECT_EQ(shot->position, Vector3(0, 5, 0));
    // Two updates 100 ms apart moving x from 10 to 11: 1 unit per 0.1 s, an estimated velocity of
    // 10 per second along x.
    p->updateInfo(1100, Vector3(11, 0, 0), Quaternion(), false);
    EXPECT_EQ(p->getEstimatedVelocity(), Vector3(10, 0, 0));
}

TEST_F(ClientWorldTest, SilentPlayersAreRemovedAfterFifteenSeconds) {
    Player* p = SceneObjectFactory::getInstance()->createAndAttachPlayer(scene(), "x", Vector3(), Quaternion(), 100.0f,
                                                                         Team::Blue, 5);
    p->updateInfo(0, Vector3(), Quaternion(), true);
    // 30 frames of 0.5 s is 15 s of silence and the player is still there; the 31st frame, at 15.5
    // s, removes it.
    for (int i = 0; i < 30; ++i) frame(0.5f);
    ASSERT_EQ(scene().getOBjectById(5), p);
    frame(0.5f);
    EXPECT_EQ(scene().getOBjectById(5), nullptr);
}

}  // namespace
