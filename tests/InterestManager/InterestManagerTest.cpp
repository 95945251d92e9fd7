#include "Common/InterestManager/InterestManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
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
            // Receivers take turns by qport.
            const bool checkShots = (flushIndex + qport) % InterestManager::ReachCheckEvery == 0;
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

/// The rules applied to every object in turn, as they are written: what a
/// receiver is told, and in which order, without cells or tables.
struct BruteForceRules {
    float enterSquared;
    float dropSquared;
    std::map<uint32_t, std::set<uint64_t>> known;

    explicit BruteForceRules(InterestManager const& interest)
        : enterSquared(interest.radius() * interest.radius()),
          dropSquared(interest.leaveRadius() * interest.leaveRadius()) {}

    /// `objects` in noted order; `center` and `shipVelocity` as the manager
    /// works them out.
    InterestManager::Change decide(uint32_t qport, uint64_t ship, std::optional<Vector3> center,
                                   Vector3 shipVelocity, bool checkShots,
                                   std::vector<InterestManager::Object> const& objects) {
        std::set<uint64_t>& before = known[qport];
        std::set<uint64_t> noted;
        for (auto const& object : objects) noted.insert(object.id);
        InterestManager::Change change;
        for (uint64_t id : before)
            if (!noted.count(id)) change.dropped.push_back(id);
        std::set<uint64_t> after;
        std::vector<uint64_t> entering;
        for (auto const& object : objects) {
            const bool wasKnown = before.count(object.id) != 0;
            bool wanted = object.id == ship;
            bool stays = false;
            if (center) {
                const float distanceSquared = object.position.distanceSquared(*center);
                wanted = wanted || distanceSquared <= enterSquared || (wasKnown && distanceSquared <= dropSquared);
                if (object.type == 1 && checkShots && object.lifetimeLeft > 0.0f) {
                    const float approach = InterestManager::closestApproachSquared(
                        object.position, object.velocity, object.lifetimeLeft, *center, shipVelocity);
                    const float reach = InterestManager::ReachMargin * InterestManager::ReachMargin;
                    const float keep = InterestManager::ReachKeepMargin * InterestManager::ReachKeepMargin;
                    wanted = wanted || approach <= reach || (wasKnown && approach <= keep);
                }
                stays = object.type == 1 && !checkShots && wasKnown;
            }
            if (wanted || stays) after.insert(object.id);
            if (wanted && !wasKnown) {
                if (object.id == ship)
                    entering.insert(entering.begin(), object.id);
                else
                    entering.push_back(object.id);
            }
            if (wasKnown && !wanted && !stays) change.leave.push_back(object.id);
        }
        change.enter = entering;
        before = after;
        return change;
    }

    /// The end of a flush: what was not noted in it is forgotten by every
    /// receiver, decided in it or not, without a message.
    void endFlush(std::vector<InterestManager::Object> const& objects) {
        std::set<uint64_t> noted;
        for (auto const& object : objects) noted.insert(object.id);
        for (auto& [qport, ids] : known)
            for (auto it = ids.begin(); it != ids.end();) it = noted.count(*it) ? std::next(it) : ids.erase(it);
    }
};

struct WorldCase {
    char const* what;
    unsigned seed;
    float radius;
    float halfSize;  ///< objects start within this of the origin
    int players;
    int shots;
    int watchers;      ///< receivers that are watchers with a reported ship
    bool onTheEdges;   ///< players placed on the hysteresis edges of the first receiver
    bool batch;        ///< the flush's decisions in one decideAll (else decide one by one)
    float goneShare = 0.05f;  ///< of the shots, removed every third flush (a twentieth of `shots` come)
    bool sittingOut = false;  ///< every other receiver is decided only every other flush
    bool shotsOnTheMargins = false;  ///< shots passing the first receiver on the reach and keep margins
};

