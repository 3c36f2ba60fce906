#include "HeadSticker.h"

#include "EyesSearchAids.h"
#include "HeadPose.h"
#include "IrisSearchAccurate.h"
#include "KveltaLog.h"
#include "Serializer.h"
#include "Settings.h"

#include <algorithm>
#include <cmath>

bool head_sticker_active = false;
IrisData dataUpperCircle, dataLeftCircle, dataRightCircle;
KVPoint_<float> upperCircleDistance2stripMean;
KVPoint_<float> leftCircleDistance2stripL;
KVPoint_<float> rightCircleDistance2stripR;
std::vector<cv::Point2f> UpperCircleEdgePoints, LeftCircleEdgePoints, RightCircleEdgePoints;
CirclesData paintCirclesData;
float EllipseParamUpper[5] = {};
float EllipseParamLeft[5] = {};
float EllipseParamRight[5] = {};

namespace {

float CircleDiameter = 0.0f;

// The mark diameter in iris diameters (1.5 cm marks, 1.18 cm irises).
constexpr float kMarkPerIris = 1.2711f;
// The widening of the searched size range around the expected mark size.
constexpr float kMarkSizeTolerance = 0.3f;
// The real mark of the sticker: 1.5 cm across.
constexpr float kMarkDiameterCm = 1.5f;
constexpr int kMarkPoseSteps = 50;
// Stop rule of the mark pose fit: relative change and error.
constexpr double kCircleRelativeChange = 0.005;
constexpr double kCircleError = 0.0005;
constexpr int kCircleUnknowns = 6;

// The frame centre c = (w/2 - 0.5, h/2 - 0.5), halves in integer division.
KVPoint_<float> frameCentre() {
    return KVPoint_<float>(static_cast<float>(Settings::frameDimensions.width / 2) - 0.5f,
                           static_cast<float>(Settings::frameDimensions.height / 2) - 0.5f);
}

// The reciprocal focal length in pixels: 2 tan(fov / 2) / w.
float reciprocalFocal() {
    return 2.0f * std::tan(Settings::fieldOfView.x / 2.0f) / static_cast<float>(Settings::frameDimensions.width);
}

void copyEllipse(const KVEllipse& e, float out[5]) {
    out[0] = e.centre.x;
    out[1] = e.centre.y;
    out[2] = e.axes.x;
    out[3] = e.axes.y;
    out[4] = static_cast<float>(e.angle * 180.0 / 3.14159265359);
}

// A record prepared for a mark search of the working diameter.
void prepareMarkRecord(IrisData& record, bool left) {
    record = IrisData();
    record.isLeftEye = left;
    record.opening.opening = 0.7f * CircleDiameter;
    record.irisDiameter = CircleDiameter;
}

// One mark's detection-time search; true when the mark was measured.
bool searchMark(Serializer* frame, KVRect_<int> rect, IrisData& record, std::vector<cv::Point2f>& edges) {
    edges.clear();
    float value = 0;
    return getAccurateEyePos(frame, rect, static_cast<int>(CircleDiameter), record, value, kMarkSizeTolerance,
                             AccurateCircleMark, nullptr, &edges) > 0;
}

// The pose of the upper mark from its edge points, for the diagnostics: the
// circle placed perpendicular to the ray through its ellipse centre at the
// distance its size gives, then fitted.
void fitUpperMarkPose() {
    if (UpperCircleEdgePoints.empty() || !(dataUpperCircle.irisDiameter > 0)) return;
    const KVPoint_<float> c = frameCentre();
    const float S = reciprocalFocal();
    std::vector<KVPoint_<float>> points;
    points.reserve(UpperCircleEdgePoints.size());
    for (const cv::Point2f& p : UpperCircleEdgePoints) points.emplace_back(p.x - c.x, p.y - c.y);
    const KVPoint_<float> e = dataUpperCircle.ellipse.centre - c;
    const float a = dataUpperCircle.ellipse.axes.x;
    const float k = -(kMarkDiameterCm / dataUpperCircle.irisDiameter) * (e.x * e.x + e.y * e.y + 1 / (S * S));
    CircleRotationData initial;
    initial.planeVector = KVPoint3D_<float>(e.x / k, e.y / k, 1 / (k * S));
    const float z = kMarkDiameterCm / (2 * S * a);
    initial.centre = KVPoint3D_<float>(S * e.x * z, S * e.y * z, z);
    initial.radius = kMarkDiameterCm / 2;
    CircleRotationData result;
    int iterations = 0;
    calcCirclePOSE(points, initial, S, kMarkPoseSteps, result, iterations);
}

// The mark as the frame's CirclesData gives it: the record's ellipse with
// its first semi-axis the measured radius; zero semi-axes when the mark was
// not measured.
KVEllipse reportedEllipse(const IrisData& record, bool measured) {
    KVEllipse e = record.ellipse;
    if (!measured) {
        e.axes = KVPoint_<float>();
        return e;
    }
    e.axes.x = record.measuredDiameter / 2;
    return e;
}

// Frame coordinates no frame reaches; positions beyond them (or not finite)
// come from a corrupt record and are not converted to pixels.
constexpr float kFarCoordinate = 1.0e6f;
bool usableCoordinate(float v) { return std::isfinite(v) && std::fabs(v) < kFarCoordinate; }
bool usablePoint(KVPoint_<float> p) { return usableCoordinate(p.x) && usableCoordinate(p.y); }

// The frame pixels of a mark patch: side x side around the predicted centre.
KVRect_<int> patchRect(KVPoint_<float> predicted, int side) {
    const float half = static_cast<float>(side / 2);
    return KVRect_<int>(static_cast<int>(predicted.x - half), static_cast<int>(predicted.y - half), side, side);
}

// Re-measures one mark in its patch; returns its displacement from the
// predicted centre. `accepted` tells whether the fit was accepted this frame.
KVPoint_<float> remeasureMark(const cv::Mat& patch, const KVRect_<int>& rect, KVPoint_<float> predicted,
                              IrisData& record, std::vector<cv::Point2f>& edges, bool& accepted) {
    accepted = false;
    // No patch (no frame, no mark size yet, a prediction off any frame): the
    // mark is not measured and its record stays as it was.
    if (patch.empty()) return KVPoint_<float>();
    const KVPoint_<float> remembered = record.irisCentre;
    record.irisCentre = predicted;
    // The flags describe this frame's fit.
    record.fitAccepted = false;
    record.eyeClosed = false;
    edges.clear();
    // The predicted centre's own place in the patch (the patch corner is
    // truncated to whole pixels).
    const KVPoint_<float> start(predicted.x - static_cast<float>(rect.x), predicted.y - static_cast<float>(rect.y));
    AccurateResults results;
    CalcAccuratePositionMathematically(patch, start, record, results, true, AccurateCircleMark, &edges);
    accepted = record.fitAccepted;
    // The mark's movement since the previous frame (the fit widens its edge
    // band by it next time; a running total would widen it without bound).
    record.centreShift = record.irisCentre - remembered;
    return record.irisCentre - predicted;
}

}  // namespace

