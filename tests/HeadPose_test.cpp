// Head pose from the three head-sticker marks, eyeball centres and points of
// gaze, on synthetic marks seen through the camera model.
#include "HeadPose.h"
#include "KveltaLog.h"
#include "Settings.h"
#include "sticker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using P3 = KVPoint3D_<float>;
constexpr double kPi = 3.14159265358979323846;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The camera of these tests: a 480 x 640 frame seeing 1 radian across.
void setCamera() {
    Settings::frameDimensions = KVSize_<int>(480, 640);
    Settings::fieldOfView = KVPoint_<float>(1.0f, 1.25f);
    Settings::u12_length = 3.0f;
    Settings::u23_length = 3.0f;
    Settings::circle_diameter = 1.5f;
    Settings::irisDiameterCm = 1.25f;
    Settings::eyeBallRadiusCm = 1.27f;
}

float sOf() { return std::tan(0.5f) / 480.0f; }
KVPoint_<float> centre() { return KVPoint_<float>(239.5f, 319.5f); }

// The sticker's left, right and upper mark in head coordinates (cm).
const auto& kMarks = kvtest::kStickerMarks;

// The head 30 cm in front of the camera and 3 cm below its axis, unless a
// test moves it.
struct Pose : kvtest::StickerPose {
    Pose() { t = P3(0, -3, 30); }
};

KVPoint_<float> imageOffset(const P3& X) { return kvtest::imageOffset(X, sOf()); }

// A tracker update whose marks are seen at `pose` (ellipse centres at the
// mark centres' images, semi-axes the marks' apparent radius), with the eyes
// at the given frame points.
TLUpdate updateAt(const Pose& pose, KVPoint_<float> leftEye = KVPoint_<float>(200, 380),
                  KVPoint_<float> rightEye = KVPoint_<float>(280, 380)) {
    TLUpdate tl;
    const int ellipseOf[3] = {1, 2, 0};
    for (int i = 0; i < 3; ++i) {
        const P3 X = pose.apply(kMarks[i]);
        KVEllipse& e = tl.circles.circles[ellipseOf[i]];
        e.centre = imageOffset(X) + centre();
        const float radiusPx = 0.75f / (2 * sOf() * X.z);
        e.axes = KVPoint_<float>(radiusPx, radiusPx);
    }
    tl.leftEye = leftEye;
    tl.rightEye = rightEye;
    tl.leftIrisSize = tl.rightIrisSize = tl.irisSize = 18.0f;
    tl.leftIrisStatus = tl.rightIrisStatus = 3;
    return tl;
}

std::vector<KVPoint_<float>> offsetsAt(const Pose& pose) {
    std::vector<KVPoint_<float>> out;
    for (const P3& m : kMarks) out.push_back(imageOffset(pose.apply(m)));
    return out;
}

// The angle of the rotation that takes q to the rotation (angle, axis).
double angleBetween(const KVQuaternion_<float>& q, double angle, const P3& axis) {
    const KVQuaternion_<float> truth(static_cast<float>(angle), axis.unit());
    const KVQuaternion_<float> d = q.inverse() * truth;
    const double w = std::min(1.0, std::fabs(static_cast<double>(d.w) / d.magnitude()));
    return 2 * std::acos(w);
}

class HeadPoseTest : public ::testing::Test {
protected:
    void SetUp() override {
        setCamera();
        last_head_rotation = ObjectRotationData();
        collect_left_calibration_data = collect_right_calibration_data = false;
    }
};

}  // namespace

TEST_F(HeadPoseTest, JacobianIsTheExactDerivativeInEveryMode) {
    const std::vector<KVPoint_<float>> points = {{-60, -40}, {55, -35}, {-3, -120}};
    const P3 a(-3, 0.2f, 0.1f);
    const P3 b(1.4f, 2.6f, -0.2f);
    const float s = sOf();
    for (int mode : {1, 2, 3}) {
        cv::Mat x = (cv::Mat_<float>(7, 1) << 0.9f, 0.12f, -0.25f, 0.3f, 31.0f, 29.5f, 30.5f);
        if (mode == 3) x.at<float>(0) = 0.05f;
        cv::Mat F, J;
        ILfillMatrices(a, b, points, x, s, mode, F, J);
        ASSERT_EQ(F.rows, 7);
        ASSERT_EQ(J.rows, 7);
        ASSERT_EQ(J.cols, 7);
        for (int k = 0; k < 7; ++k) {
            const float h = k < 4 ? 1e-3f : 1e-2f;
            cv::Mat xp = x.clone(), xm = x.clone();
            xp.at<float>(k) += h;
            xm.at<float>(k) -= h;
            cv::Mat Fp, Fm, Jp, Jm;
            ILfillMatrices(a, b, points, xp, s, mode, Fp, Jp);
            ILfillMatrices(a, b, points, xm, s, mode, Fm, Jm);
            for (int i = 0; i < 7; ++i) {
                const double numeric = (Fp.at<float>(i) - Fm.at<float>(i)) / (2.0 * h);
                EXPECT_NEAR(J.at<float>(i, k), numeric, 2e-2 + 2e-3 * std::fabs(numeric))
                    << "mode " << mode << " row " << i << " column " << k;
            }
        }
    }
}

