/*
 * Keeps the installed draw hooks behind a pointer that starts at a static do-nothing instance.
 * Each game object's realDraw is routed to its matching hook.
 */
#include "Common/GameObjects/WorldDrawHooks.h"

#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/Ship.h"

namespace {
WorldDrawHooks defaults;
WorldDrawHooks* installed = &defaults;
}  // namespace

WorldDrawHooks& WorldDrawHooks::get() { return *installed; }

// Null restores the defaults, so get() never dereferences null.
void WorldDrawHooks::install(WorldDrawHooks* hooks) { installed = hooks ? hooks : &defaults; }

void Ship::realDraw() { WorldDrawHooks::get().drawShip(*this); }
void Player::realDraw() { WorldDrawHooks::get().drawPlayer(*this); }
void Projectile::realDraw() { WorldDrawHooks::get().drawProjectile(*this); }