TEST(InterestManager, TheIndexTellsEveryReceiverWhatTheRulesSayInTheirOrder) {
    const WorldCase cases[] = {
        {"sparse world, one by one", 1, 300.0f, 1000.0f, 60, 400, 3, false, false},
        {"sparse world, in one batch", 2, 300.0f, 1000.0f, 60, 400, 3, false, true},
        {"crowd around the origin", 3, 150.0f, 300.0f, 80, 600, 5, false, true},
        {"tiny radius, cells much smaller than the world", 4, 12.0f, 200.0f, 50, 200, 2, false, true},
        {"radius wider than the world", 5, 5000.0f, 500.0f, 30, 100, 2, false, true},
        {"objects on the radius and the leave radius", 6, 300.0f, 1000.0f, 40, 100, 2, true, true},
        {"objects on the edges, one by one", 7, 100.0f, 600.0f, 40, 100, 2, true, false},
        // Receivers that miss the flush in which something they knew goes
        // must not take a new object given its slot for the old one: with
        // many going at once, and with a few among many.
        {"receivers sitting out flushes, many shots go", 8, 300.0f, 800.0f, 40, 400, 2, false, true, 0.2f, true},
        {"receivers sitting out flushes, few shots go", 9, 300.0f, 600.0f, 40, 2000, 2, false, true, 0.003f, true},
        // Shots whose courses pass the first receiver exactly on the margins,
        // and a hair inside and outside, from near and from afar.
        {"shots on the margins of a course", 10, 300.0f, 1000.0f, 20, 200, 2, false, true, 0.0f, false, true},
        {"shots on the margins, one by one", 11, 100.0f, 1500.0f, 20, 100, 2, false, false, 0.0f, false, true},
        {"shots on the margins, a radius inside them", 12, 10.0f, 400.0f, 20, 100, 2, false, true, 0.0f, false, true},
    };
    // On the processor's widest vectors and on the portable loops alike.
    for (WorldCase const& c : cases) for (bool wide : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + (wide ? ", wide vectors" : ", portable loops"));
        std::mt19937 random(c.seed);
        std::uniform_real_distribution<float> where(-c.halfSize, c.halfSize);
        std::uniform_real_distribution<float> way(-1.0f, 1.0f);
        std::uniform_real_distribution<float> life(0.0f, 8.0f);
        std::uniform_real_distribution<float> chance(0.0f, 1.0f);
        std::vector<InterestManager::Object> objects;
        uint64_t nextId = 0x100000002ull;
        auto makeObject = [&](int type) {
            Vector3 velocity(way(random), way(random), way(random));
            velocity = velocity * (type == 0 ? 50.0f : 150.0f);
            InterestManager::Object object = type == 0 ? player(nextId++, Vector3(where(random), where(random),
                                                                                   where(random)), velocity)
                                                       : shot(nextId++, Vector3(where(random), where(random),
                                                                                where(random)), velocity, life(random));
            return object;
        };
        for (int i = 0; i < c.players; ++i) objects.push_back(makeObject(0));
        for (int i = 0; i < c.shots; ++i) objects.push_back(makeObject(1));
        // Shots whose closest approach to the first receiver's ship lies on a
        // margin: flying at its velocity plus `speed` along `direction`,
        // `edge` to the side `time` seconds before their lifetime ends
        // `extra` seconds later (no relative speed at all for speed 0), or
        // `edge` to the side now and flying away.
        struct Passing {
            size_t object;
            Vector3 direction, side;
            float speed, edge, extra;
            bool away;
        };
        std::vector<Passing> passing;
        auto aim = [&objects](Passing const& p, float edge, float time) {
            InterestManager::Object const ship = objects[0];
            InterestManager::Object& shot = objects[p.object];
            if (p.away && edge > 0.0f) {
                shot.velocity = ship.velocity + (p.direction + p.side * 0.25f) * p.speed;
                shot.position = ship.position + p.side * edge;
                return;
            }
            shot.velocity = ship.velocity + p.direction * p.speed;
            shot.position = ship.position + p.side * edge - p.direction * (p.speed * time);
        };
        if (c.shotsOnTheMargins) {
            for (float margin : {InterestManager::ReachMargin, InterestManager::ReachKeepMargin})
                for (float edge : {margin, std::nextafter(margin, 0.0f), std::nextafter(margin, 1e9f)})
                    for (float time : {0.5f, 6.0f, 15.0f, -1.0f})
                        for (float speed : {0.0f, 40.0f, 170.0f}) {
                            const bool away = time < 0.0f;
                            if (away) time = 4.0f;
                            Passing p{objects.size(), Vector3(way(random), way(random), way(random)), Vector3(),
                                      speed, edge, speed == 40.0f ? 0.0f : 3.0f, away};
                            p.direction.normalise();
                            p.side = p.direction.crossProduct(Vector3(0.0f, 0.0f, 1.0f));
                            p.side.normalise();
                            objects.push_back(makeObject(1));
                            objects.back().lifetimeLeft = time + p.extra;
                            // Those on the keep margin come straight at the
                            // ship first, so that the receiver knows them when
                            // they are turned onto the margin.
                            aim(p, margin == InterestManager::ReachKeepMargin ? 0.0f : edge, time);
                            passing.push_back(p);
                        }
        }
        if (c.onTheEdges) {
            // Players that stand exactly on, and a hair inside and outside,
            // the radius and the leave radius of the first player, and drift
            // across them radially.
            InterestManager probe(c.radius);
            const float edges[] = {c.radius, std::nextafter(c.radius, 0.0f), std::nextafter(c.radius, 1e9f),
                                   probe.leaveRadius(), std::nextafter(probe.leaveRadius(), 0.0f),
                                   std::nextafter(probe.leaveRadius(), 1e9f)};
            objects[0].velocity = Vector3();
            int k = 1;
            for (float edge : edges)
                for (Vector3 direction : {Vector3(1, 0, 0), Vector3(0, -1, 0), Vector3(0, 0, 1)}) {
                    if (k >= c.players) break;
                    objects[static_cast<size_t>(k)].position = objects[0].position + direction * edge;
                    objects[static_cast<size_t>(k)].velocity = direction * (k % 2 ? 0.3f : -0.3f);
                    ++k;
                }
        }

        InterestManager interest(c.radius);
        interest.useWideVectors(wide);
        BruteForceRules rules(interest);
        constexpr unsigned Flushes = 4 * InterestManager::ReachCheckEvery;
        std::vector<InterestManager::Change> kept;  // a batch's decisions go into the last ones'
        for (unsigned flush = 0; flush < Flushes; ++flush) {
            // Some objects go (handed over or removed), some new ones come.
            if (flush % 3 == 2) {
                for (size_t i = static_cast<size_t>(c.players); i < objects.size();)
                    if (chance(random) < c.goneShare) objects.erase(objects.begin() + static_cast<std::ptrdiff_t>(i));
                    else ++i;
                for (int i = 0; i < c.shots / 20; ++i) objects.push_back(makeObject(1));
            }
            if (flush == InterestManager::ReachCheckEvery + 1)
                for (Passing const& p : passing) aim(p, p.edge, objects[p.object].lifetimeLeft - p.extra);
            // Noted in a different order now and then.
            std::vector<InterestManager::Object> noted = objects;
            if (flush % 4 == 3) std::shuffle(noted.begin(), noted.end(), random);
            for (auto const& object : noted) interest.note(object);

            std::vector<InterestManager::Request> requests;
            std::vector<InterestManager::Change> expected;
            const int receivers = c.players;
            for (int p = 0; p < receivers; ++p) {
                if (c.sittingOut && p % 2 == 1 && flush % 2 == 1) continue;
                const uint32_t qport = static_cast<uint32_t>(0x10000 + p);
                const bool watcher = p >= c.players - c.watchers;
                const bool checkShots = (flush + qport) % InterestManager::ReachCheckEvery == 0;
                InterestManager::Object const& ship = objects[static_cast<size_t>(p)];
                if (watcher) {
                    // Its ship is a neighbour's: only the report says where it is.
                    const uint64_t neighbourShip = 0x900000000ull + static_cast<uint64_t>(p);
                    const Vector3 reported = ship.position + Vector3(7.0f, 0.0f, 0.0f);
                    interest.watcherShip(qport, neighbourShip, reported);
                    requests.push_back({qport, 0, std::nullopt});
                    expected.push_back(rules.decide(qport, neighbourShip, reported, Vector3(), checkShots, noted));
                } else {
                    requests.push_back({qport, ship.id, ship.position});
                    expected.push_back(
                        rules.decide(qport, ship.id, ship.position, ship.velocity, checkShots, noted));
                }
            }
            std::vector<InterestManager::Change> changes;
            if (c.batch) {
                interest.decideAll(requests, kept);
                changes = kept;
            } else {
                for (auto const& request : requests)
                    changes.push_back(interest.decide(request.qport, request.shipId, request.center));
            }
            ASSERT_EQ(changes.size(), expected.size());
            for (size_t r = 0; r < changes.size(); ++r) {
                EXPECT_EQ(changes[r].enter, expected[r].enter) << "receiver " << r << ", flush " << flush;
                EXPECT_EQ(changes[r].leave, expected[r].leave) << "receiver " << r << ", flush " << flush;
                std::vector<uint64_t> dropped = changes[r].dropped;
                std::sort(dropped.begin(), dropped.end());
                EXPECT_EQ(dropped, expected[r].dropped) << "receiver " << r << ", flush " << flush;
                std::set<uint64_t> knownNow;
                interest.forEachKnown(requests[r].qport, [&](uint64_t id, size_t) { knownNow.insert(id); });
                EXPECT_EQ(knownNow, rules.known[requests[r].qport]) << "receiver " << r << ", flush " << flush;
            }
            if (HasFailure()) return;
            interest.endFlush();
            rules.endFlush(noted);
            for (auto& object : objects) {
                object.position += object.velocity * (1.0f / 30.0f);
                if (object.type == 1) object.lifetimeLeft -= 1.0f / 30.0f;
            }
        }
    }
}

