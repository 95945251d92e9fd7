/*
 * Implements the column-major 4x4 matrix the same way as the 3x3 one: operators fill a fresh
 * matrix element by element through at(row, column) and m[4 * column + row]. The upper-left 3x3
 * block serves both toMat3 and CalcRotation, so the rotation ignores the translation in column 3.
 */
#include "Common/Math/Matrix4.h"

#include "Common/Debug/Debug.h"
#include "Common/Math/Quaternion.h"
#include "Common/Math/TextFormat.h"

#include <cstring>

Matrix4::Matrix4() : m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}

Matrix4::Matrix4(float const* values) { std::memcpy(m, values, sizeof m); }

Matrix4::Matrix4(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7,
                 float m8, float m9, float m10, float m11, float m12, float m13, float m14, float m15)
    : m{m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15} {}

// Each 3x3 column gains a zero in row 3, and column 3 becomes (0, 0, 0, 1), so the result
// translates nothing and acts on points exactly as mat does.
Matrix4::Matrix4(Matrix3 const& mat)
    : m{mat.m[0], mat.m[1], mat.m[2], 0, mat.m[3], mat.m[4], mat.m[5], 0,
        mat.m[6], mat.m[7], mat.m[8], 0, 0, 0, 0, 1} {}

Matrix4 Matrix4::operator*(Matrix4 const& o) const {
    Matrix4 r;
    for (int c = 0; c < 4; ++c) {
        for (int row = 0; row < 4; ++row) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += at(row, k) * o.at(k, c);
            r.m[4 * c + row] = sum;
        }
    }
    return r;
}

// v is taken as a point with w = 1, so m[12], m[13] and m[14] add the translation.
Vector3 Matrix4::operator*(Vector3 const& v) const {
    return Vector3(m[0] * v.x + m[4] * v.y + m[8] * v.z + m[12],
                   m[1] * v.x + m[5] * v.y + m[9] * v.z + m[13],
                   m[2] * v.x + m[6] * v.y + m[10] * v.z + m[14]);
}

Matrix4 Matrix4::operator*(float s) const {
    Matrix4 r;
    for (int i = 0; i < 16; ++i) r.m[i] = m[i] * s;
    return r;
}

Matrix4 Matrix4::operator+(Matrix4 const& o) const {
    Matrix4 r;
    for (int i = 0; i < 16; ++i) r.m[i] = m[i] + o.m[i];
    return r;
}

Matrix4 Matrix4::operator-(Matrix4 const& o) const {
    Matrix4 r;
    for (int i = 0; i < 16; ++i) r.m[i] = m[i] - o.m[i];
    return r;
}

Matrix4 Matrix4::transpose() const {
    Matrix4 r;
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) r.m[4 * c + row] = at(c, row);
    return r;
}

// Skips indices 3, 7, 11 (row 3) and 12 to 15 (column 3), keeping the remaining nine in
// column-major order.
Matrix3 Matrix4::toMat3() const {
    return Matrix3(m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]);
}

// The block goes to Matrix3::CalcRotation as it is, whose formulas hold for a pure rotation.
void Matrix4::CalcRotation(Quaternion* q) const { toMat3().CalcRotation(q); }

std::string Matrix4::toString() const {
    return MathText::format(
        "| %f | %f | %f | %f |\n| %f | %f | %f | %f |\n| %f | %f | %f | %f |\n| %f | %f | %f | %f |",
        m[0], m[4], m[8], m[12], m[1], m[5], m[9], m[13],
        m[2], m[6], m[10], m[14], m[3], m[7], m[11], m[15]);
}

// Unlike Matrix3::print, this appends a newline.
void Matrix4::print() const { DebugPrint("%s\n", toString().c_str()); }

Matrix4 operator*(float s, Matrix4 const& mat) { return mat * s; }
