/*
 * Implements the column-major 3x3 matrix. The operators fill a fresh result element by element:
 * products and transpose read through at(row, column) and write straight into m[3 * column + row].
 * CalcRotation turns the matrix into a quaternion by picking one of four formulas. toString lists
 * the elements row by row, reading across the storage order.
 */
#include "Common/Math/Matrix3.h"

#include "Common/Debug/Debug.h"
#include "Common/Math/Quaternion.h"
#include "Common/Math/TextFormat.h"

#include <cmath>
#include <cstring>

Matrix3::Matrix3() : m{1, 0, 0, 0, 1, 0, 0, 0, 1} {}

// Copies exactly sizeof m bytes, so values must point at nine readable floats in column order.
Matrix3::Matrix3(float const* values) { std::memcpy(m, values, sizeof m); }

Matrix3::Matrix3(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7, float m8)
    : m{m0, m1, m2, m3, m4, m5, m6, m7, m8} {}

// Element (row, c) of the result is row `row` of this times column c of o, so (A * B) * v equals A
// * (B * v): B acts first.
Matrix3 Matrix3::operator*(Matrix3 const& o) const {
    Matrix3 r;
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) {
            float sum = 0.0f;
            for (int k = 0; k < 3; ++k) sum += at(row, k) * o.at(k, c);
            r.m[3 * c + row] = sum;
        }
    }
    return r;
}

// m[0], m[3], m[6] form row 0, so each output component is one row dotted with v.
Vector3 Matrix3::operator*(Vector3 const& v) const {
    return Vector3(m[0] * v.x + m[3] * v.y + m[6] * v.z,
                   m[1] * v.x + m[4] * v.y + m[7] * v.z,
                   m[2] * v.x + m[5] * v.y + m[8] * v.z);
}

Matrix3 Matrix3::operator*(float s) const {
    Matrix3 r;
    for (int i = 0; i < 9; ++i) r.m[i] = m[i] * s;
    return r;
}

Matrix3 Matrix3::operator+(Matrix3 const& o) const {
    Matrix3 r;
    for (int i = 0; i < 9; ++i) r.m[i] = m[i] + o.m[i];
    return r;
}

Matrix3 Matrix3::operator-(Matrix3 const& o) const {
    Matrix3 r;
    for (int i = 0; i < 9; ++i) r.m[i] = m[i] - o.m[i];
    return r;
}

Matrix3 Matrix3::transpose() const {
    Matrix3 r;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) r.m[3 * c + row] = at(c, row);
    return r;
}

void Matrix3::CalcRotation(Quaternion* q) const {
    if (q == nullptr) return;
    float R[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R[r][c] = at(r, c);
    // Divide by the largest of the four candidates so s never comes near zero.
    float const trace = R[0][0] + R[1][1] + R[2][2];
    // For a unit quaternion the trace equals 4w² - 1, so a positive trace means w is large. The
    // identity, for example, has trace 3, which gives s = 0.25, w = 1 and x, y, z all 0.
    if (trace > 0.0001f) {
        float const s = 0.5f / std::sqrt(trace + 1.0f);
        q->w = 0.25f / s;
        q->x = (R[2][1] - R[1][2]) * s;
        q->y = (R[0][2] - R[2][0]) * s;
        q->z = (R[1][0] - R[0][1]) * s;
    } else if (R[0][0] > R[1][1] && R[0][0] > R[2][2]) {
        float const s = 2.0f * std::sqrt(1.0f + R[0][0] - R[1][1] - R[2][2]);
        q->w = (R[2][1] - R[1][2]) / s;
        q->x = s / 4.0f;
        q->y = (R[0][1] + R[1][0]) / s;
        q->z = (R[0][2] + R[2][0]) / s;
    } else if (R[2][2] >= R[1][1]) {
        float const s = 2.0f * std::sqrt(1.0f + R[2][2] - R[0][0] - R[1][1]);
        q->w = (R[1][0] - R[0][1]) / s;
        q->x = (R[0][2] + R[2][0]) / s;
        q->y = (R[1][2] + R[2][1]) / s;
        q->z = s / 4.0f;
    } else {
        float const s = 2.0f * std::sqrt(1.0f + R[1][1] - R[0][0] - R[2][2]);
        q->w = (R[0][2] - R[2][0]) / s;
        q->x = (R[0][1] + R[1][0]) / s;
        q->y = s / 4.0f;
        q->z = (R[1][2] + R[2][1]) / s;
    }
}

std::string Matrix3::toString() const {
    return MathText::format("| %f | %f | %f |\n| %f | %f | %f |\n| %f | %f | %f |",
                            m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]);
}

void Matrix3::print() const { DebugPrint("%s", toString().c_str()); }

Matrix3 operator*(float s, Matrix3 const& mat) { return mat * s; }
