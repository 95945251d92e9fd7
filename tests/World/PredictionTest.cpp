// Dead reckoning of networked objects, driven tick by tick with explicit steps
// and samples stamped by a hand-driven synced clock.
#include "Common/Engine/Timer.h"
#include "Common/PredictionManager/NetworkObject.h"
#include "Common/Scene/SceneGraph.h"
#include "tests/Support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Milliseconds behind the fake clock. Time moves only when advanceMs adds to it, so every stamp
// and interval in these tests is exact.
int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }

class PredictionTest : public ::testing::Test {
protected:
    // Setting the synced clock to 5000 gives a known stamp. Scene output is captured to keep the
    // test log quiet.
    void SetUp() override {
        fakeNow = 1'000'000;
        Timer::setClockSource(&fakeClock);
        Timer::sync_clock(5000);
        TestSupport::captureStdout([] { SceneGraph::getInstance()->reset(); });
    }
    // Clearing the hook factory and the clock source gives later suites the real clock and no
    // replica hooks.
    void TearDown() override {
        TestSupport::captureStdout([] { SceneGraph::getInstance()->reset(); });
        NetworkObject::setReplicaHookFactory(nullptr);
        Timer::setClockSource(nullptr);
    }
    // A sample stamped "now" by the synced clock, as the senders stamp them.
    static void sample(PredictionManager& p, Vector3 const& at, bool reset = false,
                       Quaternion const& q = Quaternion()) {
        // An ASSERT in a void helper ends only the helper, so the calling test keeps running after
        // a rejected sample.
        ASSERT_TRUE(p.addSample(Timer::getCurSyncedTime(), at, q, reset));
    }
    static void advanceMs(int64_t ms) { fakeNow += ms; }
    // The scene graph takes ownership. The returned raw pointer stays valid until the object is
    // removed from the graph.
    NetworkObject* attachReplica(unsigned long long id) {
        auto object = std::make_unique<NetworkObject>(id);
        object->setIsReplica(true);
        return SceneGraph::getInstance()->attachNew(std::move(object));
    }
};

void expectNear(Vector3 const& a, Vector3 const& b, float eps = 1e-4f) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

TEST_F(PredictionTest, FirstSampleShowsThePositionAtOnceAndTurnsGradually) {
    PredictionManager p;
    const Quaternion turned = Quaternion::FromAxisAngle(1.5707964f, Vector3(0.0f, 1.0f, 0.0f));
    // A reset sample places the object at once with zero velocity. Orientation still turns
    // gradually: after one frame it is not yet there, and after about a second of 1/30 s frames it
    // has arrived.
    sample(p, Vector3(3.0f, 4.0f, 5.0f), true, turned);
    p.updatePrediction(1.0f / 30.0f);
    EXPECT_EQ(p.predictedPosition, Vector3(3.0f, 4.0f, 5.0f));
    EXPECT_EQ(p.velocities[0], Vector3());
    // Equal stamps after a reset: zero orientation steps, target = the sample.
    EXPECT_TRUE(std::isfinite(p.predictedOrientation.w));
    EXPECT_LT(std::fabs(p.predictedOrientation.dotProduct(turned)), 0.999f);  // not there yet
    for (int i = 0; i < 30; ++i) p.updatePrediction(1.0f / 30.0f);
    EXPECT_GT(std::fabs(p.predictedOrientation.dotProduct(turned)), 0.9999f);
}

TEST_F(PredictionTest, VelocityFromTimestampsSurvivesTheSyncedClockWrap) {
    PredictionManager p;
    // 0xFFFFFFC0 is 64 ms before the 32-bit wrap, so 100 ms later the synced time reads 36. The
    // interval is taken modulo 2^32, which gives 100 ms and 10 / 0.1 = 100 units/s.
    Timer::sync_clock(0xFFFFFFC0u);  // 64 ms before the 32-bit wrap
    sample(p, Vector3(0.0f, 0.0f, 0.0f), true);
    advanceMs(100);
    ASSERT_LT(Timer::getCurSyncedTime(), 100u);  // wrapped
    sample(p, Vector3(0.0f, 0.0f, 10.0f));
    expectNear(p.velocities[0], Vector3(0.0f, 0.0f, 100.0f));
}

