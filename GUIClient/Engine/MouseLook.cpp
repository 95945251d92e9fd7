#include "GUIClient/Engine/MouseLook.h"

namespace MouseLook {

void Tracker::motion(int x, int y, int xrel, int yrel) {
    if (warpPending && x == warpX && y == warpY) {
        warpPending = false;
        return;
    }
    if (!isGrabbed) return;
    sumX += xrel;
    sumY += yrel;
}

Reading Tracker::frame(bool active, int x, int y, int width, int height) {
    const int cx = width / 2;
    const int cy = height / 2;
    Reading reading;
    // Let go on purpose, the pointer stays free while the window keeps the
    // focus; once it comes back from elsewhere it is taken as usual.
    if (!active) letGo = false;
    if (!active || letGo) {
        reading.release = isGrabbed;
        isGrabbed = false;
        warpPending = false;
        sumX = sumY = 0;
        return reading;
    }
    if (!isGrabbed) {
        const bool inBody = x >= 0 && x < width && y > MenuBarRows && y < height;
        if (!inBody) return reading;
        // The way in (from the menu bar or another window) turns nothing.
        reading.grab = true;
        isGrabbed = true;
        sumX = sumY = 0;
    } else {
        reading.dx = static_cast<float>(sumX);
        reading.dy = static_cast<float>(sumY);
        sumX = sumY = 0;
    }
    // A warp onto the pointer's own place would cause no event to skip.
    if (x != cx || y != cy) {
        reading.warpToCentre = true;
        warpPending = true;
        warpX = cx;
        warpY = cy;
    }
    return reading;
}

}  // namespace MouseLook
