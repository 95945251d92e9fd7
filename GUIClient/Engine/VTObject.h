#pragma once
#include <SDL.h>

/// Anything that is told of key presses and releases (VT_InputHandler's
/// subscribers). Does nothing by default.
class VTObject {
public:
    virtual ~VTObject() = default;
    virtual void keyboardEvent(SDL_Event const& /*event*/) {}
};
