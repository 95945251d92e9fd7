/*
 * Checks the prefix that DebugPrint and DebugLog put before each message, "id:<node id in
 * lowercase hex>:[<synced time>] ", and how the formatted text is passed on. SetUp pins the fake
 * clock, syncs the Timer to 0 and sets node id 0, so an unchanged test sees "id:0:[0] ". TearDown
 * restores the Timer and the node id for later tests.
 */
#include "Common/Debug/Debug.h"
#include "Common/Engine/Timer.h"
#include "tests/Support/FakeClock.h"
#include "tests/Support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <string>

namespace {
class DebugOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeClock::install(1700000000000);
        Timer::sync_clock(0);
        Debug::setNodeId(0);
    }
    void TearDown() override {
        Debug::setNodeId(0);
        Timer::sync_clock(0);
        FakeClock::uninstall();
    }
};
}  // namespace

TEST_F(DebugOutputTest, PrefixShowsHexIdAndDecimalSyncedTime) {
    Debug::setNodeId(2);
    // With the Timer synced to 0, 12345 ms on the fake clock print as 12345.
    FakeClock::advanceMs(12345);
    std::string const out = TestSupport::captureStdout([] { DebugPrint("Listening on port %i\n", 21042); });
    EXPECT_EQ("id:2:[12345] Listening on port 21042\n", out);

    Debug::setNodeId(0x0000ABCDEF012345ull);
    // The id prints in lowercase hex without leading zeros, and a time above the signed 32-bit
    // range, 4000000000, still prints in full.
    Timer::sync_clock(4000000000u);
    EXPECT_EQ("id:abcdef012345:[4000000000] x", TestSupport::captureStdout([] { DebugPrint("x"); }));

    Debug::setNodeId(0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ("id:ffffffffffffffff:[4000000000] \n", TestSupport::captureStdout([] { DebugPrint("\n"); }));
}

TEST_F(DebugOutputTest, DebugLogPrintsValidTypesOnly) {
    struct Case {
        int type;
        bool prints;
    };
    // Types 0 to 3 and 6 print with the usual prefix; 7 and 1000 print nothing.
    Case const cases[] = {{0, true}, {1, true}, {2, true}, {3, true}, {6, true}, {7, false}, {1000, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.type);
        std::string const out = TestSupport::captureStdout(
            [&] { DebugLog(static_cast<LogType::LogType>(c.type), "Player connected qport:%x (id:%llx)\n", 0x2a, 7ull); });
        EXPECT_EQ(c.prints ? "id:0:[0] Player connected qport:2a (id:7)\n" : "", out);
    }
}

TEST_F(DebugOutputTest, TextIsNotInterpretedTwice) {
    // DebugLog formats first and hands the result on; a '%' in the result must stay literal.
    std::string const out =
        TestSupport::captureStdout([] { DebugLog(LogType::Info, "%s\n", "100%s done %n %x"); });
    // The inner %s, %n and %x come out exactly as written.
    EXPECT_EQ("id:0:[0] 100%s done %n %x\n", out);
}

TEST_F(DebugOutputTest, LongTextsAreCutSafely) {
    std::string const longText(5000, 'a');
    std::string const viaPrint = TestSupport::captureStdout([&] { DebugPrint("%s", longText.c_str()); });
    // The text after the prefix is cut to 1023 characters, and DebugLog cuts it the same way.
    EXPECT_EQ("id:0:[0] " + std::string(1023, 'a'), viaPrint);
    std::string const viaLog =
        TestSupport::captureStdout([&] { DebugLog(LogType::Error, "%s", longText.c_str()); });
    EXPECT_EQ(viaPrint, viaLog);
}
