/*
 * Runs the networked client's per-frame work. Mouse and roll keys turn the camera, and the
 * camera's orientation steers the own ship and is sent with the control bits at most every 50 ms.
 * followOwnShip keeps the camera behind that ship. Drawing goes through WorldPass, with region
 * boxes gathered from the master and the watched hosts, and the HUD shows fps, speed, health and
 * scores. The world and the network helper are set from outside; while they are absent, drawing
 * and sending are skipped.
 */
#include "GUIClient/Gamelogic/VTEntryPoint.h"

#include "ClientCommon/Network/ClientMessageDispatcher.h"
#include "ClientCommon/NetworkHelper.h"
#include "Common/Debug/Debug.h"
#include "Common/Engine/Helpers.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Scene/SceneGraph.h"
#include "GUIClient/Engine/ResourceManager.h"
#include "GUIClient/Engine/Screenshot.h"
#include "GUIClient/Engine/Veltra.h"
#include "GUIClient/GameObjects/ObjectAppearance.h"

#include <GL/gl.h>

#include <cstdio>

namespace {

std::string format(char const* pattern, double value) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

void colour(Hud::Colour const& c) { glColor3f(c.r, c.g, c.b); }

void text(std::string const& line, float x, float y) {
    ResourceManager::getInstance()->drawText(line, VTEntryPoint::HudFont, x, y);
}

}  // namespace

VTEntryPoint* VTEntryPoint::getInstance() {
    // Allocated on the first call and returned by every later one.
    static VTEntryPoint* instance = new VTEntryPoint();
    return instance;
}

void VTEntryPoint::init() {
    VT.setSkyBox("skybox.png");
    VT.input.subscribeToKeyboardEvents(this);

    // A function-local static, so the installed pointer stays valid after init returns.
    static ObjectAppearance appearance;
    WorldDrawHooks::install(&appearance);
    ObjectAppearance::precache();

    placeTeamShips(*world);
}

void VTEntryPoint::updateMouse() {
    const auto diff = VT.getMouseDiff();
    camera.yaw(static_cast<float>(diff.first * MouseTurnPerPixel));
    camera.pitch(static_cast<float>(diff.second * MouseTurnPerPixel));
}

void VTEntryPoint::update(float dt) {
    updateMouse();
    if (VT.input.isKeyPressed(SDLK_e)) camera.roll(dt);
    if (VT.input.isKeyPressed(SDLK_q)) camera.roll(-dt);
    // Turns are collected every frame, but controls go out only once the throttle reports 50 ms.
    if (!throttle.frame(dt)) return;
    const uint32_t bits =
        Controls::controlBits([](SDLKey key) { return VT.input.isKeyPressed(key); }, VT.input.isLMouseDown());
    // The orientation sent is the accumulated one; this frame's turns reach it only when
    // applyRotation runs, in followOwnShip or setCamera.
    if (helper) helper->sendControls(*camera.getOrientation(), bits);
}

void VTEntryPoint::keyboardEvent(SDL_Event const& event) {
    const SDLKey key = event.key.keysym.sym;
    if (key == SDLK_ESCAPE) Helpers::stop();
    // F12, F1 and F2 act only on key-down, so releasing the key does not toggle again.
    if (key == SDLK_F12 && event.type == SDL_KEYDOWN) screenshotAsked = true;
    if (key == SDLK_F1 && event.type == SDL_KEYDOWN) VT.input.mouseLook.toggleLetGo();
    if (key == SDLK_F2 && event.type == SDL_KEYDOWN) {
        showRegions = !showRegions;
        DebugPrint("Region boxes %s\n", showRegions ? "shown" : "hidden");
    }
}

Transform* VTEntryPoint::ownShip() const {
    // Id 0 means no id is known yet, and without a world there is nothing to look up.
    return playerId == 0 || !world ? nullptr : world->getOBjectById(playerId);
}

