// The server's game rules, driven tick by tick with explicit time steps:
// ids, thrust, brake, top speed, firing, hits, death and the world's tick stages.
#include "Common/Collision/CollisionHandler.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/GameObjects/Ship.h"
#include "Common/GameObjects/WorldNetworkHooks.h"
#include "Common/Gamelogic/General.h"
#include "Common/Gamelogic/VTEntryPoint.h"
#include "Common/Scene/SceneGraph.h"
#include "tests/Support/CaptureStdout.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Hook calls are recorded as id lists in call order, so tests can compare whole sequences;
// acceptTransfers lets a test make the coordinator refuse a dead player.
class RecordingHooks : public WorldNetworkHooks {
public:
    void broadcastCreateObject(Projectile& p) override { created.push_back(p.id); }
    void broadcastObjectDestroy(Projectile& p) override { destroyed.push_back(p.id); }
    bool sendDeadPlayerToCoordinator(Player& p) override {
        transfers.push_back(p.id);
        // The player reads this result: false leaves transferSent unset, and the player tries
        // again on its next update.
        return acceptTransfers;
    }
    void wantToDeleteEndpoint(Player& p) override { endpointsGone.push_back(p.id); }
    std::vector<unsigned long long> created, destroyed, transfers, endpointsGone;
    bool acceptTransfers = true;
};

constexpr unsigned long long ServerId = 3;
// Ids carry the server id in the upper 32 bits and a counter in the lower half that starts at 2,
// so FirstId is 3 << 32 plus 2, which is 12884901890.
constexpr unsigned long long FirstId = (ServerId << 32) + 2;

class ServerWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scene graph is a process-wide singleton, so it is reset both before and after each
        // test to stop one test's objects reaching the next; quietly discards whatever the reset
        // prints.
        quietly([] { SceneGraph::getInstance()->reset(); });
        // Re-initialising the factory restarts the id counter at FirstId and the Automatic team
        // alternation at Blue for every test.
        SceneObjectFactory::getInstance()->init(ServerId);
        // The respawn test installs its own centre source, so it is cleared here and in TearDown.
        General::getInstance()->setRegionCenterSource(nullptr);
        scene().setNetworkHooks(&hooks);
    }
    void TearDown() override {
        quietly([] { SceneGraph::getInstance()->reset(); });
        // Detached in TearDown, before the fixture and its hooks member are destroyed, so the
        // singleton scene never keeps a pointer to freed hooks.
        scene().setNetworkHooks(nullptr);
        General::getInstance()->setRegionCenterSource(nullptr);
    }
    template <class F>
    static std::string quietly(F&& f) {
        // Returns the captured output, so callers can search what the wrapped code printed.
        return TestSupport::captureStdout(std::forward<F>(f));
    }
    SceneGraph& scene() { return *SceneGraph::getInstance(); }
    Player* player(Vector3 at, Team::Team team = Team::Red) {
        // An id of 0 asks the factory for the next counter id; a non-zero id is kept as given, as
        // the first test shows with 77.
        Player* p =
            SceneObjectFactory::getInstance()->createAndAttachPlayer(scene(), "p", at, Quaternion(), 100.0f, team, 0);
        return p;
    }
    std::size_t projectiles() {
        // The list is null until the first projectile is attached, so null counts as zero.
        auto* list = scene().getListOfType(SceneGraphType::Projectile);
        return list ? list->size() : 0;
    }
    // The world stages of one server tick, in the tick's order.
    void tick(float dt) {
        // Collisions run before movement and lifetimes, and the remove list is applied last, so
        // anything marked for removal during the tick leaves the scene before the next tick
        // begins.
        quietly([&] {
            CollisionHandler::handleServerCollisions(scene(), false);
            scene().update(dt);
            scene().applyRemoveList();
        });
    }
    RecordingHooks hooks;
};