TEST_F(HeadPoseTest, SolverRecoversRotationAndDepthsInEveryMode) {
    struct Case {
        int mode;
        double angle;
        P3 axis;
    };
    const Case cases[] = {
        {3, 0.15, P3(0.3f, 1, 0.2f)}, {3, 0.05, P3(1, 0, 0)},   {3, 0.25, P3(-0.2f, 0.5f, 1)},
        {2, 0.15, P3(0.3f, 1, 0.2f)}, {1, 0.15, P3(0.3f, 1, 0.2f)},
    };
    const P3 model12(-3, 0, 0);
    const P3 model23(1.5f, 2.598076f, 0);
    for (const Case& c : cases) {
        Pose pose;
        pose.angle = c.angle;
        pose.axis = c.axis.unit();
        const std::vector<KVPoint_<float>> points = offsetsAt(pose);
        ObjectRotationData guess;
        guess.angle = 0.05f;
        guess.axis = P3(0, 1, 0);
        calcPointsPosition(points, {28, 28, 28}, sOf(), guess.points);
        ObjectRotationData result;
        int iterations = 0;
        ASSERT_TRUE(calcHeadRotation(model12, model23, points, guess, sOf(), c.mode, 20, result, iterations));
        // (Converged values rarely meet the relative-change rule on float
        // noise, so the count is not checked here.)
        EXPECT_NEAR(result.angle, c.angle, 0.01) << c.mode;
        const P3 axis = c.axis.unit();
        EXPECT_NEAR(result.axis.x, axis.x, 0.05) << c.mode;
        EXPECT_NEAR(result.axis.y, axis.y, 0.05) << c.mode;
        EXPECT_NEAR(result.axis.z, axis.z, 0.05) << c.mode;
        ASSERT_EQ(result.points.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            const P3 truth = pose.apply(kMarks[i]);
            EXPECT_NEAR(result.points[i].z, truth.z, 0.05) << c.mode << " point " << i;
            EXPECT_NEAR(result.points[i].x, truth.x, 0.05) << c.mode << " point " << i;
        }
    }
}

TEST_F(HeadPoseTest, StepBudgetAndCounts) {
    const P3 model12(-3, 0, 0);
    const P3 model23(1.5f, 2.598076f, 0);
    Pose pose;
    const std::vector<KVPoint_<float>> points = offsetsAt(pose);
    ObjectRotationData guess;
    guess.angle = 0.2f;
    guess.axis = P3(0, 1, 0);
    calcPointsPosition(points, {25, 26, 27}, sOf(), guess.points);
    // No step: the decoded initial vector, count 1.
    ObjectRotationData result;
    int iterations = -1;
    EXPECT_TRUE(calcHeadRotation(model12, model23, points, guess, sOf(), 3, 0, result, iterations));
    EXPECT_EQ(iterations, 1);
    EXPECT_NEAR(result.angle, 0.2f, 1e-6);
    EXPECT_NEAR(result.axis.y, 1.0f, 1e-5);
    EXPECT_NEAR(result.points[2].z, 27.0f, 1e-5);
    // The exact pose as the start: an error of exactly 0 (offsets, depths and
    // model chosen so that every product is exact) leaves the relative change
    // undefined, so the budget ends the solve.
    const float s = 1.0f / 64;
    const std::vector<KVPoint_<float>> exactPoints = {{-1.5f, 0}, {1.5f, 0}, {0, -2.5f}};
    ObjectRotationData exact;
    exact.angle = 0;
    exact.axis = P3(0, 0, 0);
    calcPointsPosition(exactPoints, {32, 32, 32}, s, exact.points);
    EXPECT_TRUE(calcHeadRotation(P3(-3, 0, 0), P3(1.5f, 2.5f, 0), exactPoints, exact, s, 3, 10, result, iterations));
    EXPECT_EQ(iterations, 11);
    EXPECT_EQ(result.angle, 0.0f);
    EXPECT_EQ(result.points[0].z, 32.0f);
    // Wrong point counts are refused without a solve.
    EXPECT_FALSE(calcHeadRotation(model12, model23, {points[0]}, exact, sOf(), 3, 10, result, iterations));
}

