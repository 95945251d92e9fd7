#pragma once

struct SDL_Surface;

/// The client's window and its OpenGL state: video mode, viewport, perspective
/// projection and the two lights. Main thread only.
class VT_Window {
public:
    /// Requests a 16-bit depth buffer and double buffering; before the window.
    void initAttr();
    /// Opens an OpenGL video mode of that size at the screen's colour depth.
    /// Without one: "Couldn't set %dx%d OpenGL video mode: %s" on standard
    /// error, SDL shut down, exit status 2.
    void createSDLWindow(int width, int height, bool fullscreen);
    /// Depth test, clear colour, viewport, projection and lights.
    void createOpenGLViewport();

    int width = 800;
    int height = 600;
    float zNear = 1.0f;
    /// Also the edge of the sky's cube.
    float zFar = 10000.0f;
    SDL_Surface* surface = nullptr;
    bool fullscreen = false;
    float fieldOfView = 60.0f;  ///< vertical, degrees
    float clearColour[4] = {0.0f, 0.0f, 0.0f, 1.0f};
};
