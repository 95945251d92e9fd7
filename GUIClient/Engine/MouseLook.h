#pragma once

/// The mouse look. While the window is active the pointer is grabbed and
/// hidden, and the view turns by the pointer's relative motion; the pointer
/// is put back at the window's centre after every frame that moved it, and
/// the motion that this warp itself causes is not counted. A pointer that
/// is not grabbed is left alone and turns nothing: without focus, and while
/// it is within the top 29 pixels (title and menu bar), where the grab does
/// not begin, so reaching for the menu does not take the pointer or spin the
/// ship. The player can also let the pointer go on purpose (while the window
/// holds the input, the desktop's keys do not reach the desktop) and take it
/// again.
namespace MouseLook {

/// Rows from the top edge where a free pointer is not grabbed.
constexpr int MenuBarRows = 29;

/// What the engine does with the pointer after a frame.
struct Reading {
    float dx = 0.0f;  ///< pixels of movement that turn the view
    float dy = 0.0f;
    bool grab = false;          ///< grab the input and hide the pointer now
    bool release = false;       ///< release it and show the pointer now
    bool warpToCentre = false;  ///< put the pointer back at the centre
};

/// The mouse look's state between frames. Main thread only.
class Tracker {
public:
    /// A motion event: the pointer is now at (x, y), having moved by (xrel,
    /// yrel). The event of our own warp lands on the warp's target: not counted.
    void motion(int x, int y, int xrel, int yrel);

    /// Once a frame, after its events: `active` is whether the window has
    /// the input focus; (x, y) is where the pointer is now.
    Reading frame(bool active, int x, int y, int width, int height);

    bool grabbed() const { return isGrabbed; }

    /// Lets the pointer go at the next frame, or takes it again there (as
    /// when the window gains the focus): a switch. Losing the focus ends
    /// the letting go.
    void toggleLetGo() { letGo = !letGo; }
    bool lettingGo() const { return letGo; }

private:
    bool isGrabbed = false;
    bool letGo = false;
    bool warpPending = false;
    int warpX = 0;
    int warpY = 0;
    long sumX = 0;
    long sumY = 0;
};

}  // namespace MouseLook
