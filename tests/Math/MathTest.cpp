/*
 * Unit tests, written with GoogleTest, for the Vector3, Quaternion, Matrix3 and Matrix4 math
 * types: arithmetic, rotation, interpolation, conversion between forms, and text output. Helpers
 * in the anonymous namespace compare vectors and quaternions one component at a time within a
 * tolerance, and make normalised copies so that test inputs stay unchanged. Rotation tests
 * cross-check one operation against another: rotate against the matrix product, the quaternion
 * product against chained rotations, and CalcRotation against toRotationMatrix. Text tests compare
 * toString with the output of print, which TestSupport::captureStdout returns as a string, and
 * build the expected text with printf-style "%f" formatting.
 */
#include "Common/Math/Matrix3.h"
#include "Common/Math/Matrix4.h"
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"
#include "tests/Support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

namespace {
// Angles passed to FromAxisAngle and Slerp inputs are in radians, so quarter turns are written Pi
// / 2.
constexpr float Pi = 3.14159265358979f;
// Default absolute tolerance for float comparisons; enough for a few trigonometric steps on values
// near unit size.
constexpr float Tol = 1e-5f;

// Checks each component on its own, so one failing axis is reported by itself instead of hiding
// behind a single vector comparison.
void expectNear(Vector3 const& expected, Vector3 const& actual, float tol = Tol) {
    EXPECT_NEAR(expected.x, actual.x, tol);
    EXPECT_NEAR(expected.y, actual.y, tol);
    EXPECT_NEAR(expected.z, actual.z, tol);
}

// Signs are compared directly, so q and -q count as different here even though they are the same
// rotation; tests that accept either sign compare the absolute dot product instead.
void expectNear(Quaternion const& expected, Quaternion const& actual, float tol = Tol) {
    EXPECT_NEAR(expected.w, actual.w, tol);
    EXPECT_NEAR(expected.x, actual.x, tol);
    EXPECT_NEAR(expected.y, actual.y, tol);
    EXPECT_NEAR(expected.z, actual.z, tol);
}

namespace MathTestText {
// Formats one float the way the matrix text does, for building expected strings; the 128-byte
// buffer is large enough for -FLT_MAX in "%f" form.
std::string f(float v) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}
}  // namespace MathTestText

// Takes its argument by value, so the caller's vector keeps its length; zero and tiny vectors come
// back as they were, because normalise leaves them alone.
Vector3 unit(Vector3 v) {
    v.normalise();
    return v;
}
}  // namespace

// ---------------------------------------------------------------- Vector3

TEST(Vector3, DefaultsAndArithmetic) {
    EXPECT_EQ(Vector3(0, 0, 0), Vector3());
    Vector3 const a(1, 2, 3), b(4, -5, 6);
    EXPECT_EQ(Vector3(5, -3, 9), a + b);
    EXPECT_EQ(Vector3(-3, 7, -3), a - b);
    EXPECT_EQ(Vector3(-1, -2, -3), -a);
    // Between two Vector3s, operator* is the dot product: 1*4 + 2*(-5) + 3*6 = 12.
    EXPECT_FLOAT_EQ(4 - 10 + 18, a * b);
    EXPECT_FLOAT_EQ(a * b, a.dotProduct(b));
    EXPECT_EQ(Vector3(2, 4, 6), a * 2.0f);
    EXPECT_EQ(Vector3(2, 4, 6), 2.0f * a);
    EXPECT_FLOAT_EQ(14.0f, a.lengthSquared());
    EXPECT_FLOAT_EQ(std::sqrt(14.0f), a.length());
    // b - a = (3, -7, 3), so the squared distance is 9 + 49 + 9 = 67.
    EXPECT_FLOAT_EQ(9 + 49 + 9, a.distanceSquared(b));
    EXPECT_FLOAT_EQ(std::sqrt(67.0f), a.distance(b));
}

TEST(Vector3, CompoundOperatorsReturnTheVectorItself) {
    // Each compound operator must return a reference to v, so the chained call changes v itself:
    // (1,1,1) + (1,2,3) = (2,3,4), then times 2 gives (4,6,8).
    Vector3 v(1, 1, 1);
    (v += Vector3(1, 2, 3)) *= 2.0f;
    EXPECT_EQ(Vector3(4, 6, 8), v);
    (v -= Vector3(4, 6, 8)) += Vector3(1, 0, 0);
    EXPECT_EQ(Vector3(1, 0, 0), v);
}

