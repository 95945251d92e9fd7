/*
 * Tests the server console's line buffer, the reader that fills it from a file descriptor, and the
 * command interpreter. Lines reach the buffer either by direct push or through readLines, which
 * runs on a pipe in a separate async task. drain then pops the lines, so each expected list is
 * written newest first. Commands go through execute with a context built from the fixture's own
 * world, network and fake-CPU flag, plus the ResourceMonitor and General singletons.
 */
#include "Common/Debug/ResourceMonitor.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/Network.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/ServerConsole.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

class ServerConsoleTest : public ::testing::Test {
protected:
    /// A line run on a world and a facade of the test's own, which these
    /// commands leave alone.
    std::string run(std::string const& line) {
        return ServerConsole::execute(
            line, {world, network, *ResourceMonitor::getInstance(), *General::getInstance(), fakeCpuMode});
    }
    // Default-constructed locals, not the scene singleton that ServerConsoleWorldTest passes in.
    SceneGraph world;
    Network network;
    // Changed by tfc and toggleFakeCPU through the context, so tests read this field directly
    // after run.
    bool fakeCpuMode = false;
    // Written by the reader task and emptied by drain; drain runs only after the reader has
    // stopped.
    ServerConsole::Buffer buffer;

    // Pops until pop returns false; because pop serves the newest line first, the result is in
    // reverse order of arrival.
    std::vector<std::string> drain() {
        std::vector<std::string> lines;
        std::string line;
        while (buffer.pop(line)) lines.push_back(line);
        return lines;
    }

    // Feeds `input` through a pipe to the console reader and waits for it to
    // stop at end of input. A reader that never stops fails here, not by hanging.
    std::vector<std::string> readThroughPipe(std::string const& input) {
        // fds[0] is the read end given to the reader, fds[1] the write end fed below.
        int fds[2];
        EXPECT_EQ(0, ::pipe(fds));
        // The reader runs on its own thread, so this thread can write the input and then wait for
        // the reader to finish.
        auto reader = std::async(std::launch::async,
                                 [this, fd = fds[0]] { ServerConsole::InputServer::readLines(fd, buffer); });
        // A blocking write: the reader is already draining the other end, so input larger than the
        // pipe's capacity still goes through.
        EXPECT_EQ(static_cast<ssize_t>(input.size()), ::write(fds[1], input.data(), input.size()));
        ::close(fds[1]);
        // Closing the write end first is what gives the reader end of input; the ten-second wait
        // bounds the test.
        EXPECT_EQ(std::future_status::ready, reader.wait_for(std::chrono::seconds(10)))
            << "console reader did not stop at end of input";
        ::close(fds[0]);
        // The read end is closed only after the reader is done, so the buffer is no longer being
        // written.
        return drain();
    }
};

TEST_F(ServerConsoleTest, PopServesNewestLineFirst) {
    buffer.push("first");
    buffer.push("second");
    buffer.push("third");
    EXPECT_EQ((std::vector<std::string>{"third", "second", "first"}), drain());
    std::string untouched = "keep";
    // On an empty buffer pop returns false and leaves its argument as it was.
    EXPECT_FALSE(buffer.pop(untouched));
    EXPECT_EQ("keep", untouched);
}

TEST_F(ServerConsoleTest, ReaderStopsAtEndOfInputAndKeepsAnUnterminatedLastLine) {
    // Four lines in, four out: the empty line is kept as an empty string, and the tail with no
    // newline still arrives, first because it is newest.
    EXPECT_EQ((std::vector<std::string>{"tail", "", "lcpu", "hcpu"}), readThroughPipe("hcpu\nlcpu\n\ntail"));
}

