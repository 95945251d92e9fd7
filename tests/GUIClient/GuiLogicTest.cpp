// The graphical client's pure logic: camera, the own ship's orientation,
// controls, mouse look, head-up display, distant ship markers, explosions,
// resource failures, the sky's texture layout, input events, the screenshot
// writer and the carrier's shape. No window or GL context is needed.
#include "Common/Engine/Helpers.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Ship.h"
#include "Common/Gamelogic/Game.h"
#include "Common/Gamelogic/General.h"
#include "Common/Gamelogic/TeamShips.h"
#include "Common/Scene/SceneDraw.h"
#include "Common/Scene/SceneGraph.h"
#include "GUIClient/Engine/Input/VT_InputHandler.h"
#include "GUIClient/Engine/MouseLook.h"
#include "GUIClient/Engine/ResourceManager.h"
#include "GUIClient/Engine/Screenshot.h"
#include "GUIClient/Engine/SkyboxFaces.h"
#include "GUIClient/Engine/VTObject.h"
#include "GUIClient/GameObjects/Billboard.h"
#include "GUIClient/GameObjects/DistantMarkers.h"
#include "GUIClient/GameObjects/ObjectAppearance.h"
#include "GUIClient/Gamelogic/Camera.h"
#include "GUIClient/Gamelogic/Controls.h"
#include "GUIClient/Gamelogic/Hud.h"
#include "GUIClient/Gamelogic/VTEntryPoint.h"
#include "tests/Support/CaptureStdout.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr float Eps = 1e-5f;

void expectNear(Vector3 const& actual, Vector3 const& expected, char const* what) {
    EXPECT_NEAR(actual.x, expected.x, Eps) << what;
    EXPECT_NEAR(actual.y, expected.y, Eps) << what;
    EXPECT_NEAR(actual.z, expected.z, Eps) << what;
}

// ------------------------------------------------------------------ camera

TEST(Camera, YawTurnsForwardOnlyWhenApplied) {
    Camera camera;
    camera.yaw(static_cast<float>(M_PI / 2));
    // Collected, not yet applied: the previous frame's orientation is sent.
    EXPECT_EQ(*camera.getOrientation(), Quaternion());
    expectNear(camera.forward, Vector3(0, 0, 1), "forward before setCamera");

    camera.applyRotation();
    expectNear(camera.forward, Vector3(1, 0, 0), "forward after yaw(pi/2)");
    expectNear(camera.up, Vector3(0, 1, 0), "up unchanged by yaw");
    EXPECT_EQ(camera.rotation, Quaternion()) << "collected rotation cleared";
}

TEST(Camera, TurnsAboutItsOwnAxesAndOrientationFollowsTheView) {
    Camera camera;
    camera.pitch(static_cast<float>(M_PI / 2));
    camera.applyRotation();
    expectNear(camera.forward, Vector3(0, 1, 0), "positive pitch looks up");
    expectNear(camera.up, Vector3(0, 0, -1), "up tips back");

    // Now yaw is about the new up axis (world -z), not world y.
    camera.yaw(static_cast<float>(M_PI / 2));
    camera.applyRotation();
    expectNear(camera.forward, Vector3(1, 0, 0), "yaw about the camera's own up");

    // Several turns within frames and across frames: the orientation sent to
    // the server always maps the ship's nose and top onto the view.
    const float turns[][3] = {{0.3f, -0.2f, 0.1f}, {-0.7f, 0.4f, 0.9f}, {0.05f, 0.05f, -1.3f}};
    for (auto const& t : turns) {
        camera.yaw(t[0]);
        camera.pitch(t[1]);
        camera.roll(t[2]);
        camera.applyRotation();
        expectNear(camera.getOrientation()->rotate(Vector3(0, 0, 1)), camera.forward, "nose along forward");
        expectNear(camera.getOrientation()->rotate(Vector3(0, 1, 0)), camera.up, "top along up");
        EXPECT_NEAR(camera.forward.length(), 1.0f, Eps);
    }
}

// ---------------------------------------------------------------- own ship

