// The headless player's pilot, command line and update-gap meter.
#include "Bot/BotOptions.h"
#include "Bot/Pilot.h"
#include "Bot/UpdateGaps.h"
#include "Common/GameObjects/Player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The ship's nose is its local +z axis; rotating it by an orientation gives the world direction
// the ship points.
Vector3 noseOf(Quaternion const& q) { return q.rotate(Vector3(0.0f, 0.0f, 1.0f)); }

TEST(Pilot, FlyToThrustsTowardsTheTargetThenBrakesThere) {
    Pilot::Config config;
    config.pattern = Pilot::Pattern::FlyTo;
    config.target = Vector3(100.0f, 0.0f, 0.0f);
    Pilot pilot(config, 1);

    // From the origin the target lies straight along +x, so the pilot thrusts forward with its
    // nose at (1,0,0).
    Pilot::Command far = pilot.steer(Vector3(0.0f, 0.0f, 0.0f), 0.016f);
    EXPECT_EQ(far.bits, Boosters::Forward);
    const Vector3 nose = noseOf(far.orientation);
    EXPECT_NEAR(nose.x, 1.0f, 1e-4f);
    EXPECT_NEAR(nose.z, 0.0f, 1e-4f);

    // Near the point and at rest: brake.
    pilot.steer(Vector3(95.0f, 0.0f, 0.0f), 0.016f);
    // The second call at the same point sees no change of position, so the ship is at rest 5 units
    // from the target, and the pilot brakes.
    EXPECT_EQ(pilot.steer(Vector3(95.0f, 0.0f, 0.0f), 0.016f).bits, Boosters::Brake);

    // Fast and 100 units short: the braking distance (50^2 / 20 = 125) says brake already.
    Pilot fast(config, 1);
    // Moving from -0.8 to 0 in 0.016 s is 0.8 / 0.016 = 50 units per second. The pilot takes its
    // speed from successive positions, so this first call only sets the starting point.
    fast.steer(Vector3(-0.8f, 0.0f, 0.0f), 0.016f);
    EXPECT_EQ(fast.steer(Vector3(0.0f, 0.0f, 0.0f), 0.016f).bits, Boosters::Brake);
}

TEST(Pilot, OrbitAimsAheadOnTheCircleAndWanderStaysInItsBox) {
    Pilot::Config orbit;
    orbit.pattern = Pilot::Pattern::Orbit;
    orbit.target = Vector3(10.0f, 5.0f, 10.0f);
    orbit.radius = 50.0f;
    orbit.fire = true;
    Pilot circler(orbit, 1);
    // (60,5,10) lies 50 units along +x from the centre, on the circle in the x-z plane at angle 0.
    // With fire set, Fire is added to forward thrust.
    Pilot::Command c = circler.steer(Vector3(60.0f, 5.0f, 10.0f), 0.016f);
    EXPECT_EQ(c.bits, Boosters::Forward | Boosters::Fire);
    const Vector3 aim = circler.currentTarget();
    EXPECT_NEAR((aim - orbit.target).length(), 50.0f, 1e-3f);
    // The aim lies on the same circle, OrbitLead radians further round, measured by atan2 in the
    // x-z plane.
    EXPECT_NEAR(std::atan2(aim.z - 10.0f, aim.x - 10.0f), Pilot::OrbitLead, 1e-4f);

    Pilot::Config wander;
    wander.pattern = Pilot::Pattern::Wander;
    wander.boxMin = Vector3(-10.0f, 0.0f, 100.0f);
    wander.boxMax = Vector3(10.0f, 5.0f, 300.0f);
    // Seed 7 fixes the sequence of wander aims, so the run is repeatable.
    Pilot wanderer(wander, 7);
    Vector3 previous = wanderer.currentTarget();
    int changes = 0;
    for (int i = 0; i < 50; ++i) {
        // Arrive at each aim: a new one inside the box must be chosen.
        const Vector3 at = wanderer.currentTarget();
        // As in the brake check above, two calls at the aim leave the ship there and not moving.
        wanderer.steer(at, 0.016f);
        wanderer.steer(at, 0.016f);
        const Vector3 next = wanderer.currentTarget();
        EXPECT_GE(next.x, -10.0f);
        EXPECT_LE(next.x, 10.0f);
        EXPECT_GE(next.y, 0.0f);
        EXPECT_LE(next.y, 5.0f);
        EXPECT_GE(next.z, 100.0f);
        EXPECT_LE(next.z, 300.0f);
        if ((next - previous).length() > 0.0f) ++changes;
        previous = next;
    }
    // Each of the 50 arrivals must produce a different aim.
    EXPECT_EQ(changes, 50);
}