TEST_F(HeadPoseTest, InitThenUpdatesFollowTheHead) {
    Pose start;
    start.angle = 0;
    ASSERT_TRUE(ILHeadPOSEinit(updateAt(start)));
    // Right after the init: identity rotations, three points, counter 0.
    EXPECT_EQ(last_head_rotation.angle, 0.0f);
    EXPECT_EQ(last_head_rotation.axis, P3());
    ASSERT_EQ(last_head_rotation.points.size(), 3u);
    EXPECT_NEAR(last_head_rotation.points[0].z, 30.0f, 0.2);
    EXPECT_EQ(combine_quaternion.w, 1.0f);
    EXPECT_EQ(last_quaternion.w, 1.0f);
    EXPECT_EQ(count_quaternion_calc_fails, 0);
    // The model triangle now matches the marks as seen (no turn at the start).
    EXPECT_NEAR(u12.x, -3.0f, 0.05);
    EXPECT_NEAR(u23.y, 2.598f, 0.05);
    EXPECT_TRUE(collect_left_calibration_data && collect_right_calibration_data);

    // The head turns little by little about a tilted axis and moves; the
    // accumulated rotation follows within 0.5 degree.
    const P3 axis = P3(0.2f, 1, 0.1f).unit();
    for (int frame = 1; frame <= 8; ++frame) {
        Pose p;
        p.angle = 0.02 * frame;
        p.axis = axis;
        p.t = P3(0.1f * frame, -3, 30 + 0.2f * frame);
        ILUpdate il;
        ASSERT_TRUE(ILHeadPOSEUpdate(updateAt(p), il)) << frame;
        EXPECT_LT(angleBetween(combine_quaternion, p.angle, axis), 0.5 * kPi / 180) << frame;
        EXPECT_NEAR(last_head_rotation.points[0].z, p.apply(kMarks[0]).z, 0.2) << frame;
        EXPECT_TRUE(std::isfinite(il.leftPointOfGaze.x) && std::isfinite(il.rightPointOfGaze.y));
    }
}

TEST_F(HeadPoseTest, FailedFramesKeepTheLastGoodPose) {
    // Before any init.
    ILUpdate il;
    il.leftPointOfGaze = KVPoint_<float>(-7, -7);
    EXPECT_FALSE(ILHeadPOSEUpdate(updateAt(Pose()), il));
    EXPECT_EQ(il.leftPointOfGaze, KVPoint_<float>(-7, -7));

    ASSERT_TRUE(ILHeadPOSEinit(updateAt(Pose())));
    Pose turned;
    turned.angle = 0.03;
    ASSERT_TRUE(ILHeadPOSEUpdate(updateAt(turned), il));
    const KVQuaternion_<float> good = combine_quaternion;
    const ObjectRotationData goodRotation = last_head_rotation;
    const P3 goodU12 = u12;

    // A mark not measured (zero semi-axes), or with non-finite values.
    std::vector<TLUpdate> bad;
    for (int mark = 0; mark < 3; ++mark) {
        TLUpdate tl = updateAt(turned);
        tl.circles.circles[mark].axes = KVPoint_<float>();
        bad.push_back(tl);
    }
    TLUpdate nanCentre = updateAt(turned);
    nanCentre.circles.circles[1].centre.x = kNaN;
    bad.push_back(nanCentre);
    TLUpdate hugeAxes = updateAt(turned);
    hugeAxes.circles.circles[2].axes = KVPoint_<float>(std::numeric_limits<float>::infinity(), 1);
    bad.push_back(hugeAxes);
    for (const TLUpdate& tl : bad) {
        il.leftPointOfGaze = KVPoint_<float>(-7, -7);
        EXPECT_FALSE(ILHeadPOSEUpdate(tl, il));
        EXPECT_EQ(il.leftPointOfGaze, KVPoint_<float>(-7, -7));
        EXPECT_EQ(combine_quaternion.w, good.w);
        EXPECT_EQ(combine_quaternion.y, good.y);
        EXPECT_EQ(last_head_rotation.angle, goodRotation.angle);
        EXPECT_EQ(u12, goodU12);
    }
    // Tracking goes on from the good pose.
    EXPECT_TRUE(ILHeadPOSEUpdate(updateAt(turned), il));
    EXPECT_TRUE(std::isfinite(combine_quaternion.w));
    EXPECT_LT(angleBetween(combine_quaternion, 0.03, P3(0, 1, 0)), 0.5 * kPi / 180);
}

