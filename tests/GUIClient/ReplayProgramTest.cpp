// Veltra --replay as a process under a virtual X server of its own (Xvfb
// with Mesa's software OpenGL), on a generated run folder: the recorded
// players are drawn as ships, the region boxes of the split log are drawn,
// the keys jump and change speed, and a cut-off record file ends the replay
// with a message instead of a crash.
#include "tests/Support/Picture.h"
#include "tests/Support/Process.h"
#include "tests/Support/SyntheticRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using veltra_test::Process;
using veltra_test::programPath;
using testsupport::Picture;
using testsupport::readPng;
namespace fs = std::filesystem;

constexpr auto Deadline = 30s;

/// Pixels of a ship lit in its team's colour: one channel strong, the
/// other two dark.
struct TeamPixels {
    unsigned red = 0, blue = 0;
};

TeamPixels teamPixels(Picture const& p) {
    TeamPixels n;
    for (unsigned y = 0; y < p.height; ++y)
        for (unsigned x = 0; x < p.width; ++x) {
            uint8_t const* c = p.at(x, y);
            if (c[0] > 90 && c[1] < 40 && c[2] < 40) ++n.red;
            if (c[2] > 90 && c[0] < 40 && c[1] < 40) ++n.blue;
        }
    return n;
}

class ReplayProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veltra_replay_gui_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir = pattern;
        ASSERT_EQ(0, ::chdir(dir.c_str()));
        runDir = dir + "/run";
        fs::create_directories(runDir);
        ASSERT_TRUE(run.write(runDir));

        xserver = std::make_unique<Process>(
            "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten",
                                                      "tcp", "-noreset"});
        auto line = xserver->waitForLine(std::regex("^[0-9]+$"), Deadline);
        ASSERT_TRUE(line) << xserver->output();
        ::setenv("DISPLAY", (":" + xserver->lines()[*line]).c_str(), 1);
    }

    void TearDown() override {
        client.reset();
        xserver.reset();
        std::system(("rm -rf " + dir).c_str());
    }

    Process& startReplay() {
        client = std::make_unique<Process>(programPath("Veltra"), std::vector<std::string>{"--replay", runDir});
        return *client;
    }

    bool xdotool(std::vector<std::string> const& args) {
        Process tool("/usr/bin/xdotool", args);
        auto status = tool.waitForExit(10s);
        return status && *status == 0;
    }

    /// Presses `key` and waits for the line it makes the replay print.
    bool press(std::string const& key, std::regex const& reply) {
        const size_t from = client->lineCount();
        return xdotool({"key", key}) && client->waitForLine(reply, Deadline, from);
    }

    std::optional<Picture> screenshot() {
        const size_t from = client->lineCount();
        if (!xdotool({"key", "F12"})) return std::nullopt;
        auto line = client->waitForLine(std::regex("Screenshot saved: veltra-[0-9]+(-[0-9]+)?\\.png$"), Deadline, from);
        if (!line) return std::nullopt;
        const std::string text = client->lines()[*line];
        lastScreenshot = dir + "/" + text.substr(text.find("veltra-"));
        return readPng(lastScreenshot);
    }

    testsupport::SyntheticRun run;
    std::string dir, runDir, lastScreenshot;
    std::unique_ptr<Process> xserver, client;
};

TEST_F(ReplayProgram, DrawsTheRecordedPlayersAsShipsAndTheRegionBoxesAndJumpsToTheSplit) {
    Process& replay = startReplay();
    ASSERT_TRUE(replay.waitForLine("Camera at", Deadline)) << replay.output();
    ASSERT_TRUE(press("p", std::regex("Replay paused at"))) << replay.output();
    ASSERT_TRUE(press("n", std::regex("Replay at the split of " + std::to_string(run.splitMs())))) << replay.output();

    auto boxes = screenshot();
    ASSERT_TRUE(boxes) << replay.output();
    ASSERT_TRUE(press("F2", std::regex("Region boxes hidden"))) << replay.output();
    auto plain = screenshot();
    ASSERT_TRUE(plain) << replay.output();
    ASSERT_EQ(boxes->width, plain->width);

    // The ring of ships, both teams, drawn as lit models (not markers: a
    // marker is a few dozen pixels).
    const TeamPixels ships = teamPixels(*plain);
    EXPECT_GT(ships.red, 600u) << lastScreenshot;
    EXPECT_GT(ships.blue, 600u) << lastScreenshot;

    // The boxes tint the view towards server 0's and server 1's colours
    // (tab10 blue and orange): many pixels change, and the change is not grey.
    unsigned changed = 0, blueish = 0, orangeish = 0;
    for (unsigned y = 0; y < plain->height; ++y)
        for (unsigned x = 0; x < plain->width; ++x) {
            uint8_t const* a = boxes->at(x, y);
            uint8_t const* b = plain->at(x, y);
            const int dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
            if (std::abs(dr) + std::abs(dg) + std::abs(db) < 6) continue;
            ++changed;
            if (db > dr && db > 0) ++blueish;
            if (dr > db && dr > 0) ++orangeish;
        }
    EXPECT_GT(changed, 20000u);
    EXPECT_GT(blueish, 1000u);
    EXPECT_GT(orangeish, 1000u);

    const size_t from = replay.lineCount();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    auto status = replay.waitForExit(Deadline);
    ASSERT_TRUE(status) << replay.output();
    EXPECT_EQ(0, *status);
    EXPECT_TRUE(replay.waitForLine(std::regex("Replay: [0-9]+ frames, mean frame time"), 1s, from));
}

TEST_F(ReplayProgram, ACutOffRecordEndsTheReplayThereWithAMessage) {
    // Server 1's file cut off a few bytes into a record.
    const auto size = fs::file_size(runDir + "/record-1.bin");
    fs::resize_file(runDir + "/record-1.bin", size * 3 / 5);
    Process& replay = startReplay();
    ASSERT_TRUE(replay.waitForLine(std::regex("record-1\\.bin: record [0-9]+ at byte [0-9]+: cut off"), Deadline))
        << replay.output();
    ASSERT_TRUE(replay.waitForLine("Camera at", Deadline)) << replay.output();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(press("plus", std::regex("Replay speed x"))) << replay.output();
    ASSERT_TRUE(replay.waitForLine(std::regex("Replay ends early at [0-9]+: record-1\\.bin: record"), Deadline))
        << replay.output();
    // Still running, and drawing: the picture of the last whole moment.
    auto picture = screenshot();
    ASSERT_TRUE(picture) << replay.output();
    EXPECT_GT(teamPixels(*picture).red, 500u) << lastScreenshot;
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    auto status = replay.waitForExit(Deadline);
    ASSERT_TRUE(status) << replay.output();
    EXPECT_EQ(0, *status);
}

TEST_F(ReplayProgram, AFolderWithoutRecordsEndsWithStatusOne) {
    fs::remove(runDir + "/record-0.bin");
    fs::remove(runDir + "/record-1.bin");
    Process& replay = startReplay();
    auto status = replay.waitForExit(Deadline);
    ASSERT_TRUE(status) << replay.output();
    EXPECT_EQ(1, *status);
    EXPECT_NE(std::string::npos, replay.output().find("no record-*.bin files")) << replay.output();
    EXPECT_NE(std::string::npos, replay.output().find("Nothing to replay in")) << replay.output();
}

}  // namespace
