// Veltra, the graphical client, as a process: under a virtual X server of its
// own (Xvfb with Mesa's software OpenGL) against a real coordinator and game
// server. Key presses go into the window through xdotool; pictures come from
// the client's own F12 screenshot.
#include "Common/Math/Quaternion.h"
#include "tests/Client/ScriptedPlayer.h"
#include "tests/Support/FreePort.h"
#include "tests/Support/Picture.h"
#include "tests/Support/Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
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

constexpr auto Deadline = 30s;
/// Printed once the window and its GL context exist (there is no
/// multi-threaded GL engine to switch on here).
constexpr char const* WindowOpen = "Could not enable opengl-MT";

class GuiClient : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veltra_gui_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir = pattern;
        // Screenshots land in the client's working directory: ours.
        ASSERT_EQ(0, ::chdir(dir.c_str()));

        // A display number nobody uses: Xvfb picks it and tells us.
        xserver = std::make_unique<Process>(
            "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten",
                                                      "tcp", "-noreset"});
        auto line = xserver->waitForLine(std::regex("^[0-9]+$"), Deadline);
        ASSERT_TRUE(line) << xserver->output();
        display = ":" + xserver->lines()[*line];
        ::setenv("DISPLAY", display.c_str(), 1);

        const uint16_t coordPort = testsupport::freePort();
        do serverPort = testsupport::freePort();
        while (serverPort == coordPort);
        coordinator = std::make_unique<Process>(
            programPath("Coordinator"),
            std::vector<std::string>{"--port", std::to_string(coordPort), "--splitlog", dir + "/splitlog.txt",
                                     "--log", "false"});
        server = std::make_unique<Process>(
            programPath("Veltra_server"),
            std::vector<std::string>{"--server-id", "0", "--port", std::to_string(serverPort), "--coord-port",
                                     std::to_string(coordPort), "--log", "false"});
        ASSERT_TRUE(server->waitForLine("min:(-1000", Deadline)) << server->output() << coordinator->output();
    }

    void TearDown() override {
        client.reset();
        server.reset();
        coordinator.reset();
        xserver.reset();
        std::system(("rm -rf " + dir).c_str());
    }

    Process& startClient(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--port", std::to_string(serverPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        client = std::make_unique<Process>(programPath("Veltra"), args);
        return *client;
    }

    /// xdotool against our display; true when it ran and succeeded.
    bool xdotool(std::vector<std::string> const& args) {
        Process tool("/usr/bin/xdotool", args);
        auto status = tool.waitForExit(10s);
        return status && *status == 0;
    }

    /// The player id from the client's welcome line.
    unsigned long long welcomedId(Process& veltra) {
        auto line = veltra.waitForLine(std::regex("got welcome with: qport [0-9a-f]+ id:[0-9a-f]+"), Deadline);
        if (!line) return 0;
        std::smatch m;
        const std::string text = veltra.lines()[*line];
        std::regex_search(text, m, std::regex("id:([0-9a-f]+)$"));
        return std::stoull(m[1], nullptr, 16);
    }

    /// Presses F12 and reads the screenshot it reports.
    std::optional<Picture> screenshot(Process& veltra) {
        const size_t from = veltra.lineCount();
        if (!xdotool({"key", "F12"})) return std::nullopt;
        auto line = veltra.waitForLine(std::regex("Screenshot saved: veltra-[0-9]+(-[0-9]+)?\\.png$"), Deadline, from);
        if (!line) return std::nullopt;
        const std::string text = veltra.lines()[*line];
        lastScreenshot = dir + "/" + text.substr(text.find("veltra-"));
        return readPng(lastScreenshot);
    }

    std::string dir;
    std::string display;
    std::string lastScreenshot;
    uint16_t serverPort = 0;
    std::unique_ptr<Process> xserver, coordinator, server, client;
};

