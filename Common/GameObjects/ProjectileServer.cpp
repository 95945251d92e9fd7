/*
 * Gives projectiles the server's collision sphere and decides which hits stop them. A stopping hit
 * broadcasts the destroy before the projectile queues its own removal.
 */
#include "Common/GameObjects/Projectile.h"

#include "Common/GameObjects/Ship.h"
#include "Common/GameObjects/WorldNetworkHooks.h"
#include "Common/Scene/SceneGraph.h"

void Projectile::init() { setSphere(CollisionRadius); }

bool Projectile::followsPrediction() const { return isReplica(); }

void Projectile::collisionResponse(CollisionObject* other) {
    // shooterId 0 means "no shooter", not the id-0 team ships.
    if (shooterId != 0 && other->id == shooterId) return;
    bool stopped = false;
    if (other->getType() == SceneGraphType::Player) {
        stopped = true;
    } else if (other->getType() == SceneGraphType::Ship) {
        auto* ship = dynamic_cast<Ship*>(other);
        // A failed cast or a ship of the projectile's own team lets it pass.
        stopped = ship && ship->team != team;
    }
    if (!stopped) return;
    // The destroy is sent at once, while the removal itself waits for the world's remove list.
    WorldNetworkHooks::of(world).broadcastObjectDestroy(*this);
    if (world) world->addToRemoveList(this);
}