TEST(SyncedTimeOrder, EarlierAndLaterAcrossTheWrap) {
    struct Case {
        uint32_t a, b;
        bool before;
    };
    // a counts as before b when b - a, taken modulo 2^32, lies between 1 and 0x7FFFFFFF. For
    // 0xFFFFFFF0 and 5 that difference is 16 + 5 = 21. Equal stamps are not before each other.
    const Case cases[] = {
        {100, 200, true},       {200, 100, false},        {7, 7, false},
        {0xFFFFFFF0u, 5, true}, {5, 0xFFFFFFF0u, false},  // 21 ms apart across the wrap
        {0, 0x7FFFFFFFu, true}, {0x7FFFFFFFu, 0, false},  // the widest "later"
    };
    for (Case const& c : cases)
        EXPECT_EQ(PredictionManager::syncedTimeBefore(c.a, c.b), c.before) << c.a << " before " << c.b;
}

TEST_F(PredictionTest, EqualTimestampsGiveZeroVelocityAndFiniteOrientation) {
    PredictionManager p;
    // Both samples carry the same stamp because the clock never advanced, so velocity stays zero
    // rather than coming from a division by a zero interval.
    sample(p, Vector3(0.0f, 0.0f, 0.0f), true);
    sample(p, Vector3(5.0f, 0.0f, 0.0f), false, Quaternion::FromAxisAngle(1.0f, Vector3(1.0f, 0.0f, 0.0f)));
    EXPECT_EQ(p.velocities[0], Vector3());
    for (int i = 0; i < 10; ++i) p.updatePrediction(1.0f / 30.0f);
    EXPECT_TRUE(std::isfinite(p.predictedOrientation.w) && std::isfinite(p.predictedOrientation.x));
    EXPECT_NEAR(p.predictedOrientation.length(), 1.0f, 1e-3f);
}

TEST_F(PredictionTest, BlendGlidesOverHalfASecondThenExtrapolates) {
    PredictionManager p;
    sample(p, Vector3(0.0f, 0.0f, 0.0f), true);
    advanceMs(100);
    sample(p, Vector3(1.0f, 0.0f, 0.0f));
    advanceMs(100);
    sample(p, Vector3(2.0f, 0.0f, 0.0f));  // steady 10 units/s, error 2 to the unmoved prediction
    // Two equal 10 units/s velocities give no velocity change.
    EXPECT_EQ(p.velocityChange, Vector3());
    // The target is the sample carried 0.5 s ahead: 2 + 10 * 0.5 = 7. A quarter-second covers half
    // the blend, from 0 to 3.5, and the next quarter reaches 7. After that plain dead reckoning
    // adds 2.5 per 0.25 s.
    p.updatePrediction(0.25f);
    expectNear(p.predictedPosition, Vector3(3.5f, 0.0f, 0.0f));  // halfway to 2 + 10 * 0.5
    p.updatePrediction(0.25f);
    expectNear(p.predictedPosition, Vector3(7.0f, 0.0f, 0.0f));
    p.updatePrediction(0.25f);
    expectNear(p.predictedPosition, Vector3(9.5f, 0.0f, 0.0f));  // dead reckoning from here
}

TEST_F(PredictionTest, AnOldSampleIsCarriedForwardByItsAgeAtTheVelocityMeasured) {
    // Samples at 10 units/s along x; the third, at x = 2, arrives `age` late.
    // Its correction aims at where the object is by now: 2 + 10 * age, and
    // the prediction goes on from there.
    struct Case {
        float age;
        float correctedX;
    };
    // An age of 0.08 gives 2 + 0.8 = 2.8, and 0.4 gives 6. Ages beyond the limits are clamped to
    // MaxSampleAgeSeconds, or to MaxSampleLeadSeconds when negative, and a negative age moves the
    // point back: -0.05 gives 1.5.
    const Case cases[] = {{0.0f, 2.0f},
                          {0.08f, 2.8f},
                          {0.4f, 6.0f},
                          {2.0f, 2.0f + 10.0f * PredictionManager::MaxSampleAgeSeconds},
                          // stamped after the receiver's instant: carried back
                          {-0.05f, 1.5f},
                          {-2.0f, 2.0f - 10.0f * PredictionManager::MaxSampleLeadSeconds}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.age);
        PredictionManager p;
        sample(p, Vector3(0.0f, 0.0f, 0.0f), true);
        advanceMs(100);
        sample(p, Vector3(1.0f, 0.0f, 0.0f));
        p.updatePrediction(0.1f);
        advanceMs(100);
        // The fifth argument is the sample's age in seconds.
        ASSERT_TRUE(p.addSample(Timer::getCurSyncedTime(), Vector3(2.0f, 0.0f, 0.0f), Quaternion(), false, c.age));
        const float before = p.predictedPosition.x;
        expectNear(p.correctedPosition(), Vector3(c.correctedX, 0.0f, 0.0f));
        EXPECT_EQ(p.predictedPosition.x, before) << "the correction is blended, not jumped";
        // Thirty frames of 1/30 s make one second at 10 units/s, so the object ends 10 past the
        // corrected point.
        for (int i = 0; i < 30; ++i) p.updatePrediction(1.0f / 30.0f);
        EXPECT_NEAR(p.predictedPosition.x, c.correctedX + 10.0f, 1e-3f);
    }
}

