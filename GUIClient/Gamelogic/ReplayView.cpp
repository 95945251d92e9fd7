/*
 * Plays a recorded run with no server. Each frame the playback clock advances, and the timeline's
 * objects at that time are mirrored into the scene graph as Player and Projectile objects.
 * WorldPass draws them, with the recorded region boxes, under a free-flying camera. The `shown`
 * map links record ids to scene objects between frames, so objects persist and are moved rather
 * than recreated, and those missing at the new time are removed. Keys steer the playback (pause,
 * speed, next split) and the camera, and the HUD shows time, speed, fps and player counts per
 * server.
 */
#include "GUIClient/Gamelogic/ReplayView.h"

#include "Common/Debug/Debug.h"
#include "Common/Engine/Helpers.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Scene/SceneGraph.h"
#include "GUIClient/Engine/ResourceManager.h"
#include "GUIClient/Engine/Screenshot.h"
#include "GUIClient/Engine/Veltra.h"
#include "GUIClient/GameObjects/ObjectAppearance.h"
#include "GUIClient/Gamelogic/VTEntryPoint.h"

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

namespace {

constexpr char const* Font = VTEntryPoint::HudFont;

void text(std::string const& line, float x, float y) {
    ResourceManager::getInstance()->drawText(line, Font, x, y);
}

// All three doubles are always passed whatever the pattern uses; snprintf ignores the extra
// arguments, and output longer than 255 characters is cut off.
std::string format(char const* pattern, double a, double b = 0.0, double c = 0.0) {
    char out[256];
    std::snprintf(out, sizeof out, pattern, a, b, c);
    return out;
}

}  // namespace

ReplayView::ReplayView(ReplayTimeline const& timeline, SceneGraph& world)
    : timeline(timeline), world(world), playback(timeline) {}

void ReplayView::init() {
    VT.setSkyBox("skybox.png");
    VT.input.subscribeToKeyboardEvents(this);
    // A function-local static, so the pointer handed to install stays valid after init returns.
    static ObjectAppearance appearance;
    WorldDrawHooks::install(&appearance);
    ObjectAppearance::precache();
    placeTeamShips(world);
    lookAtCrowd();
}

void ReplayView::keyboardEvent(SDL_Event const& event) {
    const SDLKey key = event.key.keysym.sym;
    // Escape stops on both press and release, before the key-down filter below; every other key
    // acts only on key-down, so a release does nothing.
    if (key == SDLK_ESCAPE) Helpers::stop();
    if (event.type != SDL_KEYDOWN) return;
    switch (key) {
    case SDLK_SPACE:
    case SDLK_p:
        playback.togglePause();
        DebugPrint("Replay %s at %lld\n", playback.isPaused() ? "paused" : "playing",
                   static_cast<long long>(playback.nowMs()));
        break;
    case SDLK_PLUS:
    case SDLK_EQUALS:
    case SDLK_KP_PLUS:
        playback.faster();
        DebugPrint("Replay speed x%g\n", playback.speed());
        break;
    case SDLK_MINUS:
    case SDLK_KP_MINUS:
        playback.slower();
        DebugPrint("Replay speed x%g\n", playback.speed());
        break;
    case SDLK_n:
        if (playback.jumpToNextSplit())
            DebugPrint("Replay at the split of %lld\n", static_cast<long long>(playback.nowMs()));
        else
            DebugPrint("No split after %lld\n", static_cast<long long>(playback.nowMs()));
        break;
    case SDLK_c: lookAtCrowd(); break;
    case SDLK_F1: VT.input.mouseLook.toggleLetGo(); break;
    case SDLK_F2:
        showRegions = !showRegions;
        DebugPrint("Region boxes %s\n", showRegions ? "shown" : "hidden");
        break;
    case SDLK_F12: screenshotAsked = true; break;
    default: break;
    }
}

