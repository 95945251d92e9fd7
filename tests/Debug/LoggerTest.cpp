/*
 * Tests a Logger that counts packets, bytes, frames, pings and per-row events, turns them into
 * per-second rates and appends them as 42-column CSV rows. Each test runs on a fake wall clock
 * starting at Start, a Timer synced to a known value and its own temporary directory. The shared
 * ResourceMonitor CPU cache is reset before and after each test. Rates are computed by calcPrS, or
 * by frameDone, only once more than a second has passed since the last computation.
 * setFileToWriteTo opens the file, and writeMeasurementToFile appends one row from the current
 * counters, with a header ahead of the first row.
 */
#include "Common/Debug/Logger.h"
#include "Common/Debug/ResourceMonitor.h"
#include "Common/Engine/Timer.h"
#include "tests/Support/CaptureStdout.h"
#include "tests/Support/FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// An empty cell: every count column is 15 characters wide, so a value the program does not show is
// written as 15 spaces.
std::string const Blank(15, ' ');

// std::getline drops each newline, so a final newline adds no empty entry.
std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Columns numbered from 1, as in the file's documentation.
std::vector<std::string> columns(std::string const& row) {
    // Worked case: "a,b" gives {"", "a", "b"}. out[1] collects the first cell, so a row of 42
    // cells with commas only between them gives 43 entries, and a trailing comma would add an
    // empty 44th.
    std::vector<std::string> out(2);  // out[0] stays empty
    for (char ch : row) {
        if (ch == ',')
            out.emplace_back();
        else
            out.back() += ch;
    }
    return out;
}

// Builds the expected text of a numeric cell with a printf format, e.g. fmt("%15.0f", 1.0) is 14
// spaces then 1; snprintf cuts anything past the 128-byte buffer.
std::string fmt(char const* format, double v) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Fixed counts let the server row's Players, Watchers, Projectiles and Num Replicas columns (26,
// 27, 28 and 39) be checked as 7, 3, 12 and 5.
struct FakeSource : LogRowSource {
    unsigned int players() const override { return 7; }
    unsigned int watchers() const override { return 3; }
    unsigned int projectiles() const override { return 12; }
    unsigned int replicas() const override { return 5; }
};

class LoggerTest : public ::testing::Test {
protected:
    // The fake clock's start in milliseconds; tests only advance it from here, and rates depend on
    // the elapsed time alone.
    static constexpr int64_t Start = 1700000000000;

    void SetUp() override {
        FakeClock::install(Start);
        // The Timestamp column shows the Timer's synced value, so syncing to 0 gives a known cell;
        // ServerRowColumns resyncs to 123456 to see it in column 1.
        Timer::sync_clock(0);
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; a failed
        // ASSERT here stops the test before any file is touched.
        char dirTemplate[] = "/tmp/veltra_logger_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(dirTemplate));
        dir = dirTemplate;
        path = dir + "/log.csv";
        // ResourceMonitor is one process-wide object, so a CPU figure set by one test would
        // otherwise show in the next test's CPU column.
        ResourceMonitor::getInstance()->SetCPUusageCache(0);
    }
    void TearDown() override {
        // The file goes first because rmdir removes only an empty directory; in tests that never
        // created the file, remove just fails.
        std::remove(path.c_str());
        ::rmdir(dir.c_str());
        Timer::sync_clock(0);
        FakeClock::uninstall();
        ResourceMonitor::getInstance()->SetCPUusageCache(0);
    }

    // Returns the whole file as one string, header included.
    std::string readFile() const {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir;
    std::string path;
};
}  // namespace

