/*
 * Implements the ship rules shared by both programs: respawn, death and its hand-off to the
 * coordinator, one frame of booster bits, the silence timeout and scoring. justDied and
 * applyBoosters set isDead, transferSent and transferReported. sendToCoordinator and the
 * per-program realUpdate read these flags to retry the hand-off until the world's network hooks
 * accept it. Construction is finished by the per-program init. Destruction tells the world's hooks
 * that the endpoint is going away.
 */
#include "Common/GameObjects/Player.h"

#include "Common/Debug/Debug.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/GameObjects/WorldNetworkHooks.h"
#include "Common/Gamelogic/General.h"
#include "Common/Scene/SceneGraph.h"

#include <algorithm>

Player::Player(unsigned int high, unsigned int low, Team::Team team_, float health_)
    : CollisionObject(high, low), CommEndpoint(CommEndpointTypes::Client), team(team_), health(health_) {
    init();
}

Player::Player(unsigned long long id_, Team::Team team_, float health_)
    : CollisionObject(id_), CommEndpoint(CommEndpointTypes::Client), team(team_), health(health_) {
    init();
}

// WorldNetworkHooks::of falls back to a default hooks object when the player has no world.
Player::~Player() { WorldNetworkHooks::of(world).wantToDeleteEndpoint(*this); }

bool Player::endpointComplete() const { return getUdpEndpoint() != nullptr && getTcpSocket() != nullptr; }

void Player::respawn() {
    health = FullHealth;
    velocity = Vector3();
    orientation = Quaternion();
    shotTimer = 0.0f;
    position = General::getInstance()->getCenterOfCurrentRegion();
}

void Player::sendToCoordinator(char const* message) {
    // Retried every frame while the message cannot be queued (no coordinator
    // connection): report the first attempt only, not thirty a second.
    if (!transferReported) DebugPrint(message, static_cast<unsigned long long>(id));
    transferReported = true;
    // The hooks' answer is kept; while it stays false, the server's realUpdate calls this again on
    // each frame.
    transferSent = WorldNetworkHooks::of(world).sendDeadPlayerToCoordinator(*this);
}

void Player::justDied() {
    if (isDead) return;
    isDead = true;
    velocity = Vector3();
    // Both flags are reset for each death, so this death's hand-off is retried until queued and
    // reported only once.
    transferSent = false;
    transferReported = false;
    if (endpointComplete())
        sendToCoordinator("Sending transfer control from (id:%llx) to coordinator from just died\n");
}

void Player::applyBoosters(float dt) {
    if (isDead) return;

    Vector3 thrust;
    if (boosters & Boosters::Forward) thrust.z += 1.0f;
    if (boosters & Boosters::Backward) thrust.z -= 1.0f;
    if (boosters & Boosters::Left) thrust.x -= 1.0f;
    if (boosters & Boosters::Right) thrust.x += 1.0f;
    if (boosters & Boosters::Up) thrust.y += 1.0f;
    if (boosters & Boosters::Down) thrust.y -= 1.0f;

    if (boosters & Boosters::Die) {
        justDied();
        // Dead from here on: the rest of this frame's bits (thrust, shots)
        // must not move or arm a dead ship, and the die bit is spent.
        boosters = 0;
        return;
    }

    if (boosters & Boosters::Brake) {
        // Speed drops by BrakeRate * dt but not below zero, and the direction is kept. For
        // example, 30 units/s braked for dt 0.1 becomes 29 units/s.
        const float speed = std::max(0.0f, velocity.length() - BrakeRate * dt);
        velocity.normalise();
        velocity = velocity * speed;
    }

    // Not scaled by dt: each frame carrying a thrust bit adds 1 unit/s.
    velocity += orientation.rotate(thrust);
    // The clamp keeps the direction. A velocity of length 60 becomes the same direction at length
    // 50.
    if (velocity.length() > TopSpeed) {
        velocity.normalise();
        velocity = velocity * TopSpeed;
    }

    shotTimer += dt;
    // A shot needs more than ShotInterval seconds since the last one and a world to attach to.
    // shotTimer keeps growing while Fire is off, so the first Fire after a pause shoots at once.
    if ((boosters & Boosters::Fire) && shotTimer > ShotInterval && world) {
        // The projectile carries the ship's own velocity plus ShotSpeed along the ship's rotated
        // local +z.
        const Vector3 muzzleVelocity = velocity + orientation.rotate(Vector3(0.0f, 0.0f, 1.0f)) * ShotSpeed;
        SceneObjectFactory::getInstance()->createAndAttachProjectile(*world, position, orientation, muzzleVelocity,
                                                                     team, 0, id);
        shotTimer = 0.0f;
    }
    // The bits act for one frame only; the next ClientUpdate must set them again to keep thrusting
    // or firing.
    boosters = 0;
}

void Player::checkSilence() {
    if (silenceTimer > SilenceLimitSeconds && id != 0) {
        DebugPrint("Removed PLAYER because we havn't heard from it in 15 sec (id:%llx)\n",
                   static_cast<unsigned long long>(id));
        if (world) world->addToRemoveList(this);
    }
}

void Player::addScore() {
    ++score;
    General* general = General::getInstance();
    // Any team other than Blue is counted on the red score.
    if (team == Team::Blue)
        ++general->blueTeamScore;
    else
        ++general->redTeamScore;
}