TEST(OwnShip, TurnsWithTheViewAtOnceAndKeepsTheServersPosition) {
    SceneGraph* scene = Game::getInstance()->getCurrentScenegraph();
    scene->reset();
    const unsigned long long id = (2ull << 32) + 7;
    Player* ship = scene->attachNew(std::make_unique<Player>(id, Team::Blue, Player::FullHealth));
    ASSERT_NE(ship, nullptr);
    // The server's last word: at (10, 20, 30), facing +z, standing still.
    ASSERT_TRUE(ship->newUpdateMessage(Timer::getCurSyncedTime(), Vector3(10, 20, 30), Quaternion(), true));

    VTEntryPoint* game = VTEntryPoint::getInstance();
    game->setWorld(*scene);
    game->camera = Camera();
    game->playerId = static_cast<int64_t>(id);

    // A quarter turn of the view, and no word from the server.
    game->camera.yaw(static_cast<float>(M_PI / 2));
    scene->update(1.0f / 60.0f);
    game->followOwnShip();

    EXPECT_EQ(ship->orientation, *game->camera.getOrientation()) << "the orientation the controls carry";
    const Matrix4 drawn = transformationMatrix(*ship);
    expectNear(Vector3(drawn.m[8], drawn.m[9], drawn.m[10]), Vector3(1, 0, 0), "the nose drawn along the view");
    expectNear(Vector3(drawn.m[4], drawn.m[5], drawn.m[6]), Vector3(0, 1, 0), "the top drawn up");
    expectNear(Vector3(drawn.m[12], drawn.m[13], drawn.m[14]), Vector3(10, 20, 30), "at the server's position");
    // The camera 2 above and 5 behind the ship as drawn: behind is now -x.
    expectNear(game->camera.position, Vector3(5, 22, 30), "camera behind the turned ship");
    expectNear(game->camera.forward, Vector3(1, 0, 0), "the view was turned in the same frame");

    scene->reset();
    game->playerId = 0;
    game->camera = Camera();
}

// ---------------------------------------------------------------- controls

TEST(Controls, KeysAndButtonMakeTheBitTable) {
    struct Case {
        std::set<SDLKey> held;
        bool left;
        uint32_t bits;
    };
    const Case cases[] = {
        {{}, false, 0x0},
        {{SDLK_w, SDLK_a}, false, 0x9},
        {{SDLK_w, SDLK_a}, true, 0x40000009},
        {{SDLK_w}, false, 0x1},
        {{SDLK_s}, false, 0x2},
        {{SDLK_d}, false, 0x4},
        {{SDLK_a}, false, 0x8},
        {{SDLK_SPACE}, false, 0x10},
        {{SDLK_c}, false, 0x20},
        {{SDLK_k}, false, 0x10000000},
        {{SDLK_r}, false, 0x20000000},
        {{SDLK_e, SDLK_q, SDLK_x}, false, 0x0},  // roll keys and others set no bit
    };
    for (auto const& c : cases) {
        const uint32_t bits = Controls::controlBits([&](SDLKey key) { return c.held.count(key) > 0; }, c.left);
        EXPECT_EQ(bits, c.bits) << std::hex << "expected 0x" << c.bits;
    }
}

TEST(Controls, AtSixtyFramesAMessageGoesEveryThirdOrFourthFrame) {
    Controls::Throttle throttle;
    int sent = 0;
    int last = 0;
    for (int frame = 1; frame <= 600; ++frame) {
        if (!throttle.frame(1.0f / 60.0f)) continue;
        if (sent > 0) {
            EXPECT_TRUE(frame - last == 3 || frame - last == 4) << "gap of " << frame - last << " frames";
        }
        last = frame;
        ++sent;
    }
    EXPECT_GE(sent, 150);
    EXPECT_LE(sent, 200);
}

TEST(Controls, TheExcessOverFiftyMillisecondsIsNotCarriedOver) {
    // 30 ms frames: 60 ms is due, the 10 ms beyond are dropped, so exactly
    // every second frame sends (carrying them would make it every 5 in 3).
    Controls::Throttle throttle;
    for (int frame = 1; frame <= 20; ++frame) EXPECT_EQ(throttle.frame(0.03f), frame % 2 == 0) << "frame " << frame;
}