TEST(InterestManager, ObjectsComingAndGoingInNumbersAreFoundWhereTheyWereNoted) {
    // Thousands of ids, a third of them going and as many new ones coming
    // every flush (some numbered on, some anywhere in the id space): each is
    // found where it was noted, a receiver that learnt it knows it, and what
    // went is not noted, nor known once the flush it missed is over.
    InterestManager interest(R);
    std::mt19937_64 random(5);
    std::vector<uint64_t> ids;
    uint64_t next = 0x100000002ull;
    auto newId = [&] { return random() % 2 ? next++ : (random() | 1u); };
    for (int i = 0; i < 3000; ++i) ids.push_back(newId());
    std::vector<uint64_t> gone;
    for (int flush = 0; flush < 30; ++flush) {
        for (uint64_t id : ids) interest.note(player(id, Vector3()));
        for (size_t i = 0; i < ids.size(); ++i) {
            ASSERT_EQ(interest.positionOf(ids[i]), static_cast<int64_t>(i)) << "flush " << flush;
            interest.learn(Qport, ids[i]);
        }
        for (uint64_t id : gone) ASSERT_FALSE(interest.noted(id)) << "flush " << flush;
        interest.endFlush();
        for (uint64_t id : ids) ASSERT_TRUE(interest.knows(Qport, id)) << "flush " << flush;
        for (uint64_t id : gone) ASSERT_FALSE(interest.knows(Qport, id)) << "flush " << flush;
        std::shuffle(ids.begin(), ids.end(), random);
        gone.assign(ids.end() - 1000, ids.end());
        ids.resize(ids.size() - 1000);
        for (int i = 0; i < 1000; ++i) ids.push_back(newId());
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
