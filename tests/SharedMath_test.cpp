// Angle, distance and statistics functions.
#include "SharedMath.h"

#include "3Dfunctions.h"
#include "Settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Portrait 720 x 1280 frame, fov (1.0, 0.8) rad, screen 320 x 568 points,
// camera at (1, -2) cm.
void useReferenceDevice() {
    // The frame is passed as 1280 x 720 with portrait set after it; the angle cases read points in
    // a 720 x 1280 frame centred at (360, 640).
    KVDimensions d;
    d.device = KVSize_<int>(320, 568);
    d.frame = KVSize_<int>(1280, 720);
    d.display = KVSize_<int>(320, 568);
    Settings::setInitialSettings(d, KVPoint_<float>(1.0f, -2.0f), KVPoint_<float>(1.0f, 0.8f));
    Settings::setOrientation(OrientationPortrait);
}

}  // namespace

TEST(Angles, PointInFrameSeenFromTheCamera) {
    useReferenceDevice();
    struct Case {
        KVPoint_<float> p;
        double ax, ay;
    };
    // The two corners give equal and opposite angles, each half the field of view: 1.0 / 2 and 0.8
    // / 2.
    const Case cases[] = {
        {{360.0f, 640.0f}, 0.0, 0.0},    // the frame centre
        {{720.0f, 1280.0f}, 0.5, 0.4},   // the far corner: half the field of view
        {{0.0f, 0.0f}, -0.5, -0.4},
    };
    for (const Case& c : cases) {
        const KVPoint_<double> a = calculateAngleOfPointInFrame(c.p);
        EXPECT_NEAR(a.x, c.ax, 1e-6) << c.p.x;
        EXPECT_NEAR(a.y, c.ay, 1e-6) << c.p.y;
    }
}

TEST(Angles, ScreenPointsAndCentimetres) {
    useReferenceDevice();
    // At 0.01 cm per point, 3.2 cm is 320 points and (320, -100) points is (3.2, -1.0) cm.
    ILsetPointDensity(0.01f);
    EXPECT_FLOAT_EQ(ILgetPointDensity(), 0.01f);
    EXPECT_FLOAT_EQ(cmOnDeviceToPointsOnDevice(3.2f), 320.0f);
    const KVPoint_<double> cm = pointOnDeviceToCmOnDevice(KVPoint_<double>(320.0, -100.0));
    EXPECT_NEAR(cm.x, 3.2, 1e-6);
    EXPECT_NEAR(cm.y, -1.0, 1e-6);
    // The screen centre lies at minus the camera's position from the camera.
    const KVPoint_<double> centre = calculateVectorFromPercentageOnScreen(KVPoint_<double>(0.5, 0.5));
    EXPECT_NEAR(centre.x, -1.0, 1e-6);
    EXPECT_NEAR(centre.y, 2.0, 1e-6);
    // Each axis is the percentage times the 3.2 x 5.68 cm screen, less half of it, less the
    // camera's place: 3.2 - 1.6 - 1.0 = 0.6 and 0 - 2.84 + 2.0 = -0.84.
    const KVPoint_<double> corner = calculateVectorFromPercentageOnScreen(KVPoint_<double>(1.0, 0.0));
    EXPECT_NEAR(corner.x, 3.2 - (1.6 + 1.0), 1e-6);
    EXPECT_NEAR(corner.y, 0.0 - (2.84 - 2.0), 1e-6);
    // The density is shared state; setting it back keeps 0.01 out of later tests.
    ILsetPointDensity(0.0f);
}

TEST(Angles, TriangleRelations) {
    // A 3-4-5 right triangle.
    EXPECT_NEAR(calculateEdgeInFrontOfAngle(static_cast<float>(kPi / 2), 3.0f, 4.0f), 5.0f, 1e-5);
    EXPECT_NEAR(calculateEdgeInFrontOfAngle(0.0f, 3.0f, 4.0f), 1.0f, 1e-5);
    // The sine of the angle facing 3 is 3 sin(pi/2) / 5 = 0.6; with 6 it would be 1.2, outside the
    // arcsine's range.
    EXPECT_NEAR(calculateAngleInFrontOfEdge(3.0f, 5.0f, static_cast<float>(kPi / 2)), std::asin(0.6), 1e-6);
    EXPECT_TRUE(std::isnan(calculateAngleInFrontOfEdge(6.0f, 5.0f, static_cast<float>(kPi / 2))));  // no triangle

    // Projections of (0, 0, 4) with sides 3 and right angles: asin(3 / 5) both.
    const KVPoint_<double> a = calculateAnglesInFrontOfEdge(KVPoint_<double>(3.0, 3.0), KVPoint_<double>(kPi / 2, kPi / 2),
                                                            Vertex3DMake(0.0, 0.0, 4.0));
    EXPECT_NEAR(a.x, std::asin(0.6), 1e-6);
    EXPECT_NEAR(a.y, std::asin(0.6), 1e-6);
}