float getCircleDiameter() { return CircleDiameter; }

void circleSearchRects(float referenceIrisDiameter, KVPoint_<float> leftIris, KVPoint_<float> rightIris,
                       KVRect_<int>& upper, KVRect_<int>& left, KVRect_<int>& right) {
    const float D = static_cast<float>(static_cast<int>(referenceIrisDiameter));
    const KVPoint_<float> m((leftIris.x + rightIris.x) / 2, (leftIris.y + rightIris.y) / 2);
    auto rect = [](float x, float y, float w, float h) {
        return KVRect_<int>(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h));
    };
    left = rect(m.x - 2 * D, leftIris.y - 3.5f * D, 2.5f * D, 2 * D);
    right = rect(m.x, rightIris.y - 3.5f * D, 2.5f * D, 2 * D);
    upper = rect(m.x - D, m.y - 5 * D, 2 * D, 2 * D);
}

int circlePatchSide(float circleDiameter) {
    const float n = std::floor(2 * (0.7f * circleDiameter + 0.5f));
    if (!(n > 0) || !std::isfinite(n)) return 0;
    const int ni = static_cast<int>(std::min(n, 1.0e6f));
    return 2 * (ni / 2);
}

KVPoint_<float> roundedCorrection(KVPoint_<float> d) { return KVPoint_<float>(std::round(d.x), std::round(d.y)); }