TEST(Vector3, CrossProductIsRightHanded) {
    EXPECT_EQ(Vector3(0, 0, 1), Vector3(1, 0, 0).crossProduct(Vector3(0, 1, 0)));
    EXPECT_EQ(Vector3(1, 0, 0), Vector3(0, 1, 0).crossProduct(Vector3(0, 0, 1)));
    EXPECT_EQ(Vector3(0, 1, 0), Vector3(0, 0, 1).crossProduct(Vector3(1, 0, 0)));
    // (2*6 - 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6, -3).
    EXPECT_EQ(Vector3(-3, 6, -3), Vector3(1, 2, 3).crossProduct(Vector3(4, 5, 6)));
}

TEST(Vector3, LerpIsNotClamped) {
    Vector3 const a(0, 10, -2), b(10, 20, 2);
    EXPECT_EQ(a, Vector3::lerp(a, b, 0.0f));
    EXPECT_EQ(b, Vector3::lerp(a, b, 1.0f));
    expectNear(Vector3(5, 15, 0), Vector3::lerp(a, b, 0.5f));
    // t outside [0, 1] extrapolates: a + 2*(b - a) = (0,10,-2) + 2*(10,10,4) = (20, 30, 6).
    expectNear(Vector3(20, 30, 6), Vector3::lerp(a, b, 2.0f));
    expectNear(Vector3(-10, 0, -6), Vector3::lerp(a, b, -1.0f));
}

TEST(Vector3, NormaliseLeavesTinyAndZeroVectorsAlone) {
    Vector3 zero;
    zero.normalise();
    EXPECT_EQ(Vector3(), zero);  // no NaN from 0/0

    // A length of 1e-9 falls under normalise's cutoff, so the vector keeps its value instead of
    // being scaled up to unit length.
    Vector3 tiny(1e-9f, 0, 0);
    tiny.normalise();
    EXPECT_EQ(Vector3(1e-9f, 0, 0), tiny);

    // The length is 5, so normalising gives (3/5, 0, 4/5).
    Vector3 v(3, 0, 4);
    v.normalise();
    expectNear(Vector3(0.6f, 0, 0.8f), v);
}

TEST(Vector3, LessAndGreaterAreComponentwiseNotAnOrdering) {
    struct Case {
        Vector3 a, b;
        bool less, greater;
    };
    // a < b holds only when every component of a is strictly below the matching component of b,
    // and likewise for >; one equal or mixed component makes both false.
    Case const cases[] = {
        {{0, 0, 0}, {1, 1, 1}, true, false},
        {{2, 2, 2}, {1, 1, 1}, false, true},
        {{0, 0, 1}, {1, 1, 1}, false, false},  // one equal component
        {{1, 0, 0}, {1, 1, 1}, false, false},
        {{0, 2, 0}, {1, 1, 1}, false, false},  // mixed: neither
        {{1, 1, 1}, {1, 1, 1}, false, false},
        {{-5, -5, -5}, {-4, 0, 5}, true, false},
    };
    // SCOPED_TRACE puts the pair in any failure message, because the loop alone would not show
    // which case failed.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.a.toString() + " vs " + c.b.toString());
        EXPECT_EQ(c.less, c.a < c.b);
        EXPECT_EQ(c.greater, c.a > c.b);
    }
}

TEST(Vector3, IndexOperatorReportsOutOfRange) {
    Vector3 const v(7, 8, 9);
    EXPECT_EQ(7, v[0]);
    EXPECT_EQ(8, v[1]);
    EXPECT_EQ(9, v[2]);
    float got3 = -1, gotHuge = -1;
    std::string const out = TestSupport::captureStdout([&] {
        got3 = v[3];
        // The all-ones unsigned index checks that a very large index is reported as out of range,
        // just as 3 is.
        gotHuge = v[0xFFFFFFFFu];
    });
    EXPECT_EQ(0.0f, got3);
    EXPECT_EQ(0.0f, gotHuge);
    // Each bad access prints one line and yields 0, so two accesses give exactly two lines.
    EXPECT_EQ("Index out of bounds (Vector3)\nIndex out of bounds (Vector3)\n", out);
}

