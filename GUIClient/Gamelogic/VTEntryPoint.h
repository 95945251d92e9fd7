#pragma once
#include "Common/Math/Quaternion.h"
#include "Common/Gamelogic/TeamShips.h"
#include "Common/Math/Vector3.h"
#include "GUIClient/Engine/VTObject.h"
#include "GUIClient/Gamelogic/Camera.h"
#include "GUIClient/Gamelogic/Controls.h"
#include "GUIClient/Engine/RegionBoxes.h"
#include "GUIClient/Gamelogic/Hud.h"
#include "GUIClient/Gamelogic/WorldPass.h"

#include <cstdint>
#include <string>
#include <vector>

class NetworkHelper;
class SceneGraph;

/// The graphical client's game: the two team ships, the camera that follows
/// and steers the own ship, the controls, the render step and the head-up
/// display. Main thread only.
class VTEntryPoint : public VTObject, public TeamShips {
public:
    /// Mouse look: radians of turn per pixel of movement per frame.
    static constexpr double MouseTurnPerPixel = -0.005;
    /// The camera sits this far from the own ship, in the ship's frame.
    static Vector3 cameraOffset() { return Vector3(0.0f, 2.0f, -5.0f); }
    static constexpr char const* HudFont = "arial.ttf";

    static VTEntryPoint* getInstance();

    /// The sky, the keyboard subscription and the two team ships, in the
    /// world set before (setWorld).
    void init();
    /// Mouse look, roll keys and, every 50 ms, a ClientUpdate to the master.
    void update(float dt);
    void updateMouse();
    /// Escape (pressed or released) stops the client; F1 lets the pointer go
    /// or takes it again; F2 shows or hides the region boxes; F12 asks for a
    /// screenshot of the next frame.
    void keyboardEvent(SDL_Event const& event) override;
    /// Applies the camera (see Camera::setCamera) and returns its position.
    Vector3 setCamera() { return camera.setCamera(); }
    void setCameraPosition(Vector3 const& position) { camera.setPosition(position); }
    void setCameraOrientation(Quaternion const& orientation) { camera.setOrientation(orientation); }
    /// If the own ship exists: applies this frame's turns to the camera,
    /// turns the ship to the camera's orientation (the one the controls
    /// carry) and puts the camera 2 above and 5 behind it.
    void followOwnShip();

    /// Sky and scene from the camera.
    void renderScene();
    /// The head-up display over it, with the markers of distant ships.
    void renderHud();
    void hud();
    /// If F12 asked for one: writes the frame just drawn to a PNG in the
    /// working directory and prints its name.
    void takeScreenshotIfAsked();

    void setNetworkHelper(NetworkHelper* value) { helper = value; }
    /// The world the game follows and draws (not owned); none until set.
    void setWorld(SceneGraph& value) { world = &value; }
    /// The boxes of the regions of the master and the watched servers, by
    /// server id, as they were named to the client.
    std::vector<RegionBoxes::Box> knownRegions() const;

    int64_t playerId = 0;
    Camera camera;
    Controls::Throttle throttle;  ///< its totalTime is the time since the last ClientUpdate

private:
    VTEntryPoint() = default;

    /// The own ship in the world, if it is there.
    Transform* ownShip() const;

    NetworkHelper* helper = nullptr;
    SceneGraph* world = nullptr;
    Hud::FpsMeter fps;
    WorldPass pass;
    bool showRegions = false;  ///< F2
    bool screenshotAsked = false;
};