CirclesData findCircles(Serializer* frame, EyesData eyes, KVPoint_<float> leftStrip, KVPoint_<float> rightStrip) {
    CirclesData out;
    const float d = eyes.referenceIrisDiameter;
    if (frame == nullptr || !(d >= 1) || d > kFarCoordinate || !usablePoint(eyes.left.irisCentre) ||
        !usablePoint(eyes.right.irisCentre))
        return out;

    KVRect_<int> upperRect, leftRect, rightRect;
    circleSearchRects(eyes.referenceIrisDiameter, eyes.left.irisCentre, eyes.right.irisCentre, upperRect, leftRect,
                      rightRect);
    CircleDiameter = static_cast<float>(static_cast<int>(d)) * kMarkPerIris;
    prepareMarkRecord(dataUpperCircle, false);
    prepareMarkRecord(dataLeftCircle, true);
    prepareMarkRecord(dataRightCircle, false);

    const bool upperFound = searchMark(frame, upperRect, dataUpperCircle, UpperCircleEdgePoints);
    if (head_pose_debug_output) fitUpperMarkPose();
    std::vector<cv::Point2f> scratch;
    const bool leftFound = searchMark(frame, leftRect, dataLeftCircle, scratch);
    const bool rightFound = searchMark(frame, rightRect, dataRightCircle, scratch);

    CircleDiameter = std::max({dataUpperCircle.irisDiameter, dataLeftCircle.irisDiameter, dataRightCircle.irisDiameter});
    for (IrisData* r : {&dataUpperCircle, &dataLeftCircle, &dataRightCircle})
        r->irisDiameter = 2 * std::max(r->ellipse.axes.x, r->ellipse.axes.y);

    out.circles[0] = dataUpperCircle.ellipse;
    out.circles[1] = dataLeftCircle.ellipse;
    out.circles[2] = dataRightCircle.ellipse;
    out.value = CircleDiameter;
    paintCirclesData = out;
    // A mark the search did not find is reported without a size.
    if (!upperFound) out.circles[0].axes = KVPoint_<float>();
    if (!leftFound) out.circles[1].axes = KVPoint_<float>();
    if (!rightFound) out.circles[2].axes = KVPoint_<float>();

    upperCircleDistance2stripMean = dataUpperCircle.irisCentre - rightStrip;
    leftCircleDistance2stripL = dataLeftCircle.irisCentre - leftStrip;
    rightCircleDistance2stripR = dataRightCircle.irisCentre - rightStrip;
    return out;
}

StripMovement fixStripPosByCircles(Serializer* frame, KVPoint_<float> leftStrip, KVPoint_<float> rightStrip) {
    StripMovement out;
    const KVPoint_<float> predicted[3] = {upperCircleDistance2stripMean + rightStrip,
                                          leftCircleDistance2stripL + leftStrip,
                                          rightCircleDistance2stripR + rightStrip};
    const int side = circlePatchSide(CircleDiameter);
    // The three patches are read before any mark is measured.
    KVRect_<int> rects[3];
    cv::Mat patches[3];
    for (int i = 0; i < 3; ++i) {
        if (frame == nullptr || side <= 0 || !usablePoint(predicted[i])) continue;  // not measured
        rects[i] = patchRect(predicted[i], side);
        patches[i] = frame->SerializeMat(rects[i], false);
    }

    IrisData* records[3] = {&dataUpperCircle, &dataLeftCircle, &dataRightCircle};
    std::vector<cv::Point2f>* edges[3] = {&UpperCircleEdgePoints, &LeftCircleEdgePoints, &RightCircleEdgePoints};
    const KVPoint_<float> anchors[3] = {rightStrip, leftStrip, rightStrip};
    KVPoint_<float>* offsets[3] = {&upperCircleDistance2stripMean, &leftCircleDistance2stripL,
                                   &rightCircleDistance2stripR};
    float* display[3] = {EllipseParamUpper, EllipseParamLeft, EllipseParamRight};
    for (int i = 0; i < 3; ++i) {
        IrisData& record = *records[i];
        bool accepted = false;
        const KVPoint_<float> displacement =
            remeasureMark(patches[i], rects[i], predicted[i], record, *edges[i], accepted);
        if (i == 0) {
            out.sparePoint = displacement;
        } else {
            out.points[i - 1] = roundedCorrection(displacement);
            out.points[i + 3] = displacement;
        }
        if (accepted) *offsets[i] = record.irisCentre - anchors[i];
        paintCirclesData.circles[i] = record.ellipse;
        copyEllipse(record.ellipse, display[i]);
        out.circles.circles[i] = reportedEllipse(record, accepted);
    }
    return out;
}

// ===========================================================================
// Circle-mark pose fit
// ===========================================================================

namespace {

KVPoint3D_<float> vec(const cv::Mat& x, int offset) {
    return KVPoint3D_<float>(x.at<float>(offset), x.at<float>(offset + 1), x.at<float>(offset + 2));
}

bool finiteMat(const cv::Mat& m) {
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j)
            if (!std::isfinite(m.at<float>(i, j))) return false;
    return true;
}

float squaredSum(const cv::Mat& r) {
    double e = 0;
    for (int i = 0; i < r.rows; ++i) e += static_cast<double>(r.at<float>(i)) * r.at<float>(i);
    return static_cast<float>(e);
}

void printMat(const cv::Mat& x) {
    for (int i = 0; i < x.rows; ++i) KVLogf(KVLogDebug, "%g", static_cast<double>(x.at<float>(i)));
}

}  // namespace

