/*
 * Picks the health colour by a threshold and derives frames per second from millisecond
 * timestamps.
 */
#include "GUIClient/Gamelogic/Hud.h"

namespace Hud {

Colour healthColour(float health) { return health >= LowHealth ? Green : Red; }

float FpsMeter::frame(int64_t nowMs) {
    if (!started) {
        started = true;
        lastTime = nowMs;
    }
    // E.g. calls 20 ms apart give 50; on the first call the gap is zero, so it also gives
    // infinity.
    const float fps = 1.0f / static_cast<float>(nowMs - lastTime) * 1000.0f;
    lastTime = nowMs;
    return fps;
}

}  // namespace Hud
