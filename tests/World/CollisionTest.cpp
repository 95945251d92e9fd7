// Bounding spheres, the pairwise collision pass and the box overlap test.
#include "Common/Collision/BoxCollision.h"
#include "Common/Collision/CollisionHandler.h"
#include "Common/Collision/CollisionObject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <list>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

// Every collisionResponse appends (own id, other id), so a test can compare the exact order of
// calls; each test clears it before a pass.
std::vector<std::pair<unsigned long long, unsigned long long>> responses;

// A radius of zero or below gives the body no sphere, which is how the tests make objects that
// cannot collide.
class Body : public CollisionObject {
public:
    Body(unsigned long long id, Vector3 at, float radius) : CollisionObject(id) {
        position = at;
        if (radius > 0.0f) setSphere(radius);
    }
    void collisionResponse(CollisionObject* other) override { responses.emplace_back(id, other->id); }
};

TEST(SphereTest, TouchingCountsAndTheContactLiesOnTheSmallerSphere) {
    struct Case {
        float distance;
        bool hit;
    };
    // The radii 4 and 1 reach 5: exactly 5 counts as a hit, 4.99 overlaps and 5.001 misses.
    for (Case c : {Case{5.0f, true}, Case{4.99f, true}, Case{5.001f, false}}) {
        SCOPED_TRACE(c.distance);
        Vector3 a(0.0f, 0.0f, 0.0f), b(c.distance, 0.0f, 0.0f);
        Vector3 contact(-1.0f, -1.0f, -1.0f);
        EXPECT_EQ(Sphere::sphereSphere(Sphere(&a, 4.0f), Sphere(&b, 1.0f), &contact), c.hit);
        if (c.hit) {
            // The contact lies on b's near surface: at distance 4.99 that is x = 3.99.
            EXPECT_NEAR(contact.x, c.distance - 1.0f, 1e-5f);  // b is the smaller one
        } else {
            EXPECT_EQ(contact, Vector3(-1.0f, -1.0f, -1.0f));  // untouched on a miss
        }
    }
}

TEST(SphereTest, SphereFollowsItsObjectAndIsSetOnce) {
    Body a(1, Vector3(), 1.0f), b(2, Vector3(10.0f, 0.0f, 0.0f), 1.0f);
    EXPECT_FALSE(a.collidesWith(b));
    // The centres are now 1.5 apart, under the reach of 2, so the sphere has moved with the
    // position.
    b.position = Vector3(1.5f, 0.0f, 0.0f);
    EXPECT_TRUE(a.collidesWith(b));
    b.setSphere(100.0f);  // ignored: the first sphere stays
    EXPECT_FLOAT_EQ(b.getSphere()->radius, 1.0f);

    Body bare(3, Vector3(), 0.0f);
    // With no sphere the body collides with nothing, not even itself, in either argument order.
    EXPECT_FALSE(bare.collidesWith(bare));
    EXPECT_FALSE(bare.collidesWith(a));
    EXPECT_FALSE(a.collidesWith(bare));
}

TEST(CollisionPassTest, EveryOrderedPairRespondsBothWaysInListOrder) {
    responses.clear();
    // p1 and s1 are 4.5 apart (reach 5) and p2 and s2 are 4 apart; every other pair is about 100
    // apart, so only these two pairs meet.
    Body p1(1, Vector3(), 4.0f), p2(2, Vector3(100.0f, 0.0f, 0.0f), 4.0f);
    Body s1(11, Vector3(4.5f, 0.0f, 0.0f), 1.0f), s2(12, Vector3(100.0f, 4.0f, 0.0f), 1.0f);
    Transform untyped(99ULL);  // not collidable: skipped, not misread
    std::list<Transform*> players{&p1, &p2, &untyped};
    std::list<Transform*> shots{&s1, &s2};
    CollisionHandler::handleCollissionsBetween(&players, &shots);
    using R = std::vector<std::pair<unsigned long long, unsigned long long>>;
    EXPECT_EQ(responses, (R{{1, 11}, {11, 1}, {2, 12}, {12, 2}}));

    responses.clear();
    // A null list on either side yields no responses at all.
    CollisionHandler::handleCollissionsBetween(&players, nullptr);
    CollisionHandler::handleCollissionsBetween(nullptr, &shots);
    EXPECT_TRUE(responses.empty());

    // A list against itself: each object meets itself, and each pair twice.
    responses.clear();
    std::list<Transform*> close{&p1, &s1};
    CollisionHandler::handleCollissionsBetween(&close, &close);
    // Each (outer, inner) pair gives two responses, first the outer object's, then the inner's, so
    // p1 against itself appears twice, then p1 with s1 and s1 with p1 in both orders, then s1
    // twice.
    EXPECT_EQ(responses, (R{{1, 1}, {1, 1}, {1, 11}, {11, 1}, {11, 1}, {1, 11}, {11, 11}, {11, 11}}));
}