TEST(Pilot, ARouteMovesTheTargetAfterItsSecondsOfSteering) {
    char const* argv[] = {"Veltra_bot", "--pattern", "fly-to", "--target", "100,0,0", "--route",
                          "1:0,0,100;2.5:-50,0,0"};
    Pilot::Config config;
    std::string error;
    // argc 7 counts the program name and the six words after it. The route has two legs, each
    // given as seconds of steering followed by a point.
    ASSERT_TRUE(parseBotOptions(7, argv).pilotConfig(config, error)) << error;
    ASSERT_EQ(config.route.size(), 2u);
    Pilot pilot(config, 1);
    const Vector3 at(0.0f, 0.0f, 0.0f);
    std::vector<float> aimX, aimZ;
    for (int step = 0; step < 6; ++step) {  // 0.5 s each: 0.5, 1.0, ... 3.0
        pilot.steer(at, 0.5f);
        aimX.push_back(pilot.currentTarget().x);
        aimZ.push_back(pilot.currentTarget().z);
    }
    // After 0.5 s the aim is still the --target (100,0,0). At 1.0 s the first leg gives (0,0,100),
    // which holds through 2.0 s, and at 2.5 s the second leg gives (-50,0,0). A leg applies once
    // the steering time equals its seconds.
    EXPECT_EQ(aimX, (std::vector<float>{100.0f, 0.0f, 0.0f, 0.0f, -50.0f, -50.0f}));
    EXPECT_EQ(aimZ, (std::vector<float>{0.0f, 100.0f, 100.0f, 100.0f, 0.0f, 0.0f}));
}

TEST(BotOptions, DefaultsAreValidAndBadValuesAreRefused) {
    // Validate returns an empty string for valid options, and the defaults must pass.
    EXPECT_EQ(BotOptions().Validate(), "");
    struct Case {
        char const* option;
        char const* value;
    } const bad[] = {
        {"--pattern", "loop"},   {"--target", "1,2"},     {"--target", "1,2,x"}, {"--box", "1,1,1,0,2,2"},
        {"--box", "1,2,3,4,5"}, {"--fps", "0"},          {"--fps", "1000"},     {"--duration", "-1"},
        {"--team", "green"},     {"--radius", "0"},       {"--route", "5:1,2"},  {"--route", "5;1,2,3"},
        {"--route", "5:1,2,3;2:0,0,0"},
    };
    // Each bad value is given alone. The list includes a box with min x 1 above max x 0, a box of
    // five numbers, and routes with two coordinates, no colon, or times going back from 5 to 2.
    for (auto const& c : bad) {
        char const* argv[] = {"Veltra_bot", c.option, c.value};
        EXPECT_NE(parseBotOptions(3, argv).Validate(), "") << c.option << " " << c.value;
    }
    char const* argv[] = {"Veltra_bot", "--pattern", "orbit", "--target", "1,2,3", "--unknown", "x"};
    // An unknown option does not stop parsing: the pattern and target given before it still take
    // effect.
    BotOptions parsed = parseBotOptions(7, argv);
    Pilot::Config config;
    std::string error;
    ASSERT_TRUE(parsed.pilotConfig(config, error)) << error;
    EXPECT_EQ(config.pattern, Pilot::Pattern::Orbit);
    EXPECT_EQ(config.target.z, 3.0f);
}