TEST_F(LoggerTest, HeaderHas42PaddedNamesEachFollowedByComma) {
    Logger logger;
    logger.setFileToWriteTo(path);
    logger.writeMeasurementToFile();
    logger.writeMeasurementToFile();
    std::vector<std::string> const l = lines(readFile());
    ASSERT_EQ(3u, l.size());  // one header, two rows

    char const* const names[] = {
        "Timestamp", "TCP pkg sent CS", "TCP pkg rcvd CS", "UDP pkg sent CS", "UDP pkg rcvd CS",
        "TCP bw sent CS", "TCP bw rcvd CS", "UDP bw sent CS", "UDP bw rcvd CS", "TCP pkg sent SS",
        "TCP pkg rcvd SS", "UDP pkg sent SS", "UDP pkg rcvd SS", "TCP bw sent SS", "TCP bw rcvd SS",
        "UDP bw sent SS", "UDP bw rcvd SS", "TCP pkg sent", "TCP pkg rcvd", "UDP pkg sent",
        "UDP pkg rcvd", "TCP bw sent", "TCP bw rcvd", "UDP bw sent", "UDP bw rcvd", "Players",
        "Watchers", "Projectiles", "CPU", "MEMORY", "FPS", "Latency", "Position X", "Position Y",
        "Position Z", "Srv change", "Srv connect", "Respawn rate", "Num Replicas",
        "Dropped UDP Pgk", "Projectile ctrl", "Players ctrl"};
    ASSERT_EQ(42u, sizeof names / sizeof names[0]);
    std::string expected;
    for (char const* name : names) {
        std::string cell = name;
        ASSERT_LE(cell.size(), 15u);
        // Each name is padded to 15 characters and followed by a comma, so the header is 42 × 16 =
        // 672 characters and ends in a comma.
        cell.resize(15, ' ');
        expected += cell + ",";
    }
    EXPECT_EQ(expected, l[0]);
    EXPECT_EQ(42u * 16u, l[0].size());
    // A data row splits into 43 entries, 42 cells plus the unused index 0, so unlike the header it
    // carries no trailing comma.
    EXPECT_EQ(43u, columns(l[1]).size());
}

TEST_F(LoggerTest, EachRunAppendsItsOwnHeader) {
    {
        // The block ends first's lifetime after cleanup, and the second Logger opens the same
        // path. The file is appended to, not truncated, giving header, row, header, row.
        Logger first;
        first.setFileToWriteTo(path);
        first.writeMeasurementToFile();
        first.cleanup();
    }
    Logger second;
    second.setFileToWriteTo(path);
    second.writeMeasurementToFile();
    second.cleanup();
    std::vector<std::string> const l = lines(readFile());
    ASSERT_EQ(4u, l.size());
    EXPECT_EQ(l[0], l[2]);
    EXPECT_EQ(0u, l[0].find("Timestamp      ,"));
    // The row count belongs to the Logger object, not to the file.
    EXPECT_EQ(1, second.getRowsWritten());
}

