#pragma once
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

/// A scripted pilot in place of mouse and keyboard: from the own ship's
/// position it chooses where to point the ship and which thrusters to fire,
/// as a player would with the camera and the keys.
class Pilot {
public:
    enum class Pattern {
        Idle,    ///< no thrust
        FlyTo,   ///< fly to `target` and hold there
        Orbit,   ///< circle `target` at `radius` in the x-z plane
        Wander,  ///< fly to random points inside the box `boxMin`-`boxMax`
    };

    struct Config {
        Pattern pattern = Pattern::Wander;
        Vector3 target{0.0f, 0.0f, 0.0f};
        float radius = 100.0f;
        Vector3 boxMin{-200.0f, -200.0f, -200.0f};
        Vector3 boxMax{200.0f, 200.0f, 200.0f};
        bool fire = false;
        /// Later targets: after that many seconds of steering, `target` becomes
        /// the point (in ascending order of time).
        std::vector<std::pair<float, Vector3>> route;
    };

    /// What to send: the orientation the ship turns to and the control bits.
    struct Command {
        Quaternion orientation;
        uint32_t bits = 0;
    };

    /// Distance at which a point counts as reached, beyond the braking distance.
    static constexpr float ArriveMargin = 15.0f;
    /// Brake deceleration of a ship (units per second, per second).
    static constexpr float BrakeRate = 10.0f;
    /// How far ahead on the circle an orbiting pilot aims, in radians.
    static constexpr float OrbitLead = 0.5f;

    Pilot(Config const& config, uint32_t seed);

    /// The command for a frame of `dt` seconds with the ship at `position`.
    Command steer(Vector3 const& position, float dt);
    /// Before the own ship is known: keep the last heading, no thrust.
    Command withoutShip() const;

    /// The point currently flown to.
    Vector3 const& currentTarget() const { return aim; }

    /// Parses "idle", "fly-to", "orbit" or "wander"; false for anything else.
    static bool parsePattern(std::string const& text, Pattern& out);

private:
    Command towards(Vector3 const& position, Vector3 const& point, bool holdThere);
    Vector3 randomPointInBox();

    Config config;
    std::mt19937 random;
    Vector3 aim;
    Vector3 lastPosition;
    bool hasLastPosition = false;
    float speed = 0.0f;
    Quaternion heading;
    float steered = 0.0f;    ///< seconds of steering so far
    size_t nextLeg = 0;      ///< first entry of the route not yet taken
};