TEST_F(PredictionTest, TheBelievedPositionIsTheNewestSampleCarriedOnNotTheBlend) {
    PredictionManager p;
    sample(p, Vector3(0.0f, 0.0f, 0.0f), true);
    advanceMs(100);
    sample(p, Vector3(1.0f, 0.0f, 0.0f));  // 10 units/s along x
    p.updatePrediction(0.1f);
    advanceMs(100);
    // A sample 80 ms old: the ship flew on 0.8 units since.
    ASSERT_TRUE(p.addSample(Timer::getCurSyncedTime(), Vector3(2.0f, 0.0f, 0.0f), Quaternion(), false, 0.08f));
    // The believed position is the newest sample carried on by its age at the measured velocity,
    // so 2 + 10 * 0.08 = 2.8. Each update advances it: after 0.1 s it is 3.8.
    expectNear(p.believedPosition(), Vector3(2.8f, 0.0f, 0.0f));
    const Vector3 shown = p.predictedPosition;
    EXPECT_GT(shown.distance(p.believedPosition()), 0.5f) << "the shown ship blends towards it";
    p.updatePrediction(0.1f);
    expectNear(p.believedPosition(), Vector3(3.8f, 0.0f, 0.0f));
    EXPECT_GT(p.predictedPosition.distance(p.believedPosition()), 0.1f);

    // A snap puts both where the sample is.
    advanceMs(100);
    // A jump to 40 far exceeds the snap threshold. The snap sets both positions to the sample
    // itself, without carrying it forward by its 0.08 s age.
    ASSERT_TRUE(p.addSample(Timer::getCurSyncedTime(), Vector3(40.0f, 0.0f, 0.0f), Quaternion(), false, 0.08f));
    expectNear(p.believedPosition(), Vector3(40.0f, 0.0f, 0.0f));
    expectNear(p.predictedPosition, Vector3(40.0f, 0.0f, 0.0f));
}

TEST_F(PredictionTest, ErrorsBeyondTenUnitsSnapSmallerOnesBlend) {
    struct Case {
        float error;
        bool snaps;
    };
    // The test is strictly greater than 10: an error of exactly 10 still blends.
    const Case cases[] = {{9.0f, false}, {10.0f, false}, {10.01f, true}, {12.0f, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.error);
        PredictionManager p;
        sample(p, Vector3(0.0f, 0.0f, 0.0f), true);
        advanceMs(100);
        sample(p, Vector3(c.error, 0.0f, 0.0f));
        if (c.snaps) {
            // A snap clears velocity and error, so the object stays where it landed.
            EXPECT_EQ(p.predictedPosition, Vector3(c.error, 0.0f, 0.0f));
            EXPECT_EQ(p.velocities[0], Vector3());
            EXPECT_EQ(p.positionError, Vector3());
            // A jump is no acceleration: the object stays where it landed.
            for (int i = 0; i < 30; ++i) p.updatePrediction(1.0f / 30.0f);
            expectNear(p.predictedPosition, Vector3(c.error, 0.0f, 0.0f));
        } else {
            EXPECT_EQ(p.predictedPosition, Vector3());
            // A fifth of the way from the old prediction to the sample
            // extrapolated half a second ahead (velocity 10 * error, growing by
            // its own change): 0.2 * (error + 0.5 * 1.1 * 10 * error).
            p.updatePrediction(0.1f);
            // For an error of 9 this is 0.2 * (9 + 49.5) = 11.7.
            EXPECT_NEAR(p.predictedPosition.x, 1.3f * c.error, 1e-3f);
        }
    }
}

TEST_F(PredictionTest, OrientationReachesTheTargetWithoutOvershootOnALongFrame) {
    PredictionManager p;
    const Quaternion target = Quaternion::FromAxisAngle(1.0f, Vector3(0.0f, 0.0f, 1.0f));
    sample(p, Vector3(), true, target);
    // The orientation step is capped at the whole remaining turn, so the result lands on the
    // target and stays unit length.
    p.updatePrediction(1.0f);  // dt * 15 would be 15: capped at the target
    EXPECT_NEAR(std::fabs(p.predictedOrientation.dotProduct(target)), 1.0f, 1e-4f);
    EXPECT_NEAR(p.predictedOrientation.length(), 1.0f, 1e-4f);
}