TEST(Vector3, TextForms) {
    Vector3 const v(1.5f, -2, 0);
    EXPECT_EQ("(1.500000,-2.000000,0.000000)", v.toString());
    // print writes exactly the toString text, with no newline after it.
    EXPECT_EQ(v.toString(), TestSupport::captureStdout([&] { v.print(); }));
}

TEST(Vector3, TextOfHugeComponentsIsNotCut) {
    Vector3 const v(-FLT_MAX, FLT_MAX, -FLT_MAX);
    std::string const text = v.toString();
    char expected[256];
    std::snprintf(expected, sizeof expected, "(%f,%f,%f)", -FLT_MAX, FLT_MAX, -FLT_MAX);
    EXPECT_GT(text.size(), 100u);  // longer than the classic fixed buffer
    EXPECT_EQ(std::string(expected), text);
}

TEST(Vector3, ComputeNormal) {
    // (a - b) x (a - c) with a=(0,0,0), b=(1,0,0), c=(0,1,0): (-1,0,0) x (0,-1,0) = (0,0,1)
    expectNear(Vector3(0, 0, 1), ComputeNormal(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0)));
    // (0,-5,0) x (-5,0,0) = (0, 0, -25), which normalises to (0, 0, -1); the swapped winding turns
    // the normal over.
    expectNear(Vector3(0, 0, -1), ComputeNormal(Vector3(0, 0, 0), Vector3(0, 5, 0), Vector3(5, 0, 0)));
    // Degenerate triangle: the raw (zero) cross product, no NaN.
    EXPECT_EQ(Vector3(), ComputeNormal(Vector3(1, 1, 1), Vector3(2, 2, 2), Vector3(3, 3, 3)));
}

// ---------------------------------------------------------------- Quaternion

TEST(Quaternion, ConstructorsAndComponentOrder) {
    // Default construction is the identity rotation, and the constructor takes w first, then x, y,
    // z.
    EXPECT_EQ(Quaternion(1, 0, 0, 0), Quaternion());
    Quaternion const q(0.1f, 0.2f, 0.3f, 0.4f);
    EXPECT_EQ(0.1f, q.w);
    EXPECT_EQ(0.2f, q.x);
    EXPECT_EQ(0.3f, q.y);
    EXPECT_EQ(0.4f, q.z);
    Vector3 v(2, 3, 4);
    // Scalar part first, then the vector part copied into x, y, z.
    EXPECT_EQ(Quaternion(1, 2, 3, 4), Quaternion(1.0f, v));
    EXPECT_EQ("(0.100000, 0.200000, 0.300000, 0.400000)", q.toString());
    EXPECT_EQ(q.toString(), TestSupport::captureStdout([&] { q.print(); }));
}

TEST(Quaternion, ComponentwiseOperatorsAndConjugate) {
    Quaternion const a(1, 2, 3, 4), b(5, 6, 7, 8);
    EXPECT_EQ(Quaternion(6, 8, 10, 12), a + b);
    EXPECT_EQ(Quaternion(-4, -4, -4, -4), a - b);
    EXPECT_EQ(Quaternion(2, 4, 6, 8), a * 2.0f);
    EXPECT_EQ(Quaternion(2, 4, 6, 8), 2.0f * a);
    EXPECT_EQ(Quaternion(-1, -2, -3, -4), -a);
    // ~ keeps w and negates the vector part; negation() is the same conjugate under another name.
    EXPECT_EQ(Quaternion(1, -2, -3, -4), ~a);
    EXPECT_EQ(~a, a.negation());
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a != a);
    EXPECT_FLOAT_EQ(5 + 12 + 21 + 32, a.dotProduct(b));
    EXPECT_FLOAT_EQ(a.dotProduct(b), Quaternion::dotProduct(a, b));
    // 1 + 4 + 9 + 16 = 30.
    EXPECT_FLOAT_EQ(30.0f, a.lengthSquared());
}

TEST(Quaternion, HamiltonProductBasisAndOrder) {
    Quaternion const i(0, 1, 0, 0), j(0, 0, 1, 0), k(0, 0, 0, 1);
    // The basis follows ij = k and ji = -k, which fixes which operand is on the left.
    EXPECT_EQ(k, i * j);
    EXPECT_EQ(-k, j * i);
    EXPECT_EQ(i, j * k);
    EXPECT_EQ(j, k * i);
    EXPECT_EQ(Quaternion(-1, 0, 0, 0), i * i);
    // Against the formula with all components non-zero.
    Quaternion const p(1, 2, 3, 4), q(5, 6, 7, 8);
    // w = 5 - 12 - 21 - 32 = -60, x = 6 + 10 + 24 - 28 = 12, y = 7 - 16 + 15 + 24 = 30, z = 8 + 14
    // - 18 + 20 = 24.
    EXPECT_EQ(Quaternion(-60, 12, 30, 24), p * q);
}

