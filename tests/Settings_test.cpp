// Settings: frame size, orientation, display window; PixcelToAngle.
#include "Settings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr float kPi = 3.14159265358979f;

// Builds a KVDimensions from three sizes so each test can state device, frame and display sizes in
// one call.
KVDimensions dimensions(KVSize_<int> device, KVSize_<int> frame, KVSize_<int> display) {
    KVDimensions d;
    d.device = device;
    d.frame = frame;
    d.display = display;
    return d;
}

// A 1280 x 720 camera with fov (60, 45) degrees, camera at (1, 2) cm.
void useReferenceCamera() {
    // Reference values: device 320 x 568, a 1280 x 720 frame, display 300 x 500, and a field of
    // view converted to radians. Several tests depend on the orientation set on the next line
    // having recomputed every derived setting.
    Settings::setInitialSettings(dimensions({320, 568}, {1280, 720}, {300, 500}), KVPoint_<float>(1.0f, 2.0f),
                                 KVPoint_<float>(60.0f * kPi / 180.0f, 45.0f * kPi / 180.0f));
    Settings::setOrientation(OrientationPortraitFlipped);
}

}  // namespace

TEST(Settings, FrameSizeKeepsTheLongerSideAsWidth) {
    struct Case {
        int w, h;
        int realW, realH;
    };
    // The last case, 640 x 480, is deliberately left in place: the refusal loop below checks that
    // the stored size is still exactly 640 x 480. Reordering these cases would break it. A
    // portrait input such as 720 x 1280 is stored with the longer side as the real width. A square
    // input is kept as it is.
    const Case cases[] = {{720, 1280, 1280, 720}, {1280, 720, 1280, 720}, {480, 480, 480, 480}, {640, 480, 640, 480}};
    for (const Case& c : cases) {
        ASSERT_TRUE(Settings::setFrameSize(c.w, c.h));
        EXPECT_EQ(Settings::realFrameWidth, c.realW) << c.w << "x" << c.h;
        EXPECT_EQ(Settings::realFrameHeight, c.realH);
        // The initial frame is stored portrait, shorter side first, which is why the expected size
        // has height and width exchanged.
        EXPECT_EQ(Settings::initDimensions.frame, KVSize_<int>(c.realH, c.realW));
    }
    // A side that is not positive is refused and changes nothing.
    for (const auto& bad : {KVSize_<int>(0, 720), KVSize_<int>(1280, -1), KVSize_<int>(0, 0)}) {
        EXPECT_FALSE(Settings::setFrameSize(bad.width, bad.height));
        EXPECT_EQ(Settings::realFrameWidth, 640);
        EXPECT_EQ(Settings::realFrameHeight, 480);
    }
}

TEST(Settings, OrientationTurnsCameraFovAndSizes) {
    useReferenceCamera();
    struct Case {
        Orientation o;
        KVPoint_<float> camera;
        bool swapped;  // landscape: fov and sizes exchanged
    };
    // The camera offset (x, y) is rotated per orientation: portrait keeps (x, y), landscape gives
    // (y, -x), portrait flipped gives (-x, -y) and landscape flipped gives (-y, x).
    const Case cases[] = {
        {OrientationPortrait, {1.0f, 2.0f}, false},
        {OrientationLandscape, {2.0f, -1.0f}, true},
        {OrientationPortraitFlipped, {-1.0f, -2.0f}, false},
        {OrientationLandscapeFlipped, {-2.0f, 1.0f}, true},
    };
    // The field of view is captured once, before the loop, because each orientation derives
    // fieldOfView from initFov. The expected values are therefore all relative to the unrotated
    // pair.
    const KVPoint_<float> fov = Settings::initFov;
    for (const Case& c : cases) {
        ASSERT_TRUE(Settings::setOrientation(c.o));
        EXPECT_EQ(Settings::currentOrientation, c.o);
        EXPECT_EQ(Settings::cameraLocationOnDevice, c.camera) << c.o;
        EXPECT_EQ(Settings::fieldOfView, c.swapped ? KVPoint_<float>(fov.y, fov.x) : fov) << c.o;
        EXPECT_EQ(Settings::frameDimensions, c.swapped ? KVSize_<int>(1280, 720) : KVSize_<int>(720, 1280)) << c.o;
        EXPECT_EQ(Settings::deviceDimensions, c.swapped ? KVSize_<int>(568, 320) : KVSize_<int>(320, 568)) << c.o;
        EXPECT_EQ(Settings::displayWindowDimensions, c.swapped ? KVSize_<int>(500, 300) : KVSize_<int>(300, 500))
            << c.o;
    }
}

