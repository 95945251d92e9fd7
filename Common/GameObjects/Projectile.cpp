/*
 * Builds projectiles as Projectile scene objects and counts down their lifetime after the base
 * network update.
 */
#include "Common/GameObjects/Projectile.h"

#include "Common/Scene/SceneGraph.h"

Projectile::Projectile(unsigned int high, unsigned int low) : CollisionObject(high, low) {
    type = SceneGraphType::Projectile;
    init();
}

Projectile::Projectile(unsigned long long id_) : CollisionObject(id_) {
    type = SceneGraphType::Projectile;
    init();
}

void Projectile::realUpdate(float dt) {
    NetworkObject::realUpdate(dt);
    lifetime -= dt;
    // Removal is only queued while the projectile belongs to a world.
    if (lifetime < 0.0f && world) world->addToRemoveList(this);
}
