// Head-sticker tracking through the per-frame driver, switched on by the
// host: a drawn face whose two eyes the host hands over as strips, with the
// sticker's three marks drawn above them as the camera sees them at a known
// head pose. The marks the driver reports lie where they were drawn, the head
// pose starts at the marks' drawn 3-D places, follows the drawn turn of the
// head and gives points of gaze on the camera for eyes that look into it.
#include "QPEX.h"

#include "Settings.h"
#include "eyepair.h"
#include "frames.h"
#include "pipeline.h"
#include "sticker.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using P = KVPoint_<float>;
using P3 = KVPoint3D_<float>;
constexpr double kPi = 3.14159265358979323846;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// The frame is handed over landscape, so the core's upright view is the
// drawn picture itself.
constexpr Orientation kOrientation = OrientationLandscapeFlipped;

// The drawn face: irises of 36 pixels, 190 pixels apart.
constexpr float kIris = 36.0f;
const P kLeftEye(545.0f, 420.0f);
const P kRightEye(735.0f, 420.0f);
// The marks appear 1.1 iris diameters wide, their line 2.3 iris diameters
// above the eyes: inside the rectangles the mark search looks in.
constexpr float kMarkPerIris = 1.1f;
constexpr float kMarksAboveEyes = 2.3f;
// The head turns about a point 8 cm behind the sticker and 2 cm below it.
const P3 kPivot(0.0f, 2.0f, 8.0f);

const auto& kMarks = kvtest::kStickerMarks;  // left, right, upper (head cm)
const bool kAllMarks[3] = {true, true, true};

void initPipeline() {
    ASSERT_TRUE(kvtest::startTypicalPipeline(kWidth, kHeight));
    // A first (blank) frame turns the core to the frames' orientation: the
    // camera model below is the landscape one.
    std::vector<unsigned char> blank(static_cast<std::size_t>(kWidth) * kHeight * 3 / 2, 128);
    QPEXProcess(blank.data(), kOrientation, -1);
    ASSERT_EQ(Settings::frameDimensions, KVSize_<int>(kWidth, kHeight));
}

// The camera model of the head pose: s = tan(fov / 2) / width, image centre c.
float cameraScale() { return std::tan(QPEXgetFieldOfView().x / 2) / static_cast<float>(kWidth); }
const P kCentre(kWidth / 2 - 0.5f, kHeight / 2 - 0.5f);

P project(const P3& X) { return kvtest::imageOffset(X, cameraScale()) + kCentre; }

// The sticker facing the camera, its marks kMarkPerIris iris diameters wide
// and the middle of the left and right mark kMarksAboveEyes above the eyes'
// midpoint.
kvtest::StickerPose facingPose() {
    const float s = cameraScale();
    const float z = 1.5f / (2 * s * kMarkPerIris * kIris);
    const P middle((kLeftEye.x + kRightEye.x) / 2, kLeftEye.y - kMarksAboveEyes * kIris);
    kvtest::StickerPose pose;
    pose.t = P3(2 * s * z * (middle.x - kCentre.x), 2 * s * z * (middle.y - kCentre.y), z);
    return pose;
}

// The facing pose turned by `angle` about `axis` through kPivot.
kvtest::StickerPose turnedPose(double angle, const P3& axis) {
    kvtest::StickerPose pose = facingPose();
    pose.angle = angle;
    pose.axis = axis;
    pose.t = pose.t + kPivot - kvtest::rotate(kPivot, angle, axis);
    return pose;
}

// An eye: an almond of sclera on the skin, the iris disc with a pupil.
void drawEye(cv::Mat& img, P c, float d) {
    const auto fixed = [](P p) { return cv::Point(cvRound(p.x * 16), cvRound(p.y * 16)); };
    constexpr int kShift = 4;
    cv::ellipse(img, fixed(c), cv::Size(cvRound(1.3f * d * 16), cvRound(0.45f * d * 16)), 0, 0, 360,
                cv::Scalar(225, 228, 232), cv::FILLED, cv::LINE_AA, kShift);
    cv::circle(img, fixed(c), cvRound(d / 2 * 16), cv::Scalar(70, 80, 90), cv::FILLED, cv::LINE_AA, kShift);
    cv::circle(img, fixed(c), cvRound(d / 5 * 16), cv::Scalar(20, 20, 20), cv::FILLED, cv::LINE_AA, kShift);
}