// -------------------------------------------------------------- mouse look

TEST(MouseLook, AFreePointerIsGrabbedOnlyInTheWindowBodyAndTurnsNothing) {
    struct Case {
        bool active;
        int x, y;
        bool grab;
    };
    const Case cases[] = {
        {false, 700, 500, false},  // without focus the pointer is left alone
        {true, 0, 10, false},      // over the menu bar
        {true, 500, 29, false},    // its last row
        {true, 500, 30, true},     // the first row below it
        {true, 400, 300, true},
        {true, 900, 300, false},  // outside the window
    };
    for (auto const& c : cases) {
        MouseLook::Tracker tracker;
        tracker.motion(c.x, c.y, 40, 40);  // the way in
        const MouseLook::Reading r = tracker.frame(c.active, c.x, c.y, 800, 600);
        EXPECT_EQ(r.grab, c.grab) << c.x << "," << c.y;
        EXPECT_EQ(tracker.grabbed(), c.grab) << c.x << "," << c.y;
        EXPECT_EQ(r.dx, 0.0f) << "the motion before the grab turns nothing";
        EXPECT_EQ(r.dy, 0.0f);
        EXPECT_FALSE(r.release);
        EXPECT_EQ(r.warpToCentre, c.grab && (c.x != 400 || c.y != 300)) << c.x << "," << c.y;
    }
}

TEST(MouseLook, GrabbedMotionTurnsByItsSumAndTheWarpsOwnEventIsNotCounted) {
    MouseLook::Tracker tracker;
    ASSERT_TRUE(tracker.frame(true, 400, 300, 800, 600).grab);

    // Two events in a frame add up; the pointer is put back at the centre.
    tracker.motion(410, 295, 10, -5);
    tracker.motion(415, 295, 5, 0);
    MouseLook::Reading r = tracker.frame(true, 415, 295, 800, 600);
    EXPECT_EQ(r.dx, 15.0f);
    EXPECT_EQ(r.dy, -5.0f);
    EXPECT_TRUE(r.warpToCentre);

    // The warp's own event (back by 15, 5) is skipped; the next one counts.
    tracker.motion(400, 300, -15, 5);
    tracker.motion(403, 300, 3, 0);
    r = tracker.frame(true, 403, 300, 800, 600);
    EXPECT_EQ(r.dx, 3.0f);
    EXPECT_EQ(r.dy, 0.0f);

    // Only one event is the warp's: a later move onto the centre is real.
    tracker.motion(400, 300, -3, 0);  // the warp
    tracker.motion(398, 300, -2, 0);
    tracker.motion(400, 300, 2, 0);
    r = tracker.frame(true, 400, 300, 800, 600);
    EXPECT_EQ(r.dx, 0.0f) << "-2 and +2";
    EXPECT_FALSE(r.warpToCentre) << "already at the centre: no warp, so no event to skip";
    tracker.motion(400, 300, 0, 7);  // no warp pending: counts
    EXPECT_EQ(tracker.frame(true, 400, 300, 800, 600).dy, 7.0f);

    // A flick far beyond the window turns by all of it (the relative motion
    // is not clamped to the window as a position would be).
    tracker.motion(799, 300, 900, 0);
    EXPECT_EQ(tracker.frame(true, 799, 300, 800, 600).dx, 900.0f);
}