TEST_F(GuiClient, ShowsTheSkyAndHudFliesWithWAndEndsOnEscape) {
    boost::asio::io_context io;
    clienttest::ScriptedPlayer watcher(io, serverPort);
    ASSERT_TRUE(watcher.logIn());

    Process& veltra = startClient();
    const unsigned long long id = welcomedId(veltra);
    ASSERT_NE(id, 0u) << veltra.output();
    ASSERT_TRUE(veltra.waitForLine(WindowOpen, Deadline)) << veltra.output();

    // The picture: a star field that is not black, and the red "fps:" line
    // at the top left.
    std::optional<Picture> picture;
    for (int attempt = 0; attempt < 3 && !picture; ++attempt) picture = screenshot(veltra);
    ASSERT_TRUE(picture) << veltra.output();
    ASSERT_EQ(picture->width, 800u);
    ASSERT_EQ(picture->height, 600u);
    size_t lit = 0;
    for (unsigned y = 100; y < 600; ++y)
        for (unsigned x = 0; x < 800; ++x) {
            uint8_t const* p = picture->at(x, y);
            if (p[0] + p[1] + p[2] > 60) ++lit;
        }
    EXPECT_GT(lit, 2000u) << "stars and nebula below the text, in " << lastScreenshot;
    size_t red = 0, elsewhereRed = 0;
    for (unsigned y = 0; y < 25; ++y)
        for (unsigned x = 0; x < 800; ++x) {
            uint8_t const* p = picture->at(x, y);
            const bool isRed = p[0] > 150 && p[1] < 90 && p[2] < 90;
            (x < 130 ? red : elsewhereRed) += isRed ? 1 : 0;
        }
    EXPECT_GT(red, 40u) << "the red fps line at the top left of " << lastScreenshot;

    // A held W: the server moves the player forward.
    auto before = watcher.waitForPosition(id, [](Vector3 const&) { return true; }, 0);
    ASSERT_TRUE(before) << "the server reports the client's ship";
    ASSERT_TRUE(xdotool({"keydown", "w"}));
    const Vector3 start = *before;
    auto moved = watcher.waitForPosition(id, [&](Vector3 const& p) { return p.distance(start) > 5.0f; }, 0);
    // In flight: a picture for whoever asks for one (docs/client.md's comes from here).
    auto flying = screenshot(veltra);
    EXPECT_TRUE(flying) << veltra.output();
    if (char const* copy = std::getenv("VELTRA_SCREENSHOT_COPY"); copy && flying)
        std::system(("cp " + lastScreenshot + " " + copy).c_str());
    EXPECT_TRUE(xdotool({"keyup", "w"}));
    ASSERT_TRUE(moved) << "no movement from " << start.toString() << "\n" << veltra.output();

    // Escape ends it in order.
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    auto status = veltra.waitForExit(Deadline);
    ASSERT_TRUE(status) << veltra.output();
    EXPECT_EQ(*status, 0) << veltra.output();
}

/// The yaw of a ship's orientation: the angle of its nose from +z towards +x.
float yawOf(Veltra::ObjectUpdate const& update) {
    const auto& o = update.orientation();
    const Quaternion q(o.w(), o.x(), o.y(), o.z());
    const Vector3 nose = q.rotate(Vector3(0, 0, 1));
    return std::atan2(nose.x, nose.z);
}

