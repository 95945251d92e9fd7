#include "Common/InterestManager/InterestManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

constexpr uint32_t Qport = 0x10002;
constexpr uint64_t ShipId = 0x100000002ull;
constexpr uint64_t OtherId = 0x100000003ull;
constexpr float R = 300.0f;

InterestManager::Object player(uint64_t id, Vector3 position, Vector3 velocity = Vector3()) {
    InterestManager::Object object;
    object.id = id;
    object.type = 0;
    object.position = position;
    object.velocity = velocity;
    return object;
}

InterestManager::Object shot(uint64_t id, Vector3 position, Vector3 velocity, float lifetime = 20.0f) {
    InterestManager::Object object = player(id, position, velocity);
    object.type = 1;
    object.lifetimeLeft = lifetime;
    return object;
}

bool has(std::vector<uint64_t> const& ids, uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

/// One flush with the given objects, for a client whose ship is `ShipId` at the origin.
InterestManager::Change flush(InterestManager& interest, std::vector<InterestManager::Object> const& objects) {
    interest.note(player(ShipId, Vector3()));
    for (auto const& object : objects) interest.note(object);
    InterestManager::Change change = interest.decide(Qport, ShipId, std::nullopt);
    interest.endFlush();
    return change;
}

TEST(InterestManager, ObjectsEnterWithinTheRadiusAndLeaveOnlyBeyondTheHysteresis) {
    // One object moving out and back along x; what the client is told at each step.
    struct Step {
        float x;
        bool enters;
        bool leaves;
        bool knownAfter;
    };
    const Step steps[] = {
        {301.0f, false, false, false},  // just outside: not yet
        {300.0f, true, false, true},    // on the radius: in
        {320.0f, false, false, true},   // inside the hysteresis: stays
        {329.0f, false, false, true},
        {331.0f, false, true, false},   // beyond R + 10 %: removed
        {320.0f, false, false, false},  // back inside the band: not described again yet
        {299.0f, true, false, true},
    };
    InterestManager interest(R);
    for (Step const& step : steps) {
        const InterestManager::Change change = flush(interest, {player(OtherId, Vector3(step.x, 0.0f, 0.0f))});
        EXPECT_EQ(has(change.enter, OtherId), step.enters) << "at x = " << step.x;
        EXPECT_EQ(has(change.leave, OtherId), step.leaves) << "at x = " << step.x;
        EXPECT_EQ(interest.knows(Qport, OtherId), step.knownAfter) << "at x = " << step.x;
    }
}

TEST(InterestManager, OwnShipIsAlwaysDescribedAndTheTeamShipsNever) {
    InterestManager interest(R);
    interest.note(player(ShipId, Vector3(900.0f, 0.0f, 0.0f)));
    interest.note(player(0, Vector3(500.0f, 0.0f, 0.0f)));  // a team ship: every program has it
    // The centre given is far from the ship (a stale report): the ship still counts.
    const InterestManager::Change change = interest.decide(Qport, ShipId, Vector3(-900.0f, 0.0f, 0.0f));
    EXPECT_EQ(change.enter, std::vector<uint64_t>{ShipId});
}

TEST(InterestManager, ShotsThatCanStillReachTheShipAreIncludedFromAfar) {
    struct Case {
        char const* what;
        Vector3 position;
        Vector3 velocity;
        float lifetime;
        Vector3 shipVelocity;
        bool reaches;
    };
    const Case cases[] = {
        {"head-on from 1000", Vector3(1000, 0, 0), Vector3(-150, 0, 0), 20.0f, Vector3(), true},
        {"flying away", Vector3(1000, 0, 0), Vector3(150, 0, 0), 20.0f, Vector3(), false},
        {"passing 30 to the side", Vector3(1000, 30, 0), Vector3(-150, 0, 0), 20.0f, Vector3(), false},
        {"passing 20 to the side", Vector3(1000, 20, 0), Vector3(-150, 0, 0), 20.0f, Vector3(), true},
        {"burns out first", Vector3(1000, 0, 0), Vector3(-150, 0, 0), 5.0f, Vector3(), false},
        {"the ship flies into its path", Vector3(1000, 500, 0), Vector3(-100, 0, 0), 20.0f, Vector3(0, 50, 0), true},
    };
    for (Case const& c : cases)
        EXPECT_EQ(InterestManager::canReach(c.position, c.velocity, c.lifetime, Vector3(), c.shipVelocity,
                                            InterestManager::ReachMargin),
                  c.reaches)
            << c.what;

    // Shots are checked against the course every few flushes: the incoming
    // one enters within that many, the one flying away never.
    InterestManager interest(R);
    constexpr uint64_t Incoming = 0x100000010ull;
    constexpr uint64_t Away = 0x100000011ull;
    bool entered = false;
    for (unsigned i = 0; i < InterestManager::ReachCheckEvery && !entered; ++i) {
        const InterestManager::Change change =
            flush(interest, {shot(Incoming, Vector3(1000, 0, 0), Vector3(-150, 0, 0)),
                             shot(Away, Vector3(-1000, 0, 0), Vector3(-150, 0, 0))});
        entered = has(change.enter, Incoming);
        EXPECT_FALSE(has(change.enter, Away));
    }
    EXPECT_TRUE(entered);
}

TEST(InterestManager, ObjectsThatAreNoLongerOursAreForgottenWithoutARemoval) {
    InterestManager interest(R);
    ASSERT_TRUE(has(flush(interest, {player(OtherId, Vector3(10, 0, 0))}).enter, OtherId));
    // Handed over (now a replica here, not noted) or removed: its new
    // controller, or the removal itself, tells the client.
    const InterestManager::Change change = flush(interest, {});
    EXPECT_TRUE(change.leave.empty());
    EXPECT_FALSE(interest.knows(Qport, OtherId));
    // If it comes back, it is described again.
    EXPECT_TRUE(has(flush(interest, {player(OtherId, Vector3(10, 0, 0))}).enter, OtherId));
}

TEST(InterestManager, AWatcherHearsOfNothingUntilItsClientReportsItsShip) {
    InterestManager interest(R);
    constexpr uint32_t Watcher = 0x20005;
    constexpr uint64_t WatcherShip = 0x200000002ull;  // controlled by a neighbour
    interest.note(player(OtherId, Vector3(400, 0, 0)));
    EXPECT_TRUE(interest.decide(Watcher, 0, std::nullopt).enter.empty());
    interest.endFlush();

    interest.watcherShip(Watcher, WatcherShip, Vector3(200, 0, 0));
    interest.note(player(OtherId, Vector3(400, 0, 0)));
    EXPECT_EQ(interest.decide(Watcher, 0, std::nullopt).enter, std::vector<uint64_t>{OtherId});
    interest.endFlush();

    // A replica of the watcher's ship here would be fresher, but replicas are
    // not noted: the report stands until the next one.
    interest.watcherShip(Watcher, WatcherShip, Vector3(-400, 0, 0));
    interest.note(player(OtherId, Vector3(400, 0, 0)));
    EXPECT_EQ(interest.decide(Watcher, 0, std::nullopt).leave, std::vector<uint64_t>{OtherId});
}

TEST(InterestManager, TheCellsAndTheShotTableDecideAsTestingEveryObjectWould) {
    // A crowded little world whose objects cross cell borders (also around
    // 0, where the cell numbers change sign) and shots fly every way; each
    // flush's decisions are checked against the rules applied to every object.
    constexpr float Radius = 150.0f;
    constexpr int Players = 40;
    constexpr int Shots = 300;
    constexpr unsigned Flushes = 3 * InterestManager::ReachCheckEvery;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> where(-500.0f, 500.0f);
    std::uniform_real_distribution<float> way(-200.0f, 200.0f);
    std::uniform_real_distribution<float> life(0.0f, 6.0f);
    std::vector<InterestManager::Object> objects;
    for (int i = 0; i < Players + Shots; ++i) {
        const uint64_t id = 0x100000000ull + static_cast<uint64_t>(i) + 2;
        const Vector3 position(where(random), where(random), where(random));
        const Vector3 velocity(way(random), way(random), way(random));
        objects.push_back(i < Players ? player(id, position, velocity) : shot(id, position, velocity, life(random)));
    }

    InterestManager interest(Radius);
    std::map<uint32_t, std::set<uint64_t>> known;  // what the rules say each receiver knows
    for (unsigned flushIndex = 0; flushIndex < Flushes; ++flushIndex) {
        for (auto const& object : objects) interest.note(object);
        for (int p = 0; p < Players; ++p) {
            const uint32_t qport = static_cast<uint32_t>(p + 2);
            InterestManager::Object const& ship = objects[static_cast<size_t>(p)];
            // Receivers take turns in the order first decided for.
            const bool checkShots = (flushIndex + static_cast<unsigned>(p)) % InterestManager::ReachCheckEvery == 0;
            std::set<uint64_t>& before = known[qport];
            std::set<uint64_t> wanted{ship.id};
            for (auto const& object : objects) {
                const bool wasKnown = before.count(object.id) != 0;
                if (interest.withinRadius(object.position.distance(ship.position), wasKnown)) wanted.insert(object.id);
                if (object.type != 1) continue;
                if (!checkShots) {
                    if (wasKnown) wanted.insert(object.id);
                } else if (InterestManager::canReach(object.position, object.velocity, object.lifetimeLeft,
                                                     ship.position, ship.velocity, InterestManager::ReachMargin) ||
                           (wasKnown &&
                            InterestManager::canReach(object.position, object.velocity, object.lifetimeLeft,
                                                      ship.position, ship.velocity, InterestManager::ReachKeepMargin))) {
                    wanted.insert(object.id);
                }
            }
            std::set<uint64_t> enter, leave;
            std::set_difference(wanted.begin(), wanted.end(), before.begin(), before.end(),
                                std::inserter(enter, enter.end()));
            std::set_difference(before.begin(), before.end(), wanted.begin(), wanted.end(),
                                std::inserter(leave, leave.end()));
            before = wanted;

            const InterestManager::Change change = interest.decide(qport, ship.id, std::nullopt);
            EXPECT_EQ(std::set<uint64_t>(change.enter.begin(), change.enter.end()), enter)
                << "receiver " << p << ", flush " << flushIndex;
            EXPECT_EQ(std::set<uint64_t>(change.leave.begin(), change.leave.end()), leave)
                << "receiver " << p << ", flush " << flushIndex;
        }
        interest.endFlush();
        for (auto& object : objects) {
            object.position += object.velocity * (1.0f / 30.0f);
            if (object.type == 1) object.lifetimeLeft -= 1.0f / 30.0f;
        }
    }
}

TEST(InterestManager, AReceiverNotSeenForLongIsForgotten) {
    InterestManager interest(R);
    flush(interest, {});
    EXPECT_EQ(interest.receiversKnown(), 1u);
    for (unsigned i = 0; i <= InterestManager::ForgetAfterFlushes; ++i) interest.endFlush();
    EXPECT_EQ(interest.receiversKnown(), 0u);
}

}  // namespace
