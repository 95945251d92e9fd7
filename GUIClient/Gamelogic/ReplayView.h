#pragma once
#include "Common/Gamelogic/TeamShips.h"
#include "Common/Replay/ReplayPlayback.h"
#include "Common/Replay/ReplayTimeline.h"
#include "GUIClient/Engine/VTObject.h"
#include "GUIClient/Gamelogic/Camera.h"
#include "GUIClient/Gamelogic/Hud.h"
#include "GUIClient/Gamelogic/WorldPass.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class SceneGraph;
class Transform;

/// `Veltra --replay RUN_FOLDER`: a recorded run played back with no server.
/// The recorded objects are players and projectiles of the client's world,
/// put where the timeline has them at the replay's time and drawn as in a
/// game, with the region map of that time as boxes, under a free camera.
/// Main thread only; the window must be open before init().
class ReplayView : public VTObject, public TeamShips {
public:
    /// Free camera: units per second, and the factor while shift is held.
    static constexpr float CameraSpeed = 60.0f;
    static constexpr float FastFactor = 6.0f;
    /// The keys, as the head-up display lists them at its foot.
    static constexpr char const* HelpLines[2] = {
        "P/space pause  +/- speed  N next split  C to the crowd  F2 boxes  F12 picture  Esc quit",
        "mouse look  W/S A/D R/F move  Q/E roll  shift fast  F1 frees the pointer"};

    /// `timeline` and `world`, where the recorded objects are put (neither
    /// owned), must outlive the view.
    ReplayView(ReplayTimeline const& timeline, SceneGraph& world);

    /// The sky, the models, the team ships and the keyboard; the camera
    /// looks at the first crowd of players.
    void init();
    /// One frame: input, camera, the replay's clock by `dt` seconds, the
    /// world at the new time, drawing and the head-up display.
    void frame(float dt);
    /// Space or P pauses, +/- change the speed, N jumps to the next split,
    /// C looks at the crowd, F2 shows or hides the boxes, F12 takes a
    /// screenshot, Escape ends the replay.
    void keyboardEvent(SDL_Event const& event) override;

    /// Mean and longest time one frame took to update and draw, in ms.
    double meanFrameMs() const { return frames ? totalFrameMs / static_cast<double>(frames) : 0.0; }
    double longestFrameMs() const { return longestMs; }
    uint64_t frameCount() const { return frames; }

private:
    /// Makes the scene's recorded objects those of the replay's time.
    void showObjectsAt(int64_t timeMs);
    void moveCamera(float dt);
    void lookAtCrowd();
    void render();
    void renderHud();
    /// The replay's own lines of the head-up display.
    void hudLines();

    ReplayTimeline const& timeline;
    SceneGraph& world;
    ReplayPlayback playback;
    Camera camera;
    std::unordered_map<uint64_t, Transform*> shown;  ///< recorded objects in the world (not owned)
    WorldPass pass;
    bool showRegions = true;
    bool screenshotAsked = false;
    bool endReported = false;
    Hud::FpsMeter fps;
    uint64_t frames = 0;
    double totalFrameMs = 0.0;
    double longestMs = 0.0;
};
