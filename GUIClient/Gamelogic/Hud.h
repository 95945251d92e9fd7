#pragma once
#include <cstdint>

/// The pure parts of the head-up display.
namespace Hud {

struct Colour {
    float r, g, b;
    bool operator==(Colour const& o) const { return r == o.r && g == o.g && b == o.b; }
};

constexpr Colour Red{1.0f, 0.0f, 0.0f};
constexpr Colour Green{0.0f, 1.0f, 0.0f};
constexpr Colour White{1.0f, 1.0f, 1.0f};
constexpr Colour Blue{0.0f, 0.0f, 1.0f};

/// Health below 20 is shown in red, otherwise in green.
constexpr float LowHealth = 20.0f;
Colour healthColour(float health);

/// Frames per second from the wall-clock milliseconds of this and the
/// previous call; the first call counts from itself. Two calls within one
/// millisecond give infinity.
class FpsMeter {
public:
    float frame(int64_t nowMs);

private:
    bool started = false;
    int64_t lastTime = 0;
};

}  // namespace Hud