TEST_F(GuiClient, MouseLookTurnsByTheMovesOnlyAndHoldsThePointerInTheWindowUntilF1) {
    boost::asio::io_context io;
    clienttest::ScriptedPlayer watcher(io, serverPort);
    ASSERT_TRUE(watcher.logIn());

    // The window opens at the top left of the screen (there is no window
    // manager): the pointer waits where its centre will be.
    ASSERT_TRUE(xdotool({"mousemove", "400", "300"}));
    Process& veltra = startClient();
    const unsigned long long id = welcomedId(veltra);
    ASSERT_NE(id, 0u) << veltra.output();
    ASSERT_TRUE(veltra.waitForLine(WindowOpen, Deadline)) << veltra.output();
    Process search("/usr/bin/xdotool", {"search", "--sync", "--name", "^Veltra$"});
    auto found = search.waitForLine(std::regex("^[0-9]+$"), Deadline);
    ASSERT_TRUE(found) << search.output();
    const std::string window = search.lines()[*found];

    // In the window body with the focus: the pointer is held.
    ASSERT_TRUE(veltra.waitForLine("Mouse look: pointer held", Deadline)) << veltra.output();
    float lastYaw = NAN;
    auto facing = [&](float yaw) {
        return [yaw, &lastYaw](Veltra::ObjectUpdate const& u) {
            if (u.has_orientation()) lastYaw = yawOf(u);
            return u.has_orientation() && std::fabs(yawOf(u) - yaw) < 0.02f;
        };
    };
    ASSERT_TRUE(watcher.waitForUpdate(id, facing(0.0f), 0)) << "the ship starts facing +z";

    // Five moves of 40 pixels to the right: 200 pixels at 0.005 radian each
    // turn the view (and the ship steered by it) one radian to the right
    // (towards -x), and then the view holds still: the warps back to the
    // centre turn nothing.
    for (int x = 440; x <= 600; x += 40)
        ASSERT_TRUE(xdotool({"mousemove", "--window", window, std::to_string(x), "300"}));
    auto turned = watcher.waitForUpdate(id, facing(-1.0f), 0);
    ASSERT_TRUE(turned) << "last seen facing " << lastYaw << "\n" << veltra.output();
    auto drift = watcher.waitForUpdate(
        id, [](Veltra::ObjectUpdate const& u) { return u.has_orientation() && std::fabs(yawOf(u) + 1.0f) > 0.02f; },
        0, 2500ms);
    EXPECT_FALSE(drift) << "turned on to " << (drift ? yawOf(*drift) : 0.0f);

    // A flick far out of the window: the pointer stays inside it.
    ASSERT_TRUE(xdotool({"mousemove", "1020", "760"}));
    Process where("/usr/bin/xdotool", {"getmouselocation", "--shell"});
    ASSERT_TRUE(where.waitForExit(10s));
    Process geometry("/usr/bin/xdotool", {"getwindowgeometry", "--shell", window});
    ASSERT_TRUE(geometry.waitForExit(10s));
    auto value = [](Process& p, std::string const& key) {
        for (std::string const& line : p.lines())
            if (line.rfind(key + "=", 0) == 0) return std::stoi(line.substr(key.size() + 1));
        return -1;
    };
    const int px = value(where, "X"), py = value(where, "Y");
    const int wx = value(geometry, "X"), wy = value(geometry, "Y");
    EXPECT_GE(px, wx) << where.output() << geometry.output();
    EXPECT_LT(px, wx + 800) << where.output() << geometry.output();
    EXPECT_GE(py, wy) << where.output() << geometry.output();
    EXPECT_LT(py, wy + 600) << where.output() << geometry.output();

    // F1 lets it go: now it leaves the window.
    size_t from = veltra.lineCount();
    ASSERT_TRUE(xdotool({"key", "F1"}));
    ASSERT_TRUE(veltra.waitForLine("Mouse look: pointer free", Deadline, from)) << veltra.output();
    ASSERT_TRUE(xdotool({"mousemove", "1020", "760"}));
    Process away("/usr/bin/xdotool", {"getmouselocation", "--shell"});
    ASSERT_TRUE(away.waitForExit(10s));
    EXPECT_GE(value(away, "X"), wx + 800) << away.output();
    // Back in the window, F1 takes it again.
    ASSERT_TRUE(xdotool({"mousemove", "--window", window, "400", "300"}));
    from = veltra.lineCount();
    ASSERT_TRUE(xdotool({"key", "F1"}));
    EXPECT_TRUE(veltra.waitForLine("Mouse look: pointer held", Deadline, from)) << veltra.output();
}