// The frame as the host hands it: skin, the two eyes, the marks at `pose`.
kvtest::Nv12Frame faceFrame(const kvtest::StickerPose& pose, const bool drawn[3] = kAllMarks) {
    cv::Mat upright(kHeight, kWidth, CV_8UC3, cv::Scalar(150, 160, 185));
    drawEye(upright, kLeftEye, kIris);
    drawEye(upright, kRightEye, kIris);
    kvtest::drawStickerMarks(upright, pose, cameraScale(), kCentre, drawn);
    return kvtest::makeDeviceFrame(upright, kOrientation, cv::Size(kWidth, kHeight)).nv12;
}

// The host starts detection in strips around the drawn eyes.
void startInStripsAroundTheEyes() {
    const kvtest::Strips st = kvtest::stripsAround(kLeftEye, kRightEye, static_cast<int>(kIris));
    StripsData strips;
    strips.leftStrip = st.left;
    strips.rightStrip = st.right;
    strips.eyeRegion = KVRect_<int>(st.left.x, st.left.y, st.right.x + st.right.width - st.left.x, st.left.height);
    strips.eyes.referenceIrisDiameter = kIris;
    QPEXStartWithStrip(strips, 0.3f);
}

long frameTime = 0;
QPEXUpdate process(const kvtest::Nv12Frame& frame) {
    frameTime += 33;
    return QPEXProcess(frame.bytes(), kOrientation, frameTime);
}

// The angle (radians) of the rotation between q and the rotation by `angle`
// about `axis`.
double angleFrom(const KVQuaternion_<float>& q, double angle, const P3& axis) {
    const KVQuaternion_<float> truth(static_cast<float>(angle), axis.unit());
    const KVQuaternion_<float> d = q.inverse() * truth;
    return 2 * std::acos(std::min(1.0, std::fabs(static_cast<double>(d.w)) / d.magnitude()));
}

bool nothingMeasured(const QPEXHeadSticker& h) {
    for (const KVEllipse& e : h.marks.circles)
        if (e.axes.x != 0.0f || e.centre.x != 0.0f) return false;
    return !h.poseValid && h.rotation.w == 0.0f && h.markPositions[0].z == 0.0f && h.leftPointOfGaze.x == 0.0f;
}

// The marks as reported (upper, left, right) against where they were drawn,
// in pixels of the upright frame.
void expectMarksWhereDrawn(const QPEXHeadSticker& h, const kvtest::StickerPose& pose, const char* when) {
    const int markOfEllipse[3] = {2, 0, 1};
    for (int i = 0; i < 3; ++i) {
        const P3 X = pose.apply(kMarks[markOfEllipse[i]]);
        const P drawn = project(X);
        const float radius = 0.75f / (2 * cameraScale() * X.z);
        const KVEllipse& e = h.marks.circles[i];
        EXPECT_NEAR(e.centre.x, drawn.x, 0.5) << when << ", mark " << i;
        EXPECT_NEAR(e.centre.y, drawn.y, 0.5) << when << ", mark " << i;
        // The reported semi-axis is half the measured diameter, which the
        // size search finds in whole pixels (42 for a drawn 39.6).
        EXPECT_NEAR(e.axes.x, radius, 0.1 * radius) << when << ", mark " << i;
    }
}

class HeadStickerDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        initPipeline();
        QPEXStop();
        QPEXsetHeadStickerActive(false);
    }
    void TearDown() override {
        QPEXsetHeadStickerActive(false);
        QPEXStop();
    }
};

}  // namespace

