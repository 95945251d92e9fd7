/*
 * Gives an object one sphere centred on its own position and tests two objects for contact; the
 * base response does nothing.
 */
#include "Common/Collision/CollisionObject.h"

void CollisionObject::setSphere(float radius) {
    if (shape != NoShape) return;
    sphere = std::make_unique<Sphere>(&position, radius);
    shape = SphereShape;
}

bool CollisionObject::collidesWith(CollisionObject const& other) const {
    if (!sphere || !other.sphere) return false;
    return sphere->collidesWith(*other.sphere);
}

void CollisionObject::collisionResponse(CollisionObject*) {}