TEST_F(ServerWorldTest, FactoryIdsCountFromTwoAndTeamsAlternateFromBlue) {
    SceneObjectFactory& f = *SceneObjectFactory::getInstance();
    Player* a = f.createAndAttachPlayer(scene(), "a", Vector3(), Quaternion(), 100.0f, Team::Automatic, 0);
    Projectile* shot = f.createAndAttachProjectile(scene(), Vector3(), Quaternion(), Vector3(), Team::Red, 0, a->id);
    Player* b = f.createAndAttachPlayer(scene(), "b", Vector3(), Quaternion(), 100.0f, Team::Automatic, 0);
    Player* given = f.createAndAttachPlayer(scene(), "c", Vector3(), Quaternion(), 100.0f, Team::Red, 77);
    EXPECT_EQ(a->id, FirstId);
    // Players and projectiles share one counter: a gets FirstId, the shot FirstId + 1 and b
    // FirstId + 2.
    EXPECT_EQ(shot->id, FirstId + 1);
    EXPECT_EQ(b->id, FirstId + 2);
    EXPECT_EQ(given->id, 77u);
    EXPECT_EQ(a->team, Team::Blue);
    EXPECT_EQ(b->team, Team::Red);
    EXPECT_EQ(scene().getOBjectById(static_cast<long long>(FirstId)), a);
    EXPECT_EQ(scene().getListOfType(SceneGraphType::Player)->size(), 3u);
    // Creating players adds nothing to created; only the projectile is reported.
    EXPECT_EQ(hooks.created, std::vector<unsigned long long>{shot->id});  // announced at once

    // A second init restarts the alternation, so the next two automatic picks are Blue and then
    // Red again.
    f.init(ServerId);
    EXPECT_EQ(f.getNextTeam(), Team::Blue);
    EXPECT_EQ(f.getNextTeam(), Team::Red);
}

TEST_F(ServerWorldTest, NewPlayerIsRespawnedAtTheRegionCentre) {
    General::getInstance()->setRegionCenterSource([] { return Vector3(250.0f, 0.0f, -250.0f); });
    // The health argument of 30 does not last: attaching respawns the player at the region centre
    // with health 100.
    auto* p = scene().attachNew(std::make_unique<Player>(9ULL, Team::Blue, 30.0f));
    EXPECT_FLOAT_EQ(p->health, 100.0f);
    EXPECT_EQ(p->position, Vector3(250.0f, 0.0f, -250.0f));
    EXPECT_EQ(p->getType(), SceneGraphType::Player);
    EXPECT_EQ(p->CommEndpoint::type, CommEndpointTypes::Client);
    ASSERT_NE(p->getSphere(), nullptr);
    // This radius of 4 is used in the flight-distance reasoning of the shot-across-the-scene test.
    EXPECT_FLOAT_EQ(p->getSphere()->radius, 4.0f);

    p->health = 3.0f;
    p->velocity = Vector3(1, 2, 3);
    p->isDead = true;
    // Respawn restores health and zeroes velocity but leaves isDead as it was.
    p->respawn();
    EXPECT_FLOAT_EQ(p->health, 100.0f);
    EXPECT_EQ(p->velocity, Vector3());
    EXPECT_TRUE(p->isDead);  // revival is the respawn message's business
}

TEST_F(ServerWorldTest, ThrustIsInTheShipFrameAndTopSpeedHolds) {
    Player* p = player(Vector3());
    // A quarter turn about +y (pi/2 as a float) turns the default +z forward onto +x.
    p->orientation = Quaternion::FromAxisAngle(1.5707964f, Vector3(0.0f, 1.0f, 0.0f));  // forward is +x
    for (int frame = 1; frame <= 80; ++frame) {
        p->boosters = Boosters::Forward;
        // Speed is 10 after 10 frames of 1/30 s, so thrust adds 30 per second; 80 frames would
        // reach 80 uncapped, so ending at 50 shows the top-speed clamp.
        p->applyBoosters(1.0f / 30.0f);
        // applyBoosters clears the bits each call, which is why the loop sets Forward again every
        // frame.
        EXPECT_EQ(p->boosters, 0u);  // bits act for one frame
        if (frame == 10) {
            EXPECT_NEAR(p->velocity.length(), 10.0f, 1e-3f);
        }
    }
    EXPECT_NEAR(p->velocity.length(), 50.0f, 1e-3f);
    EXPECT_NEAR(p->velocity.x, 50.0f, 1e-3f);
    EXPECT_NEAR(p->velocity.z, 0.0f, 1e-3f);
}

