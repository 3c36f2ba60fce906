// The gyro stabilizer: integration of rates into image displacement, restarts,
// sampling, the two bias calibrations and refused samples.
#include "Stabilizer.h"

#include "Settings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

KVVector3DDouble v(double x, double y, double z) { return KVVector3DDouble{x, y, z}; }

class StabilizerTest : public ::testing::Test {
protected:
    // The stabilizer keeps its state between calls of these free functions, so each test clears it
    // and starts with zero drift; the frame width 720, the x field of view 0.7 rad and the camera
    // at (0, -11) cm are the inputs of the expected displacements below.
    void SetUp() override {
        STclearAll();
        Settings::frameDimensions = KVSize_<int>(720, 1280);
        Settings::fieldOfView = KVPoint_<float>(0.7f, 1.0f);
        Settings::cameraLocationOnDevice = KVPoint_<float>(0.0f, -11.0f);
        STinit(v(0, 0, 0));
    }
};

TEST_F(StabilizerTest, RatesEqualToTheDriftMoveNothing) {
    // The integrated rate is the sample less the drift given to STinit, so twenty samples equal to
    // it leave angle and position exactly zero while countS still counts each one.
    STinit(v(0.02, -0.01, 0.005));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(STsetData(v(0.02, -0.01, 0.005), v(0, 0, 0), 0.1 * i, 250.0f));
    const STState s = STgetState();
    EXPECT_EQ(s.changeOfPosition, KVPoint_<float>(0, 0));
    EXPECT_EQ(s.totalAngle[0], 0.0);
    EXPECT_EQ(s.totalAngle[1], 0.0);
    EXPECT_EQ(s.countS, 20);
}

TEST_F(StabilizerTest, TheFirstSampleAfterAResetOnlyRecordsTheNextIntegrates) {
    STsetData(v(0.3, 0.1, 0), v(0, 0, 0), 1.0, 250.0f);
    STsetData(v(0.3, 0.1, 0), v(0, 0, 0), 1.1, 250.0f);
    // The reset drops the last time, so the 3.9 s gap up to 5.0 is never multiplied by a rate.
    STreset();
    ASSERT_TRUE(STsetData(v(0.0, 0.5, 0.0), v(0, 0, 0), 5.0, 250.0f));
    STState s = STgetState();
    EXPECT_EQ(s.changeOfPosition, KVPoint_<float>(0, 0)) << "recorded only";
    EXPECT_EQ(s.totalAngle[1], 0.0);
    ASSERT_TRUE(STsetData(v(0.0, 0.5, 0.0), v(0, 0, 0), 5.1, 250.0f));
    s = STgetState();
    // alpha_y = 0.5 * 0.1; rotation about y moves the image along x by
    // fx (tan T - tan 0) with fx = -(W / fov.x); the camera sits on x = 0.
    const float ay = static_cast<float>(0.5 * (5.1 - 5.0));
    EXPECT_NEAR(s.totalAngle[1], ay, 1e-7);
    // fx is about -1028.57 px per unit and tan 0.05 about 0.05004, so x moves about -51.47 px.
    const float fx = -(720.0f / 0.7f);
    EXPECT_NEAR(s.changeOfPosition.x, fx * std::tan(static_cast<double>(ay)), 1e-3);
    EXPECT_NEAR(s.changeOfPosition.y, 0.0f, 1e-6);
}

TEST_F(StabilizerTest, RollTurnsTheCameraOffsetIntoADisplacement) {
    STsetData(v(0, 0, 1.0), v(0, 0, 0), 0.0, 70.8f);  // k = 70.8 / 7.08 = 10
    STsetData(v(0, 0, 1.0), v(0, 0, 0), 0.1, 70.8f);
    const STState s = STgetState();
    // A roll of 0.1 rad swings the camera at (0, -11) cm to
    // (11 sin 0.1, -11 cos 0.1): it moves 1.09817 cm sideways and 0.05495 cm
    // towards the centre, times k.
    EXPECT_NEAR(s.changeOfPosition.x, 10.9817f, 1e-3);
    EXPECT_NEAR(s.changeOfPosition.y, 0.5495f, 1e-3);
    // Sampling with no delay reports the roll integrated so far: 1 rad/s over 0.1 s.
    EXPECT_NEAR(STsampleNow(0).rollAngle, 0.1f, 1e-6);
}

TEST_F(StabilizerTest, SamplingHandsOutTheAccumulationAndStartsANewOne) {
    STsetData(v(0.2, 0.2, 0), v(1, 2, 3), 0.0, 250.0f);
    STsetData(v(0.2, 0.2, 0), v(1, 2, 3), 0.1, 250.0f);
    STsetData(v(0.2, 0.2, 0), v(3, 2, 1), 0.2, 250.0f);
    // The shift is non-zero because 0.2 rad/s on x and y was integrated over two steps.
    const STUpdate u = STsampleNow(2);
    EXPECT_NE(u.imageShift.x, 0.0f);
    EXPECT_DOUBLE_EQ(u.meanAcceleration.x, 2.0) << "the samples since the last sampling, less the offset";
    EXPECT_EQ(STgetState().gyroSamplesDelay, 2);
    STsetData(v(0.2, 0.2, 0), v(0, 0, 0), 0.3, 250.0f);
    EXPECT_EQ(STgetState().accelerationCount, 1) << "the next sample starts a new accumulation";
    // A delay outside the ten stored rates is held to them.
    STsampleNow(50);
    EXPECT_EQ(STgetState().gyroSamplesDelay, 9);
    STsampleNow(-3);
    EXPECT_EQ(STgetState().gyroSamplesDelay, 0);
    // No sample since the sampling: the mean acceleration is zero, not 0 / 0.
    const STUpdate empty = STsampleNow(0);
    EXPECT_EQ(empty.meanAcceleration.x, 0.0);
}

