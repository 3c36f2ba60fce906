// Iris-movement model: reference points, cm positions through the update
// filter it is handed, the first calls after a reset, the total on-screen movement and the
// landscape side bands. Also the low-pass value filter.
#include "interpreterClasses.h"

#include "Settings.h"
#include "filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr float kTol = 1e-4f;

// Both strips 80 x 40; their centres' midpoint is (215, 225).
TLUpdate eyes(KVPoint_<float> left, KVPoint_<float> right, float irisSize = 25.0f, int leftStatus = 3,
              int rightStatus = 3) {
    TLUpdate u;
    u.leftEye = left;
    u.rightEye = right;
    u.leftStrip = {100.0f, 200.0f};
    u.rightStrip = {250.0f, 210.0f};
    u.leftStripSize = u.rightStripSize = {80, 40};
    u.irisSize = irisSize;
    u.leftIrisStatus = leftStatus;
    u.rightIrisStatus = rightStatus;
    return u;
}

void expectPoint(KVPoint_<float> actual, float x, float y, float tol = kTol) {
    EXPECT_NEAR(actual.x, x, tol);
    EXPECT_NEAR(actual.y, y, tol);
}

class IrisMovementTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = {Settings::irisDiameterCm, Settings::eyeBallRadiusCm, Settings::fieldOfView,
                 Settings::frameDimensions, Settings::currentOrientation};
        Settings::irisDiameterCm = 1.25f;  // 25 px iris: 0.05 cm per pixel
        Settings::eyeBallRadiusCm = 1.27f;
        Settings::fieldOfView = {1.0f, 0.8f};
        Settings::frameDimensions = {480, 640};
        Settings::currentOrientation = OrientationPortrait;
    }
    void TearDown() override {
        Settings::irisDiameterCm = saved.irisCm;
        Settings::eyeBallRadiusCm = saved.eyeBall;
        Settings::fieldOfView = saved.fov;
        Settings::frameDimensions = saved.frame;
        Settings::currentOrientation = saved.orientation;
    }

    // One frame with the same update as raw and filtered.
    ILIris call(const TLUpdate& u) { return model.getIrisMovementCm(u, u, &il, &filter); }

    // A cm difference as the total on-screen movement scales it.
    double scaled(double cm) const { return cm * model.depthRatio / (0.5 * 1.27f); }

    struct Saved {
        float irisCm, eyeBall;
        KVPoint_<float> fov;
        KVSize_<int> frame;
        Orientation orientation;
    } saved{};
    IrisMovement model{true, false};
    ILUpdate il;
    // The update filter handed to the model: fresh, without tracker history,
    // it gates nothing.
    Filter filter;
};

// Positions are cm from a reference point midway between the strip centres;
// with one eye tracked, that eye's point moves to the strip edge facing the
// other eye.
TEST_F(IrisMovementTest, ReferencePointsFollowTheTrackingMode) {
    struct Case {
        IrisTrackingMode mode;
        KVPoint_<float> left, right, offset;
    };
    const std::vector<Case> cases = {
        {TrackingBothPaired, {1.0f, 1.0f}, {-1.0f, -0.5f}, {0.0f, 0.0f}},
        {TrackingBothSeparate, {1.0f, 1.0f}, {-1.0f, -0.5f}, {0.0f, 0.0f}},
        {TrackingLeftOnly, {2.75f, 1.25f}, {-1.0f, -0.5f}, {1.75f, 0.25f}},    // left point (180, 220)
        {TrackingRightOnly, {1.0f, 1.0f}, {-2.75f, -0.75f}, {1.75f, 0.25f}},  // right point (250, 230)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        IrisMovement m(true, false);
        m.setTrackingStatus(c.mode);
        ILUpdate v;
        const TLUpdate u = eyes({235.0f, 245.0f}, {195.0f, 215.0f});
        m.getIrisMovementCm(u, u, &v, &filter);
        expectPoint(v.leftIrisMovementCm, c.left.x, c.left.y);
        expectPoint(v.rightIrisMovementCm, c.right.x, c.right.y);
        expectPoint(m.referenceOffsetCm, c.offset.x, c.offset.y);
        // Back in frame pixels the eyes are where the tracker saw them.
        expectPoint(m.leftIrisFramePx, 235.0f, 245.0f, 1e-3f);
        expectPoint(m.rightIrisFramePx, 195.0f, 215.0f, 1e-3f);
        filter = Filter();
    }
}