TEST_F(LoggerTest, ServerRowColumns) {
    FakeSource source;
    Logger logger;
    logger.setProgram(LogProgram::Server, &source);
    // Column 29 (CPU) shows this cached value.
    ResourceMonitor::getInstance()->SetCPUusageCache(85);

    // 2 s of traffic in every slot: slot i carries (i+1) packets of 100 bytes.
    for (int i = 0; i < LogSlot::Count; ++i)
        for (int n = 0; n <= i; ++n) logger.countPacket(static_cast<LogSlot::LogSlot>(i), 100);
    // 60 frames over the 2000 ms that follow give 30 fps in column 31.
    for (int f = 0; f < 60; ++f) logger.frameDone(1.0f / 30);
    FakeClock::advanceMs(2000);
    // Column 1 shows the synced Timer value, not the fake wall clock.
    Timer::sync_clock(123456);
    // Rates are fixed here from 2 s of traffic. The events counted after this are plain counters
    // and still land in this row.
    logger.calcPrS();
    for (int n = 0; n < 4; ++n) logger.countDroppedUdp();
    logger.gotControlOverProjectile();
    logger.gotControlOverPlayer();
    logger.gotControlOverPlayer();
    logger.countRespawn();

    logger.setFileToWriteTo(path);
    logger.writeMeasurementToFile();
    std::vector<std::string> const l = lines(readFile());
    ASSERT_EQ(2u, l.size());
    std::vector<std::string> const c = columns(l[1]);
    ASSERT_EQ(43u, c.size());  // index 0 unused

    EXPECT_EQ("         123456", c[1]);
    // Slots 0–3 fill packet columns 2–5 and bandwidth columns 6–9; slots 4–7 fill 10–13 and 14–17.
    // For example, slot 2 carries 3 packets and 300 bytes in 2 s, so it shows 1.5 packets and 150
    // bytes per second, formatted %15.0f.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // packets (i+1)/2 s, bytes 100(i+1)/2 s
        int const pkgCol = i < 4 ? 2 + i : 10 + (i - 4);
        int const bwCol = i < 4 ? 6 + i : 14 + (i - 4);
        EXPECT_EQ(fmt("%15.0f", (i + 1) / 2.0), c[pkgCol]);
        EXPECT_EQ(fmt("%15.0f", 100.0 * (i + 1) / 2.0), c[bwCol]);
    }
    // The total columns 18–25 add slot i to slot i+4. For i = 0 that is (1 + 5) / 2 = 3 packets
    // and 300 bytes per second.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fmt("%15.0f", ((i + 1) + (i + 5)) / 2.0), c[18 + i]);
        EXPECT_EQ(fmt("%15.0f", 100.0 * ((i + 1) + (i + 5)) / 2.0), c[22 + i]);
    }
    EXPECT_EQ("              7", c[26]);
    EXPECT_EQ("              3", c[27]);
    EXPECT_EQ("             12", c[28]);
    EXPECT_EQ("             85", c[29]);
    char memory[32];
    std::snprintf(memory, sizeof memory, "%15lu",
                  static_cast<unsigned long>(ResourceMonitor::getInstance()->GetMemoryUsage()));
    // Memory usage is not faked, so the expected cell is formatted from the monitor's own reading
    // with %15lu.
    EXPECT_EQ(memory, c[30]);
    // FPS has ten decimals and no padding to 15, unlike the count columns.
    EXPECT_EQ("30.0000000000", c[31]);
    // Latency (32) and Respawn rate (38) are blank in a server row. Columns 33–37, the position
    // and the two server timers, hold zero in a 10-character format.
    EXPECT_EQ(Blank, c[32]);
    for (int i = 33; i <= 37; ++i) EXPECT_EQ("    0.0000", c[i]) << i;
    EXPECT_EQ(Blank, c[38]);
    // Columns 39–42 hold the replicas from FakeSource, four dropped UDP packets, one projectile
    // control and two player controls.
    EXPECT_EQ("              5", c[39]);
    EXPECT_EQ("              4", c[40]);
    EXPECT_EQ("              1", c[41]);
    EXPECT_EQ("              2", c[42]);

    // The per-row counters start over; respawns are not the server's to reset.
    logger.gotControlOverPlayer();
    logger.writeMeasurementToFile();
    std::vector<std::string> const c2 = columns(lines(readFile()).at(2));
    EXPECT_EQ("              0", c2[40]);
    EXPECT_EQ("              0", c2[41]);
    EXPECT_EQ("              1", c2[42]);
    EXPECT_EQ(1u, logger.respawns.load());
}

