#pragma once

/// The pointer rule of the mouse look: the pointer is held at the window's
/// centre and each frame's movement away from it turns the view. Within the
/// top 29 pixels (title and menu bar) the pointer is left alone and counts as
/// centred, so reaching for the menu does not spin the ship.
namespace MouseLook {

/// Rows from the top edge where the pointer is neither read nor warped.
constexpr int MenuBarRows = 29;

struct Reading {
    float dx = 0.0f;
    float dy = 0.0f;
    bool warpToCentre = false;  ///< put the pointer back at the centre
};

/// The movement for a pointer at (x, y) in a window of that size; without
/// focus the pointer counts as centred.
Reading diff(bool focused, int x, int y, int width, int height);

}  // namespace MouseLook
