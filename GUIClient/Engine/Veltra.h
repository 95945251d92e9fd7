#pragma once
#include "Common/Math/Vector3.h"
#include "GUIClient/Engine/Input/VT_InputHandler.h"
#include "GUIClient/Engine/VT_Skybox.h"
#include "GUIClient/Engine/VT_Window.h"

#include <memory>
#include <string>
#include <utility>

/// The client's engine: input, window and sky. One process-wide object, `VT`,
/// constructed before the program's main runs. Main thread only.
class Engine {
public:
    /// SDL, the 800 x 600 window and its GL state. Without SDL: "Couldn't
    /// initialize SDL: %s" on standard error and exit status 1; without a
    /// video mode exit status 2 (VT_Window).
    void init();
    /// How far the grabbed pointer moved since the last frame, in pixels;
    /// grabs and releases the pointer as the window gains and loses the
    /// input focus (see MouseLook).
    std::pair<float, float> getMouseDiff();
    /// Replaces the sky with one drawn from the texture `name`.
    void setSkyBox(std::string const& name);
    /// Draws the sky centred on `position`, if there is one.
    void drawSkybox(Vector3 const& position);

    VT_InputHandler input;  ///< first member: the engine is the input handler
    VT_Window window;
    std::unique_ptr<VT_Skybox> skybox;
};

extern Engine VT;
