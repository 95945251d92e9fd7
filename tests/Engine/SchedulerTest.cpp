#include "Common/Engine/Helpers.h"
#include "Common/Engine/Timer.h"
#include "tests/Support/FakeClock.h"
#include "tests/Support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
// The probes record into globals, from plain functions and from lambdas alike.
struct Call {
    char name;
    int64_t atMs;
    size_t sleepsBefore;  ///< sleeps made before this call
};
std::vector<Call> calls;
std::vector<int64_t> sleeps;
size_t stopAfterCalls = 0;
int overrunOnCall = -1;
int64_t overrunMs = 0;

// Every scheduled probe comes through here. Also a guard: a scheduler that
// spins forever stops once the clock has been read far too often.
void record(char name) {
    calls.push_back({name, FakeClock::micros() / 1000, sleeps.size()});
    if (static_cast<int>(calls.size()) == overrunOnCall) FakeClock::advanceMs(overrunMs);
    if (stopAfterCalls != 0 && calls.size() >= stopAfterCalls) Helpers::stop();
}
void probeA() { record('A'); }
void probeB() { record('B'); }
void probeC() { record('C'); }
void thrower() {
    record('T');
    throw std::runtime_error("boom");
}
void throwsNonStd() {
    record('N');
    throw 42;
}

constexpr int64_t MaxReads = 10000000;

void fakeSleep(int64_t ms) {
    sleeps.push_back(ms);
    FakeClock::advanceMs(ms);
    if (FakeClock::reads() > MaxReads) Helpers::stop();
}

int64_t guardedNow() {
    int64_t const now = FakeClock::nowMs();
    if (FakeClock::reads() > MaxReads) Helpers::stop();
    return now;
}

std::vector<int64_t> intervalsOf(char name) {
    std::vector<int64_t> out;
    int64_t last = -1;
    for (Call const& c : calls) {
        if (c.name != name) continue;
        if (last >= 0) out.push_back(c.atMs - last);
        last = c.atMs;
    }
    return out;
}

class SchedulerTest : public ::testing::Test {
protected:
    static constexpr int64_t Start = 1700000000000;

    void SetUp() override {
        Helpers::clearForTesting();
        calls.clear();
        sleeps.clear();
        stopAfterCalls = 0;
        overrunOnCall = -1;
        // Each clock read costs a quarter of a millisecond, as passes do on a real machine.
        FakeClock::install(Start, 250);
        Timer::setClockSource(&guardedNow);
        Helpers::setSleepFunction(&fakeSleep);
    }
    void TearDown() override {
        Helpers::clearForTesting();
        Helpers::setSleepFunction(nullptr);
        FakeClock::uninstall();
    }

    std::string runCaptured() {
        std::string out = TestSupport::captureStdout([] { Helpers::run(); });
        EXPECT_LE(FakeClock::reads(), MaxReads) << "scheduler spun without making progress";
        return out;
    }
};
}  // namespace

TEST_F(SchedulerTest, PeriodsAreWholeMillisecondsAndDueStrictlyAfter) {
    struct Case {
        float frequency;
        int64_t period;
    };
    Case const cases[] = {{30, 33}, {60, 16}, {1, 1000}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.frequency);
        SetUp();
        Helpers::registerMainLoopFunction(&probeA, c.frequency);
        stopAfterCalls = 5;
        std::string const out = runCaptured();
        EXPECT_NE(std::string::npos, out.find("Stopping main loop\n"));
        ASSERT_EQ(5u, calls.size());
        // Due only once the clock has moved past nextRunTime: one period plus one ms.
        for (int64_t interval : intervalsOf('A')) EXPECT_EQ(c.period + 1, interval);
        EXPECT_EQ(calls.back().atMs + c.period, Helpers::mainLoopFunctionsList[0].nextRunTime);
        // It slept until the due millisecond rather than spinning through the period.
        ASSERT_FALSE(sleeps.empty());
        for (int64_t s : sleeps) EXPECT_GE(s, c.period - 1);
    }
}

TEST_F(SchedulerTest, FirstPassCallsEveryFunctionInRegistrationOrder) {
    Helpers::registerMainLoopFunction(&probeA, 1);
    Helpers::registerMainLoopFunction(&probeB, 30);
    Helpers::registerMainLoopFunction(&probeC, 60);
    stopAfterCalls = 3;
    runCaptured();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ('A', calls[0].name);
    EXPECT_EQ('B', calls[1].name);
    EXPECT_EQ('C', calls[2].name);
    EXPECT_EQ(0u, calls[2].sleepsBefore);  // all three before the first sleep
}