TEST(Angles, ObtuseAngleLineAndSign) {
    struct Obtuse {
        double a, expected;
    };
    // Acute angles map to their supplement with the same sign, larger ones come back unchanged,
    // and zero goes to +pi.
    const Obtuse obtuse[] = {
        {0.5, 3.14159265359 - 0.5}, {2.0, 2.0}, {-0.5, -3.14159265359 + 0.5}, {-2.0, -2.0}, {0.0, 3.14159265359},
    };
    for (const Obtuse& c : obtuse) EXPECT_DOUBLE_EQ(getObtuseAngle(c.a), c.expected) << c.a;

    // The result is (slope, intercept): (4 / 2, 1) through (0, 1) and (2, 5), and (-1 / 2, 2)
    // through (4, 0) and (2, 1).
    EXPECT_EQ(lineFromTwoPoints(KVPoint_<float>(0, 1), KVPoint_<float>(2, 5)), KVPoint_<float>(2, 1));
    EXPECT_EQ(lineFromTwoPoints(KVPoint_<float>(4, 0), KVPoint_<float>(2, 1)), KVPoint_<float>(-0.5f, 2.0f));
    EXPECT_TRUE(std::isinf(lineFromTwoPoints(KVPoint_<float>(1, 1), KVPoint_<float>(1, 5)).x));

    struct Sign {
        float v;
        int expected;
    };
    // Both zeros and NaN give 0.
    const Sign signs[] = {{2.5f, 1}, {-0.1f, -1}, {0.0f, 0}, {-0.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const Sign& c : signs) EXPECT_EQ(sign(c.v), c.expected) << c.v;

    EXPECT_FLOAT_EQ(vectorMagnitude(KVPoint_<float>(3.0f, -4.0f)), 5.0f);
}

TEST(Statistics, MeanDeviationAndMovement) {
    const float a[] = {1, 2, 3, 10};
    // Deviations -3, -2, -1, 6 square to 50, and 50 / 4 = 12.5 has root 3.5355, so the spread
    // divides by n and is taken about whatever mean is passed.
    EXPECT_FLOAT_EQ(findAverageInArray(a, 4), 4.0f);
    EXPECT_NEAR(findStandardDeviationInArray(a, 4, 4.0f), 3.5355339f, 1e-6);
    EXPECT_FLOAT_EQ(findStandardDeviationInArray(a, 4, 0.0f), std::sqrt(114.0f / 4.0f));  // about the given mean

    struct Movement {
        std::vector<float> values;
        float expected;
    };
    // Positive when the minimum comes before the maximum, negative when after it; one value or
    // equal values give 0.
    const Movement cases[] = {
        {{1, 2, 3, 10}, 2.0f},   // 10 is a high outlier: span of 1..3, rising
        {{3, 2, 1}, -2.0f},      // the maximum first: a fall
        {{5, 5, 5}, 0.0f},
        {{7}, 0.0f},
        {{0, 4, 1, 3}, 4.0f},    // max at 1, min at 0
    };
    for (const Movement& c : cases)
        EXPECT_FLOAT_EQ(findMovementInArray(c.values.data(), static_cast<int>(c.values.size())), c.expected);
}

TEST(Statistics, EmptyInputsHaveNoMeanAndNoMovement) {
    const float a[] = {1};
    // Zero, negative or null input gives a NaN mean and deviation but 0 movement.
    EXPECT_TRUE(std::isnan(findAverageInArray(a, 0)));
    EXPECT_TRUE(std::isnan(findAverageInArray(nullptr, 3)));
    EXPECT_TRUE(std::isnan(findStandardDeviationInArray(a, -1, 0.0f)));
    EXPECT_EQ(findMovementInArray(a, 0), 0.0f);
    EXPECT_EQ(findMovementInArray(nullptr, 5), 0.0f);
    EXPECT_TRUE(std::isnan(findAverageInVector({}).x));
    EXPECT_TRUE(std::isnan(findStandardDeviationInVector({}, KVPoint_<float>()).y));
}

TEST(Statistics, PointVectors) {
    // x deviations -2, 0, 2 square to 8 and y deviations -1, -1, 2 to 6, each divided by the count
    // 3.
    const std::vector<KVPoint_<float>> points = {{0, 1}, {2, 1}, {4, 4}};
    const KVPoint_<float> mean = findAverageInVector(points);
    EXPECT_FLOAT_EQ(mean.x, 2.0f);
    EXPECT_FLOAT_EQ(mean.y, 2.0f);
    const KVPoint_<float> sd = findStandardDeviationInVector(points, mean);
    EXPECT_FLOAT_EQ(sd.x, std::sqrt(8.0f / 3.0f));
    EXPECT_FLOAT_EQ(sd.y, std::sqrt(6.0f / 3.0f));
}