TEST(Quaternion, ProductAppliesRightOperandFirst) {
    Quaternion const q = Quaternion::FromAxisAngle(Pi / 2, Vector3(0, 0, 1));
    Quaternion const r = Quaternion::FromAxisAngle(Pi / 2, Vector3(1, 0, 0));
    Vector3 const samples[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.3f, -2, 5}};
    for (Vector3 const& v : samples) {
        SCOPED_TRACE(v.toString());
        // (q * r) must rotate by r first and then by q, matching the order of matrix products.
        expectNear(q.rotate(r.rotate(v)), (q * r).rotate(v));
    }
    // r first maps y to z, then q leaves z alone; the other order would give (-1,0,0)->... differently.
    expectNear(Vector3(0, 0, 1), (q * r).rotate(Vector3(0, 1, 0)));
}

TEST(Quaternion, FromAxisAngleRotates) {
    expectNear(Vector3(0, 1, 0), Quaternion::FromAxisAngle(Pi / 2, Vector3(0, 0, 1)).rotate(Vector3(1, 0, 0)));
    expectNear(Vector3(0, 0, 1), Quaternion::FromAxisAngle(Pi / 2, Vector3(1, 0, 0)).rotate(Vector3(0, 1, 0)));
    expectNear(Vector3(1, 0, 0), Quaternion::FromAxisAngle(Pi / 2, Vector3(0, 1, 0)).rotate(Vector3(0, 0, 1)));
    expectNear(Vector3(-2, 0, 0), Quaternion::FromAxisAngle(Pi, Vector3(0, 0, 1)).rotate(Vector3(2, 0, 0)));
    Quaternion const q = Quaternion::FromAxisAngle(Pi / 3, Vector3(0, 0, 1));
    // FromAxisAngle uses the half angle: Pi/3 about z gives (cos(Pi/6), 0, 0, sin(Pi/6)).
    expectNear(Quaternion(std::cos(Pi / 6), 0, 0, std::sin(Pi / 6)), q);
}

TEST(Quaternion, NormaliseLeavesZeroAlone) {
    Quaternion zero(0, 0, 0, 0);
    zero.normalise();
    EXPECT_EQ(Quaternion(0, 0, 0, 0), zero);
    // A pure scalar of 2 normalises to exactly the identity, so an exact comparison works here.
    Quaternion q(2, 0, 0, 0);
    q.normalise();
    EXPECT_EQ(Quaternion(), q);
}

TEST(Quaternion, ShortestArc) {
    struct Case {
        Vector3 a, b;
    };
    Case const cases[] = {
        {{1, 0, 0}, {0, 1, 0}},
        {{3, 0, 0}, {0, 0, 0.5f}},  // lengths do not matter
        {{1, 2, 3}, {-2, 0.5f, 1}},
        {{1, 1, 0}, {1, 1, 0}},
    };
    for (Case const& c : cases) {
        Vector3 a = c.a, b = c.b;
        SCOPED_TRACE(a.toString() + " -> " + b.toString());
        // The two-vector constructor builds the shortest-arc rotation from the direction of a to
        // the direction of b.
        Quaternion const q(a, b);
        EXPECT_NEAR(1.0f, q.length(), Tol);
        expectNear(unit(b), q.rotate(unit(a)));
    }
    Vector3 x(1, 0, 0), y(0, 2, 0);
    // x to y is a quarter turn about +z, so the half angle Pi/4 appears in w and z.
    expectNear(Quaternion(std::cos(Pi / 4), 0, 0, std::sin(Pi / 4)), Quaternion(x, y));
}