TEST_F(ServerWorldTest, BrakeSlowsByTenPerSecondAndNeverReverses) {
    // Starting speeds of 0 and 0.2 check the clamp at zero, because one frame of braking removes
    // 1/3.
    for (float start : {0.0f, 0.2f, 1.0f, 30.0f}) {
        SCOPED_TRACE(start);
        Player* p = player(Vector3());
        // The components (-0.6, 0.8) form a unit vector, so the length equals start; 30 units
        // needs 90 frames of braking, so all cases reach zero within 100 frames.
        p->velocity = Vector3(0.0f, -start * 0.6f, start * 0.8f);
        for (int frame = 1; frame <= 100; ++frame) {
            const float before = p->velocity.length();
            p->boosters = Boosters::Brake;
            p->applyBoosters(1.0f / 30.0f);
            const float after = p->velocity.length();
            EXPECT_NEAR(after, std::max(0.0f, before - 1.0f / 3.0f), 1e-4f);
            // A sign flip on either axis would mean the brake reversed the ship instead of
            // stopping it.
            EXPECT_LE(p->velocity.y, 0.0f);  // same direction, or stopped
            EXPECT_GE(p->velocity.z, 0.0f);
        }
        EXPECT_EQ(p->velocity, Vector3());
    }
}

TEST_F(ServerWorldTest, HeldFireShootsEveryHalfSecondAtMost) {
    Player* p = player(Vector3(1.0f, 2.0f, 3.0f), Team::Blue);
    p->velocity = Vector3(5.0f, 0.0f, 0.0f);
    std::vector<int> shotFrames;
    for (int frame = 1; frame <= 16; ++frame) {
        const std::size_t before = projectiles();
        p->boosters = Boosters::Fire;
        // Steps of 0.125 s; frame 4 brings the timer to exactly 0.5, which does not fire, and the
        // timer restarts after each shot, giving every fifth frame.
        p->applyBoosters(0.125f);
        if (projectiles() > before) shotFrames.push_back(frame);
    }
    // shotTimer must pass 0.5 s strictly: 5 * 0.125 = 0.625 after the first.
    EXPECT_EQ(shotFrames, (std::vector<int>{5, 10, 15}));
    // front() is the first shot, fired at frame 5 from the unmoved player.
    auto* shot = dynamic_cast<Projectile*>(scene().getListOfType(SceneGraphType::Projectile)->front());
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot->shooterId, p->id);
    EXPECT_EQ(shot->team, Team::Blue);
    EXPECT_EQ(shot->position, Vector3(1.0f, 2.0f, 3.0f));
    // With identity orientation forward is +z, so the 100-unit muzzle speed adds to z on top of
    // the ship's own (5, 0, 0).
    EXPECT_EQ(shot->velocity, Vector3(5.0f, 0.0f, 100.0f));  // ship velocity + 100 forward
    EXPECT_FLOAT_EQ(shot->lifetime, 20.0f);
}

TEST_F(ServerWorldTest, ThreeHitsKillAndTheDeadTakeNoMoreDamage) {
    Player* shooter = player(Vector3(0.0f, 0.0f, 100.0f));
    Player* target = player(Vector3());
    auto* shot = SceneObjectFactory::getInstance()->createAndAttachProjectile(scene(), Vector3(), Quaternion(),
                                                                              Vector3(), Team::Blue, 0, shooter->id);
    // Each hit takes 42.42: 100 becomes 57.58, then 15.16, and a third hit gives -27.26.
    const float expected[] = {57.58f, 15.16f};
    for (float health : expected) {
        target->collisionResponse(shot);
        EXPECT_NEAR(target->health, health, 1e-3f);
        EXPECT_FALSE(target->isDead);
    }
    // A non-zero velocity before the lethal hit lets the test see death zero it.
    target->velocity = Vector3(3.0f, 0.0f, 0.0f);
    target->collisionResponse(shot);
    EXPECT_NEAR(target->health, -27.26f, 1e-3f);
    EXPECT_TRUE(target->isDead);
    EXPECT_EQ(target->velocity, Vector3());
    // A hit on a dead player changes nothing.
    target->collisionResponse(shot);
    EXPECT_NEAR(target->health, -27.26f, 1e-3f);

    // A dead player's bits stay and do nothing.
    target->boosters = Boosters::Forward | Boosters::Fire;
    // Unlike a live player's call, this one leaves the bits set and applies no thrust.
    target->applyBoosters(1.0f);
    EXPECT_EQ(target->boosters, Boosters::Forward | Boosters::Fire);
    EXPECT_EQ(target->velocity, Vector3());
}

