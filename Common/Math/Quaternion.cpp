/*
 * Implements the (w, x, y, z) quaternion's arithmetic and its conversions to and from rotations.
 * The shortest-arc constructor and FromEuler normalise their results, while Slerp, exponentiation
 * and rotate expect unit inputs. toRotationMatrix hands its result to the column-major Matrix3.
 */
#include "Common/Math/Quaternion.h"

#include "Common/Math/Matrix3.h"
#include "Common/Math/TextFormat.h"

#include <cmath>
#include <cstdio>

// Takes w = |a||b| + a·b and the axis a × b, which after normalising describes a turn by the angle
// between a and b. For example, a = (1,0,0) and b = (0,1,0) give (1, 0, 0, 1), normalised to
// (0.707, 0, 0, 0.707), a quarter turn about z.
Quaternion::Quaternion(Vector3 const& a, Vector3 const& b) {
    float const lengths = std::sqrt(a.lengthSquared() * b.lengthSquared());
    Vector3 const axis = a.crossProduct(b);
    w = lengths + a.dotProduct(b);
    x = axis.x;
    y = axis.y;
    z = axis.z;
    if (lengthSquared() <= 1e-12f * lengths * lengths) {
        // Degenerate: the formula gives (0, 0, 0, 0), which is no rotation at all.
        *this = Quaternion();
        if (lengths <= 1e-8f) return;  // a zero vector has no direction to turn
        // Opposite directions: half a turn about any axis perpendicular to a.
        Vector3 perpendicular = a.crossProduct(Vector3(1, 0, 0));
        // The first cross product is zero only when a lies along the x axis. For a = (2, 0, 0), a
        // × (0, 1, 0) = (0, 0, 2) is used instead, normalised to (0, 0, 1).
        if (perpendicular.lengthSquared() <= 1e-12f * a.lengthSquared())
            perpendicular = a.crossProduct(Vector3(0, 1, 0));
        perpendicular.normalise();
        *this = Quaternion(0.0f, perpendicular);
        return;
    }
    normalise();
}

Quaternion Quaternion::operator*(Quaternion const& o) const {
    return Quaternion(w * o.w - x * o.x - y * o.y - z * o.z,
                      w * o.x + x * o.w + y * o.z - z * o.y,
                      w * o.y + y * o.w + z * o.x - x * o.z,
                      w * o.z + z * o.w + x * o.y - y * o.x);
}

float Quaternion::length() const { return std::sqrt(lengthSquared()); }

void Quaternion::normalise() {
    float const len = length();
    if (len > 1e-8f) {
        w /= len;
        x /= len;
        y /= len;
        z /= len;
    }
}

Quaternion Quaternion::FromAxisAngle(float angle, Vector3 const& axis) {
    float const half = angle / 2.0f;
    float const s = std::sin(half);
    return Quaternion(std::cos(half), axis.x * s, axis.y * s, axis.z * s);
}

// Degrees become half-angles in radians, and their cosines and sines combine into one quaternion.
// The result is normalised afterwards so that rounding leaves it at unit length.
Quaternion Quaternion::FromEuler(float a, float b, float c) {
    float const toRad = 0.0174532925f;
    float const ha = a * toRad / 2.0f;
    float const hb = b * toRad / 2.0f;
    float const hc = c * toRad / 2.0f;
    float const c1 = std::cos(ha), c2 = std::cos(hb), c3 = std::cos(hc);
    float const s1 = std::sin(ha), s2 = std::sin(hb), s3 = std::sin(hc);
    Quaternion q(c1 * c2 * c3 - s1 * s2 * s3,
                 c1 * s2 * s3 + s1 * c2 * c3,
                 c1 * s2 * c3 - s1 * c2 * s3,
                 c1 * c2 * s3 + s1 * s2 * c3);
    q.normalise();
    return q;
}

Quaternion Quaternion::exponentiation(int n) const {
    // Near the identity sin(theta) is too small to divide by.
    if (std::fabs(w) >= 0.9999f) return Quaternion();
    // theta is half the rotation angle, so n times theta gives the n-fold rotation; k rescales the
    // vector part from length sin(theta) to sin(n theta).
    float const theta = std::acos(w);
    float const k = std::sin(n * theta) / std::sin(theta);
    return Quaternion(std::cos(n * theta), k * x, k * y, k * z);
}

Quaternion Quaternion::Slerp(Quaternion const& q1, Quaternion const& q2, float const& t) {
    float const eps = 1e-6f;
    float const c = q1.dotProduct(q2);
    float a;
    float b;
    // The sign of the dot product picks the short way round: once c falls below eps, q1 is used
    // negated. When the angle is too small for sin(theta) to be divided by, plain linear weights
    // take over.
    if (c >= eps) {
        if (1.0f - c > eps) {
            float const theta = std::acos(c);
            float const st = std::sin(theta);
            a = std::sin((1.0f - t) * theta) / st;
            b = std::sin(t * theta) / st;
        } else {
            a = 1.0f - t;
            b = t;
        }
    } else {
        if (c + 1.0f > eps) {
            // Negative weight on q1: the same as slerping from -q1, the short way round.
            float const theta = std::acos(-c);
            float const st = std::sin(theta);
            a = std::sin((t - 1.0f) * theta) / st;
            b = std::sin(t * theta) / st;
        } else {
            a = t - 1.0f;
            b = t;
        }
    }
    return q1 * a + q2 * b;
}

// Gives q v conj(q) for a unit q without forming two Hamilton products.
Vector3 Quaternion::rotate(Vector3 const& v) const {
    Vector3 const u(x, y, z);
    return v * (2.0f * w * w - 1.0f) + u * (2.0f * u.dotProduct(v)) + u.crossProduct(v) * (2.0f * w);
}

// Column 0 is the rotated x axis: for (0.707, 0, 0, 0.707), a quarter turn about z, it comes out
// as (0, 1, 0).
Matrix3 Quaternion::toRotationMatrix() const {
    // Arguments in storage order, column by column.
    return Matrix3(1 - 2 * y * y - 2 * z * z, 2 * x * y + 2 * w * z, 2 * x * z - 2 * w * y,
                   2 * x * y - 2 * w * z, 1 - 2 * x * x - 2 * z * z, 2 * y * z + 2 * w * x,
                   2 * x * z + 2 * w * y, 2 * y * z - 2 * w * x, 1 - 2 * x * x - 2 * y * y);
}

std::string Quaternion::toString() const {
    return MathText::format("(%f, %f, %f, %f)", w, x, y, z);
}

// Writes to standard output directly, whereas the matrices print through DebugPrint.
void Quaternion::print() const {
    std::string const text = toString();
    std::fputs(text.c_str(), stdout);
}

Quaternion operator*(float const& s, Quaternion const& q) { return q * s; }
