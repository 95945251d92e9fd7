#include "GUIClient/Engine/MouseLook.h"

namespace MouseLook {

Reading diff(bool focused, int x, int y, int width, int height) {
    const int cx = width / 2;
    const int cy = height / 2;
    Reading reading;
    if (focused && y > MenuBarRows) {
        reading.warpToCentre = true;
    } else {
        x = cx;
        y = cy;
    }
    reading.dx = static_cast<float>(x - cx);
    reading.dy = static_cast<float>(y - cy);
    return reading;
}

}  // namespace MouseLook