TEST(Quaternion, ShortestArcDegenerateInputsStayUnitRotations) {
    // The plain formula yields (0,0,0,0) for opposite directions and for a zero vector.
    Vector3 const opposite[][2] = {
        {{1, 0, 0}, {-1, 0, 0}},
        {{0, 3, 0}, {0, -1, 0}},
        {{1, 2, 3}, {-2, -4, -6}},
        {{0, 0, 1}, {0, 0, -5}},
    };
    for (auto const& pair : opposite) {
        SCOPED_TRACE(pair[0].toString());
        // Opposite directions have no single shortest arc, so any half-turn that maps a to b is
        // accepted; only the length and the mapped result are checked.
        Quaternion const q(pair[0], pair[1]);
        EXPECT_NEAR(1.0f, q.length(), Tol);
        expectNear(unit(pair[1]), q.rotate(unit(pair[0])));
        Vector3 const r = q.toRotationMatrix() * unit(pair[0]);
        expectNear(unit(pair[1]), r);  // the matrix agrees with rotate
    }
    // A zero vector on either side has no direction, and the constructor gives the identity.
    EXPECT_EQ(Quaternion(), Quaternion(Vector3(), Vector3(1, 0, 0)));
    EXPECT_EQ(Quaternion(), Quaternion(Vector3(1, 0, 0), Vector3()));
}

TEST(Quaternion, FromEulerIsInDegreesAndNormalised) {
    // Each angle alone turns about one axis: a about x, b about y, c about z.
    expectNear(Quaternion::FromAxisAngle(Pi / 2, Vector3(1, 0, 0)), Quaternion::FromEuler(90, 0, 0));
    expectNear(Quaternion::FromAxisAngle(Pi / 2, Vector3(0, 1, 0)), Quaternion::FromEuler(0, 90, 0));
    expectNear(Quaternion::FromAxisAngle(Pi / 2, Vector3(0, 0, 1)), Quaternion::FromEuler(0, 0, 90));
    // Against the formula with all three angles.
    float const h1 = 30 * 0.0174532925f / 2, h2 = 45 * 0.0174532925f / 2, h3 = 60 * 0.0174532925f / 2;
    float const c1 = std::cos(h1), c2 = std::cos(h2), c3 = std::cos(h3);
    float const s1 = std::sin(h1), s2 = std::sin(h2), s3 = std::sin(h3);
    Quaternion const q = Quaternion::FromEuler(30, 45, 60);
    expectNear(Quaternion(c1 * c2 * c3 - s1 * s2 * s3, c1 * s2 * s3 + s1 * c2 * c3,
                          c1 * s2 * c3 - s1 * c2 * s3, c1 * c2 * s3 + s1 * s2 * c3),
               q);
    EXPECT_NEAR(1.0f, q.length(), Tol);
}

TEST(Quaternion, ExponentiationNearIdentityGivesIdentity) {
    // |w| >= 0.9999 yields the identity whatever the rest is, even for n = 1.
    Quaternion const cases[] = {
        Quaternion(0.9999f, 0.01f, 0, 0),
        Quaternion(1, 0, 0, 0),
        Quaternion(-1, 0, 0, 0),
        Quaternion(0.99995f, 0, 0.5f, 0),
    };
    for (Quaternion const& q : cases) {
        SCOPED_TRACE(q.toString());
        // Both n = 1 and n = 5 are checked, so the identity comes from the near-identity test on w
        // and not from the exponent.
        EXPECT_EQ(Quaternion(), q.exponentiation(1));
        EXPECT_EQ(Quaternion(), q.exponentiation(5));
    }
}

TEST(Quaternion, ExponentiationPowers) {
    Quaternion const quarter = Quaternion::FromAxisAngle(Pi / 2, Vector3(0, 0, 1));
    expectNear(quarter, quarter.exponentiation(1));
    // Power 0 gives the identity and power 2 doubles the quarter turn to a half turn.
    expectNear(Quaternion(), quarter.exponentiation(0));
    expectNear(Quaternion::FromAxisAngle(Pi, Vector3(0, 0, 1)), quarter.exponentiation(2));
    Quaternion const eighth = Quaternion::FromAxisAngle(Pi / 4, unit(Vector3(1, 1, 0)));
    expectNear(eighth * eighth * eighth, eighth.exponentiation(3));
    // For a unit quaternion the inverse equals the conjugate, so power -1 must match ~eighth.
    expectNear(~eighth, eighth.exponentiation(-1));
}

