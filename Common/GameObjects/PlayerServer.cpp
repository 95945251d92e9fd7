/*
 * Gives the server's side of the player. It sets a collision sphere and a respawned start, applies
 * boosters only to players it controls, and times out replicas for silence. Hits from other
 * shooters' projectiles are taken off health until death.
 */
#include "Common/GameObjects/Player.h"

#include "Common/GameObjects/Projectile.h"

void Player::init() {
    shotTimer = 0.0f;
    boosters = 0;
    setSphere(CollisionRadius);
    respawn();
    // respawn leaves isDead as it is, so the flag is cleared here after it.
    isDead = false;
    Transform::type = SceneGraphType::Player;
    silenceTimer = 0.0f;
}

bool Player::followsPrediction() const { return isReplica(); }

void Player::realUpdate(float dt) {
    if (!isReplica()) applyBoosters(dt);
    // Completes a death that happened before the client's endpoint was complete.
    if (isDead && !transferSent && endpointComplete())
        sendToCoordinator("Sending transfer control of (id:%llx) to coordinator from realUpdate\n");
    if (isReplica()) silenceTimer += dt;
    checkSilence();
    NetworkObject::realUpdate(dt);
}

void Player::collisionResponse(CollisionObject* other) {
    if (other->getType() != SceneGraphType::Projectile || isDead) return;
    auto* projectile = dynamic_cast<Projectile*>(other);
    if (!projectile || projectile->shooterId == id) return;
    health += HitDamage;
    if (health <= 0.0f) justDied();
}
