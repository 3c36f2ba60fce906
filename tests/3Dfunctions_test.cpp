// Vector arithmetic on Vertex3D and KVPoint3D_<float>.
#include "3Dfunctions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Compares each component on its own within the tolerance. A tolerance of 0.0 demands exact
// equality, which holds here because the inputs are sums and products that are exact in binary.
void expectNear(Vertex3D v, Vertex3D expected, double tolerance) {
    EXPECT_NEAR(v.x, expected.x, tolerance);
    EXPECT_NEAR(v.y, expected.y, tolerance);
    EXPECT_NEAR(v.z, expected.z, tolerance);
}

// Pi to more digits than a double keeps, so kPi is the nearest double; the rotation and angle
// cases compare against its fractions.
constexpr double kPi = 3.14159265358979323846;

}  // namespace

TEST(Vertex3D, Arithmetic) {
    const Vertex3D a = Vertex3DMake(1.0, -2.0, 3.0);
    const Vertex3D b = Vertex3DMake(0.5, 4.0, -1.0);
    expectNear(Vector3DAdd(a, b), Vertex3DMake(1.5, 2.0, 2.0), 0.0);
    expectNear(Vector3DMultiplyWithConst(a, -2.0), Vertex3DMake(-2.0, 4.0, -6.0), 0.0);
    // The terms 0.5, -8 and -3 are exact in binary, so the sum -10.5 can be compared for exact
    // equality.
    EXPECT_EQ(Vector3DDotProduct(a, b), 0.5 - 8.0 - 3.0);
    Vertex3D f = a;
    Vector3DFlip(&f);
    expectNear(f, Vertex3DMake(-1.0, 2.0, -3.0), 0.0);
    // The root is taken in single precision.
    EXPECT_EQ(Vector3DMagnitude(Vertex3DMake(1.0, 1.0, 0.0)), static_cast<double>(std::sqrt(2.0f)));
    // 9 + 16 + 144 = 169, whose root 13 is exact even in single precision, so no tolerance is
    // needed.
    EXPECT_EQ(Vector3DMagnitude(Vertex3DMake(3.0, 4.0, 12.0)), 13.0);
    // Null pointers are passed only to show that flip and normalize tolerate them; nothing is
    // asserted.
    Vector3DFlip(nullptr);
    Vector3DNormalize(nullptr);
}

TEST(Vertex3D, NormalizeGivesAUnitVectorOrTheXAxis) {
    struct Case {
        Vertex3D v, expected;
    };
    // The zero vector has no direction and is expected to become the x axis; (3, 4, 0) has
    // magnitude 5, giving (0.6, 0.8, 0).
    const Case cases[] = {
        {Vertex3DMake(0, 0, 0), Vertex3DMake(1, 0, 0)},
        {Vertex3DMake(3, 4, 0), Vertex3DMake(0.6, 0.8, 0)},
        {Vertex3DMake(0, 0, -2), Vertex3DMake(0, 0, -1)},
    };
    for (const Case& c : cases) {
        Vertex3D v = c.v;
        Vector3DNormalize(&v);
        expectNear(v, c.expected, 1e-7);
    }
}

TEST(Vertex3D, RotationAboutAnAxisIsRightHanded) {
    struct Case {
        Vertex3D v;
        double angle;
        Vertex3D axis, expected;
    };
    const Case cases[] = {
        {Vertex3DMake(1, 0, 0), kPi / 2, Vertex3DMake(0, 0, 2), Vertex3DMake(0, 1, 0)},  // axis normalised first
        {Vertex3DMake(0, 1, 0), kPi / 2, Vertex3DMake(1, 0, 0), Vertex3DMake(0, 0, 1)},
        {Vertex3DMake(0, 0, 1), kPi / 2, Vertex3DMake(0, 1, 0), Vertex3DMake(1, 0, 0)},
        {Vertex3DMake(1, 2, 3), kPi, Vertex3DMake(0, 0, 1), Vertex3DMake(-1, -2, 3)},
        {Vertex3DMake(1, 2, 3), 0.0, Vertex3DMake(1, 1, 1), Vertex3DMake(1, 2, 3)},
    };
    // A quarter turn about +z takes x to y, about +x takes y to z, and about +y takes z to x; a
    // half turn about z negates x and y, and angle 0 leaves the vector unchanged.
    for (const Case& c : cases) {
        Vertex3D v = c.v;
        Vector3DRotateAroundVector(&v, c.angle, c.axis);
        expectNear(v, c.expected, 1e-6);
    }
}