TEST_F(StabilizerTest, SamplesWithoutANumberAreRefused) {
    STsetData(v(0.1, 0.1, 0), v(0, 0, 0), 0.0, 250.0f);
    const STState before = STgetState();
    // A NaN or infinite rate, time or scale is refused before it reaches the state: countS stays,
    // and the next finite sample still yields a finite position.
    EXPECT_FALSE(STsetData(v(NAN, 0, 0), v(0, 0, 0), 0.1, 250.0f));
    EXPECT_FALSE(STsetData(v(0, INFINITY, 0), v(0, 0, 0), 0.1, 250.0f));
    EXPECT_FALSE(STsetData(v(0, 0, 0), v(0, 0, 0), NAN, 250.0f));
    EXPECT_FALSE(STsetData(v(0, 0, 0), v(0, 0, 0), 0.1, NAN));
    EXPECT_EQ(STgetState().countS, before.countS);
    EXPECT_TRUE(STsetData(v(0.1, 0.1, 0), v(0, 0, 0), 0.1, 250.0f));
    EXPECT_TRUE(std::isfinite(STgetState().changeOfPosition.x));
}

TEST_F(StabilizerTest, SteadyCalibrationNeedsTwoHundredSteadySamplesAfterAReference) {
    // A change of exactly 0.1 is not steady: the count restarts there.
    EXPECT_EQ(STcalibrate(v(0.0, 0.0, 0), v(0, 0, 0), 0).done, 0);
    EXPECT_EQ(STcalibrate(v(0.1, 0.0, 0), v(0, 0, 0), 0).done, 0);
    EXPECT_EQ(STgetState().calibrateCount, 1);
    STCalibrationResult r;
    // x alternates 0.1 and 0.12, a change of 0.02 per step, so every sample is steady; the 200th
    // ends the calibration with the mean x 0.11 and the constant y -0.04 as drift, and the
    // acceleration's z of 1 kept in accelerationDriftTemp.
    for (int i = 0; i < 200; ++i) {
        r = STcalibrate(v(0.1 + (i % 2) * 0.02, -0.04, 0), v(0, 0, 1), 0);
        if (i < 199) {
            ASSERT_EQ(r.done, 0) << i;
        }
    }
    EXPECT_EQ(r.done, 1);
    EXPECT_NEAR(r.driftEstimate.x, 0.11, 1e-9);
    EXPECT_NEAR(r.driftEstimate.y, -0.04, 1e-9);
    EXPECT_NEAR(STgetState().accelerationDriftTemp[2], 1.0, 1e-12);
    EXPECT_EQ(STgetState().drift.x, r.driftEstimate.x);
}

TEST_F(StabilizerTest, AutomaticCalibrationHoldsSamplingUntilItsFirstPassEnds) {
    STsetData(v(0.3, 0.3, 0), v(0, 0, 0), 0.0, 250.0f);
    STsetData(v(0.3, 0.3, 0), v(0, 0, 0), 0.1, 250.0f);
    const STUpdate before = STsampleNow(0);
    STCalibrationResult r;
    int calls = 0;
    // STsetData gets 0.5 rad/s here, so an unchanged image shift while done is 0 shows sampling is
    // held rather than merely small.
    for (; calls < 500 && r.done == 0; ++calls) {
        r = STautoCalibrate(v(0.05, 0.02, 0), v(0, 0, 0), 0);
        STsetData(v(0.5, 0.5, 0), v(0, 0, 0), 0.2 + calls * 0.01, 250.0f);
        if (r.done == 0) {
            EXPECT_EQ(STsampleNow(0).imageShift, before.imageShift) << "held during the first pass";
        }
    }
    EXPECT_EQ(calls, 111) << "10 discarded, a reference, then 100 steady samples";
    EXPECT_NEAR(r.driftEstimate.x, 0.05, 1e-9);
    EXPECT_NEAR(r.driftEstimate.y, 0.02, 1e-9);
    // Refinement runs from now on without a division by zero or a non-number.
    for (int i = 0; i < 100; ++i) STautoCalibrate(v(0.05, 0.02, 0), v(0, 0, 0), 0);
    EXPECT_TRUE(std::isfinite(STgetState().drift.x));
    EXPECT_LT(STgetState().calibrationAccuracy, 0.1f) << "each 20 steady samples tighten the step";
}

TEST_F(StabilizerTest, TheAttitudeVariantSetsTheDisplacementFromTheStartAttitude) {
    STreset();
    // The first attitude after the reset is the start attitude and moves nothing; later calls set
    // the displacement from the difference to it.
    STsetAttitudeData(KVPoint3D_<float>(0.1f, 0.2f, 0), 0, 0);
    EXPECT_EQ(STgetState().changeOfPosition, KVPoint_<float>(0, 0));
    STsetAttitudeData(KVPoint3D_<float>(0.2f, 0.2f, 0), 0, 0);
    STsetAttitudeData(KVPoint3D_<float>(0.2f, 0.2f, 0), 0, 0);  // set, not added
    // This scale, 720 / (2 tan 0.35) ≈ 986.2 px, differs from the gyro tests' 720 / 0.7; a 0.1 rad
    // change of the first attitude component gives about -986.2 sin 0.1 ≈ -98.46 px on x.
    const double gx = 720 / (2 * std::tan(0.7 / 2));
    EXPECT_NEAR(STgetState().changeOfPosition.x, -gx * std::sin(0.1f), 1e-2);
    EXPECT_NEAR(STgetState().changeOfPosition.y, 0.0f, 1e-4);
}

}  // namespace