TEST_F(SchedulerTest, MixedRatesInterleave) {
    Helpers::registerMainLoopFunction(&probeA, 1);
    Helpers::registerMainLoopFunction(&probeB, 30);
    stopAfterCalls = 32;
    runCaptured();
    // 30 calls of B at 34 ms fill the first second; then A comes round once more.
    std::vector<int64_t> const a = intervalsOf('A');
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(1001, a[0]);
    for (int64_t interval : intervalsOf('B')) EXPECT_EQ(34, interval);
}

TEST_F(SchedulerTest, OverrunIsNotMadeUp) {
    Helpers::registerMainLoopFunction(&probeA, 30);
    overrunOnCall = 2;
    overrunMs = 100;  // three periods lost
    stopAfterCalls = 5;
    runCaptured();
    ASSERT_EQ(5u, calls.size());
    int64_t const t0 = calls[0].atMs;
    // The late call comes once, as soon as the overrun ends; then the normal rhythm.
    EXPECT_EQ(t0 + 34, calls[1].atMs);
    EXPECT_EQ(t0 + 134, calls[2].atMs);
    EXPECT_EQ(t0 + 168, calls[3].atMs);
    EXPECT_EQ(t0 + 202, calls[4].atMs);
}

TEST_F(SchedulerTest, ThrowingFunctionIsReportedAndKeepsItsSchedule) {
    Helpers::registerMainLoopFunction(&thrower, 1);
    Helpers::registerMainLoopFunction(&throwsNonStd, 1);
    Helpers::registerMainLoopFunction(&probeB, 30);
    stopAfterCalls = 40;
    std::string const out = runCaptured();
    std::vector<int64_t> const tIntervals = intervalsOf('T');
    ASSERT_EQ(1u, tIntervals.size());
    // Due after its period; the clock may tick over once more while the others run.
    EXPECT_GE(tIntervals[0], 1001);
    EXPECT_LE(tIntervals[0], 1002);
    ASSERT_EQ(1u, intervalsOf('N').size());
    // One report per throwing call; the neighbour keeps running.
    size_t reports = 0;
    for (size_t pos = out.find("helper got an execption\n"); pos != std::string::npos;
         pos = out.find("helper got an execption\n", pos + 1))
        ++reports;
    EXPECT_EQ(4u, reports);
    EXPECT_GT(intervalsOf('B').size(), 30u);
    EXPECT_EQ(0u, out.find("id:")) << "reported through the diagnostic prefix";
}

TEST_F(SchedulerTest, StopBeforeRunHasNoEffectAndRunResumesTheSchedule) {
    Helpers::registerMainLoopFunction(&probeA, 30);
    Helpers::stop();
    stopAfterCalls = 3;
    runCaptured();
    ASSERT_EQ(3u, calls.size());
    int64_t const nextDue = Helpers::mainLoopFunctionsList[0].nextRunTime;

    // A second run keeps the old due time instead of calling at once.
    stopAfterCalls = 4;
    runCaptured();
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(nextDue + 1, calls[3].atMs);
}

TEST_F(SchedulerTest, RegisteringFromAScheduledCallableIsSafe) {
    // The callable's own state is read after the table has grown under it,
    // and the text is too long to live inside the string object.
    std::string const own = "a callable's own state, kept on the heap";
    std::string seen;
    Helpers::registerMainLoopFunction(
        [own, &seen] {
            record('R');
            // Enough entries to force the table to reallocate mid-pass.
            if (calls.size() == 1)
                for (int i = 0; i < 64; ++i) Helpers::registerMainLoopFunction(&probeC, 1);
            seen = own;
        },
        30);
    stopAfterCalls = 70;
    runCaptured();
    EXPECT_EQ(65u, Helpers::mainLoopFunctionsList.size());
    EXPECT_GE(calls.size(), 70u);
    EXPECT_EQ(own, seen);
}

TEST(SchedulerEmptyTable, RunsWithoutSleepingUntilStopped) {
    Helpers::clearForTesting();
    static std::atomic<int> sleepCalls{0};
    sleepCalls = 0;
    Helpers::setSleepFunction([](int64_t) { ++sleepCalls; });
    std::atomic<bool> returned{false};
    std::string const out = TestSupport::captureStdout([&] {
        std::thread loop([&] {
            Helpers::run();
            returned = true;
        });
        // run() clears the flag on entry, so keep asking until it has returned.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!returned && std::chrono::steady_clock::now() < deadline) {
            Helpers::stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (returned) {
            loop.join();
        } else {
            loop.detach();  // a scheduler that ignores stop() would hang join()
        }
    });
    Helpers::setSleepFunction(nullptr);
    EXPECT_TRUE(returned);
    EXPECT_EQ(0, sleepCalls.load());
    EXPECT_NE(std::string::npos, out.find("Stopping main loop\n"));
}