TEST_F(ServerWorldTest, DieBitKillsBeforeTheFramesThrustAndShots) {
    Player* p = player(Vector3());
    p->velocity = Vector3(0.0f, 0.0f, 10.0f);
    p->boosters = Boosters::Die | Boosters::Forward | Boosters::Fire;
    // A timer of 5 would fire at once if Fire were handled, so the shot count of zero shows Die is
    // applied first.
    p->shotTimer = 5.0f;
    quietly([&] { p->applyBoosters(1.0f / 30.0f); });
    EXPECT_TRUE(p->isDead);
    EXPECT_EQ(p->velocity, Vector3());
    EXPECT_EQ(projectiles(), 0u);
    // The bits are still cleared here, in contrast to a player who was already dead when the call
    // began.
    EXPECT_EQ(p->boosters, 0u);
}

TEST_F(ServerWorldTest, ProjectilesPassTheirShooterAndTheirOwnShipButHitTheEnemy) {
    // Init creates the two team ships at x = +500 and x = -500, with radius 40.
    VTEntryPoint::getInstance()->init(scene());
    auto* ships = scene().getListOfType(SceneGraphType::Ship);
    ASSERT_EQ(ships->size(), 2u);
    Ship* red = VTEntryPoint::getInstance()->redShip;
    Ship* blue = VTEntryPoint::getInstance()->blueShip;
    EXPECT_EQ(red->position, Vector3(500.0f, 0.0f, 0.0f));
    EXPECT_EQ(blue->position, Vector3(-500.0f, 0.0f, 0.0f));
    EXPECT_EQ(red->getSphere()->radius, 40.0f);

    // Fired from the shooter's own position: they overlap at launch.
    Player* shooter = player(Vector3(500.0f, 30.0f, 0.0f), Team::Red);
    shooter->boosters = Boosters::Fire;
    // A timer above 0.5 makes the first Fire shoot at once, even with a dt of 0.
    shooter->shotTimer = 1.0f;
    shooter->applyBoosters(0.0f);
    ASSERT_EQ(projectiles(), 1u);
    auto* own = dynamic_cast<Projectile*>(scene().getListOfType(SceneGraphType::Projectile)->front());
    own->velocity = Vector3();  // park it inside the shooter and its own ship
    // Three ticks with the shot inside both its shooter and the red ship: no damage, no removal
    // and no destroy broadcast.
    for (int i = 0; i < 3; ++i) tick(1.0f / 30.0f);
    EXPECT_FLOAT_EQ(shooter->health, 100.0f);
    EXPECT_EQ(projectiles(), 1u);
    EXPECT_TRUE(hooks.destroyed.empty());

    auto* enemy = SceneObjectFactory::getInstance()->createAndAttachProjectile(
        scene(), Vector3(-470.0f, 0.0f, 0.0f), Quaternion(), Vector3(), Team::Red, 0, shooter->id);
    const unsigned long long enemyId = enemy->id;
    tick(1.0f / 30.0f);
    EXPECT_EQ(projectiles(), 1u);
    EXPECT_EQ(scene().getOBjectById(static_cast<long long>(enemyId)), nullptr);
    EXPECT_EQ(hooks.destroyed, std::vector<unsigned long long>{enemyId});
}

TEST_F(ServerWorldTest, AShotTouchingTwoPlayersHurtsBothAndIsRemovedOnce) {
    Player* a = player(Vector3(0.0f, 0.0f, 0.0f));
    Player* b = player(Vector3(0.0f, 0.0f, 6.0f));
    auto* shot = SceneObjectFactory::getInstance()->createAndAttachProjectile(scene(), Vector3(0.0f, 0.0f, 3.0f),
                                                                              Quaternion(), Vector3(), Team::Red, 0, 0);
    const unsigned long long shotId = shot->id;
    tick(1.0f / 30.0f);
    EXPECT_NEAR(a->health, 57.58f, 1e-3f);
    EXPECT_NEAR(b->health, 57.58f, 1e-3f);
    // The destroy hook fires once per contact, yet the projectile leaves the scene only once.
    EXPECT_EQ(hooks.destroyed, (std::vector<unsigned long long>{shotId, shotId}));  // one per contact
    EXPECT_EQ(projectiles(), 0u);
}