TEST(MouseLook, LosingTheFocusOrF1ReleasesThePointerAndTakingItAgainTurnsNothing) {
    MouseLook::Tracker tracker;
    ASSERT_TRUE(tracker.frame(true, 400, 300, 800, 600).grab);
    tracker.motion(420, 300, 20, 0);
    MouseLook::Reading r = tracker.frame(false, 420, 300, 800, 600);
    EXPECT_TRUE(r.release);
    EXPECT_EQ(r.dx, 0.0f) << "motion of a frame that lost the focus is dropped";
    EXPECT_FALSE(r.warpToCentre);
    EXPECT_FALSE(tracker.grabbed());
    EXPECT_FALSE(tracker.frame(false, 420, 300, 800, 600).release) << "released once";

    tracker.motion(600, 100, 180, -200);  // free pointer: not counted
    r = tracker.frame(true, 600, 100, 800, 600);
    EXPECT_TRUE(r.grab);
    EXPECT_EQ(r.dx, 0.0f);
    EXPECT_EQ(r.dy, 0.0f);
    EXPECT_TRUE(r.warpToCentre);

    // Let go on purpose: released, and not taken again in the window body
    // until the switch again, or until the focus went away and came back.
    tracker.frame(true, 400, 300, 800, 600);
    ASSERT_TRUE(tracker.grabbed());
    tracker.toggleLetGo();
    EXPECT_TRUE(tracker.frame(true, 400, 300, 800, 600).release);
    tracker.motion(450, 300, 50, 0);
    r = tracker.frame(true, 450, 300, 800, 600);
    EXPECT_FALSE(r.grab);
    EXPECT_EQ(r.dx, 0.0f);
    tracker.toggleLetGo();
    EXPECT_TRUE(tracker.frame(true, 450, 300, 800, 600).grab) << "taken again by the switch";
    tracker.toggleLetGo();
    tracker.frame(true, 450, 300, 800, 600);
    tracker.frame(false, 450, 300, 800, 600);
    EXPECT_FALSE(tracker.lettingGo());
    EXPECT_TRUE(tracker.frame(true, 450, 300, 800, 600).grab) << "taken again once the focus is back";

    // The centre of an odd-sized window is the integer half.
    MouseLook::Tracker odd;
    EXPECT_FALSE(odd.frame(true, 400, 300, 801, 601).warpToCentre);
}

// ------------------------------------------------------------------- hud

TEST(Hud, HealthBelowTwentyIsRed) {
    EXPECT_EQ(Hud::healthColour(19.9f), Hud::Red);
    EXPECT_EQ(Hud::healthColour(20.0f), Hud::Green);
    EXPECT_EQ(Hud::healthColour(100.0f), Hud::Green);
    EXPECT_EQ(Hud::healthColour(0.0f), Hud::Red);
}

TEST(Hud, FramesPerSecondFromTheMillisecondsBetweenCalls) {
    Hud::FpsMeter meter;
    EXPECT_TRUE(std::isinf(meter.frame(1000))) << "the first call counts from itself";
    EXPECT_FLOAT_EQ(meter.frame(1016), 62.5f);
    EXPECT_FLOAT_EQ(meter.frame(1036), 50.0f);
    EXPECT_TRUE(std::isinf(meter.frame(1036))) << "two frames in one millisecond";
}

// ---------------------------------------------------------- distant ships

TEST(DistantMarkers, AFighterGetsOneOnceItIsUnderTenPixels) {
    // 800 x 600 at 60 degrees: 520 pixels of focal length, so a 3.2 unit
    // fighter spans 10 pixels at some 166 units.
    EXPECT_NEAR(DistantMarkers::pixelsAcross(3.2f, 250.0f, 600, 60.0f), 6.65f, 0.01f);
    struct Case {
        float distance;
        bool wanted;
    };
    const Case cases[] = {{5, false}, {100, false}, {160, false}, {170, true}, {250, true}, {2000, true}};
    for (auto const& c : cases)
        EXPECT_EQ(DistantMarkers::wanted(c.distance, 600, 60.0f), c.wanted) << c.distance;
    EXPECT_FALSE(DistantMarkers::wanted(170, 1200, 60.0f)) << "a taller window shows it bigger";
    EXPECT_FALSE(DistantMarkers::wanted(0, 600, 60.0f)) << "at the eye itself";
}

// -------------------------------------------------------------- explosions