// A start whose marks give no pose (a mark not found at detection) drops the
// pose of the track before: the frames of the new track, which has no model
// of its own, are refused rather than turning the old one.
TEST_F(HeadPoseTest, AFailedStartDropsThePoseOfTheTrackBefore) {
    ASSERT_TRUE(ILHeadPOSEinit(updateAt(Pose())));
    ILUpdate il;
    Pose turned;
    turned.angle = 0.03;
    ASSERT_TRUE(ILHeadPOSEUpdate(updateAt(turned), il));

    TLUpdate missingMark = updateAt(Pose());
    missingMark.circles.circles[0].axes = KVPoint_<float>();
    EXPECT_FALSE(ILHeadPOSEinit(missingMark));
    EXPECT_TRUE(last_head_rotation.points.empty());
    il.leftPointOfGaze = KVPoint_<float>(-7, -7);
    EXPECT_FALSE(ILHeadPOSEUpdate(updateAt(turned), il));
    EXPECT_EQ(il.leftPointOfGaze, KVPoint_<float>(-7, -7));

    // The next good start tracks again.
    ASSERT_TRUE(ILHeadPOSEinit(updateAt(Pose())));
    EXPECT_TRUE(ILHeadPOSEUpdate(updateAt(turned), il));
}

TEST_F(HeadPoseTest, IrisDiameterCollection) {
    // Three left diameters 20, 21, 22 collected while the eyes stay still,
    // then both eyes move: the placement is recomputed with their mean.
    ASSERT_TRUE(ILHeadPOSEinit(updateAt(Pose())));
    for (float d : {20.0f, 21.0f, 22.0f}) {
        TLUpdate tl = updateAt(Pose());
        tl.leftIrisSize = d;
        tl.rightIrisStatus = 2;  // counted as movement, not as a diameter
        EXPECT_FALSE(insertDataForCalibration(tl));
    }
    EXPECT_EQ(left_iris_diameters.size(), 3u);
    EXPECT_TRUE(right_iris_diameters.empty());
    TLUpdate moved = updateAt(Pose(), KVPoint_<float>(210, 380), KVPoint_<float>(290, 380));
    EXPECT_TRUE(insertDataForCalibration(moved));
    EXPECT_FALSE(collect_left_calibration_data || collect_right_calibration_data);
    EXPECT_FLOAT_EQ(first_left_iris_diameter, 21.0f);
    EXPECT_FLOAT_EQ(first_right_iris_diameter, 18.0f);
    // After the end nothing changes.
    const P3 eyeball = v_p_left_eb_left;
    EXPECT_TRUE(insertDataForCalibration(moved));
    EXPECT_EQ(v_p_left_eb_left, eyeball);

    // Still eyes end after the 21st diameter of each eye.
    ASSERT_TRUE(ILHeadPOSEinit(updateAt(Pose())));
    int calls = 0;
    while (!insertDataForCalibration(updateAt(Pose())) && calls < 100) ++calls;
    EXPECT_EQ(calls, 20);
    EXPECT_EQ(left_iris_diameters.size(), 21u);
    EXPECT_EQ(right_iris_diameters.size(), 21u);
}