TEST_F(ServerWorldTest, AShotFlyingAcrossTheSceneHitsThePlayerInItsPath) {
    Player* shooter = player(Vector3(0.0f, 0.0f, 0.0f), Team::Red);
    Player* target = player(Vector3(0.0f, 0.0f, 30.0f), Team::Blue);
    shooter->boosters = Boosters::Fire;
    shooter->shotTimer = 1.0f;
    int ticks = 0;
    // The loop stops at the first damage; the cap of 60 ticks (2 s) makes a miss fail instead of
    // spinning forever.
    while (target->health == 100.0f && ticks < 60) {
        tick(1.0f / 30.0f);
        ++ticks;
    }
    EXPECT_NEAR(target->health, 57.58f, 1e-3f);
    EXPECT_FLOAT_EQ(shooter->health, 100.0f);
    // 25 units to cover (30 minus both radii) at 100 units per second.
    EXPECT_GE(ticks, 7);
    EXPECT_LE(ticks, 9);
    // One more tick lets the removal queued by the hit take effect.
    tick(1.0f / 30.0f);
    EXPECT_EQ(projectiles(), 0u);
}

TEST_F(ServerWorldTest, ProjectilesExpireAfterTwentySeconds) {
    auto* shot = SceneObjectFactory::getInstance()->createAndAttachProjectile(
        scene(), Vector3(), Quaternion(), Vector3(1.0f, 0.0f, 0.0f), Team::Red, 0, 0);
    for (int i = 0; i < 40; ++i) tick(0.5f);  // exactly 20 s: lifetime 0, not below
    ASSERT_EQ(projectiles(), 1u);
    EXPECT_EQ(shot->position, Vector3(20.0f, 0.0f, 0.0f));
    // The next half second takes the lifetime below zero, and the shot is removed without a
    // broadcast.
    tick(0.5f);
    EXPECT_EQ(projectiles(), 0u);
    EXPECT_TRUE(hooks.destroyed.empty());  // expiry sends nothing
}

TEST_F(ServerWorldTest, DeadPlayerGoesToTheCoordinatorOnceItsEndpointIsComplete) {
    boost::asio::io_context io;
    Player* p = player(Vector3());
    // With neither a TCP socket nor a UDP endpoint, justDied does not contact the coordinator.
    quietly([&] { p->justDied(); });
    EXPECT_TRUE(hooks.transfers.empty());  // no client connection yet
    EXPECT_FALSE(p->transferSent);

    p->setTcpSocket(std::make_shared<boost::asio::ip::tcp::socket>(io));
    boost::asio::ip::udp::endpoint udp(boost::asio::ip::address_v4::loopback(), 12345);
    p->setUdpEndpoint(udp);
    hooks.acceptTransfers = false;  // not queued: retried next frame
    // With both endpoints set, realUpdate attempts the transfer; the refusal leaves transferSent
    // false.
    std::string out = quietly([&] { p->realUpdate(1.0f / 30.0f); });
    EXPECT_NE(out.find("to coordinator from realUpdate"), std::string::npos);
    EXPECT_FALSE(p->transferSent);
    hooks.acceptTransfers = true;
    out = quietly([&] {
        p->realUpdate(1.0f / 30.0f);
        p->realUpdate(1.0f / 30.0f);
    });
    EXPECT_TRUE(p->transferSent);
    // The refused attempt and one accepted retry make two calls; the third update sends nothing.
    EXPECT_EQ(hooks.transfers.size(), 2u);  // retried once, then done
    // The coordinator message is printed only on the first attempt, not on the retry.
    EXPECT_EQ(out.find("to coordinator"), std::string::npos);  // reported once per death

    Player* q = player(Vector3());
    q->setTcpSocket(std::make_shared<boost::asio::ip::tcp::socket>(io));
    q->setUdpEndpoint(udp);
    // When the endpoints are complete before death, justDied sends the transfer at once.
    out = quietly([&] { q->justDied(); });
    EXPECT_NE(out.find("Sending transfer control from (id:"), std::string::npos);
    EXPECT_TRUE(q->transferSent);
}

