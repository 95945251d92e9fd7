// The built Veltra_server, driven through its command line and console.
#include "tests/Server/ServerTestSupport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using veltra_test::Process;

using server_test::Deadline;
using server_test::roundTrip;
using server_test::startServer;
using server_test::startServerRaw;

// The "CPU" column (29th) of the last complete row of a statistics file.
std::optional<int> lastCpuColumn(std::string const& path) {
    // The whole file is read again on every call, because the server keeps appending rows.
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The last newline ends the last complete row; a row still being written after it is ignored.
    const size_t end = text.rfind('\n');
    if (end == std::string::npos) return std::nullopt;
    const size_t begin = text.rfind('\n', end - 1);
    // When there is only one row, begin is npos and npos+1 wraps to 0. The length end-begin-1 then
    // works out to end; for example, "a,b\n" gives 3.
    std::istringstream row(text.substr(begin == std::string::npos ? 0 : begin + 1, end - begin - 1));
    std::string column;
    // Columns are counted from 1. The header row names the column "CPU", so that row yields
    // nullopt instead of reaching stoi.
    for (int i = 1; std::getline(row, column, ','); ++i)
        if (i == 29) return column.find("CPU") == std::string::npos ? std::optional<int>(std::stoi(column)) : std::nullopt;
    return std::nullopt;
}