TEST(Settings, AnOrientationOutsideOneToFourKeepsTheLastValidOne) {
    useReferenceCamera();
    Settings::setOrientation(OrientationLandscape);
    for (int bad : {0, 5, -1}) {
        // The casts produce values outside the four named orientations. Each must be refused, and
        // every setting from the landscape call above must stay in place.
        EXPECT_FALSE(Settings::setOrientation(static_cast<Orientation>(bad)));
        EXPECT_EQ(Settings::currentOrientation, OrientationLandscape) << bad;
        EXPECT_EQ(Settings::frameDimensions, KVSize_<int>(1280, 720)) << bad;
        EXPECT_EQ(Settings::cameraLocationOnDevice, KVPoint_<float>(2.0f, -1.0f)) << bad;
    }
}

TEST(Settings, FrameSizeTakesEffectAtTheNextOrientation) {
    useReferenceCamera();
    Settings::setFrameSize(640, 480);
    // The derived frame size still reflects the reference camera here. setFrameSize alone does not
    // rebuild frameDimensions; only the next setOrientation does.
    EXPECT_EQ(Settings::frameDimensions, KVSize_<int>(720, 1280));
    Settings::setOrientation(OrientationLandscape);
    EXPECT_EQ(Settings::frameDimensions, KVSize_<int>(640, 480));
}

TEST(Settings, DisplayWindowIsStoredUnswapped) {
    useReferenceCamera();
    Settings::setOrientation(OrientationLandscape);
    // The window is given while in landscape and is stored verbatim, both as the current value and
    // as the initial display size.
    Settings::setDisplayWindow(KVSize_<int>(200, 100));
    EXPECT_EQ(Settings::displayWindowDimensions, KVSize_<int>(200, 100));
    EXPECT_EQ(Settings::initDimensions.display, KVSize_<int>(200, 100));
    Settings::setOrientation(OrientationLandscape);
    // Re-applying landscape treats the stored initial display as portrait and swaps it. As a
    // result, 200 x 100 becomes 100 x 200.
    EXPECT_EQ(Settings::displayWindowDimensions, KVSize_<int>(100, 200));
}

TEST(PixcelToAngle, ConstantUsesTheLargerHalfAngleAndTheLongerSide) {
    useReferenceCamera();
    // The larger fov component is 60 degrees, so the half angle is 30 degrees. With tan 30 ≈
    // 0.5774, the constant is 2 × 0.5774 / 1280 ≈ 0.000902 per pixel.
    const float expected = 2.0f * std::tan(30.0f * kPi / 180.0f) / 1280.0f;
    EXPECT_FLOAT_EQ(PixcelToAngle::camera_const, expected);
    EXPECT_TRUE(PixcelToAngle::camera_const_is_set);

    // The same camera at another capture size: the constant follows the size.
    Settings::setFrameSize(640, 360);
    // setFrameSize recomputes the constant at once from the longer side. For 640 that gives about
    // 0.001804, twice the 1280 value.
    EXPECT_FLOAT_EQ(PixcelToAngle::camera_const, 2.0f * std::tan(30.0f * kPi / 180.0f) / 640.0f);
    // 360 x 640 has the same longer side as 640 x 360, so the constant does not move.
    Settings::setFrameSize(360, 640);  // the same size, portrait: unchanged
    EXPECT_FLOAT_EQ(PixcelToAngle::camera_const, 2.0f * std::tan(30.0f * kPi / 180.0f) / 640.0f);

    // A size without a positive side leaves the constant as it was.
    PixcelToAngle::set(KVSize_<int>(0, 0), KVPoint_<float>(1.0f, 1.0f));
    // The preceding set call with a 0 x 0 size must be ignored, even though its fov differs.
    EXPECT_FLOAT_EQ(PixcelToAngle::camera_const, 2.0f * std::tan(30.0f * kPi / 180.0f) / 640.0f);
}