TEST_F(ServerWorldTest, SilentReplicaPlayersAreRemovedAndTheirEndpointsReleased) {
    Player* own = player(Vector3());
    Player* replica = player(Vector3());
    replica->setIsReplica(true);
    // numberOfPlayers counts only the non-replica player, and numberOfReplicas counts the replica.
    replica->newUpdateMessage(0, Vector3(), Quaternion(), true);
    EXPECT_EQ(scene().numberOfPlayers(), 1u);
    EXPECT_EQ(scene().numberOfReplicas(), 1u);
    const unsigned long long replicaId = replica->id;
    // After 15 s of silence the replica is still present.
    for (int i = 0; i < 30; ++i) tick(0.5f);
    ASSERT_EQ(scene().getOBjectById(static_cast<long long>(replicaId)), replica);
    // A new update message restarts the silence count, so the replica survives a further 15 s and
    // is removed only at 15.5 s.
    replica->newUpdateMessage(7000, Vector3(), Quaternion(), false);  // heard again
    for (int i = 0; i < 30; ++i) tick(0.5f);
    ASSERT_EQ(scene().getOBjectById(static_cast<long long>(replicaId)), replica);
    tick(0.5f);
    EXPECT_EQ(scene().getOBjectById(static_cast<long long>(replicaId)), nullptr);
    // Removing a silent replica also reports its endpoint to the hooks for release.
    EXPECT_EQ(hooks.endpointsGone, std::vector<unsigned long long>{replicaId});
    EXPECT_EQ(scene().getOBjectById(static_cast<long long>(own->id)), own);  // controlled: no silence
}

// Several worlds in one process, each with its own hooks (as each swarm
// player's facade sets its own): what a player or a shot does reaches the
// hooks of the world it lives in, whichever world got its hooks last.
TEST_F(ServerWorldTest, ObjectsReportToTheHooksOfTheirOwnWorldOnly) {
    boost::asio::io_context io;
    RecordingHooks firstHooks, secondHooks;  // outlive the worlds that report to them
    SceneGraph first, second;
    first.setNetworkHooks(&firstHooks);
    second.setNetworkHooks(&secondHooks);
    SceneObjectFactory& f = *SceneObjectFactory::getInstance();
    Player* inFirst = f.createAndAttachPlayer(first, "a", Vector3(), Quaternion(), 100.0f, Team::Red, 0);
    Player* inSecond = f.createAndAttachPlayer(second, "b", Vector3(), Quaternion(), 100.0f, Team::Blue, 0);
    const unsigned long long firstId = inFirst->id;

    inSecond->boosters = Boosters::Fire;
    inSecond->applyBoosters(1.0f);
    // The shot goes into the shooter's world, and only that world's hooks hear of it.
    ASSERT_NE(second.getListOfType(SceneGraphType::Projectile), nullptr) << "the shot is fired into its own world";
    EXPECT_EQ(first.getListOfType(SceneGraphType::Projectile), nullptr);
    EXPECT_EQ(secondHooks.created.size(), 1u);

    inFirst->setTcpSocket(std::make_shared<boost::asio::ip::tcp::socket>(io));
    inFirst->setUdpEndpoint(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 12345));
    // The death transfer reaches the hooks of first, the world the player lives in.
    quietly([&] { inFirst->justDied(); });
    EXPECT_EQ(firstHooks.transfers, std::vector<unsigned long long>{firstId});

    first.addToRemoveList(inFirst);
    // Applying first's remove list releases the player's endpoint through first's hooks.
    quietly([&] { first.applyRemoveList(); });
    EXPECT_EQ(firstHooks.endpointsGone, std::vector<unsigned long long>{firstId});

    EXPECT_TRUE(firstHooks.created.empty());
    EXPECT_TRUE(secondHooks.transfers.empty());
    EXPECT_TRUE(secondHooks.endpointsGone.empty());
    // The fixture's hooks sit on the singleton scene, which took part in none of this.
    EXPECT_TRUE(hooks.created.empty() && hooks.transfers.empty() && hooks.endpointsGone.empty())
        << "the process's world heard another world's objects";
    quietly([&] {
        // The local worlds are reset while their hooks are still alive, before going out of scope.
        first.reset();
        second.reset();
    });
}

TEST_F(ServerWorldTest, ScoresGoToTheTeam) {
    General& g = *General::getInstance();
    // Team totals live in the General singleton and are not reset between tests, so changes are
    // measured from the values read here.
    const int red = g.redTeamScore, blue = g.blueTeamScore;
    Player* r = player(Vector3(), Team::Red);
    Player* b = player(Vector3(), Team::Blue);
    r->addScore();
    b->addScore();
    b->addScore();
    b->subScore();
    EXPECT_EQ(g.redTeamScore, red + 1);
    // subScore lowered b's own score to 1 but left the blue total at +2; each addScore raised both
    // the player's and the team's score.
    EXPECT_EQ(g.blueTeamScore, blue + 2);
    EXPECT_EQ(b->score, 1);
}

}  // namespace