TEST_F(LoggerTest, CoordinatorRowLeavesServerColumnsBlank) {
    Logger logger;
    logger.setProgram(LogProgram::Coordinator);
    ResourceMonitor::getInstance()->SetCPUusageCache(40);
    logger.countPacket(LogSlot::CsTcpSent, 10);
    logger.countPacket(LogSlot::SsTcpSent, 10);  // not shown per queue, but in the totals
    // 1001 ms is the smallest whole-millisecond gap that passes the more-than-a-second check.
    FakeClock::advanceMs(1001);
    logger.calcPrS();
    logger.countRespawn();
    logger.countRespawn();
    logger.countDroppedUdp();
    logger.gotControlOverPlayer();

    logger.setFileToWriteTo(path);
    logger.writeMeasurementToFile();
    logger.writeMeasurementToFile();
    std::vector<std::string> const l = lines(readFile());
    ASSERT_EQ(3u, l.size());
    std::vector<std::string> const c = columns(l[1]);
    ASSERT_EQ(43u, c.size());

    // A coordinator leaves blank the server-side queue columns 10–17, the row-source columns 26–28
    // and 39, Latency (32), and the dropped-UDP and control columns 40–42. Every other column must
    // hold a value.
    std::vector<int> blanks;
    for (int i = 10; i <= 17; ++i) blanks.push_back(i);
    for (int i : {26, 27, 28, 32, 39, 40, 41, 42}) blanks.push_back(i);
    for (int i : blanks) EXPECT_EQ(Blank, c[i]) << "column " << i;
    for (int i = 1; i <= 42; ++i) {
        bool const isBlank = std::find(blanks.begin(), blanks.end(), i) != blanks.end();
        if (!isBlank) {
            EXPECT_NE(Blank, c[i]) << "column " << i;
        }
    }
    EXPECT_EQ("             40", c[29]);
    // Respawn rate shows the two respawns counted after calcPrS.
    EXPECT_EQ("              2", c[38]);
    EXPECT_EQ(fmt("%15.0f", 2 * 1000.0 / 1001), c[18]);  // CS and SS together
    EXPECT_EQ("              0", columns(l[2])[38]);  // respawns reset per row
    // Counters the coordinator row does not show are not reset by it.
    EXPECT_EQ(1u, logger.droppedUdp.load());
    EXPECT_EQ(1u, logger.playerControls.load());
}

TEST_F(LoggerTest, FirstRowBeforeAnyRateHasZeroRatesAndFpsMinusOne) {
    Logger logger;
    logger.countPacket(LogSlot::CsUdpSent, 500);
    logger.frameDone(0.03f);
    FakeClock::advanceMs(500);
    logger.frameDone(0.03f);
    logger.setFileToWriteTo(path);
    logger.writeMeasurementToFile();
    std::vector<std::string> const c = columns(lines(readFile()).at(1));
    // FPS stays -1 until a computation happens; 500 ms is too short for frameDone to start one.
    EXPECT_EQ("-1.0000000000", c[31]);
    // All 24 rate columns (2–25) stay zero even though a packet was counted, because rates change
    // only on a computation.
    for (int i = 2; i <= 25; ++i) EXPECT_EQ(fmt("%15.0f", 0.0), c[i]) << i;
    EXPECT_EQ("              0", c[26]);  // no row source: zeros, not garbage
}

TEST_F(LoggerTest, RatesAreComputedOnlyAfterMoreThanOneSecond) {
    struct Case {
        int64_t elapsedMs;
        bool computes;
    };
    // The boundary is strict: exactly 1000 ms computes nothing, and 1001 ms does.
    Case const cases[] = {{0, false}, {999, false}, {1000, false}, {1001, true}, {5000, true}};
    for (Case const& tc : cases) {
        SCOPED_TRACE(tc.elapsedMs);
        // Reinstalled for each case so that each new Logger starts its window at Start.
        FakeClock::install(Start);
        Logger logger;
        logger.countPacket(LogSlot::CsTcpSent, 1000);
        logger.frameDone(0.0f);
        FakeClock::advanceMs(tc.elapsedMs);
        logger.calcPrS();
        if (tc.computes) {
            // A rate is count × 1000 / elapsed. At 5000 ms, one packet gives 0.2, 1000 bytes give
            // 200 and the single frame gives 0.2 fps.
            float const k = 1000.0f / static_cast<float>(tc.elapsedMs);
            EXPECT_FLOAT_EQ(k, logger.getPacketRate(LogSlot::CsTcpSent));
            EXPECT_FLOAT_EQ(1000.0f * k, logger.getByteRate(LogSlot::CsTcpSent));
            EXPECT_FLOAT_EQ(k, logger.getFps());
            // A computation resets the frame count. Without one, the frame stays counted and FPS
            // keeps its initial -1.
            EXPECT_EQ(0u, logger.getFrames());
        } else {
            EXPECT_EQ(0.0f, logger.getPacketRate(LogSlot::CsTcpSent));
            EXPECT_EQ(-1.0f, logger.getFps());
            EXPECT_EQ(1u, logger.getFrames());
        }
    }
}