TEST(Billboard, StaysOneSecondThenLeavesTheScene) {
    SceneGraph* scene = Game::getInstance()->getCurrentScenegraph();
    scene->reset();
    const Quaternion camera = Quaternion::FromAxisAngle(0.5f, Vector3(0, 1, 0));
    Billboard* billboard = createAndAttachBillboard(*scene, Vector3(3, 4, 5), camera);
    ASSERT_NE(billboard, nullptr);
    EXPECT_EQ(billboard->getType(), SceneGraphType::Billboard);
    EXPECT_EQ(billboard->id, Billboard::BillboardId);
    EXPECT_EQ(billboard->orientation, camera) << "faces the viewer of its moment";
    EXPECT_EQ(billboard->position, Vector3(3, 4, 5));
    auto billboards = [&] {
        auto* list = scene->getListOfType(SceneGraphType::Billboard);
        return list ? list->size() : 0u;
    };
    // Frames of 250 ms: after four the second is used up exactly (lifetime 0),
    // the fifth frame is the first after it.
    for (int frame = 1; frame <= 4; ++frame) {
        scene->update(0.25f);
        scene->applyRemoveList();
        EXPECT_EQ(billboards(), 1u) << "frame " << frame;
    }
    scene->update(0.25f);
    scene->applyRemoveList();
    EXPECT_EQ(billboards(), 0u);
    scene->reset();
}

// --------------------------------------------------------------- resources

TEST(ResourceManager, AMissingAssetIsReportedOnceAndDrawnAsNothing) {
    ResourceManager* resources = ResourceManager::getInstance();
    struct Case {
        char const* name;
        char const* error;
        std::function<bool()> load;
    };
    const Case cases[] = {
        {"no-such-model.obj", "Error Model not loaded no-such-model.obj",
         [&] { return resources->getModel("no-such-model.obj") == 0; }},
        {"no-such-texture.png", "Error Texture not loaded no-such-texture.png",
         [&] { return resources->getTexture("no-such-texture.png") == 0; }},
        {"no-such-font.ttf", "Error Font not loaded no-such-font.ttf",
         [&] { return resources->getFont("no-such-font.ttf") == nullptr; }},
    };
    for (auto const& c : cases) {
        bool failedEveryTime = true;
        const std::string out = TestSupport::captureStdout([&] {
            for (int i = 0; i < 3; ++i) failedEveryTime = c.load() && failedEveryTime;
        });
        EXPECT_TRUE(failedEveryTime) << c.name;
        size_t count = 0;
        for (size_t at = out.find(c.error); at != std::string::npos; at = out.find(c.error, at + 1)) ++count;
        EXPECT_EQ(count, 1u) << out;
    }
    const std::string drawn = TestSupport::captureStdout([&] { resources->drawModel("no-such-model.obj"); });
    EXPECT_EQ(drawn, "") << "a failed model is drawn as nothing, silently";
}

TEST(ResourceManager, TheResourceFolderIsFoundFromTheExecutable) {
    const std::string folder = ResourceManager::getInstance()->getResourceFolder();
    EXPECT_NE(folder.find("/bin/../share/Veltra/"), std::string::npos) << folder;
    std::FILE* font = std::fopen((folder + "arial.ttf").c_str(), "rb");
    EXPECT_NE(font, nullptr) << "the build puts the assets there";
    if (font) std::fclose(font);
}

// --------------------------------------------------------------------- sky

struct Cell {
    float umin = 1, umax = 0, vmin = 1, vmax = 0;
};

Cell cellOf(SkyboxFaces::Face const& face) {
    Cell c;
    for (auto const& corner : face.corners) {
        c.umin = std::min(c.umin, corner.u), c.umax = std::max(c.umax, corner.u);
        c.vmin = std::min(c.vmin, corner.v), c.vmax = std::max(c.vmax, corner.v);
    }
    return c;
}

SkyboxFaces::Face const& face(std::string const& name) {
    for (auto const& f : SkyboxFaces::faces)
        if (name == f.name) return f;
    throw std::runtime_error("no face " + name);
}