// Measured: the pose starts with the marks within 0.11 cm of their drawn
// places (42 cm away); the still head stays within 0.45 degree; the head
// rolling 0.6 degree a frame is followed within 0.81 degree; the eyes that
// look into the camera gaze at points within 1.0 cm of it (a 0.45 degree
// error of the pose moves the eyeball centres by 0.03 cm, which the gaze
// line, 1.27 cm from eyeball centre to iris and 40 cm long, magnifies 30
// times).
// Not met: a turn about the vertical axis (0.6 degree a frame) is read with
// the wrong sign, 6.7 degrees off after six frames. Three marks 3 cm apart at
// 42 cm are seen almost without perspective: such a turn changes their
// depths by 0.03 cm, too little for the solve to tell it from its mirror
// image. The rolling turn below is the part of a head's turn the marks
// determine.
TEST_F(HeadStickerDriverTest, MarksOnTheFaceGiveTheHeadPoseThroughTheDriver) {
    QPEXInitGaze();  // the result's points of gaze
    QPEXsetHeadStickerActive(true);
    EXPECT_TRUE(QPEXgetHeadStickerActive());
    const kvtest::StickerPose facing = facingPose();
    const kvtest::Nv12Frame still = faceFrame(facing);

    // The detection frame: the marks are found and the pose starts.
    startInStripsAroundTheEyes();
    const QPEXUpdate detected = process(still);
    ASSERT_EQ(detected.statusChange, QPEXStatusEyesDetected);
    QPEXHeadSticker h = QPEXgetHeadSticker();
    expectMarksWhereDrawn(h, facing, "detection");
    ASSERT_TRUE(h.poseValid);
    EXPECT_EQ(h.rotation.w, 1.0f) << "no turn yet";
    double worstPlace = 0;
    for (int i = 0; i < 3; ++i) {
        const P3 drawn = facing.apply(kMarks[i]);
        worstPlace = std::max(worstPlace, static_cast<double>((h.markPositions[i] - drawn).magnitude()));
    }
    EXPECT_LT(worstPlace, 0.5) << "cm, at " << facing.t.z << " cm";

    // Still frames: the head has not turned, and eyes that look into the
    // camera (the eyeballs were placed behind the irises along their rays)
    // gaze at it.
    double worstStill = 0, worstGaze = 0;
    for (int n = 1; n <= 3; ++n) {
        const QPEXUpdate u = process(still);
        ASSERT_EQ(u.processState, QPEXStateTracking) << n;
        h = QPEXgetHeadSticker();
        expectMarksWhereDrawn(h, facing, "still");
        ASSERT_TRUE(h.poseValid) << n;
        worstStill = std::max(worstStill, angleFrom(h.rotation, 0, P3(0, 1, 0)));
        worstGaze = std::max({worstGaze, static_cast<double>(h.leftPointOfGaze.magnitude()),
                              static_cast<double>(h.rightPointOfGaze.magnitude())});
        EXPECT_EQ(u.result.leftPointOfGaze, h.leftPointOfGaze) << n;
        EXPECT_EQ(u.result.rightPointOfGaze, h.rightPointOfGaze) << n;
    }
    EXPECT_LT(worstStill * 180 / kPi, 1.0);
    EXPECT_LT(worstGaze, 2.0) << "cm from the camera";

    // The head rolls 0.6 degree a frame about a slightly tilted axis through
    // a point behind the sticker; the eyes stay where they are.
    const P3 axis = P3(0.1f, 0.2f, 1).unit();
    double worstTurn = 0;
    for (int n = 1; n <= 6; ++n) {
        const kvtest::StickerPose turned = turnedPose(0.01 * n, axis);
        const QPEXUpdate u = process(faceFrame(turned));
        ASSERT_EQ(u.processState, QPEXStateTracking) << n;
        h = QPEXgetHeadSticker();
        expectMarksWhereDrawn(h, turned, "turning");
        ASSERT_TRUE(h.poseValid) << n;
        worstTurn = std::max(worstTurn, angleFrom(h.rotation, 0.01 * n, axis));
    }
    EXPECT_LT(worstTurn * 180 / kPi, 1.5);
    std::printf("  marks placed within %.2f cm; still head %.3f degree, gaze %.2f cm from the camera; turn %.3f degree\n",
                worstPlace, worstStill * 180 / kPi, worstGaze, worstTurn * 180 / kPi);
}

