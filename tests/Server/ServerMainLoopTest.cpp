/*
 * Drives ServerProgram::MainLoop over a SceneGraph, Network, region handler and console owned by
 * the test, alongside the ResourceMonitor and General singletons. Timer's clock source is replaced
 * by a counter that the test moves by hand. Each tick advances that counter, runs mainLoop once
 * and returns what it printed. The tests cover the order in which console lines run, fake CPU
 * mode, load measurement, the overload predicate, and the smoothing and once-a-second clearing of
 * per-stage timings. The singleton's CPU figure is reset both in SetUp and in TearDown, because
 * other tests share it.
 */
#include "Common/Debug/LoadMeter.h"
#include "Common/Debug/ResourceMonitor.h"
#include "Common/Engine/Timer.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/Network.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/Gamelogic/ServerRegionHandler.h"
#include "Server/ServerConsole.h"
#include "Server/ServerMainLoop.h"
#include "tests/Support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

// A file-level variable, so that the capture-free fakeClock can read it when passed by address to
// setClockSource.
int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }

// The tick of a loop over parts of the test's own, driven with a hand-moved
// clock.
class ServerMainLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow = 1'000'000;
        Timer::setClockSource(&fakeClock);
        loop = std::make_unique<ServerProgram::MainLoop>(
            ServerProgram::LoopParts{world, network, regions, monitor, general, logger, console});
        monitor.SetCPUusageCache(0);
    }
    void TearDown() override {
        // The test's clock is unhooked again, so later tests run on the real clock.
        Timer::setClockSource(nullptr);
        monitor.SetCPUusageCache(0);
    }

    // The fake clock moves before the tick runs, so every mainLoop call sees time advance by
    // exactly stepMs.
    std::string tick(int64_t stepMs = 34) {
        fakeNow += stepMs;
        return TestSupport::captureStdout([this] { loop->mainLoop(); });
    }
    short cpu() const { return monitor.GetCPUusageCached(); }

    SceneGraph world;
    Network network;
    ServerRegionHandler regions;
    ResourceMonitor& monitor = *ResourceMonitor::getInstance();
    General& general = *General::getInstance();
    Logger logger;
    ServerConsole::Buffer console;
    std::unique_ptr<ServerProgram::MainLoop> loop;
};

// "lcpu" runs first, then "hcpu", so the figure ends at 99. In the second batch "acpu" runs, then
// "lcpu" leaves 0. waiting() being 0 shows both lines were used up in that one tick.
TEST_F(ServerMainLoopTest, LinesOfOneTickRunNewestFirst) {
    // Typed "hcpu" then "lcpu": "lcpu" runs first, so "hcpu" has the last word.
    console.push("hcpu");
    console.push("lcpu");
    tick();
    EXPECT_EQ(99, cpu());

    console.push("lcpu");
    console.push("acpu");
    tick();
    EXPECT_EQ(0, cpu());
    EXPECT_EQ(0u, console.waiting());
}

TEST_F(ServerMainLoopTest, RepliesGoToStandardOutputWithoutPrefixOnePerLine) {
    console.push("");
    console.push("hcpu");
    console.push("nonsense");
    // The empty line and "nonsense" each get a reply, while "hcpu" is silent. The next tick has
    // nothing queued and prints nothing.
    EXPECT_EQ("unknown command\nunknown command\n", tick());
    EXPECT_EQ("", tick());
}

TEST_F(ServerMainLoopTest, FakeCpuModeOverridesConsoleFiguresFromTheNextTick) {
    // Typed "tfc" then "hcpu": the figure set by "hcpu" lasts only until the next tick.
    console.push("tfc");
    console.push("hcpu");
    tick();
    EXPECT_TRUE(loop->shouldFakeCPUUsage);
    EXPECT_EQ(99, cpu());
    tick();
    // The fake figure is for zero players, because the test's own world is empty.
    EXPECT_EQ(ServerProgram::fakeCpuFigure(0), cpu());

    console.push("tfc");
    console.push("acpu");
    tick();
    tick();
    EXPECT_FALSE(loop->shouldFakeCPUUsage);
    // "acpu" runs first and sets 50, then "tfc" switches fake mode off, so the later tick leaves
    // 50 alone.
    EXPECT_EQ(50, cpu());
}

