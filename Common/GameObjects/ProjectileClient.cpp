#include "Common/GameObjects/Projectile.h"

void Projectile::init() {}

// Every networked object in the client is another program's: it is shown as predicted.
bool Projectile::followsPrediction() const { return true; }

void Projectile::collisionResponse(CollisionObject*) {}
