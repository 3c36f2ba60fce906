// The head-sticker marks: the step arithmetic, the circle-mark pose fit on
// exact edge points, and the whole path on drawn frames: three marks on a
// forehead plane at a known head pose are found, followed and turned into
// the head's rotation.
#include "HeadSticker.h"
#include "HeadPose.h"
#include "IrisSearch.h"
#include "Settings.h"
#include "greystore.h"
#include "sticker.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

namespace {

using P3 = KVPoint3D_<float>;
constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// A drawn forehead: the camera of the tests sees 1 radian across a 480 x 640
// (portrait) frame; the three 1.5 cm marks sit on the head's forehead plane.
// ---------------------------------------------------------------------------

constexpr int kWidth = 480;
constexpr int kHeight = 640;
constexpr float kFov = 1.0f;

float sOf() { return std::tan(kFov / 2) / kWidth; }
const KVPoint_<float> kCentre(239.5f, 319.5f);

// The sticker's left, right and upper mark in head coordinates (cm).
const auto& kMarks = kvtest::kStickerMarks;

struct Pose : kvtest::StickerPose {
    Pose() { t = P3(0, -6, 0); }
};

KVPoint_<float> project(const P3& X) { return kvtest::imageOffset(X, sOf()) + kCentre; }

// The frame: a plain forehead (level 200) with the drawn marks.
cv::Mat drawForehead(const Pose& pose, const bool drawn[3]) {
    cv::Mat img(kHeight, kWidth, CV_8UC1, cv::Scalar(200));
    kvtest::drawStickerMarks(img, pose, sOf(), kCentre, drawn);
    return img;
}

class HeadStickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::initFov = KVPoint_<float>(kFov, 1.25f);
        Settings::u12_length = Settings::u23_length = 3.0f;
        Settings::circle_diameter = 1.5f;
        Settings::irisDiameterCm = 1.25f;
        Settings::eyeBallRadiusCm = 1.27f;
        InitIrisSearch();
        last_head_rotation = ObjectRotationData();
    }

    // A frame store holding the drawn frame, with the camera of the tests.
    std::unique_ptr<kvtest::GreyStore> store(const Pose& pose, const bool drawn[3]) {
        auto st = std::make_unique<kvtest::GreyStore>(drawForehead(pose, drawn));
        EXPECT_TRUE(st->ok());
        EXPECT_EQ(Settings::frameDimensions, KVSize_<int>(kWidth, kHeight));
        Settings::fieldOfView = KVPoint_<float>(kFov, 1.25f);
        return st;
    }
};

const bool kAll[3] = {true, true, true};

}  // namespace

TEST(HeadStickerSteps, SearchRectanglesPatchSidesAndCorrections) {
    KVRect_<int> upper, left, right;
    circleSearchRects(20.7f, KVPoint_<float>(100, 200), KVPoint_<float>(160, 204), upper, left, right);
    // D = 20: the midpoint (130, 202).
    EXPECT_EQ(left, KVRect_<int>(90, 130, 50, 40));
    EXPECT_EQ(right, KVRect_<int>(130, 134, 50, 40));
    EXPECT_EQ(upper, KVRect_<int>(110, 102, 40, 40));
    EXPECT_EQ(202 - upper.y, 100);

    struct Side {
        float diameter;
        int side;
    };
    for (const Side c : {Side{25, 36}, Side{24.5f, 34}, Side{0, 0}, Side{-3, 0}, Side{NAN, 0}})
        EXPECT_EQ(circlePatchSide(c.diameter), c.side) << c.diameter;

    struct Round {
        KVPoint_<float> in, out;
    };
    for (const Round c : {Round{{2.5f, -2.5f}, {3, -3}}, Round{{0.4f, -0.4f}, {0, 0}}, Round{{1.6f, -0.6f}, {2, -1}}})
        EXPECT_EQ(roundedCorrection(c.in), c.out);
}