// Off, nothing is searched or reported. Switched on during a track that
// started without it, the driver waits for the next detection (the track has
// no marks to follow); switched off, it stops at once; on again in a track
// that started with it, it goes on. A new pipeline keeps the switch.
TEST_F(HeadStickerDriverTest, TheSwitchActsAtDetectionWhenOnAndAtOnceWhenOff) {
    const kvtest::StickerPose facing = facingPose();
    const kvtest::Nv12Frame frame = faceFrame(facing);
    EXPECT_FALSE(QPEXgetHeadStickerActive());

    struct Step {
        const char* what;
        int switchTo;  // -1: leave, 0 off, 1 on
        bool start;    // the host starts detection in strips first
        bool measured;
    };
    const Step steps[] = {
        {"off: detection", -1, true, false},
        {"off: tracked", -1, false, false},
        {"switched on in a track started without it", 1, false, false},
        {"still waiting for a detection", -1, false, false},
        {"on: detection", -1, true, true},
        {"on: tracked", -1, false, true},
        {"switched off", 0, false, false},
        {"on again in the same track", 1, false, true},
    };
    for (const Step& step : steps) {
        if (step.switchTo >= 0) QPEXsetHeadStickerActive(step.switchTo == 1);
        if (step.start) startInStripsAroundTheEyes();
        const QPEXUpdate u = process(frame);
        ASSERT_EQ(u.statusChange, step.start ? QPEXStatusEyesDetected : QPEXStatusNone) << step.what;
        const QPEXHeadSticker h = QPEXgetHeadSticker();
        if (step.measured) {
            expectMarksWhereDrawn(h, facing, step.what);
            EXPECT_TRUE(h.poseValid) << step.what;
        } else {
            EXPECT_TRUE(nothingMeasured(h)) << step.what;
        }
    }
    // A new pipeline keeps the switch and forgets what the old one measured.
    ASSERT_FALSE(nothingMeasured(QPEXgetHeadSticker()));
    ASSERT_TRUE(kvtest::initTypicalPipeline(kWidth, kHeight));
    EXPECT_TRUE(QPEXgetHeadStickerActive());
    EXPECT_TRUE(nothingMeasured(QPEXgetHeadSticker()));
    QPEXDestroy();
    EXPECT_TRUE(QPEXgetHeadStickerActive());
}

// A detection frame whose upper mark is missing starts no pose: that track
// reports no pose even once the mark shows, until the next detection.
TEST_F(HeadStickerDriverTest, AMarkMissingAtDetectionGivesTheTrackNoPose) {
    QPEXsetHeadStickerActive(true);
    const kvtest::StickerPose facing = facingPose();
    const kvtest::Nv12Frame whole = faceFrame(facing);
    const bool withoutUpper[3] = {true, true, false};
    const kvtest::Nv12Frame noUpper = faceFrame(facing, withoutUpper);

    // A first track with its pose.
    startInStripsAroundTheEyes();
    ASSERT_EQ(process(whole).statusChange, QPEXStatusEyesDetected);
    ASSERT_TRUE(process(whole).processState == QPEXStateTracking && QPEXgetHeadSticker().poseValid);

    // The next detection misses the upper mark.
    startInStripsAroundTheEyes();
    ASSERT_EQ(process(noUpper).statusChange, QPEXStatusEyesDetected);
    QPEXHeadSticker h = QPEXgetHeadSticker();
    EXPECT_EQ(h.marks.circles[0].axes.x, 0.0f) << "the upper mark was not found";
    EXPECT_GT(h.marks.circles[1].axes.x, 0.0f);
    EXPECT_FALSE(h.poseValid);
    for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(process(whole).processState, QPEXStateTracking) << n;
        EXPECT_FALSE(QPEXgetHeadSticker().poseValid) << n;
    }
    // The next detection that sees all three starts a pose again.
    startInStripsAroundTheEyes();
    ASSERT_EQ(process(whole).statusChange, QPEXStatusEyesDetected);
    EXPECT_TRUE(QPEXgetHeadSticker().poseValid);
}