/// Sample times from `fromMs` to `toMs` (both included) every `stepMs`, in seconds.
std::vector<double> every(int fromMs, int toMs, int stepMs) {
    std::vector<double> times;
    // Milliseconds step as integers and are divided only when stored, so every(1200, 2200, 100)
    // gives eleven times from 1.2 to 2.2 with no accumulated step error.
    for (int ms = fromMs; ms <= toMs; ms += stepMs) times.push_back(ms / 1000.0);
    return times;
}

std::vector<double> join(std::vector<std::vector<double>> const& parts) {
    std::vector<double> all;
    for (auto const& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(UpdateGaps, LongestGapOverallAndNearEachHandOver) {
    struct Case {
        const char* what;
        std::vector<double> samples;
        std::vector<double> handOvers;
        double end;
        double longest;
        double atHandOver;
    };
    // In the second case, 0.0 to 1.2 is the longest gap, while 2.2 to 3.0 (0.8) spans the
    // hand-over at 2.5. In the third, 1.0 to 1.6 ends before the 1.9 announcement yet still
    // counts. In the fifth, the gap ending at 2.0 is two seconds before the hand-over, which keeps
    // only 3.9 to 4.0.
    const Case cases[] = {
        {"no hand-over", {0.0, 0.1, 1.3, 1.4}, {}, 1.5, 1.2, 0.0},
        {"silence across the hand-over, a longer one far before it",
         join({{0.0}, every(1200, 2200, 100), every(3000, 3200, 100)}), {2.5}, 3.2, 1.2, 0.8},
        {"the new master's updates end the silence before it is announced",
         join({every(0, 1000, 100), every(1600, 1700, 100), every(2000, 2400, 100)}), {1.9}, 2.4, 0.6, 0.6},
        {"no update after the hand-over up to the end", {0.0, 0.1}, {0.5}, 3.0, 2.9, 2.9},
        {"a silence over a second before the hand-over is not its own",
         join({{0.0}, every(2000, 4000, 100)}), {4.0}, 4.0, 2.0, 0.1},
        {"two hand-overs, the later one with the longer silence",
         join({every(0, 1000, 100), every(1300, 5000, 100), every(5700, 6000, 100)}), {1.1, 5.2}, 6.0, 0.7, 0.7},
        {"a hand-over before any sample", every(2000, 2500, 100), {0.5}, 2.5, 0.1, 0.0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateGaps gaps;
        size_t s = 0;
        size_t h = 0;
        // Merges the two time-sorted lists into one call sequence in time order.
        while (s < c.samples.size() || h < c.handOvers.size()) {
            // At equal times the announcement comes first.
            if (h < c.handOvers.size() && (s == c.samples.size() || c.handOvers[h] <= c.samples[s]))
                gaps.masterChanged(c.handOvers[h++]);
            else
                gaps.sample(c.samples[s++]);
        }
        EXPECT_EQ(gaps.samples(), c.samples.size());
        EXPECT_EQ(gaps.handOvers(), c.handOvers.size());
        // end closes the gap still open after the last sample, as in the fourth case: 0.1 to 3.0
        // gives 2.9.
        EXPECT_NEAR(gaps.longest(c.end), c.longest, 1e-9);
        EXPECT_NEAR(gaps.longestAtHandOver(c.end), c.atHandOver, 1e-9);
    }
}

TEST(UpdateGaps, NothingMeasuredBeforeTheFirstSample) {
    UpdateGaps gaps;
    gaps.masterChanged(1.0);
    // The hand-over at 1.0 comes before any sample, so nothing is measured even with the end at
    // 5.0.
    EXPECT_EQ(gaps.longest(5.0), 0.0);
    EXPECT_EQ(gaps.longestAtHandOver(5.0), 0.0);
    gaps.sample(6.0);
    EXPECT_EQ(gaps.longest(6.0), 0.0) << "one sample makes no gap yet";
}

}  // namespace