TEST(HeadStickerSteps, CirclePoseFitOnExactEdgePoints) {
    Settings::frameDimensions = KVSize_<int>(kWidth, kHeight);
    Settings::fieldOfView = KVPoint_<float>(kFov, 1.25f);
    const float S = 2 * sOf();
    // A 0.75 cm circle at (1, -4, 30) facing along (0.2, 0.1, -1).
    const P3 centre(1, -4, 30);
    const P3 n = P3(0.2f, 0.1f, -1).unit();
    const P3 e1 = P3(n.z, 0, -n.x).unit();
    const P3 e2 = P3(n.y * e1.z - n.z * e1.y, n.z * e1.x - n.x * e1.z, n.x * e1.y - n.y * e1.x).unit();
    std::vector<KVPoint_<float>> points;
    for (int i = 0; i < 40; ++i) {
        const double a = 2 * kPi * i / 40;
        const P3 X = centre + e1 * static_cast<float>(0.75 * std::cos(a)) + e2 * static_cast<float>(0.75 * std::sin(a));
        points.emplace_back(X.x / (S * X.z), X.y / (S * X.z));
    }
    // The plane {X : v . X = -1} through the centre: v = -n / (n . centre).
    const P3 plane = n * (-1.0f / n.scalar_prod(centre));
    CircleRotationData truth;
    truth.centre = centre;
    truth.planeVector = plane;
    truth.radius = 0.75f;

    CircleRotationData start = truth;
    start.centre = centre + P3(0.2f, -0.1f, 1.0f);
    start.planeVector = P3(0, 0, -1.0f / 31);
    CircleRotationData result;
    int iterations = 0;
    EXPECT_TRUE(calcCirclePOSE(points, start, S, 50, result, iterations));
    EXPECT_LT(iterations, 50);
    EXPECT_NEAR(result.centre.x, centre.x, 0.02);
    EXPECT_NEAR(result.centre.y, centre.y, 0.02);
    EXPECT_NEAR(result.centre.z, centre.z, 0.1);
    EXPECT_NEAR(result.planeVector.unit().scalar_prod(plane.unit()), 1.0f, 1e-3);
    EXPECT_EQ(result.radius, 0.75f);

    // One step allowed: none is taken.
    EXPECT_TRUE(calcCirclePOSE(points, start, S, 1, result, iterations));
    EXPECT_EQ(iterations, 1);
    EXPECT_EQ(result.centre, start.centre);
    // Too few points for six unknowns: refused, without a throw.
    for (size_t n2 : {size_t(0), size_t(1), size_t(4)}) {
        const std::vector<KVPoint_<float>> few(points.begin(), points.begin() + static_cast<long>(n2));
        bool ok = true;
        EXPECT_NO_THROW(ok = calcCirclePOSE(few, start, S, 50, result, iterations));
        EXPECT_FALSE(ok);
        EXPECT_EQ(result.centre, start.centre);
    }
}