TEST_F(HeadPoseTest, EyeballCentresAndPointsOfGaze) {
    const float f = 1.0f / (2 * sOf());
    // An iris at the frame centre seen d pixels wide: (0, 0, D f / d + R).
    for (float d : {12.0f, 18.0f, 30.0f}) {
        P3 c;
        calcEyeBallCenterUsingIrisSize(KVPoint_<float>(0, 0), d, f, c);
        EXPECT_NEAR(c.x, 0, 1e-5);
        EXPECT_NEAR(c.z, 1.25f * f / d + 1.27f, 1e-3);
    }
    // Off-centre: the iris lies on its ray, the centre one radius beyond it.
    P3 c;
    calcEyeBallCenterUsingIrisSize(KVPoint_<float>(50, -30), 18, f, c);
    const P3 ray = P3(50 / f, -30 / f, 1).unit();
    EXPECT_NEAR(c.unit().x, ray.x, 1e-5);
    EXPECT_NEAR(c.unit().y, ray.y, 1e-5);

    struct Case {
        P3 eyeball;
        KVPoint_<float> iris;
        bool written;
        KVPoint_<float> expected;
    };
    // Iris ray through the eyeball centre: the iris one radius before it,
    // and the gaze line runs back along the ray to the camera.
    const P3 onRay = P3(2 * sOf() * 40, 2 * sOf() * 20, 1) * 40.0f;
    // E.x = I.x: the line meets the plane all the same. E = (0, 1, 40),
    // iris ray the optical axis: I = (0, 0, 40 - sqrt(R^2 - 1)).
    const float iz = 40 - std::sqrt(1.27f * 1.27f - 1);
    const float gy = 0 + (0 - 1) * (iz / (40 - iz));
    const Case cases[] = {
        {onRay, KVPoint_<float>(40, 20), true, KVPoint_<float>(0, 0)},
        {P3(0, 1, 40), KVPoint_<float>(0, 0), true, KVPoint_<float>(0, gy)},
        // A ray that misses in x only: the gaze line is parallel to the
        // camera plane and meets it nowhere.
        {P3(2, 0, 40), KVPoint_<float>(0, 0), false, KVPoint_<float>(-7, -7)},
    };
    for (const Case& k : cases) {
        KVPoint_<float> g(-7, -7);
        EXPECT_EQ(calcPointOfGazeFromEyeBallCenterAndIrisPosition(k.eyeball, k.iris, g), k.written);
        EXPECT_NEAR(g.x, k.expected.x, 1e-2);
        EXPECT_NEAR(g.y, k.expected.y, 2e-2);
    }
}

TEST_F(HeadPoseTest, CalibrationRowsAreAppended) {
    cv::Mat rows;
    insertRowsToIDEBRCalibrationMatrix(KVPoint_<float>(10, 5), P3(1, 2, 3), KVPoint_<float>(4, -2), P3(0.5f, 1, 40),
                                       2.0f, KVQuaternion_<float>(1, 0, 0, 0), 400.0f, rows);
    ASSERT_EQ(rows.rows, 2);
    ASSERT_EQ(rows.cols, 3);
    // Identity rotation: sigma_x = v.x - c_x v.z with c_x = 4 / 400.
    const float sigma = 10 - 0.01f * 400;
    EXPECT_NEAR(rows.at<float>(0, 0), sigma / 2, 1e-4);
    EXPECT_NEAR(rows.at<float>(0, 1), sigma / std::sqrt(100.0f + 25 + 160000), 1e-6);
    EXPECT_NEAR(rows.at<float>(0, 2), (0.5f - 0.01f * 40) - (1 - 0.01f * 3), 1e-5);
    insertRowsToIDEBRCalibrationMatrix(KVPoint_<float>(10, 5), P3(1, 2, 3), KVPoint_<float>(4, -2), P3(0.5f, 1, 40),
                                       2.0f, KVQuaternion_<float>(1, 0, 0, 0), 400.0f, rows);
    EXPECT_EQ(rows.rows, 4);
}

TEST_F(HeadPoseTest, DiagnosticsOnlyBehindTheirSwitch) {
    Pose pose;
    ObjectRotationData guess;
    guess.angle = 0.05f;
    guess.axis = P3(0, 1, 0);
    calcPointsPosition(offsetsAt(pose), {28, 28, 28}, sOf(), guess.points);
    ObjectRotationData result;
    int iterations = 0;
    // The diagnostics are debug messages of the log; nothing reaches the
    // standard output, switch on or off.
    std::string logged;
    KVSetLogHandler(
        [](KVLogLevel level, const char* message, void* context) {
            if (level == KVLogDebug) *static_cast<std::string*>(context) += std::string(message) + "\n";
        },
        &logged);
    for (const bool on : {false, true}) {
        head_pose_debug_output = on;
        logged.clear();
        testing::internal::CaptureStdout();
        calcHeadRotation(P3(-3, 0, 0), P3(1.5f, 2.598076f, 0), offsetsAt(pose), guess, sOf(), 3, 5, result,
                         iterations);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "") << "switch " << on;
        EXPECT_EQ(logged.find("count_iterations = ") != std::string::npos, on);
        if (!on) {
            EXPECT_TRUE(logged.empty());
        }
    }
    KVSetLogHandler(nullptr, nullptr);
    head_pose_debug_output = false;
}
