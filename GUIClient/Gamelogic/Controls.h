#pragma once
#include <SDL.h>

#include <cstdint>
#include <functional>

/// The flying controls: which keys and buttons set which ClientUpdate bits,
/// and how often the bits go out.
namespace Controls {

/// True while the key is held.
using KeyQuery = std::function<bool(SDLKey)>;

/// W forward, S backward, D thrust along -x, A along +x, Space up, C down,
/// K die now, R brake, the left mouse button fire.
uint32_t controlBits(KeyQuery const& held, bool leftButton);

/// At most one control message per 50 ms: frame times add up, and once they
/// reach 50 ms a message is due and the sum starts again at 0 (the excess is
/// not carried over).
class Throttle {
public:
    static constexpr float Interval = 0.05f;  ///< seconds

    /// Adds a frame's dt; true when a message is due now.
    bool frame(float dt);

    float totalTime = 0.0f;
};

}  // namespace Controls