// First call: movement (0, 0), total (0, 0), depthRatio taken. Second call:
// the start positions are taken, total (0, 0). Third call: the first total.
// After a reset the next call still measures from the old starts with the
// old depthRatio, and then clears them.
TEST_F(IrisMovementTest, FirstCallsAfterAResetAndTheTotalMovement) {
    ILIris r = call(eyes({235.0f, 245.0f}, {195.0f, 215.0f}));
    expectPoint(r.left, 0.0f, 0.0f);
    expectPoint(r.right, 0.0f, 0.0f);
    expectPoint(model.totalOnScreenMovement, 0.0f, 0.0f);
    const float depth25 = 480.0f / (2.0f * std::tan(0.5f) * 25.0f);
    EXPECT_FLOAT_EQ(model.depthRatio, depth25);
    EXPECT_EQ(model.firstFrame, 0);
    EXPECT_FALSE(model.leftStartSet);

    r = call(eyes({237.0f, 245.0f}, {197.0f, 215.0f}));
    expectPoint(r.left, 0.1f, 0.0f);
    expectPoint(r.right, 0.1f, 0.0f);
    expectPoint(model.totalOnScreenMovement, 0.0f, 0.0f);
    EXPECT_TRUE(model.leftStartSet && model.rightStartSet);
    EXPECT_NEAR(model.leftStartCm.x, 1.1, kTol);

    r = call(eyes({239.0f, 241.0f}, {199.0f, 211.0f}));
    expectPoint(r.left, 0.1f, 0.2f);  // y points upwards
    expectPoint(r.right, 0.1f, 0.2f);
    expectPoint(model.totalOnScreenMovement, static_cast<float>(scaled(0.1)), static_cast<float>(scaled(-0.2)), 1e-3f);

    model.reset();
    const double oldTotalScale = scaled(1.0);
    r = call(eyes({241.0f, 241.0f}, {199.0f, 211.0f}, 50.0f));  // 0.025 cm per pixel now
    expectPoint(r.left, 0.0f, 0.0f);
    // Left (0.65, 0.4) and right (-0.4, -0.35) against the starts (1.1, 1.0)
    // and (-0.9, -0.5), at the old depthRatio.
    expectPoint(model.totalOnScreenMovement, static_cast<float>((-0.45 + 0.5) / 2 * oldTotalScale),
                static_cast<float>((-0.6 + 0.15) / 2 * oldTotalScale), 1e-3f);
    EXPECT_FALSE(model.leftStartSet || model.rightStartSet);
    EXPECT_FLOAT_EQ(model.depthRatio, 480.0f / (2.0f * std::tan(0.5f) * 50.0f));
}

// A missing eye starts mirrored from the other one (the reference offset is
// 0 with both eyes tracked), keeps its position and moves by (0, 0); found
// again, its first movement is (0, 0) too.
TEST_F(IrisMovementTest, MissingEyeStartsFromTheOtherAndDoesNotMove) {
    struct Case {
        bool leftMissing;
        KVPoint_<float> leftStart, rightStart;
    };
    // The seen eye is at (1.1, 1.0) (left) or (-0.9, -0.5) (right).
    const std::vector<Case> cases = {{true, {0.9f, -0.5f}, {-0.9f, -0.5f}}, {false, {1.1f, 1.0f}, {-1.1f, -1.0f}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leftMissing ? "left missing" : "right missing");
        model = IrisMovement(true, false);
        filter = Filter();
        call(eyes({235.0f, 245.0f}, {195.0f, 215.0f}));
        const int ls = c.leftMissing ? -1 : 3;
        const int rs = c.leftMissing ? 3 : -1;
        ILIris r = call(eyes({237.0f, 245.0f}, {197.0f, 215.0f}, 25.0f, ls, rs));
        EXPECT_NEAR(model.leftStartCm.x, c.leftStart.x, kTol);
        EXPECT_NEAR(model.leftStartCm.y, c.leftStart.y, kTol);
        EXPECT_NEAR(model.rightStartCm.x, c.rightStart.x, kTol);
        EXPECT_NEAR(model.rightStartCm.y, c.rightStart.y, kTol);
        expectPoint(c.leftMissing ? r.left : r.right, 0.0f, 0.0f);
        expectPoint(c.leftMissing ? model.leftIrisFramePx : model.rightIrisFramePx, 0.0f, 0.0f);
        expectPoint(c.leftMissing ? r.right : r.left, 0.1f, 0.0f);

        // The seen eye moves alone: the total follows it.
        r = call(eyes({239.0f, 245.0f}, {199.0f, 215.0f}, 25.0f, ls, rs));
        EXPECT_NEAR(model.totalOnScreenMovement.x, scaled(0.1), 1e-3);
        // Found again: no movement for this frame.
        r = call(eyes({239.0f, 245.0f}, {199.0f, 215.0f}));
        expectPoint(c.leftMissing ? r.left : r.right, 0.0f, 0.0f);
    }
}