TEST(PixcelToAngle, EllipsesAndEdgePointsMoveToTheTangentPlane) {
    useReferenceCamera();  // portrait: 720 x 1280, centre (360, 640)
    const float k = PixcelToAngle::camera_const;
    KVEllipse atCentre;
    atCentre.centre = KVPoint_<float>(360.0f, 640.0f);
    atCentre.axes = KVPoint_<float>(10.0f, 8.0f);
    atCentre.angle = 0.3f;
    // A centre exactly at the frame centre (360, 640) maps to the origin. Axes are multiplied by
    // the constant, and the rotation angle passes through untouched.
    PixcelToAngle::calc(atCentre);
    EXPECT_EQ(atCentre.centre, KVPoint_<float>(0.0f, 0.0f));
    EXPECT_FLOAT_EQ(atCentre.axes.x, 10.0f * k);
    EXPECT_FLOAT_EQ(atCentre.axes.y, 8.0f * k);
    EXPECT_FLOAT_EQ(atCentre.angle, 0.3f);

    // An odd frame side: the half side is truncated.
    Settings::setInitialSettings(dimensions({320, 568}, {1281, 721}, {300, 500}), KVPoint_<float>(),
                                 KVPoint_<float>(1.0f, 0.8f));
    // The 1281 x 721 frame is portrait here, 721 x 1281. Its half sides truncate to 360 and 640,
    // so a centre at (360.5, 640.5) lies half a pixel from the origin on each axis.
    Settings::setOrientation(OrientationPortrait);  // 721 x 1281
    KVEllipse odd;
    odd.centre = KVPoint_<float>(360.5f, 640.5f);
    PixcelToAngle::calc(odd);
    EXPECT_FLOAT_EQ(odd.centre.x, 0.5f * PixcelToAngle::camera_const);
    EXPECT_FLOAT_EQ(odd.centre.y, 0.5f * PixcelToAngle::camera_const);

    SpecialEyesData eyes;
    eyes.leftEllipse.centre = KVPoint_<float>(370.0f, 640.0f);
    eyes.rightEllipse.centre = KVPoint_<float>(350.0f, 630.0f);
    eyes.leftEdgePoints = {{KVPoint_<float>(360.0f, 650.0f), 0.5f}};
    eyes.rightEdgePoints = {{KVPoint_<float>(380.0f, 640.0f), 2.0f}, {KVPoint_<float>(360.0f, 640.0f), 1.0f}};
    // Ellipse centres and edge points are all shifted by the frame centre and scaled. The second
    // member of each edge-point pair is left as it was.
    PixcelToAngle::calc(eyes);
    const float c = PixcelToAngle::camera_const;
    EXPECT_FLOAT_EQ(eyes.leftEllipse.centre.x, 10.0f * c);
    // The y sign is kept, not flipped: 630 − 640 = −10 pixels gives −10 × c.
    EXPECT_FLOAT_EQ(eyes.rightEllipse.centre.y, -10.0f * c);
    EXPECT_FLOAT_EQ(eyes.leftEdgePoints[0].first.y, 10.0f * c);
    EXPECT_FLOAT_EQ(eyes.leftEdgePoints[0].second, 0.5f);
    EXPECT_FLOAT_EQ(eyes.rightEdgePoints[0].first.x, 20.0f * c);
    // The edge point at (360, 640) sits on the frame centre, so it maps exactly to the origin.
    EXPECT_EQ(eyes.rightEdgePoints[1].first, KVPoint_<float>(0.0f, 0.0f));
    EXPECT_FLOAT_EQ(eyes.rightEdgePoints[0].second, 2.0f);
}