TEST(Skybox, EachFaceUsesItsInsetCellAsAProperRectangle) {
    struct Expected {
        char const* face;
        int axis;     // 0 x, 1 y, 2 z: the coordinate fixed on this face
        float value;  // its value
        float umin, umax, vmin, vmax;
    };
    const Expected table[] = {
        {"z-", 2, -0.5f, 0.2507f, 0.4993f, 0.33403f, 0.66597f}, {"x+", 0, 0.5f, 0.0007f, 0.2493f, 0.33403f, 0.66597f},
        {"z+", 2, 0.5f, 0.7507f, 0.9993f, 0.33403f, 0.66597f},  {"x-", 0, -0.5f, 0.5007f, 0.7493f, 0.33403f, 0.66597f},
        {"y+", 1, 0.5f, 0.2507f, 0.4993f, 0.66737f, 0.9993f},   {"y-", 1, -0.5f, 0.2507f, 0.4993f, 0.0007f, 0.33263f},
    };
    for (auto const& e : table) {
        SkyboxFaces::Face const& f = face(e.face);
        const Cell c = cellOf(f);
        EXPECT_NEAR(c.umin, e.umin, 1e-5f) << e.face;
        EXPECT_NEAR(c.umax, e.umax, 1e-5f) << e.face;
        EXPECT_NEAR(c.vmin, e.vmin, 1e-5f) << e.face;
        EXPECT_NEAR(c.vmax, e.vmax, 1e-5f) << e.face;
        std::set<std::pair<float, float>> cornersSeen;
        for (size_t i = 0; i < 4; ++i) {
            auto const& a = f.corners[i];
            auto const& b = f.corners[(i + 1) % 4];
            const float fixed[] = {a.x, a.y, a.z};
            EXPECT_EQ(fixed[e.axis], e.value) << e.face << " lies in its plane";
            // Round the quad, each step changes u or v, never both: not twisted.
            EXPECT_TRUE((a.u == b.u) != (a.v == b.v)) << e.face << " corner " << i;
            cornersSeen.insert({a.u, a.v});
        }
        EXPECT_EQ(cornersSeen.size(), 4u) << e.face << " uses all four corners of its cell";
    }
    // The corner assignments given for the side faces and the bottom.
    auto uvAt = [](char const* name, float x, float y, float z) {
        for (auto const& c : face(name).corners)
            if (c.x == x && c.y == y && c.z == z) return std::make_pair(c.u, c.v);
        return std::make_pair(-1.0f, -1.0f);
    };
    EXPECT_EQ(uvAt("z-", 0.5f, -0.5f, -0.5f), std::make_pair(0.2507f, SkyboxFaces::RowLow));
    EXPECT_EQ(uvAt("x+", 0.5f, 0.5f, 0.5f), std::make_pair(0.0007f, SkyboxFaces::RowHigh));
    EXPECT_EQ(uvAt("z+", -0.5f, -0.5f, 0.5f), std::make_pair(0.7507f, SkyboxFaces::RowLow));
    EXPECT_EQ(uvAt("x-", -0.5f, 0.5f, 0.5f), std::make_pair(0.7493f, SkyboxFaces::RowHigh));
    EXPECT_EQ(uvAt("y-", -0.5f, -0.5f, -0.5f), std::make_pair(0.4993f, 0.33263f));
    EXPECT_EQ(uvAt("y-", 0.5f, -0.5f, 0.5f), std::make_pair(0.2507f, 0.0007f));
}

TEST(Skybox, FacesThatMeetOnTheCubeMeetInThePicture) {
    // Pairs of faces whose cells are neighbours in the picture (the last
    // wraps round from the right edge to the left): each shared cube corner
    // must sit at the same place of the picture, up to the two insets.
    const std::pair<char const*, char const*> neighbours[] = {
        {"x+", "z-"}, {"z-", "x-"}, {"x-", "z+"}, {"y+", "z-"}, {"y-", "z-"}, {"z+", "x+"}};
    for (auto const& [a, b] : neighbours) {
        int shared = 0;
        for (auto const& ca : face(a).corners)
            for (auto const& cb : face(b).corners) {
                if (ca.x != cb.x || ca.y != cb.y || ca.z != cb.z) continue;
                ++shared;
                float du = std::fabs(ca.u - cb.u);
                du = std::min(du, 1.0f - du);
                EXPECT_LE(du, 2 * SkyboxFaces::Inset + 1e-5f) << a << "/" << b;
                EXPECT_LE(std::fabs(ca.v - cb.v), 2 * SkyboxFaces::Inset + 1e-5f) << a << "/" << b;
            }
        EXPECT_EQ(shared, 2) << a << " and " << b << " share an edge";
    }
}