TEST_F(PredictionTest, NonFiniteSamplesAreDropped) {
    PredictionManager p;
    sample(p, Vector3(1.0f, 2.0f, 3.0f), true);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::string out = TestSupport::captureStdout([&] {
        // Rejected samples return false and print a message. The prediction then continues from
        // the last good sample.
        EXPECT_FALSE(p.addSample(7, Vector3(nan, 0.0f, 0.0f), Quaternion(), false));
        EXPECT_FALSE(p.addSample(7, Vector3(), Quaternion(std::numeric_limits<float>::infinity(), 0, 0, 0), false));
    });
    EXPECT_FALSE(out.empty());
    p.updatePrediction(0.1f);
    EXPECT_EQ(p.predictedPosition, Vector3(1.0f, 2.0f, 3.0f));
}

TEST_F(PredictionTest, SilentReplicaIsRemovedOnlyAfterFifteenSeconds) {
    NetworkObject* replica = attachReplica(11);
    NetworkObject* root0 = attachReplica(0);  // id 0 is never removed by silence
    replica->newUpdateMessage(Timer::getCurSyncedTime(), Vector3(), Quaternion(), true);
    root0->newUpdateMessage(Timer::getCurSyncedTime(), Vector3(), Quaternion(), true);
    SceneGraph& scene = *SceneGraph::getInstance();
    // Silence is counted from update time steps, not from the fake clock. Exactly 15 s does not
    // yet queue the replica; the 31st half-second does.
    for (int i = 0; i < 30; ++i) {  // 30 * 0.5 s = exactly 15 s
        scene.update(0.5f);
        scene.applyRemoveList();
    }
    ASSERT_EQ(scene.getOBjectById(11), replica);
    scene.update(0.5f);
    EXPECT_TRUE(scene.isQueuedForRemoval(replica));
    EXPECT_FALSE(scene.isQueuedForRemoval(root0));
    scene.applyRemoveList();
    EXPECT_EQ(scene.getOBjectById(11), nullptr);
    // Only the id-0 replica is left as a child.
    EXPECT_EQ(scene.getChildren().size(), 1u);
}

TEST_F(PredictionTest, ASampleRestartsTheSilence) {
    NetworkObject* replica = attachReplica(12);
    replica->newUpdateMessage(Timer::getCurSyncedTime(), Vector3(), Quaternion(), true);
    SceneGraph& scene = *SceneGraph::getInstance();
    // Ten seconds of updates pass. The advanced clock then gives the new sample a later stamp, and
    // ten more seconds stay short of fifteen counted from that sample.
    for (int i = 0; i < 20; ++i) scene.update(0.5f);
    advanceMs(10'000);
    replica->newUpdateMessage(Timer::getCurSyncedTime(), Vector3(), Quaternion(), false);
    for (int i = 0; i < 20; ++i) scene.update(0.5f);
    EXPECT_FALSE(scene.isQueuedForRemoval(replica));
}

// Records the object's position each time it is called, so the test sees where each object was
// when the hook ran.
class RecordingHook : public ReplicaHook {
public:
    explicit RecordingHook(std::vector<Vector3>* seen) : seen(seen) {}
    void update(NetworkObject* object, float) override { seen->push_back(object->position); }
    std::vector<Vector3>* seen;
};

TEST_F(PredictionTest, ControlledObjectsMoveByVelocityReplicasShowThePrediction) {
    std::vector<Vector3> seen;
    // The factory is installed before the objects are created so that both get a hook.
    NetworkObject::setReplicaHookFactory(
        [&seen](NetworkObject&) { return std::make_unique<RecordingHook>(&seen); });
    auto owned = std::make_unique<NetworkObject>(21ULL);
    owned->velocity = Vector3(1.0f, 0.0f, 0.0f);
    NetworkObject* controlled = SceneGraph::getInstance()->attachNew(std::move(owned));
    NetworkObject* replica = attachReplica(22);
    replica->newUpdateMessage(Timer::getCurSyncedTime(), Vector3(0.0f, 7.0f, 0.0f), Quaternion(), true);

    SceneGraph::getInstance()->update(0.5f);
    // A non-replica object moves by velocity * dt: 1 * 0.5. The replica shows its predicted
    // position instead.
    EXPECT_EQ(controlled->position, Vector3(0.5f, 0.0f, 0.0f));
    EXPECT_EQ(replica->position, Vector3(0.0f, 7.0f, 0.0f));
    // The hook runs every frame, before the object moves.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], Vector3());
    ASSERT_NE(controlled->getReplicaHook(), nullptr);
}

}  // namespace