void VTEntryPoint::followOwnShip() {
    // The player id is taken from the network's node id on every call.
    if (helper) playerId = static_cast<int64_t>(helper->getNetwork().getNodeId());
    Transform* ship = ownShip();
    if (!ship) return;
    // The server sends the own ship only when its prediction drifts; it is
    // never stale while the master is there (UDP silence ends the client first).
    if (auto* player = dynamic_cast<Player*>(ship)) player->silenceTimer = 0.0f;
    // The ship turns with the view at once, as the controls being sent will
    // turn it on the server; its position stays the server's. The server's
    // own orientation comes only when its prediction drifts, or once a
    // second: drawn, it would let the ship slide off the view while turning.
    camera.applyRotation();
    ship->orientation = *camera.getOrientation();
    // E.g. with identity orientation the camera lands at ship + (0, 2, -5): 2 above and 5 back
    // along -z, since forward starts as +z.
    setCameraPosition(ship->position + ship->orientation.rotate(cameraOffset()));
}

void VTEntryPoint::renderScene() {
    if (!world) return;
    std::vector<RegionBoxes::Box> boxes;
    // Boxes are built only when shown; the null pointer below tells drawWorld to draw none.
    if (showRegions) boxes = knownRegions();
    // playerId is passed so that the own ship gets no distant marker.
    pass.drawWorld(*world, camera, playerId, showRegions ? &boxes : nullptr);
}

void VTEntryPoint::renderHud() {
    pass.drawOverlay(HudFont, [this] {
        // Red is the colour of the fps line; hud() sets its own colours for the later lines.
        glColor4f(1.0f, 0.0f, 0.0f, 1.0f);
        hud();
    });
}

void VTEntryPoint::hud() {
    // The fps line is drawn even without an own ship; everything after it needs a Player.
    text(format("fps: %.2f", fps.frame(Timer::getCurrentTime())), 0.0f, 0.0f);
    auto* player = dynamic_cast<Player*>(ownShip());
    if (!player) return;
    colour(Hud::White);
    text(format("speed: %.2f", player->getEstimatedVelocity().length()), 0.0f, 25.0f);
    colour(Hud::healthColour(player->health));
    // %% prints a literal percent sign after the health.
    text(format("health: %.2f%%", player->health), 0.0f, 50.0f);
    colour(Hud::White);
    text(std::to_string(player->score), 200.0f, 0.0f);
    General const* general = General::getInstance();
    colour(Hud::Red);
    text(std::to_string(general->redTeamScore), 200.0f, 25.0f);
    colour(Hud::Blue);
    text(std::to_string(general->blueTeamScore), 200.0f, 50.0f);
    colour(Hud::White);
    text(player->position.toString(), 250.0f, 0.0f);
}

std::vector<RegionBoxes::Box> VTEntryPoint::knownRegions() const {
    std::vector<RegionBoxes::Box> boxes;
    if (!helper) return boxes;
    auto add = [&boxes](watched_host const& host) {
        // A negative serverId is labelled UnknownServer instead of being cast to a huge unsigned
        // number.
        const uint32_t id = host.serverId >= 0 ? static_cast<uint32_t>(host.serverId) : RegionBoxes::UnknownServer;
        for (auto const& box : host.boxes) boxes.push_back({box.min, box.max, id});
    };
    add(helper->master);
    // Watched hosts are added only when the dispatcher is a ClientMessageDispatcher; otherwise
    // only the master's boxes appear.
    if (auto* dispatcher = dynamic_cast<ClientMessageDispatcher*>(helper->getNetwork().getDispatcher()))
        for (watched_host const& host : dispatcher->watchedHosts) add(host);
    return boxes;
}

void VTEntryPoint::takeScreenshotIfAsked() {
    if (!screenshotAsked) return;
    // The flag is cleared before saving, so a failed save is not retried on the next frame.
    screenshotAsked = false;
    const std::string name = Screenshot::save(VT.window.width, VT.window.height);
    if (name.empty())
        DebugPrint("Could not save the screenshot\n");
    else
        DebugPrint("Screenshot saved: %s\n", name.c_str());
}