// Polls the statistics file (a row a second) until its CPU column shows `figure`.
bool waitForCpuColumn(std::string const& path, int figure, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A nullopt from a missing or header-only file compares unequal, so the loop keeps
        // polling.
        if (lastCpuColumn(path) == figure) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Runs of whitespace become single spaces and leading and trailing space is dropped, so text
// wrapped by Boost can be found with a plain substring search.
std::string collapseWhitespace(std::string const& text) {
    std::istringstream words(text);
    std::string word, out;
    while (words >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

TEST(ServerProgramTest, HelpPrintsEveryOptionAndExitsWithStatusOne) {
    auto server = startServerRaw({"--help"});
    ASSERT_EQ(std::optional<int>(1), server->waitForExit(Deadline));
    ASSERT_TRUE(server->waitForOutputEnd(Deadline));
    const std::string out = server->output();
    // rfind at position 0 checks that the output starts with the header.
    EXPECT_EQ(0u, out.rfind("Allowed options:\n", 0)) << out;
    EXPECT_EQ("\n\n", out.substr(out.size() - 2)) << "descriptions are followed by an empty line";

    // Boost wraps long texts at 80 columns; compare word by word.
    const std::string flat = collapseWhitespace(out);
    const char* expected[] = {
        "--help produce help message",
        "--port arg (=21042) set game server port",
        "--server-id arg (=0) game server id",
        "--timelimit arg (=0) exit after <timelimit> minutes, default (0) is no timeout",
        "--configfile arg (=server_config.cfg) config file for server regions LEGACY NOT USED ANYMORE",
        "--enable-console arg (=1) if the interactive console is enabled",
        "--coord-host arg (=127.0.0.1) which address coordinator is listening on",
        "--coord-port arg (=21040) which port the coordinator is listening on",
        "--collide-all arg (=0) should projectiles collide with projectiles",
        "--stats arg (=log.csv) log to this file",
        "--log arg (=1) enable logging",
    };
    for (const char* text : expected) EXPECT_NE(std::string::npos, flat.find(text)) << text << "\n" << out;
    // The raw output is checked here because collapsing would merge this double space into one.
    EXPECT_NE(std::string::npos, out.find("config file for server regions  LEGACY")) << "texts are kept as they are";
    // The "id:" node prefix marks diagnostics, so it must not appear when only help was asked for.
    EXPECT_EQ(std::string::npos, out.find("id:")) << "help starts nothing that prints diagnostics";
}

TEST(ServerProgramTest, UnknownOptionsAreIgnoredAndTheServerRuns) {
    // Unknown options are passed in both the separate-value and "=" forms plus a short flag;
    // --timelimit after them is still parsed.
    auto server = startServer({"--no-such-option", "5", "--other=x", "--timelimit", "5", "-q"});
    ASSERT_TRUE(server->waitForLine("Timelimit is 5 minute(s)", Deadline)) << server->output();
    ASSERT_TRUE(roundTrip(*server, 0)) << server->output();
    // An empty result from a zero wait means the process is still running.
    EXPECT_FALSE(server->waitForExit(0ms));
}

TEST(ServerProgramTest, UnusableOptionValuesEndWithStatusOne) {
    struct Case {
        std::vector<std::string> args;
        const char* diagnostic;
    } cases[] = {
        {{"--port", "abc"}, "boost error in main the argument ('abc') for option '--port' is invalid"},
        {{"--timelimit", "1.5"}, "boost error in main"},
        {{"--port", "0"}, "port 0 is outside the supported range 1-32767"},
        {{"--port", "32768"}, "port 32768 is outside the supported range 1-32767"},
        {{"--server-id", "-1"}, "server-id -1 must not be negative"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto server = startServerRaw(c.args);
        EXPECT_EQ(std::optional<int>(1), server->waitForExit(Deadline));
        EXPECT_TRUE(server->waitForLine(c.diagnostic, Deadline)) << server->output();
    }
}

TEST(ServerProgramTest, ConsoleRepliesOnlyToUnknownLinesWithoutPrefix) {
    auto server = startServer({});
    // Known commands print nothing; the empty line, a near miss and a
    // not-yet-available command each get the one reply.
    ASSERT_TRUE(server->write("hcpu\nhighcpu\nacpu\naveragecpu\nlcpu\nlowcpu\ntfc\ntoggleFakeCPU\n"));
    // The empty line, upper-case "HCPU" and "hcpu" with a trailing space are each unknown.
    ASSERT_TRUE(server->write("\nHCPU\nhcpu \n"));
    auto third = server->waitForLine("unknown command", Deadline);
    ASSERT_TRUE(third);
    // Each search starts after the previous match, so three different reply lines are found.
    third = server->waitForLine("unknown command", Deadline, *third + 1);
    ASSERT_TRUE(third);
    third = server->waitForLine("unknown command", Deadline, *third + 1);
    ASSERT_TRUE(third) << server->output();
    const auto last = roundTrip(*server, *third + 1);
    ASSERT_TRUE(last) << server->output();
    std::vector<std::string> replies;
    for (std::string const& line : server->lines())
        if (line.rfind("id:", 0) != 0) replies.push_back(line);  // diagnostics carry the node prefix
    // The count of four includes whatever the closing round trip produced; none of the eight known
    // commands may have added one.
    EXPECT_EQ(std::vector<std::string>(4, "unknown command"), replies) << server->output();
}

TEST(ServerProgramTest, LinesTypedBetweenTwoTicksRunNewestFirst) {
    char dir[] = "/tmp/veltra_server_test_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir));
    const std::string stats = std::string(dir) + "/stats.csv";
    {
        // The server only ticks once a coordinator has accepted it, so a silent coordinator's port
        // is given.
        auto server = startServerRaw({"--port", std::to_string(server_test::freePort()), "--stats", stats, "--coord-port",
                                      std::to_string(server_test::silentCoordinatorPort())});
        // One write reaches the console in one piece, so both lines wait for
        // the same tick; "lcpu" runs first and "hcpu" has the last word.
        ASSERT_TRUE(server->write("hcpu\nlcpu\n"));
        EXPECT_TRUE(waitForCpuColumn(stats, 99, Deadline)) << "CPU column: " << lastCpuColumn(stats).value_or(-1);
        ASSERT_TRUE(server->write("acpu\nhcpu\n"));
        // "hcpu" runs first and "acpu" last, leaving 50.
        EXPECT_TRUE(waitForCpuColumn(stats, 50, Deadline)) << "CPU column: " << lastCpuColumn(stats).value_or(-1);
    }
    // The block has already ended the server object's life before its file and directory are
    // removed.
    std::remove(stats.c_str());
    ::rmdir(dir);
}

TEST(ServerProgramTest, ListensFirstThenRetriesTheCoordinatorOnceASecondBeforeTicking) {
    // Nothing listens on this port yet, so every connection attempt fails until the acceptor below
    // opens it.
    const int coordinatorPort = server_test::freePort();
    const int port = server_test::freePort();
    auto server = startServerRaw({"--port", std::to_string(port), "--log", "false", "--coord-port",
                                  std::to_string(coordinatorPort)});
    ASSERT_TRUE(server->waitForLine("Listening on port " + std::to_string(port), Deadline)) << server->output();
    const auto first = server->waitForLine("Attempting to connect the coordinator", Deadline);
    ASSERT_TRUE(first) << server->output();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(server->waitForLine("Attempting to connect the coordinator", Deadline, *first + 1));
    // Allowing 800 ms rather than a full second leaves room for scheduling between attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms) << "one attempt a second";

    // Clients may connect while it waits; the console is not served yet.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    boost::system::error_code error;
    // The game port already accepts clients while the coordinator is out of reach.
    client.connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)}, error);
    EXPECT_FALSE(error) << error.message();
    ASSERT_TRUE(server->write("\n"));
    // Once ticking, a blank line would be answered at once; no answer within 300 ms shows the
    // console is not yet being served.
    EXPECT_FALSE(server->waitForLine("unknown command", 300ms));

    // The acceptor constructed with an endpoint opens, binds and listens, so the server's connect
    // completes without an accept call.
    boost::asio::ip::tcp::acceptor coordinator(
        io, {boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(coordinatorPort)});
    ASSERT_TRUE(server->waitForLine("Connected!", Deadline)) << server->output();
    // The blank line written earlier is answered once the first ticks run.
    ASSERT_TRUE(server->waitForLine("unknown command", Deadline)) << "ticks start once connected";
}

TEST(ServerProgramTest, LinesWrittenTogetherAreAllExecuted) {
    auto server = startServer({});
    std::string burst;
    // Each of the fifty lines is different, and each search starts after the previous reply, so a
    // dropped or merged line leaves a reply missing.
    for (int i = 0; i < 50; ++i) burst += "x" + std::to_string(i) + "\n";
    ASSERT_TRUE(server->write(burst));
    size_t from = 0;
    for (int i = 0; i < 50; ++i) {
        const auto at = server->waitForLine("unknown command", Deadline, from);
        ASSERT_TRUE(at) << "reply " << i << " missing\n" << server->output();
        from = *at + 1;
    }
}

TEST(ServerProgramTest, TimelimitOfZeroOrLessArmsNoTimer) {
    for (const char* minutes : {"0", "-3"}) {
        SCOPED_TRACE(minutes);
        auto server = startServer({"--timelimit", minutes});
        // The time limit is announced before the first tick, so by the first
        // console reply it would have been printed.
        ASSERT_TRUE(roundTrip(*server, 0)) << server->output();
        // The time limit would be announced before the first tick, so its absence by the first
        // reply means no timer was armed.
        EXPECT_EQ(std::string::npos, server->output().find("Timelimit")) << server->output();
    }
}

TEST(ServerProgramTest, EndOfStandardInputStopsTheConsoleWithoutSpinning) {
    auto server = startServer({});
    ASSERT_TRUE(roundTrip(*server, 0));
    server->closeStdin();
    ASSERT_TRUE(server->waitForLine("Console input ended", Deadline)) << server->output();

    const auto before = server->cpuTicks();
    ASSERT_TRUE(before);
    // A measurement window, not a wait for an event: a console thread spinning
    // on end of input would burn most of these two seconds.
    std::this_thread::sleep_for(2s);
    const auto after = server->cpuTicks();
    ASSERT_TRUE(after) << "the server ended with its input\n" << server->output();
    // The CPU time is given in clock ticks; a quarter of a second's worth over two seconds allows
    // only a little work.
    const long long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    EXPECT_LT(*after - *before, ticksPerSecond / 4) << "CPU time over 2 s after end of input";
    // End of input stops the console but not the server.
    EXPECT_FALSE(server->waitForExit(0ms));
}

TEST(ServerProgramTest, ConsoleDisabledLeavesStandardInputUnread) {
    auto server = startServer({"--enable-console", "false", "--timelimit", "5"});
    ASSERT_TRUE(server->waitForLine("Timelimit is 5 minute(s)", Deadline));
    server->closeStdin();
    // With a console, end of input is reported at once; a second server with
    // its console on is the yardstick for "at once".
    auto yardstick = startServer({});
    yardstick->closeStdin();
    ASSERT_TRUE(yardstick->waitForLine("Console input ended", Deadline));
    // The 500 ms wait begins only after the yardstick has reported, which is already longer than
    // the yardstick needed.
    EXPECT_FALSE(server->waitForLine("Console input ended", 500ms)) << server->output();
    EXPECT_FALSE(server->waitForExit(0ms));
}

}  // namespace