// ----------------------------------------------------------------- carrier

/// The triangles of an OBJ file of the resource folder, by vertex position.
std::vector<std::array<Vector3, 3>> readObjTriangles(std::string const& name) {
    std::ifstream in(ResourceManager::getInstance()->getResourceFolder() + name);
    std::vector<Vector3> vertices;
    std::vector<std::array<Vector3, 3>> triangles;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "v") {
            float x = 0, y = 0, z = 0;
            fields >> x >> y >> z;
            vertices.emplace_back(x, y, z);
        } else if (kind == "f") {
            std::array<Vector3, 3> t;
            for (auto& corner : t) {
                std::string index;
                fields >> index;
                corner = vertices.at(std::stoul(index.substr(0, index.find('/'))) - 1);
            }
            triangles.push_back(t);
        }
    }
    return triangles;
}

/// How many times the closed, outward-facing parts of the mesh wind round p:
/// the number of parts that hold p (the solid angles of the triangles seen
/// from p, summed, over 4 pi). Near 0 outside every part.
double windingNumber(std::vector<std::array<Vector3, 3>> const& triangles, Vector3 const& p) {
    double total = 0;
    for (auto const& t : triangles) {
        double a[3][3];
        double len[3];
        for (int i = 0; i < 3; ++i) {
            a[i][0] = double(t[i].x) - p.x, a[i][1] = double(t[i].y) - p.y, a[i][2] = double(t[i].z) - p.z;
            len[i] = std::sqrt(a[i][0] * a[i][0] + a[i][1] * a[i][1] + a[i][2] * a[i][2]);
        }
        auto dot = [&](int i, int j) { return a[i][0] * a[j][0] + a[i][1] * a[j][1] + a[i][2] * a[j][2]; };
        const double triple = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                              a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                              a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
        const double below = len[0] * len[1] * len[2] + dot(0, 1) * len[2] + dot(0, 2) * len[1] + dot(1, 2) * len[0];
        total += 2 * std::atan2(triple, below);
    }
    return total / (4 * M_PI);
}

TEST(Carrier, TheStartPointsAndTheSpawnCameraAreOutsideItsHull) {
    const auto triangles = readObjTriangles(ObjectAppearance::CarrierModel);
    ASSERT_GT(triangles.size(), 100u) << "the build generates the carrier";

    // Still a big ship: some 300 units long and 80 across.
    Vector3 lo(1e9f, 1e9f, 1e9f), hi(-1e9f, -1e9f, -1e9f);
    for (auto const& t : triangles)
        for (auto const& v : t) {
            lo = Vector3(std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z));
            hi = Vector3(std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z));
        }
    EXPECT_GE(hi.z - lo.z, 300.0f);
    EXPECT_GE(hi.x - lo.x, 80.0f);

    // The model is drawn at the ship's position moved by the offset (a team
    // ship is never turned): a world point in the model's frame.
    SceneGraph* scene = Game::getInstance()->getCurrentScenegraph();
    scene->reset();
    TeamShips ships;
    ships.placeTeamShips(*scene);
    auto inModel = [](Ship const& ship, Vector3 const& world) {
        return world - ship.position - ObjectAppearance::carrierOffset();
    };
    // The test itself sees the inside of the hull and of the deck.
    EXPECT_NEAR(windingNumber(triangles, Vector3(0, -15, 100)), 1.0, 1e-3) << "in the hull";
    EXPECT_NEAR(windingNumber(triangles, Vector3(20, 1.5, 100)), 1.0, 1e-3) << "in the deck";

    General* general = General::getInstance();
    general->setSpwanType(spwanType::Point, 1);
    const std::pair<Ship const*, Vector3> starts[] = {{ships.redShip, general->redStart()},
                                                      {ships.blueShip, general->blueStart()}};
    for (auto const& [ship, start] : starts) {
        const double atStart = windingNumber(triangles, inModel(*ship, start));
        EXPECT_NEAR(atStart, 0.0, 1e-3) << "start " << start.toString();
        // The camera 2 up and 5 back of a ship there, whichever way it faces.
        for (int yaw = 0; yaw < 8; ++yaw)
            for (int pitch = -2; pitch <= 2; ++pitch) {
                const Quaternion facing =
                    Quaternion::FromAxisAngle(static_cast<float>(yaw * M_PI / 4), Vector3(0, 1, 0)) *
                    Quaternion::FromAxisAngle(static_cast<float>(pitch * M_PI / 4), Vector3(1, 0, 0));
                const Vector3 eye = start + facing.rotate(VTEntryPoint::cameraOffset());
                EXPECT_NEAR(windingNumber(triangles, inModel(*ship, eye)), 0.0, 1e-3)
                    << "camera at " << eye.toString() << " (yaw " << yaw << ", pitch " << pitch << ")";
            }
    }
    scene->reset();
}