// In landscape frames an eye inside the distorted side band (25 % of the
// width, edge included) is left out of the total movement.
TEST_F(IrisMovementTest, LandscapeSideBandsLeaveEyesOutOfTheTotal) {
    struct Case {
        Orientation orientation;
        float leftX, rightX;  // the moving eye is the one at the band edge
        bool leftMoves;
        bool totalMoves;
    };
    const std::vector<Case> cases = {
        {OrientationPortrait, 160.0f, 300.0f, true, true},
        {OrientationLandscape, 160.0f, 300.0f, true, false},
        {OrientationLandscapeFlipped, 160.0f, 300.0f, true, false},
        {OrientationLandscape, 161.0f, 300.0f, true, true},
        {OrientationLandscape, 300.0f, 480.0f, false, false},
        {OrientationLandscape, 300.0f, 479.0f, false, true},
        {OrientationPortraitFlipped, 300.0f, 480.0f, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << " eyes " << c.leftX << ", " << c.rightX);
        Settings::currentOrientation = c.orientation;
        Settings::frameDimensions = {640, 480};
        model = IrisMovement(true, false);
        filter = Filter();
        call(eyes({c.leftX, 245.0f}, {c.rightX, 215.0f}));
        call(eyes({c.leftX, 245.0f}, {c.rightX, 215.0f}));
        const float dy = 20.0f;
        call(eyes({c.leftX, 245.0f + (c.leftMoves ? dy : 0.0f)}, {c.rightX, 215.0f + (c.leftMoves ? 0.0f : dy)}));
        EXPECT_EQ(std::fabs(model.totalOnScreenMovement.y) > 0.1f, c.totalMoves) << model.totalOnScreenMovement.y;
    }
}