TEST_F(ServerConsoleTest, OverlongLineIsCutAndTheNextLineIsIntact) {
    // Five times the limit: the reader keeps the first MaxLineLength characters and discards the
    // rest up to the newline.
    const std::string longLine(ServerConsole::MaxLineLength * 5, 'x');
    const auto lines = readThroughPipe(longLine + "\nhcpu\n");
    // Exactly two lines: the discarded part of the long line does not become extra lines.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("hcpu", lines[0]);
    EXPECT_EQ(std::string(ServerConsole::MaxLineLength, 'x'), lines[1]);
}

TEST_F(ServerConsoleTest, FloodBeyondTheBoundIsDroppedAndTheBufferRecovers) {
    std::string flood;
    // MaxWaitingLines + 500 numbered lines, line0 first.
    for (size_t i = 0; i < ServerConsole::MaxWaitingLines + 500; ++i) flood += "line" + std::to_string(i) + "\n";
    const auto lines = readThroughPipe(flood);
    ASSERT_EQ(ServerConsole::MaxWaitingLines, lines.size());
    // The lines that were already waiting are kept; later arrivals are dropped.
    EXPECT_EQ("line0", lines.back());
    // With a bound of 1000, for example, the kept lines are line0 to line999, and line999 is
    // popped first.
    EXPECT_EQ("line" + std::to_string(ServerConsole::MaxWaitingLines - 1), lines.front());

    // Once drained, the buffer takes pushes again.
    buffer.push("after");
    EXPECT_EQ((std::vector<std::string>{"after"}), drain());
}

TEST_F(ServerConsoleTest, CommandsMatchWholeLinesExactly) {
    struct Case {
        const char* line;
        short cpuAfter;  // figure starts at 7 in every case
        const char* reply;
    };
    // Only exact, lowercase, whole-line matches change the figure: hcpu and highcpu set 99, acpu
    // and averagecpu 50, lcpu and lowcpu 0. Spaces, upper case, a trailing carriage return, two
    // commands on one line or an unknown word leave 7 and reply unknown command.
    const Case cases[] = {
        {"highcpu", 99, ""},     {"hcpu", 99, ""},           {"averagecpu", 50, ""},
        {"acpu", 50, ""},        {"lowcpu", 0, ""},          {"lcpu", 0, ""},
        {"", 7, "unknown command"}, {"hcpu ", 7, "unknown command"}, {" hcpu", 7, "unknown command"},
        {"HCPU", 7, "unknown command"}, {"hcpu\r", 7, "unknown command"}, {"highcpu hcpu", 7, "unknown command"},
        {"scores", 7, "unknown command"},
    };
    auto* monitor = ResourceMonitor::getInstance();
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string("line \"") + c.line + "\"");
        // Reset to 7 before each case, so an unchanged 7 shows the line did nothing.
        monitor->SetCPUusageCache(7);
        EXPECT_EQ(c.reply, run(c.line));
        EXPECT_EQ(c.cpuAfter, monitor->GetCPUusageCached());
        // None of these lines touches the fake-CPU flag.
        EXPECT_FALSE(fakeCpuMode);
    }
}

TEST_F(ServerConsoleTest, ScoreShowsRedThenBlue) {
    General* general = General::getInstance();
    general->redTeamScore = 3;
    general->blueTeamScore = -12;
    // Red comes first, joined by " - "; a negative blue score keeps its own minus sign.
    EXPECT_EQ("3 - -12", run("score"));
    EXPECT_EQ("3 - -12", run("sc"));
    // Puts the General singleton's scores back to zero for later tests.
    general->redTeamScore = 0;
    general->blueTeamScore = 0;
    EXPECT_EQ("0 - 0", run("sc"));
}

TEST_F(ServerConsoleTest, ToggleFakeCpuFlipsTheModeInBothForms) {
    // Each form flips the flag and replies with an empty string, so two runs end where they
    // started.
    EXPECT_EQ("", run("tfc"));
    EXPECT_TRUE(fakeCpuMode);
    EXPECT_EQ("", run("toggleFakeCPU"));
    EXPECT_FALSE(fakeCpuMode);
}

}  // namespace
