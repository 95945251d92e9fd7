#include "Common/GameObjects/Player.h"

void Player::init() {
    Transform::type = SceneGraphType::Player;
    silenceTimer = 0.0f;
}

// Every networked object in the client is another program's: it is shown as predicted.
bool Player::followsPrediction() const { return true; }

void Player::realUpdate(float dt) {
    silenceTimer += dt;
    checkSilence();
    NetworkObject::realUpdate(dt);
}

// Only the server judges hits.
void Player::collisionResponse(CollisionObject*) {}