void ReplayView::showObjectsAt(int64_t timeMs) {
    const std::vector<ReplayTimeline::Object> objects = timeline.objectsAt(timeMs);
    std::unordered_map<uint64_t, Transform*> now;
    now.reserve(objects.size());
    for (ReplayTimeline::Object const& o : objects) {
        const Team::Team team = o.blueTeam ? Team::Blue : Team::Red;
        Transform* object = nullptr;
        auto it = shown.find(o.id);
        // An existing object is reused only when its scene type still matches the record's (type 0
        // is a player, anything else a projectile). Otherwise a new one is made, and the old
        // entry, left in `shown`, is removed below.
        if (it != shown.end() && it->second->getType() == (o.type == 0 ? SceneGraphType::Player : SceneGraphType::Projectile)) {
            object = it->second;
            // Erasing from `shown` marks the object as still present, so whatever remains in
            // `shown` after the loop has vanished at this time.
            shown.erase(it);
        } else if (o.type == 0) {
            object = world.attachNew(std::make_unique<Player>(o.id, team, o.health));
        } else {
            object = world.attachNew(std::make_unique<Projectile>(o.id));
        }
        // A null from attachNew leaves the record untracked; the next call tries to create it
        // again.
        if (!object) continue;
        object->position = o.position;
        object->orientation = o.orientation;
        // Team and health are written to reused objects too, since a record's values can differ
        // from one time to the next.
        if (auto* player = dynamic_cast<Player*>(object)) {
            player->team = team;
            player->health = o.health;
        } else if (auto* projectile = dynamic_cast<Projectile*>(object)) {
            projectile->team = team;
        }
        now[o.id] = object;
    }
    // Everything still in `shown` had no record at this time; the removals are queued, then
    // applied together.
    for (auto const& gone : shown) world.addToRemoveList(gone.second);
    world.applyRemoveList();
    // The map now holds exactly the objects of this time.
    shown = std::move(now);
}

// Roll comes from E/Q at one radian per second (dt per frame). The rotation is applied before
// moving, so the move keys use this frame's new facing.
void ReplayView::moveCamera(float dt) {
    const auto diff = VT.getMouseDiff();
    camera.yaw(static_cast<float>(diff.first * VTEntryPoint::MouseTurnPerPixel));
    camera.pitch(static_cast<float>(diff.second * VTEntryPoint::MouseTurnPerPixel));
    if (VT.input.isKeyPressed(SDLK_e)) camera.roll(dt);
    if (VT.input.isKeyPressed(SDLK_q)) camera.roll(-dt);
    camera.applyRotation();
    const bool fast = VT.input.isKeyPressed(SDLK_LSHIFT) || VT.input.isKeyPressed(SDLK_RSHIFT);
    // E.g. dt 0.02 s with shift held gives 60 × 6 × 0.02 = 7.2 units; two keys at once add two
    // unit vectors, so a diagonal move is about 1.41 times longer.
    const float step = CameraSpeed * (fast ? FastFactor : 1.0f) * dt;
    // With the default axes, forward (0,0,1) × up (0,1,0) is (-1,0,0), so D moves along -x, as D
    // thrusts along -x in the game controls.
    Vector3 right = camera.forward.crossProduct(camera.up);
    right.normalise();
    Vector3 move(0.0f, 0.0f, 0.0f);
    if (VT.input.isKeyPressed(SDLK_w)) move += camera.forward;
    if (VT.input.isKeyPressed(SDLK_s)) move -= camera.forward;
    if (VT.input.isKeyPressed(SDLK_d)) move += right;
    if (VT.input.isKeyPressed(SDLK_a)) move -= right;
    if (VT.input.isKeyPressed(SDLK_r)) move += camera.up;
    if (VT.input.isKeyPressed(SDLK_f)) move -= camera.up;
    camera.position += move * step;
}

void ReplayView::lookAtCrowd() {
    // The players at the replay's time, or failing that the first ones
    // recorded after it.
    std::vector<ReplayTimeline::Object> objects;
    // Samples every 500 ms from the current time to the end. If no sample has a player, objects
    // stays empty and the camera ends 25 units from the origin.
    for (int64_t t = playback.nowMs(); t <= timeline.endMs(); t += 500) {
        objects = timeline.objectsAt(t);
        objects.erase(std::remove_if(objects.begin(), objects.end(),
                                     [](ReplayTimeline::Object const& o) { return o.type != 0; }),
                      objects.end());
        if (!objects.empty()) break;
    }
    auto centreOf = [](std::vector<ReplayTimeline::Object> const& list) {
        Vector3 sum(0.0f, 0.0f, 0.0f);
        for (auto const& o : list) sum += o.position;
        // An empty list gives the zero vector instead of dividing by zero.
        return list.empty() ? sum : sum * (1.0f / static_cast<float>(list.size()));
    };
    // The crowd: the half of the players nearest their centre, so a few
    // strays do not pull the view away from where most of them are.
    Vector3 centre = centreOf(objects);
    std::sort(objects.begin(), objects.end(), [&centre](auto const& a, auto const& b) {
        return a.position.distanceSquared(centre) < b.position.distanceSquared(centre);
    });
    // (n+1)/2 keeps the nearer half rounded up: 5 players keep 3, and 1 keeps 1.
    objects.resize((objects.size() + 1) / 2);
    centre = centreOf(objects);
    float spread = 0.0f;
    for (auto const& o : objects) spread = std::max(spread, o.position.distance(centre));
    // E.g. a spread of 100 puts the camera 150 away; a spread under about 16.7 gives 25, and one
    // over 400 gives 600.
    const float distance = std::clamp(spread * 1.5f, 25.0f, 600.0f);
    // Normalised, (0, 0.35, -1) is about (0, 0.33, -0.94), so the camera sits above and behind the
    // centre along -z and looks down towards +z.
    Vector3 back(0.0f, 0.35f, -1.0f);
    back.normalise();
    // A fresh Camera drops any pending rotation before the new axes are set.
    camera = Camera();
    camera.position = centre + back * distance;
    Vector3 forward = -back;
    forward.normalise();
    Vector3 right = forward.crossProduct(Vector3(0.0f, 1.0f, 0.0f));
    right.normalise();
    camera.forward = forward;
    // up is rebuilt as right × forward, which is about (0, 0.94, 0.33), so it stays perpendicular
    // to the tilted forward instead of being world up.
    camera.up = right.crossProduct(forward);
    camera.orientation = Quaternion(Vector3(0.0f, 0.0f, 1.0f), forward);
    DebugPrint("Camera at %s looking at the %u players nearest %s\n", camera.position.toString().c_str(),
               static_cast<unsigned>(objects.size()), centre.toString().c_str());
}

