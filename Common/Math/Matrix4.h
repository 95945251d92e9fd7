#pragma once
#include "Common/Math/Matrix3.h"
#include "Common/Math/Vector3.h"

#include <string>

class Quaternion;

/// 4x4 float matrix, column-major: row r, column c is m[4c + r]; the
/// translation sits at indices 12, 13, 14.
class Matrix4 {
public:
    float m[16];

    /// Identity.
    Matrix4();
    /// Copies 16 floats in storage (column-major) order.
    explicit Matrix4(float const* values);
    /// Arguments in storage order, column by column.
    Matrix4(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7,
            float m8, float m9, float m10, float m11, float m12, float m13, float m14, float m15);
    /// The 3x3 block in rows/columns 0-2, no translation, m[15] = 1.
    explicit Matrix4(Matrix3 const& mat);

    /// Element in row r, column c.
    float at(int r, int c) const { return m[4 * c + r]; }

    Matrix4 operator*(Matrix4 const& o) const;
    /// Upper 3x3 block times v plus the translation; the bottom row is ignored.
    Vector3 operator*(Vector3 const& v) const;
    Matrix4 operator*(float s) const;
    Matrix4 operator+(Matrix4 const& o) const;
    Matrix4 operator-(Matrix4 const& o) const;

    Matrix4 transpose() const;
    /// Upper-left 3x3 block.
    Matrix3 toMat3() const;

    /// Writes the quaternion of the rotation in the upper-left block to *q.
    void CalcRotation(Quaternion* q) const;

    /// One "| %f | %f | %f | %f |" line per row, joined by newlines, none at the end.
    std::string toString() const;
    /// DebugPrint("%s\n") of toString().
    void print() const;
};

Matrix4 operator*(float s, Matrix4 const& mat);
