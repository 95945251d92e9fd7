#include "GUIClient/Engine/Veltra.h"

#include "Common/Debug/Debug.h"
#include "GUIClient/Engine/MouseLook.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

Engine VT;

namespace {
/// This platform has no multi-threaded OpenGL engine to switch on.
bool enableMultiThreadedGL() { return false; }
}  // namespace

void Engine::init() {
    // Only X11 gives SDL 1.2 an OpenGL window here. Without a display SDL
    // would otherwise fall back to a text-mode driver and fail later, at the
    // video mode; pinned, it fails here, where the cause is clear. A driver
    // the user names still wins.
    ::setenv("SDL_VIDEODRIVER", "x11", 0);
    if (SDL_Init(SDL_INIT_EVERYTHING) < 0) {
        std::fprintf(stderr, "Couldn't initialize SDL: %s\n", SDL_GetError());
        std::exit(1);
    }
    window.initAttr();
    window.createSDLWindow(800, 600, false);
    SDL_WM_SetCaption("Veltra", "Veltra");
    if (!enableMultiThreadedGL()) DebugPrint("Could not enable opengl-MT\n");
}

std::pair<float, float> Engine::getMouseDiff() {
    const Uint8 state = SDL_GetAppState();
    const Uint8 active = SDL_APPINPUTFOCUS | SDL_APPACTIVE;
    int x = 0;
    int y = 0;
    SDL_GetMouseState(&x, &y);
    // Outside the window SDL keeps the last place it saw the pointer in it:
    // no grab is tried then (another client, the window manager dragging the
    // window say, may hold the pointer, and SDL would wait for it).
    if (!input.mouseLook.grabbed() && !(state & SDL_APPMOUSEFOCUS)) x = y = -1;
    const MouseLook::Reading reading =
        input.mouseLook.frame((state & active) == active, x, y, window.width, window.height);
    // Grabbed and hidden, SDL keeps the pointer in the window and reports
    // motion relative to where it was, even where warps of a free pointer
    // are not honoured (X servers on Wayland).
    if (reading.grab) {
        SDL_WM_GrabInput(SDL_GRAB_ON);
        SDL_ShowCursor(SDL_DISABLE);
        DebugPrint("Mouse look: pointer held\n");
    }
    if (reading.release) {
        SDL_WM_GrabInput(SDL_GRAB_OFF);
        SDL_ShowCursor(SDL_ENABLE);
        DebugPrint("Mouse look: pointer free\n");
    }
    if (reading.warpToCentre)
        SDL_WarpMouse(static_cast<Uint16>(window.width / 2), static_cast<Uint16>(window.height / 2));
    return {reading.dx, reading.dy};
}

void Engine::setSkyBox(std::string const& name) { skybox = std::make_unique<VT_Skybox>(name); }

void Engine::drawSkybox(Vector3 const& position) {
    if (skybox) skybox->draw(position, window.zFar);
}