// ------------------------------------------------------------------ input

class Recorder : public VTObject {
public:
    void keyboardEvent(SDL_Event const& event) override { seen.push_back(event.type); }
    std::vector<int> seen;
};

SDL_Event keyEvent(Uint8 type, SDLKey key) {
    SDL_Event event{};
    event.type = type;
    event.key.type = type;
    event.key.keysym.sym = key;
    return event;
}

TEST(InputHandler, PressAndReleaseInOneFrameReachSubscribersAndLeaveTheKeyUp) {
    VT_InputHandler input;
    Recorder first, second;
    input.subscribeToKeyboardEvents(&first);
    input.subscribeToKeyboardEvents(&second);
    input.handleEvent(keyEvent(SDL_KEYDOWN, SDLK_w));
    EXPECT_TRUE(input.isKeyPressed(SDLK_w));
    input.handleEvent(keyEvent(SDL_KEYUP, SDLK_w));
    EXPECT_FALSE(input.isKeyPressed(SDLK_w));
    const std::vector<int> both{SDL_KEYDOWN, SDL_KEYUP};
    EXPECT_EQ(first.seen, both);
    EXPECT_EQ(second.seen, both);
    EXPECT_FALSE(input.isKeyPressed(static_cast<SDLKey>(VT_InputHandler::KeyCount))) << "outside the table";
}

TEST(InputHandler, ClosingTheWindowStopsTheScheduler) {
    VT_InputHandler input;
    Helpers::done = false;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    input.handleEvent(quit);
    EXPECT_TRUE(Helpers::done.load());
    Helpers::done = false;
}

TEST(InputHandler, EscapePressedOrReleasedEndsTheClient) {
    for (Uint8 type : {SDL_KEYDOWN, SDL_KEYUP}) {
        Helpers::done = false;
        VTEntryPoint::getInstance()->keyboardEvent(keyEvent(type, SDLK_ESCAPE));
        EXPECT_TRUE(Helpers::done.load()) << (type == SDL_KEYDOWN ? "press" : "release");
    }
    Helpers::done = false;
    VTEntryPoint::getInstance()->keyboardEvent(keyEvent(SDL_KEYDOWN, SDLK_w));
    EXPECT_FALSE(Helpers::done.load()) << "other keys fly";
}

// -------------------------------------------------------------- screenshot

TEST(Screenshot, WritesTheTopRowFirst) {
    char pattern[] = "/tmp/veltra_shot_XXXXXX.png";
    const int fd = ::mkstemps(pattern, 4);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // 2 x 2 as GL reads it, bottom row first: bottom red, top blue.
    const std::vector<uint8_t> rgb{255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255};
    ASSERT_TRUE(Screenshot::writePng(pattern, 2, 2, rgb));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, pattern));
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> read(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr));
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(read[2], 255) << "first row of the file is the top: blue";
    EXPECT_EQ(read[6 + 0], 255) << "last row is the bottom: red";
    EXPECT_FALSE(Screenshot::writePng("/nonexistent-dir/x.png", 2, 2, rgb));
    std::remove(pattern);
}

}  // namespace