// The order matters: input and camera first, then the clock, then the scene at the new time, so
// the picture matches the time the HUD shows.
void ReplayView::frame(float dt) {
    const auto began = std::chrono::steady_clock::now();
    VT.input.handleEvents();
    moveCamera(dt);
    playback.advance(dt);
    // endReported makes the end message print only once.
    if (playback.atEnd() && !endReported) {
        endReported = true;
        if (timeline.endsEarly())
            DebugPrint("Replay ends early at %lld: %s\n", static_cast<long long>(playback.nowMs()),
                       timeline.endsEarlyBecause().c_str());
        else
            DebugPrint("Replay reached the end of the run at %lld\n", static_cast<long long>(playback.nowMs()));
    }
    showObjectsAt(playback.nowMs());
    render();
    renderHud();
    // The save comes after the HUD is drawn and before the buffers are swapped.
    if (screenshotAsked) {
        screenshotAsked = false;
        const std::string name = Screenshot::save(VT.window.width, VT.window.height);
        if (name.empty())
            DebugPrint("Could not save the screenshot\n");
        else
            DebugPrint("Screenshot saved: %s\n", name.c_str());
    }
    SDL_GL_SwapBuffers();
    // The steady-clock time covers everything from input to swap, including any screenshot, and
    // feeds meanFrameMs and longestFrameMs.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    ++frames;
    totalFrameMs += ms;
    longestMs = std::max(longestMs, ms);
}

void ReplayView::render() {
    std::vector<RegionBoxes::Box> boxes;
    if (showRegions)
        for (SplitLog::Region const& r : timeline.regionsAt(playback.nowMs()))
            boxes.push_back({r.min, r.max, r.serverId});
    // A null box pointer tells drawWorld to draw no boxes.
    pass.drawWorld(world, camera, 0, showRegions ? &boxes : nullptr);
}

void ReplayView::renderHud() {
    pass.drawOverlay(Font, [this] { hudLines(); });
}

void ReplayView::hudLines() {
    const auto height = static_cast<double>(VT.window.height);
    glColor3f(1.0f, 1.0f, 1.0f);
    const int64_t now = playback.nowMs();
    // E.g. start 1000, now 6000 and end 61000 print "5.0 s of 60.0 s".
    text(format("replay  synced time %.0f ms  (%.1f s of %.1f s)", static_cast<double>(now),
                static_cast<double>(now - timeline.startMs()) / 1000.0,
                static_cast<double>(timeline.endMs() - timeline.startMs()) / 1000.0),
         0.0f, 0.0f);
    std::string state = format("speed x%g", playback.speed());
    if (playback.isPaused()) state += "  paused";
    // Called once per HUD draw, so fps measures the gap between drawn frames.
    state += format("  fps: %.1f", fps.frame(Timer::getCurrentTime()));
    text(state, 0.0f, 25.0f);
    std::string players = "players per server:";
    for (auto const& entry : timeline.playersPerServer(now))
        players += "  " + std::to_string(entry.first) + ": " + std::to_string(entry.second);
    text(players, 0.0f, 50.0f);
    if (playback.atEnd()) {
        glColor3f(1.0f, 0.3f, 0.3f);
        text(timeline.endsEarly() ? "replay ends early: " + timeline.endsEarlyBecause()
                                  : std::string("end of the run"),
             0.0f, 75.0f);
    }
    glColor3f(0.8f, 0.8f, 0.8f);
    // In the overlay y grows downwards, so height − 50 and height − 25 are the last two 25-unit
    // rows.
    text(HelpLines[0], 0.0f, static_cast<float>(height) - 50.0f);
    text(HelpLines[1], 0.0f, static_cast<float>(height) - 25.0f);
}
