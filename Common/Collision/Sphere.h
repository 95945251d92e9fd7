#pragma once
#include "Common/Math/Vector3.h"

/// A bounding sphere that follows its object: the centre points at the
/// object's position (not owned), so moving the object moves the sphere.
class Sphere {
public:
    Sphere(Vector3 const* center, float radius) : center(center), radius(radius) {}

    bool collidesWith(Sphere const& other) const { return sphereSphere(*this, other, nullptr); }

    /// True when the spheres touch or overlap; then *contact (if given) is the
    /// point of the smaller sphere that faces the other.
    static bool sphereSphere(Sphere const& a, Sphere const& b, Vector3* contact);

    Vector3 const* center;
    float radius;
};