// The pass against a pass over every pair in list order, on random worlds:
// the same responses in the same order, with crowds, every radius the game
// uses, negative radii and wild values (not a number, infinite, huge).
TEST(CollisionPassTest, MeetsWhatAPassOverEveryPairMeetsInTheSameOrder) {
    struct Case {
        unsigned seed;
        size_t ones, others;
        float box;   // half the side of the cube they are in
        bool wild;   // about one in twenty with a wild value
    } const cases[] = {{1, 50, 300, 60.0f, false},   {2, 200, 1000, 300.0f, false}, {3, 120, 400, 40.0f, true},
                       {4, 1, 500, 10.0f, false},     {5, 300, 1, 10.0f, true},      {6, 80, 80, 1e6f, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.seed);
        std::mt19937 rng(c.seed);
        std::uniform_real_distribution<float> at(-c.box, c.box);
        // Of these radii, -3 and 0 give no sphere; among the wild values a NaN, negative infinite
        // or -3e38 radius fails the positive check too.
        const float radii[] = {1.0f, 4.0f, 40.0f, -3.0f, 0.0f};
        const float wilds[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), 1e30f, -3e38f};
        std::vector<std::unique_ptr<Body>> bodies;
        auto make = [&](std::list<Transform*>& into, size_t count, unsigned long long firstId) {
            for (size_t i = 0; i < count; ++i) {
                Vector3 where(at(rng), at(rng), at(rng));
                float radius = radii[rng() % 5];
                // With wild values on, about one body in twenty has one coordinate, or its radius,
                // replaced by a wild value.
                if (c.wild && rng() % 20 == 0) {
                    const float w = wilds[rng() % 5];
                    switch (rng() % 4) {
                    case 0: where.x = w; break;
                    case 1: where.y = w; break;
                    case 2: where.z = w; break;
                    default: radius = w; break;
                    }
                }
                bodies.push_back(std::make_unique<Body>(firstId + i, where, radius));
                into.push_back(bodies.back().get());
            }
        };
        std::list<Transform*> first, second;
        make(first, c.ones, 1);
        make(second, c.others, 100000);

        responses.clear();
        CollisionHandler::handleCollissionsBetween(&first, &second);
        const auto got = responses;

        responses.clear();
        // The reference pass takes each first-list object in turn against every second-list
        // object, skipping any without a sphere, and calls both responses in the same order the
        // handler is expected to.
        for (Transform* ta : first) {
            auto* a = dynamic_cast<CollisionObject*>(ta);
            if (!a || !a->getSphere()) continue;
            for (Transform* tb : second) {
                auto* b = dynamic_cast<CollisionObject*>(tb);
                if (!b || !b->getSphere()) continue;
                Sphere const& sa = *a->getSphere();
                Sphere const& sb = *b->getSphere();
                const float dx = sa.center->x - sb.center->x, dy = sa.center->y - sb.center->y,
                            dz = sa.center->z - sb.center->z;
                const float reach = sa.radius + sb.radius;
                // Pairs further apart than the summed radii are dropped early; a NaN makes this
                // comparison false, so such pairs fall through and collidesWith alone decides.
                if (reach * reach < dx * dx + dy * dy + dz * dz) continue;
                if (!a->collidesWith(*b)) continue;
                a->collisionResponse(b);
                b->collisionResponse(a);
            }
        }
        EXPECT_EQ(got, responses);
        // Only seeds 1 and 3 pass this check: seed 2's cube is too wide, seeds 4 and 5 have one
        // body on a side, and seed 6 spreads them over a cube a million units wide.
        if (c.box < 100.0f && c.ones > 1 && c.others > 1) {
            EXPECT_FALSE(got.empty());  // the crowded worlds do collide
        }
    }
}

// Boxes are given as min and max corners and count as closed, so touching at a face or a single
// corner is an overlap; each case is checked in both argument orders.
TEST(BoxTest, ClosedBoxesOverlapOnSharedFacesOnly) {
    const Vector3 zero(0, 0, 0), one(1, 1, 1);
    struct Case {
        Vector3 minB, maxB;
        bool overlap;
    };
    const Case cases[] = {
        {Vector3(1, 1, 1), Vector3(2, 2, 2), true},          // shared corner
        {Vector3(1.001f, 0, 0), Vector3(2, 1, 1), false},    // gap along x
        {Vector3(0, -2, 0), Vector3(1, -0.001f, 1), false},  // gap below along y
        {Vector3(0, 0, 1.5f), Vector3(1, 1, 2), false},      // gap along z
        {Vector3(0.2f, 0.2f, 0.2f), Vector3(0.4f, 0.4f, 0.4f), true},  // inside
        {Vector3(-5, -5, -5), Vector3(5, 5, 5), true},       // around
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.minB.toString());
        EXPECT_EQ(boxesCollide(zero, one, c.minB, c.maxB), c.overlap);
        EXPECT_EQ(boxesCollide(c.minB, c.maxB, zero, one), c.overlap);
    }
}

}  // namespace
