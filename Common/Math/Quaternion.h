#pragma once
#include "Common/Math/Vector3.h"

#include <string>

class Matrix3;

/// Orientation as (w, x, y, z), scalar first. A rotation by angle a about the
/// unit axis n is (cos(a/2), n sin(a/2)). Products are Hamilton products:
/// (q * r).rotate(v) == q.rotate(r.rotate(v)). The wire lists x, y, z, w, so
/// conversions must go by component name, never by position.
class Quaternion {
public:
    float w = 1.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    /// The identity rotation.
    Quaternion() = default;
    Quaternion(float w_, float x_, float y_, float z_) : w(w_), x(x_), y(y_), z(z_) {}
    Quaternion(float w_, Vector3 const& v) : w(w_), x(v.x), y(v.y), z(v.z) {}
    /// Shortest-arc rotation taking the direction of a to that of b (normalised).
    /// Opposite directions give half a turn about an axis perpendicular to a;
    /// a zero vector gives the identity.
    Quaternion(Vector3 const& a, Vector3 const& b);

    Quaternion operator+(Quaternion const& o) const { return Quaternion(w + o.w, x + o.x, y + o.y, z + o.z); }
    Quaternion operator-(Quaternion const& o) const { return Quaternion(w - o.w, x - o.x, y - o.y, z - o.z); }
    Quaternion operator*(float const& s) const { return Quaternion(w * s, x * s, y * s, z * s); }
    Quaternion operator-() const { return Quaternion(-w, -x, -y, -z); }
    /// Conjugate.
    Quaternion operator~() const { return Quaternion(w, -x, -y, -z); }
    /// Conjugate (same as operator~).
    Quaternion negation() const { return ~*this; }
    /// Hamilton product this x other: applies other first, then this.
    Quaternion operator*(Quaternion const& o) const;

    bool operator==(Quaternion const& o) const { return w == o.w && x == o.x && y == o.y && z == o.z; }
    bool operator!=(Quaternion const& o) const { return !(*this == o); }

    float lengthSquared() const { return w * w + x * x + y * y + z * z; }
    float length() const;
    float dotProduct(Quaternion const& o) const { return w * o.w + x * o.x + y * o.y + z * o.z; }
    static float dotProduct(Quaternion const& a, Quaternion const& b) { return a.dotProduct(b); }

    /// Unit length in place; a quaternion of length <= 1e-8 is left as it is.
    void normalise();

    /// angle in radians; the axis is used as given (pass a unit axis).
    static Quaternion FromAxisAngle(float angle, Vector3 const& axis);
    /// Angles in degrees; result normalised.
    static Quaternion FromEuler(float a, float b, float c);

    /// n-th power of a unit quaternion. Anything within |w| >= 0.9999 of the
    /// identity yields the identity itself.
    Quaternion exponentiation(int n) const;

    /// Spherical interpolation that takes the short way round; not renormalised.
    static Quaternion Slerp(Quaternion const& q1, Quaternion const& q2, float const& t);

    /// v rotated by this (assumed unit) quaternion.
    Vector3 rotate(Vector3 const& v) const;
    /// Rotation matrix, column-major as the renderer takes it.
    Matrix3 toRotationMatrix() const;

    /// "(%f, %f, %f, %f)" with w, x, y, z.
    std::string toString() const;
    /// toString() straight to standard output, no prefix, no newline.
    void print() const;
};

Quaternion operator*(float const& s, Quaternion const& q);
