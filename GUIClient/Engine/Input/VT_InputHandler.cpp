/*
 * Drains SDL's event queue each frame. It keeps a pressed flag per key code, passes every key
 * event to the subscribers, feeds mouse motion to the mouse look, and turns a quit event into a
 * scheduler stop.
 */
#include "GUIClient/Engine/Input/VT_InputHandler.h"

#include "Common/Engine/Helpers.h"
#include "GUIClient/Engine/VTObject.h"

namespace {
// Guards every keyState index: negative codes and codes at or beyond KeyCount are neither written
// nor read.
bool inTable(int key) { return key >= 0 && key < VT_InputHandler::KeyCount; }
}  // namespace

void VT_InputHandler::handleEvents() {
    SDL_Event event;
    while (SDL_PollEvent(&event)) handleEvent(event);
}

void VT_InputHandler::handleEvent(SDL_Event const& event) {
    switch (event.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            // Keys outside the table still reach the subscribers; only their state byte is
            // skipped.
            if (inTable(event.key.keysym.sym))
                keyState[static_cast<size_t>(event.key.keysym.sym)] = event.type == SDL_KEYDOWN ? 1 : 0;
            for (VTObject* subscriber : subscribers) subscriber->keyboardEvent(event);
            break;
        case SDL_MOUSEMOTION:
            mouseLook.motion(event.motion.x, event.motion.y, event.motion.xrel, event.motion.yrel);
            break;
        case SDL_QUIT:
            Helpers::stop();
            break;
        default:
            break;
    }
}

bool VT_InputHandler::isKeyPressed(SDLKey key) const {
    return inTable(key) && keyState[static_cast<size_t>(key)] != 0;
}

// Buttons are read live from SDL rather than from events, so each call reflects the state at that
// moment.
bool VT_InputHandler::isLMouseDown() const { return (SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON(1)) != 0; }
bool VT_InputHandler::isMMouseDown() const { return (SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON(2)) != 0; }
bool VT_InputHandler::isRMouseDown() const { return (SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON(3)) != 0; }

void VT_InputHandler::subscribeToKeyboardEvents(VTObject* subscriber) {
    // A null subscriber is ignored; a duplicate is kept and would be told about each event twice.
    if (subscriber) subscribers.push_back(subscriber);
}