// While the filter it is handed holds a movement, the model's position is the
// held one; handed no filter, the measured position passes as it is.
TEST_F(IrisMovementTest, PositionsComeBackFromTheFilterItIsHanded) {
    struct Case {
        const char* name;
        bool handed;
        float leftX;       // the left position (cm) the frame ends with
        float leftFrameX;  // and back in frame pixels
    };
    const Case cases[] = {
        {"handed the filter: held at the previous position", true, 1.0f, 235.0f},
        {"no filter: ungated", false, 1.2f, 239.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model = IrisMovement(true, false);
        filter = Filter();
        il = ILUpdate();
        Filter* handed = c.handed ? &filter : nullptr;
        TLUpdate u = eyes({235.0f, 245.0f}, {195.0f, 215.0f});
        filter.filterTLUpdate(u);
        model.getIrisMovementCm(u, u, &il, handed);
        u = eyes({239.0f, 245.0f}, {195.0f, 215.0f});  // left eye 0.2 cm to the right
        const TLUpdate filtered = filter.filterTLUpdate(u);
        model.getIrisMovementCm(u, filtered, &il, handed);
        expectPoint(il.leftIrisMovementCm, c.leftX, 1.0f);
        EXPECT_NEAR(model.leftPositionCm.x, c.leftX, kTol);
        expectPoint(model.leftIrisFramePx, c.leftFrameX, 245.0f, 1e-3f);
        if (c.handed) {
            EXPECT_TRUE(filter.blocked_cmDir_leftX);
            expectPoint(il.leftIrisMovementRawCm, 1.2f, 1.0f);
        }
    }
}

// No interpretation update, or no usable iris size: nothing is measured and
// nothing becomes a non-number.
TEST_F(IrisMovementTest, BadInputMeasuresNothing) {
    const TLUpdate u = eyes({235.0f, 245.0f}, {195.0f, 215.0f});
    ILIris r = model.getIrisMovementCm(u, u, nullptr, &filter);
    expectPoint(r.left, 0.0f, 0.0f);
    EXPECT_EQ(model.firstFrame, 1);

    for (const float bad : {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(testing::Message() << "iris size " << bad);
        model = IrisMovement(true, false);
        filter = Filter();
        call(eyes({235.0f, 245.0f}, {195.0f, 215.0f}, bad));  // first call: no depthRatio either
        EXPECT_EQ(model.depthRatio, 0.0f);
        call(u);
        call(eyes({237.0f, 245.0f}, {197.0f, 215.0f}));
        const KVPoint_<float> framePx = model.leftIrisFramePx;
        r = call(eyes({239.0f, 245.0f}, {199.0f, 215.0f}, bad));
        expectPoint(r.left, 0.0f, 0.0f);
        expectPoint(r.right, 0.0f, 0.0f);
        EXPECT_NEAR(model.leftPositionCm.x, 1.1, kTol);
        EXPECT_EQ(model.leftIrisFramePx, framePx);
        r = call(eyes({239.0f, 245.0f}, {199.0f, 215.0f}));
        expectPoint(r.left, 0.1f, 0.0f);
        EXPECT_TRUE(std::isfinite(model.totalOnScreenMovement.x));
        EXPECT_TRUE(std::isfinite(model.totalOnScreenMovement.y));
    }
}

TEST_F(IrisMovementTest, ConversionToFramePixels) {
    const TLUpdate u = eyes({0.0f, 0.0f}, {0.0f, 0.0f}, 50.0f, 3, -1);
    const ILIris r = model.convertIrisCmToIrisFramePx(u, Vertex3D{1.0, -0.5, 0.0}, Vertex3D{2.0, 2.0, 0.0},
                                                      {10.0f, 20.0f}, {30.0f, 40.0f});
    expectPoint(r.left, 50.0f, 0.0f);  // 40 px per cm
    expectPoint(r.right, 0.0f, 0.0f);  // status -1
    for (const KVPoint_<float>& p : r.spare) EXPECT_EQ(p, KVPoint_<float>());

    // A host that set the iris diameter to 0 cm: no scale, no non-numbers.
    Settings::irisDiameterCm = 0.0f;
    const ILIris none = model.convertIrisCmToIrisFramePx(u, Vertex3D{1.0, -0.5, 0.0}, Vertex3D{}, {10.0f, 20.0f},
                                                         {30.0f, 40.0f});
    expectPoint(none.left, 0.0f, 0.0f);
    const TLUpdate seen = eyes({235.0f, 245.0f}, {195.0f, 215.0f});
    call(seen);
    call(seen);
    EXPECT_TRUE(std::isfinite(model.leftIrisFramePx.x) && std::isfinite(model.leftIrisFramePx.y));
    EXPECT_TRUE(std::isfinite(model.totalOnScreenMovement.x));
}

// On-screen steps: (0, 0) while the first call is pending (accumulations
// untouched); then the step of the accumulated movement on the eyeball.
TEST_F(IrisMovementTest, OnScreenStepsFromAccumulatedMovement) {
    ILIris move;
    move.left = {0.1f, 0.2f};
    move.right = {-0.3f, 0.0f};
    model.leftOnScreenStep = {5.0f, 5.0f};
    model.calculateIrisMovementOnScreen(move, 25.0f);
    EXPECT_EQ(model.leftOnScreenStep, KVPoint_<float>());
    EXPECT_EQ(model.accumulatedLeftCm, KVPoint_<float>());

    // Worked figures: the iris turns on a radius of h = 0.635 cm (half the
    // 1.27 cm eyeball radius); an accumulated movement a puts it on screen at
    // a / sqrt(a^2 + h^2) times the depth ratio 10, and a step is that
    // position after the frame's movement less the one before it. Left x:
    // 10 * (0.2 / sqrt(0.04 + 0.403225) - 0.1 / sqrt(0.01 + 0.403225)).
    model.firstFrame = 0;
    model.depthRatio = 10.0f;
    model.calculateIrisMovementOnScreen(move, 25.0f);
    model.calculateIrisMovementOnScreen(move, 25.0f);
    expectPoint(model.accumulatedLeftCm, 0.2f, 0.4f);
    EXPECT_FLOAT_EQ(model.leftOnScreenStep.x, 1.4484927f);
    EXPECT_FLOAT_EQ(model.leftOnScreenStep.y, 2.3257755f);
    EXPECT_FLOAT_EQ(model.rightOnScreenStep.x, -2.5962357f);
    EXPECT_EQ(model.rightOnScreenStep.y, 0.0f);
}

// --- Low-pass value filter ---------------------------------------------------------------

TEST(KVLowPassFilter, ExponentialSmoothing) {
    struct Case {
        std::string name;
        float factor;
        std::vector<float> samples;
        std::vector<float> expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"factor 0.6", 0.6f, {10.0f, 10.0f}, {6.0f, 8.3999996f}},
        {"factor 1 passes samples", 1.0f, {3.0f, -7.5f, 0.25f}, {3.0f, -7.5f, 0.25f}},
        {"factor 0 never moves", 0.0f, {3.0f, -7.5f}, {0.0f, 0.0f}},
        {"non-finite samples are skipped", 0.6f, {10.0f, nan, inf, -inf, 10.0f}, {6.0f, 6.0f, 6.0f, 6.0f, 8.3999996f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVLowPassFilter f(c.factor);
        EXPECT_EQ(f.value, 0.0f);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            EXPECT_EQ(f.filterValue(c.samples[i]), c.expected[i]) << "sample " << i;
            EXPECT_EQ(f.value, c.expected[i]);
        }
    }
    KVLowPassFilter fallback;
    EXPECT_EQ(fallback.factor, 0.0f);
    EXPECT_EQ(fallback.filterValue(4.0f), 0.0f);
    KVLowPassFilter copy(0.6f);
    copy = KVLowPassFilter(0.25f);
    EXPECT_EQ(copy.filterValue(4.0f), 1.0f);
}

}  // namespace