TEST(Quaternion, SlerpNearlyEqualBranchReturnsQ) {
    Quaternion const q = Quaternion::FromAxisAngle(0.7f, unit(Vector3(1, 2, 3)));
    for (float t : {0.0f, 0.25f, 0.5f, 1.0f, 1.5f}) {
        SCOPED_TRACE(t);
        // t = 1.5 is included: with equal end points the result stays q even outside [0, 1].
        expectNear(q, Quaternion::Slerp(q, q, t));
    }
}

TEST(Quaternion, SlerpNearlyOppositeBranchReturnsMinusQ) {
    Quaternion const q = Quaternion::FromAxisAngle(0.7f, unit(Vector3(1, 2, 3)));
    for (float t : {0.0f, 0.25f, 0.5f, 1.0f}) {
        SCOPED_TRACE(t);
        // -q is the same rotation as q, and the dot product of -1 selects the branch that returns
        // the second end point unchanged.
        expectNear(-q, Quaternion::Slerp(q, -q, t));
    }
}

TEST(Quaternion, SlerpFollowsTheArc) {
    Vector3 const axis(0, 0, 1);
    Quaternion const a = Quaternion::FromAxisAngle(0, axis);
    Quaternion const b = Quaternion::FromAxisAngle(Pi / 2, axis);
    expectNear(a, Quaternion::Slerp(a, b, 0));
    expectNear(b, Quaternion::Slerp(a, b, 1));
    expectNear(Quaternion::FromAxisAngle(Pi / 4, axis), Quaternion::Slerp(a, b, 0.5f));
    // A quarter of the way along a Pi/2 arc is Pi/8 about the same axis.
    expectNear(Quaternion::FromAxisAngle(Pi / 8, axis), Quaternion::Slerp(a, b, 0.25f));
}

TEST(Quaternion, SlerpTakesTheShortWayRound) {
    // -b is the same rotation as b; slerping to it must pass through the same
    // rotations (up to sign), not the long way round.
    Vector3 const axis(0, 1, 0);
    Quaternion const a = Quaternion::FromAxisAngle(0.2f, axis);
    Quaternion const b = Quaternion::FromAxisAngle(1.4f, axis);
    for (float t : {0.25f, 0.5f, 0.75f}) {
        SCOPED_TRACE(t);
        Quaternion const direct = Quaternion::Slerp(a, b, t);
        Quaternion const viaNegated = Quaternion::Slerp(a, -b, t);
        // An absolute dot product of 1 means the two results are the same rotation up to sign,
        // which the rotated sample vector confirms.
        EXPECT_NEAR(1.0f, std::fabs(direct.dotProduct(viaNegated)), Tol);
        expectNear(direct.rotate(Vector3(1, 0, 0)), viaNegated.rotate(Vector3(1, 0, 0)));
    }
}

// ---------------------------------------------------------------- Matrices

