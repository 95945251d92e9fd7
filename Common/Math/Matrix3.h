#pragma once
#include "Common/Math/Vector3.h"

#include <string>

class Quaternion;

/// 3x3 float matrix, column-major: row r, column c is m[3c + r], so the array
/// goes to an OpenGL-style pipeline as it is.
class Matrix3 {
public:
    float m[9];

    /// Identity.
    Matrix3();
    /// Copies 9 floats in storage (column-major) order.
    explicit Matrix3(float const* values);
    /// Arguments in storage order, column by column.
    Matrix3(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7, float m8);

    /// Element in row r, column c.
    float at(int r, int c) const { return m[3 * c + r]; }

    Matrix3 operator*(Matrix3 const& o) const;
    Vector3 operator*(Vector3 const& v) const;
    Matrix3 operator*(float s) const;
    Matrix3 operator+(Matrix3 const& o) const;
    Matrix3 operator-(Matrix3 const& o) const;

    Matrix3 transpose() const;

    /// Writes the quaternion of the rotation held in this matrix to *q.
    void CalcRotation(Quaternion* q) const;

    /// One "| %f | %f | %f |" line per row, joined by newlines, none at the end.
    std::string toString() const;
    /// DebugPrint("%s") of toString().
    void print() const;
};

Matrix3 operator*(float s, Matrix3 const& mat);
