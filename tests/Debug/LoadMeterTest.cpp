#include "Common/Debug/LoadMeter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int64_t Ms = 1'000'000;  // ns

/// A meter on hand-driven CPU clocks; time is driven by the test too.
struct DrivenMeter {
    std::shared_ptr<int64_t> mainNs = std::make_shared<int64_t>(0);
    std::shared_ptr<int64_t> ioNs = std::make_shared<int64_t>(0);
    LoadMeter meter{[m = mainNs] { return *m; }, [i = ioNs] { return *i; }};
    int64_t nowMs = 50'000;

    /// `ticks` ticks of `tickCpuMs` each spread over `wallMs`, while the I/O
    /// thread uses `ioCpuMs`; then a measurement.
    short second(int ticks, double tickCpuMs, double ioCpuMs, int64_t wallMs = 1000) {
        for (int k = 0; k < ticks; ++k) {
            meter.tickStarted();
            *mainNs += static_cast<int64_t>(tickCpuMs * Ms);
            meter.tickEnded();
        }
        *ioNs += static_cast<int64_t>(ioCpuMs * Ms);
        nowMs += wallMs;
        return meter.measure(nowMs);
    }
};

struct SteadyCase {
    char const* what;
    int ticksPerSecond;
    double tickCpuMs;
    double ioCpuMsPerSecond;
    short figure;
};

TEST(LoadMeterTest, SteadyLoadIsTheLargerShareOfTheTickPeriodClamped) {
    const SteadyCase cases[] = {
        {"idle", 30, 0.0, 0.0, 0},
        {"main thread: 10 of 33.3 ms per tick", 30, 10.0, 0.0, 30},
        {"I/O thread: half of every period", 30, 10.0, 500.0, 50},
        {"main thread larger than the I/O thread", 30, 25.0, 400.0, 75},
        // A neighbour that takes the core away slows the ticks, but each still
        // needs 10 of its 33.3 ms: wall time does not deflate the figure.
        {"ticks slowed by another process", 15, 10.0, 0.0, 30},
        {"ticks longer than the period", 20, 50.0, 0.0, 100},
        {"I/O thread on more than a core's worth", 30, 1.0, 1500.0, 100},
    };
    for (SteadyCase const& c : cases) {
        DrivenMeter d;
        EXPECT_EQ(0, d.meter.measure(d.nowMs)) << c.what << ": nothing to compare the first measurement with";
        for (int s = 0; s < 4; ++s) d.second(c.ticksPerSecond, c.tickCpuMs, c.ioCpuMsPerSecond);
        EXPECT_EQ(c.figure, d.meter.figure()) << c.what;
    }
}

TEST(LoadMeterTest, FigureIsSmoothedOverAboutTwoSeconds) {
    DrivenMeter d;
    d.meter.measure(d.nowMs);
    EXPECT_EQ(0, d.second(30, 0.0, 0.0));
    // One busy second after an idle one: half of the two-second window.
    EXPECT_EQ(50, d.second(30, 33.3, 0.0));
    EXPECT_EQ(50, d.second(30, 0.0, 0.0)) << "the busy second is still in the window";
    EXPECT_EQ(0, d.second(30, 0.0, 0.0)) << "and now it has left it";
    // The same for the I/O thread.
    EXPECT_EQ(50, d.second(30, 0.0, 1000.0));
    EXPECT_EQ(100, d.second(30, 0.0, 1000.0));
}

TEST(LoadMeterTest, WindowStaysAboutTwoSecondsWhenMeasurementsComeLate) {
    DrivenMeter d;
    d.meter.measure(d.nowMs);
    d.second(30, 33.3, 0.0, 1010);  // busy, then measured 10 ms late
    d.second(30, 0.0, 0.0, 995);
    // At 3001 ms the base is the measurement at 1010 ms (1991 ms old), not the
    // one at 0 ms: only the idle seconds count.
    EXPECT_EQ(0, d.second(30, 0.0, 0.0, 996));
}

TEST(LoadMeterTest, MeasurementsCloserThanTheWindowCompareWithTheOldestKept) {
    // Measured every tick instead of every second: the base is still about
    // two seconds back.
    DrivenMeter d;
    d.meter.measure(d.nowMs);
    for (int k = 0; k < 60; ++k) d.second(1, 33.3, 0.0, 33);  // two busy seconds
    EXPECT_EQ(100, d.meter.figure());
    EXPECT_GE(d.second(1, 0.0, 0.0, 33), 95) << "one idle tick hardly moves it";
    for (int k = 0; k < 30; ++k) d.second(1, 0.0, 0.0, 33);
    EXPECT_NEAR(45, d.meter.figure(), 8) << "an idle second: about half the window";
    for (int k = 0; k < 40; ++k) d.second(1, 0.0, 0.0, 33);
    EXPECT_EQ(0, d.meter.figure());
}

TEST(LoadMeterTest, WallClockSetBackStartsOverWithoutAWildFigure) {
    DrivenMeter d;
    d.meter.measure(d.nowMs);
    EXPECT_EQ(30, d.second(30, 10.0, 0.0));
    d.nowMs -= 60'000;
    EXPECT_EQ(30, d.meter.measure(d.nowMs)) << "no base: the previous figure holds";
    EXPECT_EQ(30, d.second(30, 10.0, 0.0));
}

TEST(LoadMeterTest, ThreadClocksCountOnlyTheirThreadsCpuTime) {
    // The real clocks: a thread that spins is measured, one that sleeps is not.
    LoadMeter::CpuClock const own = LoadMeter::currentThreadClock();
    const int64_t before = own();
    std::thread sleeper([] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); });
    LoadMeter::CpuClock const sleeping = LoadMeter::threadClock(sleeper.native_handle());
    const int64_t sleeperBefore = sleeping();
    volatile unsigned sink = 0;
    while (own() - before < 30 * Ms) sink = sink + 1;
    const int64_t sleeperUsed = sleeping() - sleeperBefore;
    sleeper.join();
    EXPECT_GE(own() - before, 30 * Ms);
    EXPECT_LT(sleeperUsed, 10 * Ms) << "a sleeping thread uses (almost) no CPU time";
}

}  // namespace