TEST_F(LoggerTest, FpsAndRatesCountSinceTheLastComputation) {
    Logger logger;
    // 45 frames 33 ms apart, then the frame that crosses 1500 ms computes.
    for (int f = 0; f < 44; ++f) {
        logger.frameDone(0.033f);
        // The fake clock moves 20 ms per frame, 880 ms in all, so none of these frames computes;
        // the dt passed to frameDone plays no part in FPS.
        FakeClock::advanceMs(20);
    }
    logger.countPacket(LogSlot::SsUdpSent, 300);
    // Jumping to 1500 ms makes the 45th frame the first one past a second: 45 frames / 1.5 s = 30
    // fps. The packet counted before it gives 1/1.5 per second.
    FakeClock::setMs(Start + 1500);
    logger.frameDone(0.033f);
    EXPECT_FLOAT_EQ(30.0f, logger.getFps());
    EXPECT_FLOAT_EQ(1000.0f / 1500, logger.getPacketRate(LogSlot::SsUdpSent));

    // Next second: only the new traffic counts.
    logger.countPacket(LogSlot::SsUdpSent, 300);
    logger.countPacket(LogSlot::SsUdpSent, 300);
    FakeClock::advanceMs(2000);
    logger.frameDone(0.033f);
    // Only the one frame and two packets since the last computation count: 1 frame / 2 s = 0.5
    // fps, 2 packets / 2 s = 1 per second, and 600 bytes / 2 s = 300 per second.
    EXPECT_FLOAT_EQ(0.5f, logger.getFps());
    EXPECT_FLOAT_EQ(1.0f, logger.getPacketRate(LogSlot::SsUdpSent));
    EXPECT_FLOAT_EQ(300.0f, logger.getByteRate(LogSlot::SsUdpSent));
}

TEST_F(LoggerTest, ClientFramesAdvanceTheConnectionTimers) {
    Logger server;
    // A logger not set to Client leaves both connection timers at zero whatever dt it is given.
    server.frameDone(0.5f);
    EXPECT_EQ(0.0f, server.getSrvConnectTime());
    EXPECT_EQ(0.0f, server.getSrvChangeTime());

    Logger client;
    client.setProgram(LogProgram::Client);
    // Each client frame adds its dt to both timers. resetSrvChangeTime zeroes only the change
    // timer, so after one more 0.25 s frame the connect time is 0.75 and the change time 0.25.
    client.frameDone(0.25f);
    client.frameDone(0.25f);
    EXPECT_FLOAT_EQ(0.5f, client.getSrvConnectTime());
    EXPECT_FLOAT_EQ(0.5f, client.getSrvChangeTime());
    client.resetSrvChangeTime();
    client.frameDone(0.25f);
    EXPECT_FLOAT_EQ(0.75f, client.getSrvConnectTime());
    EXPECT_FLOAT_EQ(0.25f, client.getSrvChangeTime());
    client.resetSrvConnectTime();
    EXPECT_EQ(0.0f, client.getSrvConnectTime());
}

TEST_F(LoggerTest, PingRoundTrip) {
    Logger logger;
    // Serials are handed out one per call, counting up from 0.
    EXPECT_EQ(0u, logger.getPingSerialNum());
    EXPECT_EQ(1u, logger.getPingSerialNum());

    // Serial 0 before anything was sent matches only empty slots: no reading.
    logger.received_latency_serial(0);
    EXPECT_EQ(0, logger.getLatency());

    logger.sending_latency_serial(1);
    FakeClock::advanceMs(10);
    logger.sending_latency_serial(2);
    FakeClock::advanceMs(35);
    // Latency is the fake-clock time from sending a serial to receiving it. Serial 2 went out at
    // 10 ms and returns at 45 ms, giving 35. Serial 1, sent at 0 ms, gives 45 even though it
    // arrives later.
    logger.received_latency_serial(2);
    EXPECT_EQ(35, logger.getLatency());
    logger.received_latency_serial(1);
    EXPECT_EQ(45, logger.getLatency());

    logger.received_latency_serial(999);  // never sent
    // An unknown serial leaves the last reading as it was.
    EXPECT_EQ(45, logger.getLatency());
}

