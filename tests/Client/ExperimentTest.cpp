// The main job's experiment script, run for a few seconds: it starts the
// coordinator, servers and players, reports once a second, stops everything it
// started and leaves the run folder complete.
#include "tests/Support/Process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using veltra_test::Process;
using veltra_test::programPath;
namespace fs = std::filesystem;

// Runs scripts/experiment.py through the configured Python with 2 servers, 3 players, 12 s of
// duration and 3 s of warmup. The build folder is the parent of the folder that holds Veltra_bot.
// It then checks exit status 0 within 180 s and the lines it printed. It also checks the split
// log's marker, each expected output and report file, and that every bot's output shows a welcome
// and a summary. readFile returns a file's whole text, empty if the file cannot be opened.
std::string readFile(fs::path const& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Experiment, RunsStopsEverythingAndLeavesTheRunFolder) {
    const fs::path bin = fs::path(programPath("Veltra_bot")).parent_path();
    // The process id keeps parallel runs apart; the folder is cleared before the run and removed
    // after.
    const fs::path runDir = fs::path(::testing::TempDir()) / ("veltra_experiment_" + std::to_string(::getpid()));
    fs::remove_all(runDir);
    Process experiment(VELTRA_PYTHON,
                       {VELTRA_SOURCE_DIR "/scripts/experiment.py", "--build-dir", bin.parent_path().string(),
                        "--servers", "2", "--players", "3", "--duration", "12", "--warmup", "3", "--run-dir",
                        runDir.string()});
    auto status = experiment.waitForExit(180000ms);
    ASSERT_TRUE(status) << experiment.output();
    EXPECT_EQ(*status, 0) << experiment.output();
    const std::string out = experiment.output();
    EXPECT_NE(out.find("experiment: run folder " + runDir.string()), std::string::npos) << out;
    EXPECT_NE(out.find("servers 2/2"), std::string::npos) << out;
    EXPECT_NE(out.find("experiment: statistics, split log and outputs are in " + runDir.string()), std::string::npos);

    EXPECT_NE(readFile(runDir / "splitlog.txt").find("########"), std::string::npos);
    for (char const* file : {"coordinator.csv", "server-0.csv", "server-1.csv", "scenario.toml", "commands.txt",
                             "events.csv", "report/report.html", "report/summary.json", "report/timeline.png"})
        EXPECT_TRUE(fs::exists(runDir / file)) << file;
    for (int b = 0; b < 3; ++b) {
        const std::string bot = readFile(runDir / ("bot-0" + std::to_string(b) + ".out"));
        EXPECT_NE(bot.find("bot: welcome"), std::string::npos) << bot;
        // A missing summary means the bot was not stopped in order.
        EXPECT_NE(bot.find("bot summary:"), std::string::npos) << "player not stopped in order: " << bot;
    }
    fs::remove_all(runDir);
}

}  // namespace
