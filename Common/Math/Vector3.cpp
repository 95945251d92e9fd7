/*
 * Implements Vector3's out-of-line arithmetic. The triangle normal is built from subtraction, the
 * cross product and normalise. Text output goes through MathText::format, so large components are
 * not cut off.
 */
#include "Common/Math/Vector3.h"

#include "Common/Math/TextFormat.h"

#include <cmath>
#include <cstdio>

Vector3& Vector3::operator+=(Vector3 const& o) {
    x += o.x;
    y += o.y;
    z += o.z;
    return *this;
}

Vector3& Vector3::operator-=(Vector3 const& o) {
    x -= o.x;
    y -= o.y;
    z -= o.z;
    return *this;
}

Vector3& Vector3::operator*=(float const& s) {
    x *= s;
    y *= s;
    z *= s;
    return *this;
}

float Vector3::length() const { return std::sqrt(lengthSquared()); }

Vector3 Vector3::crossProduct(Vector3 const& o) const {
    // Right-handed: (1,0,0) x (0,1,0) gives (0*0-0*1, 0*0-1*0, 1*1-0*0) = (0,0,1).
    return Vector3(y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x);
}

Vector3 Vector3::lerp(Vector3 const& a, Vector3 const& b, float t) {
    return Vector3(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t);
}

void Vector3::normalise() {
    float const len = length();
    // The threshold keeps a zero vector from being divided by zero, so it stays (0,0,0) instead of
    // becoming NaN.
    if (len > 1e-8f) {
        x /= len;
        y /= len;
        z /= len;
    }
}

std::string Vector3::toString() const {
    return MathText::format("(%f,%f,%f)", x, y, z);
}

void Vector3::print() const {
    std::string const text = toString();
    std::fputs(text.c_str(), stdout);
}

float Vector3::operator[](unsigned int i) const {
    switch (i) {
    case 0: return x;
    case 1: return y;
    case 2: return z;
    default:
        std::printf("Index out of bounds (Vector3)\n");
        return 0.0f;
    }
}

Vector3 operator*(float const& s, Vector3 const& v) { return v * s; }

Vector3 ComputeNormal(Vector3 const& a, Vector3 const& b, Vector3 const& c) {
    Vector3 n = (a - b).crossProduct(a - c);
    n.normalise();
    return n;
}