TEST(Matrix3, RotationMatrixIsColumnMajorAndMatchesRotate) {
    Quaternion const q = Quaternion::FromAxisAngle(0.9f, unit(Vector3(1, -2, 0.5f)));
    Matrix3 const m = q.toRotationMatrix();
    // Column c holds the image of basis vector c.
    Vector3 const basis[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Storage is column-major: element (row r, column c) sits at m[3*c + r], so column c is the
    // image of basis vector c.
    for (int c = 0; c < 3; ++c) {
        Vector3 const img = q.rotate(basis[c]);
        EXPECT_NEAR(img.x, m.m[3 * c + 0], Tol);
        EXPECT_NEAR(img.y, m.m[3 * c + 1], Tol);
        EXPECT_NEAR(img.z, m.m[3 * c + 2], Tol);
    }
    Vector3 const v(0.3f, 4, -1);
    expectNear(q.rotate(v), m * v);
    // 90 deg about z: row 0 is (0, -1, 0), stored at m[0], m[3], m[6].
    Matrix3 const z90 = Quaternion::FromAxisAngle(Pi / 2, Vector3(0, 0, 1)).toRotationMatrix();
    // Column 0 is the image of x, (0,1,0), so m[1] = 1; column 1 is the image of y, (-1,0,0), so
    // m[3] = -1.
    EXPECT_NEAR(-1.0f, z90.m[3], Tol);
    EXPECT_NEAR(1.0f, z90.m[1], Tol);
}

TEST(Matrix3, CalcRotationRoundTripsInEveryBranch) {
    enum Branch { Trace, XLargest, ZLargest, YLargest };
    struct Case {
        char const* name;
        Branch branch;
        float angle;
        Vector3 axis;
    };
    // Angles near pi make the trace negative; the dominant axis picks the branch.
    Case const cases[] = {
        {"trace", Trace, 0.8f, {1, 2, 3}},
        {"x largest", XLargest, 3.0f, {0.9f, 0.3f, 0.2f}},
        {"z largest", ZLargest, 3.0f, {0.2f, 0.3f, 0.9f}},
        {"y largest", YLargest, 3.0f, {0.3f, 0.9f, 0.2f}},
        {"z ties y", ZLargest, Pi, {0, 1, 1}},  // R(2,2) == R(1,1) belongs to the z branch
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Quaternion const q = Quaternion::FromAxisAngle(c.angle, unit(c.axis));
        Matrix3 const m = q.toRotationMatrix();
        // Repeats CalcRotation's branch choice from the diagonal, so each case proves that it
        // reaches the branch it is meant to test.
        float const r00 = m.at(0, 0), r11 = m.at(1, 1), r22 = m.at(2, 2);
        bool const traceBranch = r00 + r11 + r22 > 0.0001f;
        bool const xBranch = !traceBranch && r00 > r11 && r00 > r22;
        // Tie example: axis (0,1,1)/sqrt 2 at angle Pi gives diagonal (-1, 0, 0); the trace is -1,
        // x is not largest, and 0 >= 0 selects z.
        bool const zBranch = !traceBranch && !xBranch && r22 >= r11;
        switch (c.branch) {
        case Trace: ASSERT_TRUE(traceBranch); break;
        case XLargest: ASSERT_TRUE(xBranch); break;
        case ZLargest: ASSERT_TRUE(zBranch); break;
        case YLargest: ASSERT_TRUE(!traceBranch && !xBranch && !zBranch); break;
        }
        // The all-zero start gives a dot product of 0, so a quaternion that CalcRotation never
        // wrote would fail the check.
        Quaternion back(0, 0, 0, 0);
        m.CalcRotation(&back);
        // Either sign of the recovered quaternion is accepted, because both give the same matrix.
        EXPECT_NEAR(1.0f, std::fabs(back.dotProduct(q)), 1e-4f) << back.toString() << " vs " << q.toString();
        Quaternion back4(0, 0, 0, 0);
        Matrix4(m).CalcRotation(&back4);
        // The 4x4 form built from m must recover exactly the same quaternion, bit for bit.
        EXPECT_EQ(back, back4);
    }
}

TEST(Matrix3, ProductComposesLikeQuaternions) {
    Quaternion const q = Quaternion::FromAxisAngle(0.5f, unit(Vector3(1, 0, 1)));
    Quaternion const r = Quaternion::FromAxisAngle(1.1f, unit(Vector3(0, 1, -1)));
    Matrix3 const product = q.toRotationMatrix() * r.toRotationMatrix();
    Matrix3 const expected = (q * r).toRotationMatrix();
    // Matrix products compose in the same order as quaternion products: q's matrix times r's
    // matrix applies r first.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(expected.m[i], product.m[i], Tol) << i;
}

TEST(Matrix3, ElementwiseTransposeAndText) {
    Matrix3 const a(1, 2, 3, 4, 5, 6, 7, 8, 9);  // columns (1,2,3), (4,5,6), (7,8,9)
    // at(row, column) reads m[3*column + row], so at(0,1) is the first entry of the second column,
    // 4.
    EXPECT_EQ(4, a.at(0, 1));
    float raw[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Matrix3 const fromArray(raw);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(a.m[i], fromArray.m[i]);
    Matrix3 const t = a.transpose();
    EXPECT_EQ(2, t.at(0, 1));
    EXPECT_EQ(4, t.at(1, 0));
    // a + 2a - a leaves 2a, which tests scalar multiplication from both sides and elementwise
    // addition and subtraction.
    Matrix3 const sum = a + 2.0f * a - a * 1.0f;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(2 * a.m[i], sum.m[i]);
    // The product is 1*column0 + 2*column1 + 3*column2.
    EXPECT_EQ(Vector3(1 + 8 + 21, 2 + 10 + 24, 3 + 12 + 27), a * Vector3(1, 2, 3));
    EXPECT_EQ("| 1.000000 | 4.000000 | 7.000000 |\n"
              "| 2.000000 | 5.000000 | 8.000000 |\n"
              "| 3.000000 | 6.000000 | 9.000000 |",
              a.toString());
    Matrix3 const identity;
    // Default construction is the identity: indices 0, 4 and 8 are the diagonal in a 3x3
    // column-major array.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(i % 4 == 0 ? 1.0f : 0.0f, identity.m[i]);
}

TEST(Matrix4, FromMatrix3AndTranslation) {
    Matrix3 const r = Quaternion::FromAxisAngle(Pi / 2, Vector3(0, 0, 1)).toRotationMatrix();
    Matrix4 m(r);
    // Indices 3, 7 and 11 are the bottom row of the first three columns, and 12 to 14 are the
    // translation column; all start at 0.
    for (int i : {3, 7, 11, 12, 13, 14}) EXPECT_EQ(0.0f, m.m[i]) << i;
    EXPECT_EQ(1.0f, m.m[15]);
    for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(r.at(row, c), m.at(row, c));
    m.m[12] = 10;
    m.m[13] = 20;
    m.m[14] = 30;
    m.m[3] = 99;  // bottom row is ignored when transforming a point
    // The rotation sends (1,0,0) to (0,1,0), and the translation adds (10,20,30), giving (10, 21,
    // 30).
    expectNear(Vector3(10, 21, 30), m * Vector3(1, 0, 0));
    Matrix3 const back = m.toMat3();
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r.m[i], back.m[i]);
}

TEST(Matrix4, ProductTransposeAndText) {
    Matrix4 translate;
    translate.m[12] = 1;
    translate.m[13] = 2;
    translate.m[14] = 3;
    Matrix4 const rotate(Quaternion::FromAxisAngle(Pi / 2, Vector3(0, 0, 1)).toRotationMatrix());
    // rotate first, then translate
    expectNear(Vector3(1, 3, 3), (translate * rotate) * Vector3(1, 0, 0));
    // The other order translates first to (2,2,3), then turns it about z to (-2, 2, 3).
    expectNear(Vector3(-2, 2, 3), (rotate * translate) * Vector3(1, 0, 0));

    Matrix4 const a(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    // Matrix4 is column-major too: at(row, column) reads m[4*column + row], so at(0,1) is 5.
    EXPECT_EQ(5, a.at(0, 1));
    EXPECT_EQ(2, a.transpose().at(0, 1));
    Matrix4 const sum = a + 2.0f * a - a * 1.0f;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(2 * a.m[i], sum.m[i]);
    EXPECT_EQ("| 1.000000 | 5.000000 | 9.000000 | 13.000000 |\n"
              "| 2.000000 | 6.000000 | 10.000000 | 14.000000 |\n"
              "| 3.000000 | 7.000000 | 11.000000 | 15.000000 |\n"
              "| 4.000000 | 8.000000 | 12.000000 | 16.000000 |",
              a.toString());
}

TEST(Matrices, PrintGoesThroughTheDiagnosticPrefix) {
    Matrix3 const m3;
    Matrix4 const m4;
    std::string const out3 = TestSupport::captureStdout([&] { m3.print(); });
    std::string const out4 = TestSupport::captureStdout([&] { m4.print(); });
    // Matrix3 print begins with the "id:" prefix and puts the matrix text after a "] " marker.
    EXPECT_EQ(0u, out3.find("id:")) << out3;
    EXPECT_NE(std::string::npos, out3.find("] " + m3.toString()));
    EXPECT_EQ(out3.size(), out3.find(m3.toString()) + m3.toString().size());  // no newline added
    // Unlike Matrix3, Matrix4 print ends its text with a single newline.
    EXPECT_EQ(out4.size(), out4.find(m4.toString()) + m4.toString().size() + 1);
    EXPECT_EQ('\n', out4.back());
}

TEST(Matrices, TextOfHugeElementsIsComplete) {
    Matrix4 m;
    for (float& e : m.m) e = -FLT_MAX;
    std::string const text = m.toString();
    // Each cell is "| " plus the value plus a space; each row closes with "|", and rows are joined
    // by '\n' with no newline at the end.
    std::string const cell = "| " + MathTestText::f(-FLT_MAX) + " ";
    std::string row;
    for (int c = 0; c < 4; ++c) row += cell;
    row += "|";
    EXPECT_EQ(row + "\n" + row + "\n" + row + "\n" + row, text);
}
