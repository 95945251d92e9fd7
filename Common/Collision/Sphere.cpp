/*
 * Sphere contact test with an optional contact point.
 */
#include "Common/Collision/Sphere.h"

bool Sphere::sphereSphere(Sphere const& a, Sphere const& b, Vector3* contact) {
    const float reach = a.radius + b.radius;
    // Squares avoid a root; radii 1 and 2 three apart touch, and 9 < 9 fails, so touching counts.
    if (reach * reach < a.center->distanceSquared(*b.center)) return false;
    if (contact) {
        Vector3 n = *b.center - *a.center;
        n.normalise();
        *contact = b.radius > a.radius ? *a.center + n * a.radius : *b.center - n * b.radius;
    }
    return true;
}
