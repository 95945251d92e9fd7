/*
 * Maps held keys and the left mouse button to booster bits, and throttles how often they go out by
 * summing frame times.
 */
#include "GUIClient/Gamelogic/Controls.h"

#include "Common/GameObjects/Player.h"

namespace Controls {

uint32_t controlBits(KeyQuery const& held, bool leftButton) {
    struct Binding {
        SDLKey key;
        uint32_t bit;
    };
    static constexpr Binding bindings[] = {
        {SDLK_w, Boosters::Forward}, {SDLK_s, Boosters::Backward}, {SDLK_d, Boosters::Left},
        {SDLK_a, Boosters::Right},   {SDLK_SPACE, Boosters::Up},   {SDLK_c, Boosters::Down},
        {SDLK_k, Boosters::Die},     {SDLK_r, Boosters::Brake},
    };
    uint32_t bits = 0;
    // Bits are OR-ed independently, so opposite keys held together, such as W and S, set both
    // bits.
    for (auto const& binding : bindings)
        if (held(binding.key)) bits |= binding.bit;
    if (leftButton) bits |= Boosters::Fire;
    return bits;
}

bool Throttle::frame(float dt) {
    totalTime += dt;
    if (totalTime < Interval) return false;
    // E.g. dt 0.03 then 0.03 sums to 0.06, so a message is due and the 0.01 past Interval is
    // dropped.
    totalTime = 0.0f;
    return true;
}

}  // namespace Controls
