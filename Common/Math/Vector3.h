#pragma once
#include <string>

/// Three 32-bit floats: positions, velocities, directions, region corners.
/// A plain value; no operation normalises implicitly except normalise().
class Vector3 {
public:
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    Vector3() = default;
    Vector3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    Vector3 operator+(Vector3 const& o) const { return Vector3(x + o.x, y + o.y, z + o.z); }
    Vector3 operator-(Vector3 const& o) const { return Vector3(x - o.x, y - o.y, z - o.z); }
    Vector3 operator-() const { return Vector3(-x, -y, -z); }
    /// Dot product.
    float operator*(Vector3 const& o) const { return dotProduct(o); }
    Vector3 operator*(float const& s) const { return Vector3(x * s, y * s, z * s); }

    Vector3& operator+=(Vector3 const& o);
    Vector3& operator-=(Vector3 const& o);
    Vector3& operator*=(float const& s);

    bool operator==(Vector3 const& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(Vector3 const& o) const { return !(*this == o); }
    /// Componentwise: every component strictly less. Not an ordering (no sorting/map keys).
    bool operator<(Vector3 const& o) const { return x < o.x && y < o.y && z < o.z; }
    /// Componentwise: every component strictly greater.
    bool operator>(Vector3 const& o) const { return x > o.x && y > o.y && z > o.z; }

    float lengthSquared() const { return x * x + y * y + z * z; }
    float length() const;
    float distanceSquared(Vector3 const& o) const { return (*this - o).lengthSquared(); }
    float distance(Vector3 const& o) const { return (*this - o).length(); }
    float dotProduct(Vector3 const& o) const { return x * o.x + y * o.y + z * o.z; }
    /// this x other (right-handed).
    Vector3 crossProduct(Vector3 const& o) const;

    /// a + (b - a) * t; t is not clamped.
    static Vector3 lerp(Vector3 const& a, Vector3 const& b, float t);

    /// Unit length in place; a vector of length <= 1e-8 is left as it is.
    void normalise();

    /// "(%f,%f,%f)".
    std::string toString() const;
    /// toString() straight to standard output, no prefix, no newline.
    void print() const;

    /// 0 -> x, 1 -> y, 2 -> z; any other index is reported and yields 0.
    float operator[](unsigned int i) const;
};

Vector3 operator*(float const& s, Vector3 const& v);

/// Unit normal of the triangle a, b, c: (a - b) x (a - c), normalised when it
/// is longer than 1e-8 (degenerate triangles give the raw cross product).
Vector3 ComputeNormal(Vector3 const& a, Vector3 const& b, Vector3 const& c);
