/*
 * Checks Timer against a fake clock installed for each test. The synced time counts milliseconds
 * from the value given to sync_clock and wraps as a 32-bit unsigned. getTimeDiff returns the
 * seconds since its previous call, and with no clock source set, getCurrentTime reads wall-clock
 * milliseconds. TearDown resynchronises to zero before removing the fake clock, so no synced
 * offset carries into the next test.
 */
#include "Common/Engine/Timer.h"
#include "tests/Support/FakeClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {
class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { FakeClock::install(1700000000000); }
    void TearDown() override {
        Timer::sync_clock(0);
        FakeClock::uninstall();
    }
};
}  // namespace

TEST_F(TimerTest, SyncedTimeCountsFromTheSyncValue) {
    Timer::sync_clock(5000);
    EXPECT_EQ(5000u, Timer::getCurSyncedTime());
    FakeClock::advanceMs(1234);
    EXPECT_EQ(6234u, Timer::getCurSyncedTime());
    Timer::sync_clock(0);  // resynchronising starts over from the new value
    EXPECT_EQ(0u, Timer::getCurSyncedTime());
}

TEST_F(TimerTest, SyncedTimeWrapsThroughZero) {
    // Starts 296 ms below 2^32, so after 295 ms the value is 0xFFFFFFFF and one more millisecond
    // wraps it to zero.
    Timer::sync_clock(static_cast<unsigned int>((uint64_t{1} << 32) - 296));
    FakeClock::advanceMs(295);
    EXPECT_EQ(0xFFFFFFFFu, Timer::getCurSyncedTime());
    FakeClock::advanceMs(1);
    EXPECT_EQ(0u, Timer::getCurSyncedTime());
    FakeClock::advanceMs(4);
    EXPECT_EQ(4u, Timer::getCurSyncedTime());
}

TEST_F(TimerTest, SyncedTimeIgnoresTheHighBitsOfLocalTime) {
    // Local time beyond 2^32 ms must not leak into the 32-bit synced value.
    FakeClock::setMs((int64_t{7} << 32) + 10);
    Timer::sync_clock(100);
    FakeClock::advanceMs(int64_t{1} << 32);  // exactly one wrap later
    EXPECT_EQ(100u, Timer::getCurSyncedTime());
}

TEST_F(TimerTest, TimeDiffIsTheStepInSeconds) {
    Timer timer;
    FakeClock::advanceMs(250);
    EXPECT_DOUBLE_EQ(0.25, timer.getTimeDiff());  // since construction
    EXPECT_DOUBLE_EQ(0.0, timer.getTimeDiff());    // same millisecond
    FakeClock::advanceMs(33);
    // 0.033 s has no exact double form, hence a tolerance rather than exact equality.
    EXPECT_NEAR(0.033, timer.getTimeDiff(), 1e-6);
}

TEST(TimerSystemClock, CurrentTimeIsWallClockMilliseconds) {
    // A null source makes getCurrentTime read the system clock.
    Timer::setClockSource(nullptr);
    int64_t const before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    int64_t const now = Timer::getCurrentTime();
    int64_t const after = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}