TEST_F(ServerMainLoopTest, MeasuredFigureReplacesAConsoleFigureAtTheNextMeasurement) {
    // Every tick takes 10 ms of CPU time: 30 % of the tick period.
    auto mainNs = std::make_shared<int64_t>(0);
    // Every read of the main-thread clock adds 10 ms, and the second clock stays at zero.
    LoadMeter meter([mainNs] { return *mainNs += 10'000'000; }, [] { return int64_t{0}; });
    loop->useLoadMeter(&meter);
    loop->measureLoad(fakeNow);
    for (int k = 0; k < 30; ++k) tick(33);
    loop->measureLoad(fakeNow);
    EXPECT_EQ(30, cpu());

    console.push("hcpu");
    for (int k = 0; k < 30; ++k) tick(33);
    // Ticks alone take no measurement, so the console's 99 holds.
    EXPECT_EQ(99, cpu()) << "the console's figure holds over the ticks";
    loop->measureLoad(fakeNow);
    EXPECT_EQ(30, cpu()) << "until the next measurement";
}

TEST_F(ServerMainLoopTest, BusyTickBurnsMainThreadCpuTimeThatTheMeterSees) {
    LoadMeter meter(LoadMeter::currentThreadClock(), [] { return int64_t{0}; });
    loop->useLoadMeter(&meter);
    loop->busyTickMs = 20;
    loop->measureLoad(fakeNow);
    for (int k = 0; k < 3; ++k) tick(33);
    loop->measureLoad(fakeNow);
    // Real thread CPU time is burned while the fake clock moves 33 ms per tick, so the measured
    // share is above 60 and capped at 100.
    EXPECT_GE(cpu(), 60) << "20 of 33.3 ms per tick";
    EXPECT_LE(cpu(), 100);
}

TEST_F(ServerMainLoopTest, FakeCpuFigureIsTwentyPerPlayerAndSaturates) {
    const struct {
        unsigned players;
        short figure;
    } cases[] = {{0, 0}, {5, 100}, {1638, 32760}, {1639, 32767}, {4000000000u, 32767}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.players);
        EXPECT_EQ(c.figure, ServerProgram::fakeCpuFigure(c.players));
    }
}

TEST_F(ServerMainLoopTest, OverloadedBorderIsExclusiveAndCompareIsUnsigned) {
    const struct {
        int cpu;
        bool overloaded;
    } cases[] = {{0, false}, {50, false}, {90, false}, {91, true}, {99, true}, {-1, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cpu);
        EXPECT_EQ(c.overloaded, ServerProgram::isOverloaded(c.cpu, 90));
    }
}

TEST_F(ServerMainLoopTest, StageTimingHalvesTowardsTheLatestDuration) {
    using ServerProgram::Funcs::SendMessages;
    loop->timeUsedInFunc[SendMessages] = 10;
    fakeNow = 5000;
    // The stage ran from 4900 to 5000, so it took 100; the new value is (10+100)/2 = 55. The call
    // returns the current time.
    EXPECT_EQ(5000u, loop->updateTimeUsedInFunc(SendMessages, 4900));
    EXPECT_EQ(55u, loop->timeUsedInFunc[SendMessages]);

    // A wall clock stepped backwards counts as an instant stage, not as ~2^64 ms.
    EXPECT_EQ(5000u, loop->updateTimeUsedInFunc(SendMessages, 6000));
    // A start of 6000 after now gives a duration of 0, so (55+0)/2 = 27 in integer arithmetic.
    EXPECT_EQ(27u, loop->timeUsedInFunc[SendMessages]);
}

TEST_F(ServerMainLoopTest, StageTimingsAreClearedOnceASecondOfTicksAccumulates) {
    tick();  // the accumulator starts full, so the first tick clears
    loop->PrintOutTimeUsedInFuncTimer = 0.0f;
    for (auto& slot : loop->timeUsedInFunc) slot = 1000;
    tick(400);
    tick(400);
    // The fake clock does not move within a tick, so each tick halves a slot towards zero: 1000 →
    // 500 → 250.
    EXPECT_EQ(250u, loop->timeUsedInFunc[ServerProgram::Funcs::DispatchMessages]);
    EXPECT_NEAR(0.8f, loop->PrintOutTimeUsedInFuncTimer, 1e-4f);
    tick(400);
    // At 1.2 s the slots are cleared and the timer goes back to exactly 0, not to the 0.2 s left
    // over.
    for (auto slot : loop->timeUsedInFunc) EXPECT_EQ(0u, slot);
    EXPECT_EQ(0.0f, loop->PrintOutTimeUsedInFuncTimer);
}

}  // namespace