TEST_F(HeadStickerTest, MarksAreFoundFollowedAndGiveTheHeadPose) {
    // Frame 1: the sticker faces the camera 30 cm away, above the eyes.
    // Its marks appear 1.2711 D wide for an iris diameter D = 17.
    const float f = 1 / (2 * sOf());
    const float z = f * 1.5f / (1.2711f * 17);
    Pose start;
    start.t = P3(0.3f, -4, z);
    auto frame1 = store(start, kAll);
    const KVPoint_<float> L = project(start.apply(kMarks[0]));
    const KVPoint_<float> R = project(start.apply(kMarks[1]));
    const KVPoint_<float> U = project(start.apply(kMarks[2]));
    // The eyes below the marks, placed so that each search rectangle holds
    // its mark.
    EyesData eyes;
    eyes.referenceIrisDiameter = 17.2f;
    const float eyeY = L.y + 2.15f * 17;
    const float midX = (L.x + R.x) / 2;
    eyes.left.irisCentre = KVPoint_<float>(midX - 40, eyeY);
    eyes.right.irisCentre = KVPoint_<float>(midX + 40, eyeY);
    const KVPoint_<float> leftStrip(midX - 70, eyeY - 15);
    const KVPoint_<float> rightStrip(midX + 10, eyeY - 15);

    const CirclesData marks = findCircles(frame1->get(), eyes, leftStrip, rightStrip);
    const KVPoint_<float> truth[3] = {U, L, R};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(marks.circles[i].centre.x, truth[i].x, 0.3) << i;
        EXPECT_NEAR(marks.circles[i].centre.y, truth[i].y, 0.3) << i;
        EXPECT_NEAR(marks.circles[i].axes.x, 1.2711f * 17 / 2, 1.0) << i;
    }
    EXPECT_GT(marks.value, 17.0f);
    EXPECT_NEAR(leftCircleDistance2stripL.x, L.x - leftStrip.x, 0.3);

    TLUpdate tl;
    tl.circles = marks;
    tl.leftEye = eyes.left.irisCentre;
    tl.rightEye = eyes.right.irisCentre;
    tl.irisSize = tl.leftIrisSize = tl.rightIrisSize = 17;
    ASSERT_TRUE(ILHeadPOSEinit(tl));
    EXPECT_NEAR(last_head_rotation.points[0].z, z, 0.5);

    // Frames 2..: the head turns about a tilted axis and moves; the tracker
    // moves the strips with the eyes (here: by the marks' true displacement,
    // off by under a pixel).
    const P3 axis = P3(0.3f, 1, 0.15f).unit();
    KVPoint_<float> lastL = L, lastR = R;
    KVPoint_<float> left = leftStrip, right = rightStrip;
    for (int frame = 1; frame <= 5; ++frame) {
        Pose p = start;
        p.angle = 0.015 * frame;  // 0.86 degree a frame
        p.axis = axis;
        p.t = start.t + P3(0.05f * frame, 0.03f * frame, 0.1f * frame);
        auto st = store(p, kAll);
        const KVPoint_<float> Ln = project(p.apply(kMarks[0]));
        const KVPoint_<float> Rn = project(p.apply(kMarks[1]));
        left = left + (Ln - lastL) + KVPoint_<float>(0.4f, -0.3f);
        right = right + (Rn - lastR) + KVPoint_<float>(-0.3f, 0.4f);
        lastL = Ln;
        lastR = Rn;
        const StripMovement moved = fixStripPosByCircles(st->get(), left, right);
        // The measured marks and the corrections that would put the strips back.
        EXPECT_NEAR(moved.circles.circles[1].centre.x, Ln.x, 0.3) << frame;
        EXPECT_NEAR(moved.circles.circles[2].centre.y, Rn.y, 0.3) << frame;
        EXPECT_NEAR(moved.points[4].x, -0.4f, 0.35) << frame;
        EXPECT_EQ(moved.points[0], roundedCorrection(moved.points[4])) << frame;
        for (int i = 0; i < 3; ++i) EXPECT_GT(moved.circles.circles[i].axes.x, 0) << frame << " " << i;
        // Re-anchored on the accepted fit: the next prediction starts from
        // the measured mark.
        EXPECT_NEAR(leftCircleDistance2stripL.x + left.x, Ln.x, 0.3) << frame;

        TLUpdate next = tl;
        next.circles = moved.circles;
        ILUpdate il;
        ASSERT_TRUE(ILHeadPOSEUpdate(next, il)) << frame;
        // The accumulated rotation since the start, within 1 degree (measured
        // 0.18 degree after the first frame, drifting to 0.61 after the fifth).
        const KVQuaternion_<float> trueQ(static_cast<float>(p.angle), axis);
        const KVQuaternion_<float> d = combine_quaternion.inverse() * trueQ;
        const double error = 2 * std::acos(std::min(1.0, std::fabs(static_cast<double>(d.w) / d.magnitude())));
        EXPECT_LT(error * 180 / kPi, 1.0) << frame;
        EXPECT_NEAR(last_head_rotation.points[0].z, p.apply(kMarks[0]).z, 0.6) << frame;
    }

    // The upper mark disappears: the frame fails and the pose stays.
    const KVQuaternion_<float> before = combine_quaternion;
    Pose same = start;
    same.angle = 0.075;
    same.axis = axis;
    same.t = start.t + P3(0.25f, 0.15f, 0.5f);
    const bool withoutUpper[3] = {true, true, false};
    auto st = store(same, withoutUpper);
    const StripMovement moved = fixStripPosByCircles(st->get(), left, right);
    EXPECT_EQ(moved.circles.circles[0].axes.x, 0.0f);
    EXPECT_GT(moved.circles.circles[1].axes.x, 0.0f);
    TLUpdate next = tl;
    next.circles = moved.circles;
    ILUpdate il;
    il.leftPointOfGaze = KVPoint_<float>(-7, -7);
    EXPECT_FALSE(ILHeadPOSEUpdate(next, il));
    EXPECT_EQ(il.leftPointOfGaze, KVPoint_<float>(-7, -7));
    EXPECT_EQ(combine_quaternion.w, before.w);
    EXPECT_TRUE(std::isfinite(combine_quaternion.x) && std::isfinite(combine_quaternion.y));
}

