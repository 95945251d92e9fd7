/*
 * Tests two axis-aligned boxes for overlap by comparing their extents on each axis in turn.
 */
#include "Common/Collision/BoxCollision.h"

bool boxesCollide(Vector3 const& minA, Vector3 const& maxA, Vector3 const& minB, Vector3 const& maxB) {
    if (minA.x > maxB.x || minB.x > maxA.x) return false;
    if (minA.y > maxB.y || minB.y > maxA.y) return false;
    if (minB.z > maxA.z || minA.z > maxB.z) return false;
    return true;
}
