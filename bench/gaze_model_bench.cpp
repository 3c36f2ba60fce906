// Per-frame cost of the optional gaze stages, one thread:
//   - the eye-sight model's update (both irises moved on their eyeballs, the
//     joint gaze solve, the iris refits and gaze points until the two gaze
//     points agree) on two synthetic eyes 42 cm away looking at a point of the
//     camera plane, 60 weighted edge points per eye;
//   - the head-pose update (the 7 x 7 Newton solve of rotation and mark
//     depths, model and eyeball turns, points of gaze) on three synthetic
//     marks of a head turning a little every frame;
//   - the head-pose update with the marks re-measured in a drawn frame
//     (fixStripPosByCircles: three patch fits) before it.
#include "3DModeler.h"
#include "3Dfunctions.h"
#include "HeadPose.h"
#include "HeadSticker.h"
#include "IrisSearch.h"
#include "Serializer.h"
#include "Settings.h"
#include "sticker.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using P3 = KVPoint3D_<float>;
constexpr double kPi = 3.14159265358979323846;

// --- Eye-sight model -------------------------------------------------------------

WeightedPoints projectCircle(const P3& centre, const P3& normal, float radius, int count) {
    const P3 u = normal.unit();
    const P3 e1 = calcCrossProduct(u, P3(1, 0, 0)).unit();
    const P3 e2 = calcCrossProduct(u, e1).unit();
    WeightedPoints out;
    for (int i = 0; i < count; ++i) {
        const double a = 2 * kPi * i / count;
        const P3 X = centre + e1 * static_cast<float>(radius * std::cos(a)) + e2 * static_cast<float>(radius * std::sin(a));
        out.emplace_back(KVPoint_<float>(X.x / X.z, X.y / X.z), 0.5f + 0.5f * static_cast<float>(i % 3) / 2);
    }
    return out;
}

SpecialEyesData eyesLookingAt(const P3& eL, const P3& eR, const P3& q) {
    SpecialEyesData s;
    const float R = 1.27f;
    const P3 cL = eL + (q - eL).unit() * R;
    const P3 cR = eR + (q - eR).unit() * R;
    s.leftEllipse.centre = KVPoint_<float>(cL.x / cL.z, cL.y / cL.z);
    s.rightEllipse.centre = KVPoint_<float>(cR.x / cR.z, cR.y / cR.z);
    s.leftEdgePoints = projectCircle(cL, q - eL, 0.625f, 60);
    s.rightEdgePoints = projectCircle(cR, q - eR, 0.625f, 60);
    return s;
}