TEST_F(HeadStickerTest, AMarkMissingAtDetectionGivesNoPose) {
    const float f = 1 / (2 * sOf());
    Pose start;
    start.t = P3(0, -4, f * 1.5f / (1.2711f * 17));
    const bool withoutLeft[3] = {false, true, true};
    auto st = store(start, withoutLeft);
    const KVPoint_<float> L = project(start.apply(kMarks[0]));
    const KVPoint_<float> R = project(start.apply(kMarks[1]));
    EyesData eyes;
    eyes.referenceIrisDiameter = 17.2f;
    eyes.left.irisCentre = KVPoint_<float>((L.x + R.x) / 2 - 40, L.y + 2.15f * 17);
    eyes.right.irisCentre = KVPoint_<float>((L.x + R.x) / 2 + 40, L.y + 2.15f * 17);
    const CirclesData marks = findCircles(st->get(), eyes, KVPoint_<float>(), KVPoint_<float>());
    EXPECT_EQ(marks.circles[1].axes.x, 0.0f);
    EXPECT_GT(marks.circles[2].axes.x, 0.0f);
    TLUpdate tl;
    tl.circles = marks;
    EXPECT_FALSE(ILHeadPOSEinit(tl));

    // Bad input: no frame store, no iris size.
    const CirclesData none = findCircles(nullptr, eyes, KVPoint_<float>(), KVPoint_<float>());
    EXPECT_EQ(none.value, 0.0f);
    EyesData sizeless = eyes;
    sizeless.referenceIrisDiameter = 0;
    EXPECT_EQ(findCircles(st->get(), sizeless, KVPoint_<float>(), KVPoint_<float>()).value, 0.0f);
    const StripMovement nothing = fixStripPosByCircles(nullptr, KVPoint_<float>(), KVPoint_<float>());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(nothing.circles.circles[i].axes.x, 0.0f);

    // Corrupt positions are not turned into pixels: eyes or strips that are
    // not finite or lie far beyond any frame give unmeasured marks, and the
    // marks' records keep their last centres.
    EyesData far = eyes;
    far.left.irisCentre.x = 3.0e9f;
    EXPECT_EQ(findCircles(st->get(), far, KVPoint_<float>(), KVPoint_<float>()).value, 0.0f);
    EyesData nan = eyes;
    nan.right.irisCentre.y = NAN;
    EXPECT_EQ(findCircles(st->get(), nan, KVPoint_<float>(), KVPoint_<float>()).value, 0.0f);
    EyesData huge = eyes;
    huge.referenceIrisDiameter = 1.0e12f;
    EXPECT_EQ(findCircles(st->get(), huge, KVPoint_<float>(), KVPoint_<float>()).value, 0.0f);
    const KVPoint_<float> kept = dataRightCircle.irisCentre;
    for (const KVPoint_<float> strip : {KVPoint_<float>(NAN, 0), KVPoint_<float>(0, -4.0e9f)}) {
        const StripMovement m = fixStripPosByCircles(st->get(), strip, strip);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(m.circles.circles[i].axes.x, 0.0f);
        EXPECT_EQ(m.points[1], KVPoint_<float>());
    }
    EXPECT_EQ(dataRightCircle.irisCentre, kept);
}