void fillMatricesOnePoint(const std::vector<KVPoint_<float>>& points, const cv::Mat& x, float radius, float S, int i,
                          cv::Mat& F, cv::Mat& J) {
    F = cv::Mat::zeros(1, 1, CV_32F);
    J = cv::Mat::zeros(1, kCircleUnknowns, CV_32F);
    if (i < 0 || i >= static_cast<int>(points.size()) || x.rows < kCircleUnknowns) return;
    const KVPoint_<float>& p = points[static_cast<size_t>(i)];
    const KVPoint3D_<float> u(S * p.x, S * p.y, 1);
    const KVPoint3D_<float> n = vec(x, 0);
    const KVPoint3D_<float> c = vec(x, 3);
    const float lambda = u.scalar_prod(n);
    const float uc = u.scalar_prod(c);
    const float q = c.scalar_prod(c) - radius * radius;
    F.at<float>(0) = -2 * lambda * uc - lambda * lambda * q;
    const float g = -2 * (lambda * q + uc);
    const KVPoint3D_<float> dn = u * g;
    const KVPoint3D_<float> dc = (c * (lambda * lambda) + u * lambda) * -2.0f;
    const float row[kCircleUnknowns] = {dn.x, dn.y, dn.z, dc.x, dc.y, dc.z};
    for (int k = 0; k < kCircleUnknowns; ++k) J.at<float>(0, k) = row[k];
}

void fillMatrices(const std::vector<KVPoint_<float>>& points, const cv::Mat& x, float radius, float S, cv::Mat& F,
                  cv::Mat& J) {
    const int m = static_cast<int>(points.size());
    F = cv::Mat::zeros(m + 1, 1, CV_32F);
    J = cv::Mat::zeros(m + 1, kCircleUnknowns, CV_32F);
    if (x.rows < kCircleUnknowns) return;
    cv::Mat f, j;
    for (int i = 0; i < m; ++i) {
        fillMatricesOnePoint(points, x, radius, S, i, f, j);
        F.at<float>(i) = f.at<float>(0);
        j.copyTo(J.row(i));
    }
    const KVPoint3D_<float> n = vec(x, 0);
    const KVPoint3D_<float> c = vec(x, 3);
    F.at<float>(m) = n.scalar_prod(c);
    const float last[kCircleUnknowns] = {c.x, c.y, c.z, n.x, n.y, n.z};
    for (int k = 0; k < kCircleUnknowns; ++k) J.at<float>(m, k) = last[k];
}

bool calcCirclePOSE(std::vector<KVPoint_<float>> points, CircleRotationData initial, float S, int maxSteps,
                    CircleRotationData& result, int& iterations) {
    result = initial;
    const int m = static_cast<int>(points.size());
    // Six unknowns: with fewer than six equations (m points and the plane
    // row) the least-squares system is under-determined.
    if (m + 1 < kCircleUnknowns) {
        iterations = 0;
        return false;
    }
    cv::Mat x = (cv::Mat_<float>(kCircleUnknowns, 1) << initial.planeVector.x, initial.planeVector.y,
                 initial.planeVector.z, initial.centre.x, initial.centre.y, initial.centre.z);
    const float r = initial.radius;
    cv::Mat T(m + 1, 1, CV_32F);
    for (int i = 0; i < m; ++i) {
        const KVPoint_<float>& p = points[static_cast<size_t>(i)];
        T.at<float>(i) = S * S * (p.x * p.x + p.y * p.y) + 1;
    }
    T.at<float>(m) = -1;

    cv::Mat F, J;
    fillMatrices(points, x, r, S, F, J);
    cv::Mat rho = T - F;
    float e = squaredSum(rho);
    int count = 1;
    double previous = e;
    bool finiteRun = finiteMat(x) && finiteMat(J) && std::isfinite(e);
    cv::Mat delta;
    if (finiteRun) cv::solve(J, rho, delta, cv::DECOMP_SVD);
    cv::Mat last = x.clone();
    for (int step = 1; finiteRun && step < maxSteps; ++step) {
        if (head_pose_debug_output) {
            KVLog(KVLogDebug, "vector_update =  ");
            printMat(last);
            KVLogf(KVLogDebug, "currentError =  %g", static_cast<double>(e));
        }
        const cv::Mat next = last + delta;
        fillMatrices(points, next, r, S, F, J);
        rho = T - F;
        const float eNext = squaredSum(rho);
        if (!finiteMat(next) || !finiteMat(J) || !std::isfinite(eNext)) {
            finiteRun = false;
            break;
        }
        e = eNext;
        last = next;
        const double change = std::fabs((previous - e) / previous);
        if (change < kCircleRelativeChange && static_cast<double>(e) < kCircleError) break;
        previous = e;
        ++count;
        cv::solve(J, rho, delta, cv::DECOMP_SVD);
    }
    if (head_pose_debug_output) {
        KVLogf(KVLogDebug, "currentError =  %g", static_cast<double>(e));
        KVLogf(KVLogDebug, "count_iterations = %d", count);
    }
    iterations = count;
    result.planeVector = vec(last, 0);
    result.centre = vec(last, 3);
    result.radius = initial.radius;
    return finiteRun;
}