void BM_EyeSightModelUpdate(benchmark::State& state) {
    const P3 eL(-3.1f, 0.5f, 42);
    const P3 eR(3.1f, 0.6f, 42);
    std::vector<SpecialEyesData> frames;
    for (int i = 0; i < 16; ++i)
        frames.push_back(eyesLookingAt(eL, eR, P3(static_cast<float>(6 * std::cos(i * 0.4)),
                                                  static_cast<float>(4 * std::sin(i * 0.4)), 0)));
    EyeSightModel model(1.25f, 1.27f, StrabismusNone, true);
    model.leftEye.eyeball = Sphere(1.27f, eL);
    model.rightEye.eyeball = Sphere(1.27f, eR);
    size_t k = 0;
    long passes = 0;
    for (auto _ : state) {
        model.update(frames[k++ % frames.size()]);
        passes += model.lastPasses;
        benchmark::DoNotOptimize(model.leftGazePoint);
    }
    state.counters["passes/frame"] = static_cast<double>(passes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EyeSightModelUpdate);

// --- Head pose ---------------------------------------------------------------------

constexpr int kWidth = 480;
constexpr int kHeight = 640;
// The sticker's left, right and upper mark in head coordinates (cm).
const auto& kMarks = kvtest::kStickerMarks;

using kvtest::rotate;  // Rodrigues, double (tests/support/sticker.h)

void setCamera() {
    Settings::initFov = KVPoint_<float>(1.0f, 1.25f);
    Settings::frameDimensions = KVSize_<int>(kWidth, kHeight);
    Settings::fieldOfView = KVPoint_<float>(1.0f, 1.25f);
    Settings::u12_length = Settings::u23_length = 3.0f;
    Settings::circle_diameter = 1.5f;
    Settings::irisDiameterCm = 1.25f;
    Settings::eyeBallRadiusCm = 1.27f;
}

float sOf() { return std::tan(0.5f) / kWidth; }

KVPoint_<float> project(const P3& X) {
    return KVPoint_<float>(X.x / (2 * sOf() * X.z) + 239.5f, X.y / (2 * sOf() * X.z) + 319.5f);
}

TLUpdate marksAt(double angle, const P3& t) {
    TLUpdate tl;
    const int ellipseOf[3] = {1, 2, 0};
    for (int i = 0; i < 3; ++i) {
        const P3 X = rotate(kMarks[i], angle, P3(0.3f, 1, 0.1f)) + t;
        KVEllipse& e = tl.circles.circles[ellipseOf[i]];
        e.centre = project(X);
        const float r = 0.75f / (2 * sOf() * X.z);
        e.axes = KVPoint_<float>(r, r);
    }
    tl.leftEye = KVPoint_<float>(200, 380);
    tl.rightEye = KVPoint_<float>(280, 380);
    tl.irisSize = tl.leftIrisSize = tl.rightIrisSize = 17;
    return tl;
}

void BM_HeadPoseUpdate(benchmark::State& state) {
    setCamera();
    // A head swinging back and forth 0.5 degree a frame.
    std::vector<TLUpdate> frames;
    for (int i = 0; i < 32; ++i) {
        const double phase = i < 16 ? i : 32 - i;
        frames.push_back(marksAt(phase * 0.5 * kPi / 180, P3(0.02f * static_cast<float>(phase), -4, 30)));
    }
    if (!ILHeadPOSEinit(frames[0])) state.SkipWithError("no initial pose");
    size_t k = 1;
    long failed = 0;
    for (auto _ : state) {
        ILUpdate il;
        failed += ILHeadPOSEUpdate(frames[k++ % frames.size()], il) ? 0 : 1;
        benchmark::DoNotOptimize(il.leftPointOfGaze);
    }
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_HeadPoseUpdate);

// Three dark discs where the marks of marksAt(0, t) are seen.
cv::Mat drawMarks(const TLUpdate& tl) {
    cv::Mat img(kHeight, kWidth, CV_8UC1, cv::Scalar(200));
    for (const KVEllipse& e : tl.circles.circles)
        cv::circle(img, cv::Point(cvRound(e.centre.x * 16), cvRound(e.centre.y * 16)), cvRound(e.axes.x * 16),
                   cv::Scalar(50), cv::FILLED, cv::LINE_AA, 4);
    return img;
}

void BM_HeadPoseUpdateWithMarkMeasurement(benchmark::State& state) {
    setCamera();
    InitIrisSearch();
    const TLUpdate marks = marksAt(0, P3(0, -4, 30));
    cv::Mat grey = drawMarks(marks);
    Settings::setFrameSize(grey.rows, grey.cols);
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    const cv::Mat camera = bgr.t();
    Serializer store;
    if (!store.InsertFrame(camera, OrientationPortrait)) state.SkipWithError("frame not stored");
    Settings::fieldOfView = KVPoint_<float>(1.0f, 1.25f);
    // The marks as detection found them, anchored to two strips.
    EyesData eyes;
    eyes.referenceIrisDiameter = 2 * marks.circles.circles[1].axes.x / 1.2711f;
    const KVPoint_<float> L = marks.circles.circles[1].centre;
    const KVPoint_<float> R = marks.circles.circles[2].centre;
    const float D = static_cast<float>(static_cast<int>(eyes.referenceIrisDiameter));
    eyes.left.irisCentre = KVPoint_<float>((L.x + R.x) / 2 - 40, L.y + 2.15f * D);
    eyes.right.irisCentre = KVPoint_<float>((L.x + R.x) / 2 + 40, L.y + 2.15f * D);
    const KVPoint_<float> leftStrip(L.x - 30, L.y + 30);
    const KVPoint_<float> rightStrip(R.x - 30, R.y + 30);
    TLUpdate tl = marks;
    tl.circles = findCircles(&store, eyes, leftStrip, rightStrip);
    if (!ILHeadPOSEinit(tl)) state.SkipWithError("no initial pose");
    long failed = 0;
    for (auto _ : state) {
        const StripMovement moved = fixStripPosByCircles(&store, leftStrip, rightStrip);
        tl.circles = moved.circles;
        ILUpdate il;
        failed += ILHeadPOSEUpdate(tl, il) ? 0 : 1;
        benchmark::DoNotOptimize(il.leftPointOfGaze);
    }
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_HeadPoseUpdateWithMarkMeasurement);

}  // namespace

BENCHMARK_MAIN();
