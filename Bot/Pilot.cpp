/*
 * Turns the ship's position each frame into a command made of an orientation and control bits.
 * `steer` estimates speed from successive positions and advances the route by the time steered so
 * far. It then picks an aim point for the pattern and passes it to `towards`, which points the
 * heading at it and chooses thrust or brake from the braking distance. The heading persists
 * between calls, so Idle and `withoutShip` keep the last direction. Wander draws its aim points
 * from the seeded generator.
 */
#include "Bot/Pilot.h"

#include "Common/GameObjects/Player.h"

#include <cmath>

Pilot::Pilot(Config const& config_, uint32_t seed) : config(config_), random(seed) {
    // Wander starts at a random point in the box; every other pattern starts at the configured
    // target.
    aim = config.pattern == Pattern::Wander ? randomPointInBox() : config.target;
}

bool Pilot::parsePattern(std::string const& text, Pattern& out) {
    if (text == "idle") out = Pattern::Idle;
    else if (text == "fly-to") out = Pattern::FlyTo;
    else if (text == "orbit") out = Pattern::Orbit;
    else if (text == "wander") out = Pattern::Wander;
    else return false;
    return true;
}

Vector3 Pilot::randomPointInBox() {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Each axis maps a uniform value in [0,1) onto the box's span: with boxMin.x -200, boxMax.x
    // 200 and a draw of 0.25, x is -100.
    return Vector3(config.boxMin.x + unit(random) * (config.boxMax.x - config.boxMin.x),
                   config.boxMin.y + unit(random) * (config.boxMax.y - config.boxMin.y),
                   config.boxMin.z + unit(random) * (config.boxMax.z - config.boxMin.z));
}

Pilot::Command Pilot::withoutShip() const {
    Command command;
    command.orientation = heading;
    if (config.fire) command.bits |= Boosters::Fire;
    return command;
}

Pilot::Command Pilot::towards(Vector3 const& position, Vector3 const& point, bool holdThere) {
    const Vector3 way = point - position;
    const float distance = way.length();
    Command command;
    // Closer than 0.001 the direction is undefined, so the previous heading is kept.
    if (distance > 0.001f) heading = Quaternion(Vector3(0.0f, 0.0f, 1.0f), way);
    command.orientation = heading;
    // Thrust until the braking distance at the present speed is reached.
    const float brakingDistance = speed * speed / (2.0f * BrakeRate) + ArriveMargin;
    // Braking distance is v²/(2·BrakeRate) plus the margin: at speed 30 that is 900/20 + 15 = 60,
    // so the ship thrusts at 70 away and brakes at 50. Orbit and Wander pass false and always
    // thrust.
    if (!holdThere || distance > brakingDistance)
        command.bits |= Boosters::Forward;
    else
        command.bits |= Boosters::Brake;
    return command;
}

Pilot::Command Pilot::steer(Vector3 const& position, float dt) {
    // The first call has no previous position and a zero dt would divide by zero, so speed keeps
    // its old value then.
    if (hasLastPosition && dt > 0.0f) speed = (position - lastPosition).length() / dt;
    lastPosition = position;
    hasLastPosition = true;
    steered += dt;
    // Several due legs can be taken in one frame; the last one taken sets the target.
    while (nextLeg < config.route.size() && steered >= config.route[nextLeg].first)
        config.target = config.route[nextLeg++].second;

    Command command;
    switch (config.pattern) {
        case Pattern::Idle:
            command.orientation = heading;
            break;
        case Pattern::FlyTo:
            aim = config.target;
            command = towards(position, aim, true);
            break;
        case Pattern::Orbit: {
            const Vector3 offset = position - config.target;
            // Aims OrbitLead radians ahead of the ship's angle around the target. A ship at offset
            // (radius, 0, 0) has angle 0 and aims at angle 0.5 on the circle, at the target's
            // height.
            const float angle = std::atan2(offset.z, offset.x) + OrbitLead;
            aim = config.target + Vector3(std::cos(angle), 0.0f, std::sin(angle)) * config.radius;
            command = towards(position, aim, false);
            break;
        }
        case Pattern::Wander:
            // A new point is drawn once the ship is within braking distance plus margin, so it
            // turns before overshooting the old one.
            if ((aim - position).length() <= ArriveMargin + speed * speed / (2.0f * BrakeRate)) aim = randomPointInBox();
            command = towards(position, aim, false);
            break;
    }
    // Firing is added whatever the pattern, Idle included.
    if (config.fire) command.bits |= Boosters::Fire;
    return command;
}