TEST_F(GuiClient, F2ShowsTheRegionBoxInItsServersReportColourAndHidesItAgain) {
    // One server, 0, holds the whole world: from the blue start the box's
    // far right edge (x = -1000, z = 1000) is in view, in tab10's first
    // colour, as server 0's regions are in the report's maps.
    Process& veltra = startClient();
    ASSERT_NE(welcomedId(veltra), 0u) << veltra.output();
    ASSERT_TRUE(veltra.waitForLine(WindowOpen, Deadline)) << veltra.output();
    auto serverZeroPixels = [](Picture const& picture) {
        size_t count = 0;
        for (unsigned y = 80; y < picture.height; ++y)
            for (unsigned x = 0; x < picture.width; ++x) {
                uint8_t const* p = picture.at(x, y);
                if (std::abs(p[0] - 31) < 10 && std::abs(p[1] - 119) < 10 && std::abs(p[2] - 180) < 10) ++count;
            }
        return count;
    };
    std::optional<Picture> before;
    for (int attempt = 0; attempt < 3 && !before; ++attempt) before = screenshot(veltra);
    ASSERT_TRUE(before) << veltra.output();
    const size_t from = veltra.lineCount();
    ASSERT_TRUE(xdotool({"key", "F2"}));
    ASSERT_TRUE(veltra.waitForLine("Region boxes shown", Deadline, from)) << veltra.output();
    // The line comes as the key is taken; the frame that draws the boxes may
    // follow it, so a few pictures are taken until one shows them.
    std::optional<Picture> shown;
    for (int attempt = 0; attempt < 10 && !(shown && serverZeroPixels(*shown) > 300u); ++attempt)
        shown = screenshot(veltra);
    ASSERT_TRUE(shown) << veltra.output();
    const std::string shownPath = lastScreenshot;
    if (char const* copy = std::getenv("VELTRA_REGIONS_SCREENSHOT_COPY"))
        std::system(("cp " + shownPath + " " + copy).c_str());
    EXPECT_LT(serverZeroPixels(*before), 50u) << "without F2";
    EXPECT_GT(serverZeroPixels(*shown), 300u) << "the box's edges in server 0's colour, in " << shownPath;

    ASSERT_TRUE(xdotool({"key", "F2"}));
    ASSERT_TRUE(veltra.waitForLine("Region boxes hidden", Deadline, from)) << veltra.output();
    std::optional<Picture> hidden;
    for (int attempt = 0; attempt < 10 && !(hidden && serverZeroPixels(*hidden) < 50u); ++attempt)
        hidden = screenshot(veltra);
    ASSERT_TRUE(hidden) << veltra.output();
    EXPECT_LT(serverZeroPixels(*hidden), 50u) << "F2 again hides it, in " << lastScreenshot;
}

TEST_F(GuiClient, TheServerGoingAwayEndsTheClientWithStatusZero) {
    Process& veltra = startClient();
    ASSERT_TRUE(veltra.waitForLine(WindowOpen, Deadline)) << veltra.output();
    server.reset();
    auto status = veltra.waitForExit(Deadline);
    ASSERT_TRUE(status) << veltra.output();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(veltra.waitForLine("Connection closed - exiting", 1s)) << veltra.output();
}

TEST_F(GuiClient, NoServerEndsWithStatusOneBeforeAnyWindow) {
    uint16_t unused;
    do unused = testsupport::freePort();
    while (unused == serverPort);
    Process veltra(programPath("Veltra"), {"--port", std::to_string(unused)});
    auto status = veltra.waitForExit(Deadline);
    ASSERT_TRUE(status) << veltra.output();
    EXPECT_EQ(*status, 1);
    const std::string out = veltra.output();
    EXPECT_NE(out.find("Could not connect to 127.0.0.1:" + std::to_string(unused)), std::string::npos) << out;
    EXPECT_EQ(out.find(WindowOpen), std::string::npos) << "no window was opened\n" << out;
}

TEST_F(GuiClient, NoDisplayEndsWithStatusOne) {
    ::unsetenv("DISPLAY");
    Process& veltra = startClient();
    auto status = veltra.waitForExit(Deadline);
    ASSERT_TRUE(status) << veltra.output();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(veltra.output().find("Couldn't initialize SDL: "), std::string::npos) << veltra.output();
}

TEST_F(GuiClient, NoOpenGLVideoModeEndsWithStatusTwo) {
    // SDL's dummy driver starts but has no OpenGL: the window cannot be made.
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    Process& veltra = startClient();
    auto status = veltra.waitForExit(Deadline);
    ::unsetenv("SDL_VIDEODRIVER");
    ASSERT_TRUE(status) << veltra.output();
    EXPECT_EQ(*status, 2);
    EXPECT_NE(veltra.output().find("Couldn't set 800x600 OpenGL video mode: "), std::string::npos) << veltra.output();
}

TEST(GuiClientOptions, HelpListsTheOptionsAndEndsWithStatusOne) {
    ::unsetenv("DISPLAY");
    Process veltra(programPath("Veltra"), {"--help"});
    auto status = veltra.waitForExit(Deadline);
    ASSERT_TRUE(status) << veltra.output();
    EXPECT_EQ(*status, 1);
    const std::string out = veltra.output();
    EXPECT_EQ(out.rfind("Allowed options:\n", 0), 0u) << out;
    for (char const* text : {"produce help message", "set game server host", "set game server port",
                             "exit if no packets received within this timout", "21043", "127.0.0.1"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    EXPECT_EQ(out.find("Attempting to connect"), std::string::npos) << "no connection for help";
}

}  // namespace