TEST(Vertex3D, AngleBetweenVectors) {
    struct Case {
        Vertex3D a, b;
        double angle;
    };
    const Case cases[] = {
        {Vertex3DMake(1, 0, 0), Vertex3DMake(0, 5, 0), kPi / 2},
        {Vertex3DMake(1, 0, 0), Vertex3DMake(1, 1, 0), kPi / 4},
        // Parallel and opposite vectors whose rounded magnitudes carry the
        // cosine just past 1: the angle is still 0 (or pi), not a non-number.
        {Vertex3DMake(1, 0, 1), Vertex3DMake(3, 0, 3), 0.0},
        {Vertex3DMake(1, 0, 10), Vertex3DMake(2, 0, 20), 0.0},
        {Vertex3DMake(1, 0, 1), Vertex3DMake(-3, 0, -3), kPi},
    };
    for (const Case& c : cases) EXPECT_NEAR(Vector3DAngleBetweenVectors(c.a, c.b), c.angle, 1e-6);
    // A zero vector has no angle.
    EXPECT_TRUE(std::isnan(Vector3DAngleBetweenVectors(Vertex3DMake(0, 0, 0), Vertex3DMake(1, 0, 0))));
}

TEST(Vertex3D, AngleOfVectorSeenFromTheCamera) {
    // With z = 1, the components 1 and -1 give pi/4 and -pi/4, the sign following the component; a
    // vector straight along z gives (0, 0).
    const KVPoint_<double> a = calculateAngleOfVector(Vertex3DMake(1.0, -1.0, 1.0));
    EXPECT_NEAR(a.x, kPi / 4, 1e-12);
    EXPECT_NEAR(a.y, -kPi / 4, 1e-12);
    EXPECT_EQ(calculateAngleOfVector(Vertex3DMake(0.0, 0.0, 5.0)), KVPoint_<double>(0.0, 0.0));
}

TEST(KVPoint3D, DotAndCrossProducts) {
    const KVPoint3D_<float> x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    // x × y = z and its cyclic shifts confirm right-handed orientation; swapping the operands
    // flips the sign.
    EXPECT_EQ(calcCrossProduct(x, y), z);
    EXPECT_EQ(calcCrossProduct(y, z), x);
    EXPECT_EQ(calcCrossProduct(z, x), y);
    EXPECT_EQ(calcCrossProduct(y, x), KVPoint3D_<float>(0, 0, -1));
    const KVPoint3D_<float> a(1, 2, 3), b(4, -5, 6);
    EXPECT_EQ(calcDotProduct(a, b), 4.0f - 10.0f + 18.0f);
    // The components are 12 + 15 = 27, 12 - 6 = 6 and -5 - 8 = -13, small integers exact in float,
    // so exact comparison works, as it does for the zero dot products below.
    EXPECT_EQ(calcCrossProduct(a, b), KVPoint3D_<float>(2 * 6 - 3 * -5, 3 * 4 - 1 * 6, 1 * -5 - 2 * 4));
    // The cross product is perpendicular to both.
    EXPECT_EQ(calcDotProduct(calcCrossProduct(a, b), a), 0.0f);
    EXPECT_EQ(calcDotProduct(calcCrossProduct(a, b), b), 0.0f);
}
