#pragma once
#include "GUIClient/Engine/MouseLook.h"

#include <SDL.h>

#include <array>
#include <cstdint>
#include <vector>

class VTObject;

/// Keyboard state, mouse buttons and keyboard subscribers over SDL 1.2's
/// events. handleEvents() once per frame takes every pending event: key
/// presses and releases update the key state and reach every subscriber, a
/// quit event (the window closed) stops the scheduler, mouse motion goes to
/// the mouse look.
///
/// Main thread only.
class VT_InputHandler {
public:
    /// SDL 1.2's key codes run from 0 to SDLK_LAST - 1.
    static constexpr int KeyCount = 323;
    static_assert(KeyCount == SDLK_LAST, "one state byte per SDL 1.2 key code");

    /// Takes every pending SDL event through handleEvent.
    void handleEvents();
    /// One event: key state first, then the subscribers in subscription order.
    void handleEvent(SDL_Event const& event);

    /// True while the key is held (false for codes outside the table).
    bool isKeyPressed(SDLKey key) const;
    /// SDL's current mouse-button mask: left bit 0, middle bit 1, right bit 2.
    bool isLMouseDown() const;
    bool isMMouseDown() const;
    bool isRMouseDown() const;

    /// `subscriber` (not owned) must outlive the handler or never be told again.
    void subscribeToKeyboardEvents(VTObject* subscriber);

    MouseLook::Tracker mouseLook;
    std::vector<VTObject*> subscribers;
    std::array<uint8_t, KeyCount> keyState{};
};