TEST_F(LoggerTest, PingRingRemembersTheLast300) {
    Logger logger;
    // Serial s is sent at s − 1 ms, so the loop ends at 301 ms after 301 sends into 300 slots.
    for (unsigned int serial = 1; serial <= 301; ++serial) {
        logger.sending_latency_serial(serial);
        FakeClock::advanceMs(1);
    }
    // Serial 1 was overwritten by serial 301: its pong changes nothing.
    logger.received_latency_serial(1);
    EXPECT_EQ(0, logger.getLatency());
    // Serial 2 is now the oldest slot, the one probed first.
    logger.received_latency_serial(2);
    // Serial 2 was sent at 1 ms, so its pong at 301 ms reads 300. Serial 301, sent at 300 ms,
    // reads 1.
    EXPECT_EQ(300, logger.getLatency());
    logger.received_latency_serial(301);
    EXPECT_EQ(1, logger.getLatency());
}

TEST_F(LoggerTest, UnopenableFileIsReportedAndNothingIsWritten) {
    Logger logger;
    std::string const bad = dir + "/missing/dir/log.csv";
    // The error goes to stdout behind the debug prefix, which ends in "] ", so only the text after
    // the prefix is matched.
    std::string const out = TestSupport::captureStdout([&] { logger.setFileToWriteTo(bad); });
    EXPECT_NE(std::string::npos, out.find("] Error could not open log file\n")) << out;
    // The name is kept even though the file did not open.
    EXPECT_EQ(bad, logger.getFileName());
    logger.writeMeasurementToFile();
    // Without an open file, no row counts as written.
    EXPECT_EQ(0, logger.getRowsWritten());
    logger.countPacket(LogSlot::CsTcpSent, 1);  // counting goes on
    EXPECT_EQ(1u, logger.packets[LogSlot::CsTcpSent].load());

    // Switching to a good file works afterwards, and cleanup closes it.
    logger.setFileToWriteTo(path);
    logger.writeMeasurementToFile();
    logger.cleanup();
    logger.writeMeasurementToFile();
    // The good file holds a header and one row; the write after cleanup adds nothing.
    EXPECT_EQ(2u, lines(readFile()).size());
}

TEST_F(LoggerTest, CountersAndPongsFromAnotherThread) {
    // The receive path counts and takes pongs on the I/O thread while the main
    // thread sends pings and computes rates. Totals must be exact.
    Timer::setClockSource(nullptr);
    Logger logger;
    constexpr int PerThread = 20000;
    // The I/O thread adds 20000 packets of 3 bytes and 20000 drops, and takes pongs for serials 0
    // to 199, racing the main thread's pings and rate computations.
    std::thread io([&] {
        for (int n = 0; n < PerThread; ++n) {
            logger.countPacket(LogSlot::CsUdpReceived, 3);
            logger.countDroppedUdp();
            if (n % 100 == 0) logger.received_latency_serial(static_cast<unsigned int>(n / 100));
        }
    });
    for (int n = 0; n < PerThread; ++n) {
        logger.countPacket(LogSlot::CsUdpReceived, 3);
        if (n % 100 == 0) logger.sending_latency_serial(logger.getPingSerialNum());
        logger.calcPrS();
    }
    io.join();
    // Both threads count the same slot, so any lost increment shows here: 40000 packets and 120000
    // bytes. Drops come from the I/O thread alone.
    EXPECT_EQ(2u * PerThread, logger.packets[LogSlot::CsUdpReceived].load());
    EXPECT_EQ(6u * PerThread, logger.bytes[LogSlot::CsUdpReceived].load());
    EXPECT_EQ(static_cast<uint64_t>(PerThread), logger.droppedUdp.load());
    // The order of pings and pongs across the two threads is not fixed, so only a non-negative
    // reading is required.
    EXPECT_GE(logger.getLatency(), 0);
}

TEST(LoggerSingleton, IsOneObject) {
    // Every call returns the same non-null object.
    EXPECT_EQ(Logger::getInstance(), Logger::getInstance());
    EXPECT_NE(nullptr, Logger::getInstance());
}
