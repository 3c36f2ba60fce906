// HeadPose: head pose from the head-sticker marks, eyeball centres and point
// of gaze. See HeadPose.h.
#include "HeadPose.h"

#include "3Dfunctions.h"
#include "InterpreterLibrary.h"
#include "KveltaLog.h"
#include "SharedMath.h"
#include "Settings.h"

#include <cmath>
#include <limits>

// Gates the debug log of calcHeadRotation's final error and step count, and of ILHeadPOSEUpdate's
// accumulated angle.
bool head_pose_debug_output = false;

// Mark-to-mark vectors in camera space. calcInitialGazeData sets them to the rotated model
// vectors, and each committed ILHeadPOSEUpdate turns them by that frame's rotation, so each solve
// looks for the rotation since the last good frame.
KVPoint3D_<float> u12, u23;
// The last solved pose. ILHeadPOSEUpdate runs only while it holds three points, and their depths
// seed the next solve.
ObjectRotationData last_head_rotation;
KVQuaternion_<float> last_quaternion;
// Product of every committed frame rotation since the initial pose; it is the identity after
// calcInitialGazeData, and only the debug log reads its angle.
KVQuaternion_<float> combine_quaternion;
// Counts committed frames whose solve stopped after its first step. Only the re-seed lowers it, by
// resetting it to zero.
int count_quaternion_calc_fails = 0;
// Eyeball centres relative to the left mark's point, turned with the head on each committed frame.
KVPoint3D_<float> v_p_left_eb_left, v_p_left_eb_right;
// Per-eye diameter collection state, driven by ILHeadPOSEinit and insertDataForCalibration.
std::vector<float> left_iris_diameters, right_iris_diameters;
bool collect_left_calibration_data = false;
bool collect_right_calibration_data = false;
KVPoint_<float> left_iris_move_sum, right_iris_move_sum;
KVPoint_<float> prev_left_iris, prev_right_iris;
TLUpdate prev_tlUpdate;
// The iris offsets from the image centre and the diameters used by the last initial placement.
KVPoint_<float> first_left_iris, first_right_iris;
float first_left_iris_diameter = 0.0f;
float first_right_iris_diameter = 0.0f;

namespace {

using P3f = KVPoint3D_<float>;

constexpr double kHeadPi = 3.14159265359;
// Stop rule of the head-pose solve: relative change and error.
constexpr double kPoseRelativeChange = 0.05;
constexpr double kPoseError = 0.005;
// Step caps for the initial solve and for each per-frame solve.
constexpr int kInitialPoseSteps = 40;
constexpr int kFramePoseSteps = 10;
// A re-seed from the marks' sizes after this many first-step solves.
constexpr int kReseedAfterFails = 4;
// Collection for an eye stops once it holds more than this many diameters, that is at 21.
constexpr int kMaxCollectedDiameters = 20;

bool finite3(const P3f& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }
bool finiteQ(const KVQuaternion_<float>& q) {
    return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}

// s = tan(fov.x / 2) / w of the current frame.
float headPoseS() {
    // Twice s times a pixel offset is the slope x / z of that pixel's ray, so 1 / (2 s) is the
    // focal length in pixels. For example, fov.x = 1.0 rad and w = 640 give s ≈ 0.000854 and f ≈
    // 585.
    return std::tan(Settings::fieldOfView.x / 2.0f) / static_cast<float>(Settings::frameDimensions.width);
}
// The image centre c.
KVPoint_<float> headPoseCentre() {
    // Integer halves minus 0.5: a 640 x 480 frame gives (319.5, 239.5).
    return KVPoint_<float>(static_cast<float>(Settings::frameDimensions.width / 2) - 0.5f,
                           static_cast<float>(Settings::frameDimensions.height / 2) - 0.5f);
}

// The solve's order of the marks: left (ellipse 1), right (2), upper (0).
constexpr int kMarkOfPoint[3] = {1, 2, 0};

// The marks' image offsets from c, in the solve's order; false when a mark
// was not measured (no size) or is not finite.
bool markOffsets(const CirclesData& circles, std::vector<KVPoint_<float>>& offsets) {
    const KVPoint_<float> c = headPoseCentre();
    offsets.clear();
    for (int i = 0; i < 3; ++i) {
        const KVEllipse& e = circles.circles[kMarkOfPoint[i]];
        // The negated comparisons also reject NaN axes, and a width of zero or less means
        // unmeasured. On failure, the offsets pushed so far stay in the vector.
        if (!(e.axes.x > 0) || !(e.axes.y >= 0) || !std::isfinite(e.axes.x) || !std::isfinite(e.axes.y) ||
            !std::isfinite(e.centre.x) || !std::isfinite(e.centre.y))
            return false;
        offsets.push_back(e.centre - c);
    }
    return true;
}

// The depth at which a mark of the real diameter is seen `diameterPx` wide.
float depthFromSize(float s, float diameterPx) { return Settings::circle_diameter / (2.0f * s * diameterPx); }

float sumOfSquares(const cv::Mat& r) {
    // Accumulates in double; r is read as a column vector.
    double e = 0;
    for (int i = 0; i < r.rows; ++i) e += static_cast<double>(r.at<float>(i)) * r.at<float>(i);
    return static_cast<float>(e);
}

// The rotation variables of mode `mode` for an angle and axis.
void encodeRotation(int mode, float angle, const P3f& axis, cv::Mat& x) {
    const float h = angle / 2.0f;
    switch (mode) {
    case 1:
        x.at<float>(0) = std::cos(h);
        x.at<float>(1) = axis.x * std::sin(h);
        x.at<float>(2) = axis.y * std::sin(h);
        x.at<float>(3) = axis.z * std::sin(h);
        break;
    case 2:
        x.at<float>(0) = std::tan(h);
        x.at<float>(1) = axis.x;
        x.at<float>(2) = axis.y;
        x.at<float>(3) = axis.z;
        break;
    default: {
        const float t = std::tan(h);
        x.at<float>(0) = t * t;
        x.at<float>(1) = axis.x * t;
        x.at<float>(2) = axis.y * t;
        x.at<float>(3) = axis.z * t;
    }
    }
}

// Angle and axis of the rotation variables. A mode-3 (or mode-1) vector that
// defines no axis (tan^2 at or below zero, sin of the half angle zero) is no
// rotation.
void decodeRotation(int mode, const cv::Mat& x, float& angle, P3f& axis) {
    const P3f v(x.at<float>(1), x.at<float>(2), x.at<float>(3));
    switch (mode) {
    case 1: {
        // Clamped so that rounding past ±1 cannot make acos return NaN.
        const float c = std::max(-1.0f, std::min(1.0f, x.at<float>(0)));
        angle = 2.0f * std::acos(c);
        const float sh = std::sin(angle / 2.0f);
        axis = sh != 0 ? v / sh : P3f();
        if (sh == 0) angle = 0;
        break;
    }
    case 2:
        angle = 2.0f * std::atan(x.at<float>(0));
        axis = v;
        break;
    default: {
        const float a = x.at<float>(0);
        // The test is negated so that a NaN tangent square also decodes as no rotation.
        if (!(a > 0)) {
            angle = 0;
            axis = P3f();
        } else {
            const float t = std::sqrt(a);
            angle = 2.0f * std::atan(t);
            axis = v / t;
        }
    }
    }
}

// The rotation matrix of a (unit) quaternion written in q0..q3, applied to u.
P3f rotateByQ(const float q[4], const P3f& u) {
    const float q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    return P3f((1 - 2 * (q2 * q2 + q3 * q3)) * u.x + 2 * (q1 * q2 - q0 * q3) * u.y + 2 * (q1 * q3 + q0 * q2) * u.z,
               2 * (q1 * q2 + q0 * q3) * u.x + (1 - 2 * (q1 * q1 + q3 * q3)) * u.y + 2 * (q2 * q3 - q0 * q1) * u.z,
               2 * (q1 * q3 - q0 * q2) * u.x + 2 * (q2 * q3 + q0 * q1) * u.y + (1 - 2 * (q1 * q1 + q2 * q2)) * u.z);
}

// d(R(q) u) / dq_i.
P3f rotateByQDerivative(const float q[4], const P3f& u, int i) {
    // Partial derivatives of rotateByQ's polynomial entries, used whether or not q is unit, so the
    // Jacobian matches F exactly.
    const float q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    switch (i) {
    case 0: return P3f(-2 * q3 * u.y + 2 * q2 * u.z, 2 * q3 * u.x - 2 * q1 * u.z, -2 * q2 * u.x + 2 * q1 * u.y);
    case 1:
        return P3f(2 * q2 * u.y + 2 * q3 * u.z, 2 * q2 * u.x - 4 * q1 * u.y - 2 * q0 * u.z,
                   2 * q3 * u.x + 2 * q0 * u.y - 4 * q1 * u.z);
    case 2:
        return P3f(-4 * q2 * u.x + 2 * q1 * u.y + 2 * q0 * u.z, 2 * q1 * u.x + 2 * q3 * u.z,
                   -2 * q0 * u.x + 2 * q3 * u.y - 4 * q2 * u.z);
    default:
        return P3f(-4 * q3 * u.x - 2 * q0 * u.y + 2 * q1 * u.z, 2 * q0 * u.x - 4 * q3 * u.y + 2 * q2 * u.z,
                   2 * q1 * u.x + 2 * q2 * u.y);
    }
}

P3f unitAxis(int j) { return P3f(j == 0 ? 1.0f : 0.0f, j == 1 ? 1.0f : 0.0f, j == 2 ? 1.0f : 0.0f); }

// Writes rows 0..2 only, so J must have at least three rows.
void setColumn(cv::Mat& J, int col, const P3f& v) {
    J.at<float>(0, col) = v.x;
    J.at<float>(1, col) = v.y;
    J.at<float>(2, col) = v.z;
}

// The rotation that maps the previous model onto this frame, as a quaternion.
KVQuaternion_<float> quaternionOf(const ObjectRotationData& r) { return KVQuaternion_<float>(r.angle, r.axis); }

// Solves J delta = r by an LU inverse; a singular J gives a zero step.
cv::Mat luStep(const cv::Mat& J, const cv::Mat& r) {
    cv::Mat inverse;
    // cv::invert returns 0 for a singular J under DECOMP_LU. The zero step then leaves the iterate
    // and its error unchanged, so the loop repeats it until the step cap unless the error already
    // meets the stop rule.
    if (cv::invert(J, inverse, cv::DECOMP_LU) == 0) inverse = cv::Mat::zeros(J.size(), CV_32F);
    return inverse * r;
}

// Any NaN or infinity in the matrix fails the check.
bool allFiniteMat(const cv::Mat& m) {
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j)
            if (!std::isfinite(m.at<float>(i, j))) return false;
    return true;
}

}  // namespace

// Back-projects each image offset at its depth with X = 2 s d px; entries beyond the shorter
// vector are ignored. With s = 0.000854, offset (100, -50) and depth 60, the point is (10.25,
// -5.12, 60).
void calcPointsPosition(const std::vector<KVPoint_<float>>& points, const std::vector<float>& depths, float s,
                        std::vector<KVPoint3D_<float>>& out) {
    out.clear();
    const size_t n = std::min(points.size(), depths.size());
    for (size_t i = 0; i < n; ++i) {
        const float d = depths[i];
        out.emplace_back(2 * s * d * points[i].x, 2 * s * d * points[i].y, d);
    }
}

// Builds three equations stating that the rotated model vector u equals dP, the difference of
// back-projected points k and k + 1. x holds four rotation variables, then one depth per point.
// The caller's target is u (u / 2 in mode 1), so T - F vanishes at a solution; J gets the rotation
// columns and these two points' depth columns, and every other column stays zero.
void fillMatricesOneVector(KVPoint3D_<float> u, const std::vector<KVPoint_<float>>& points, const cv::Mat& x, int k,
                           float s, int mode, cv::Mat& F, cv::Mat& J) {
    const int n = static_cast<int>(points.size());
    F = cv::Mat::zeros(3, 1, CV_32F);
    J = cv::Mat::zeros(3, 4 + n, CV_32F);
    // An out-of-range pair or a short x leaves F and J zero.
    if (k < 0 || k + 1 >= n || x.rows < 4 + n) return;
    const KVPoint_<float>& pa = points[static_cast<size_t>(k)];
    const KVPoint_<float>& pb = points[static_cast<size_t>(k + 1)];
    const float da = x.at<float>(4 + k);
    const float db = x.at<float>(5 + k);
    const P3f rayA(2 * s * pa.x, 2 * s * pa.y, 1);
    const P3f rayB(2 * s * pb.x, 2 * s * pb.y, 1);
    const P3f dP = rayA * da - rayB * db;
    float depthFactor = 1;
    P3f f;
    switch (mode) {
    case 1: {
        const float q[4] = {x.at<float>(0), x.at<float>(1), x.at<float>(2), x.at<float>(3)};
        // Mode 1: against the target u / 2, T - F is zero when dP = R(q) u.
        f = (u - rotateByQ(q, u)) * 0.5f + dP * 0.5f;
        for (int i = 0; i < 4; ++i) setColumn(J, i, rotateByQDerivative(q, u, i) * -0.5f);
        depthFactor = 0.5f;
        break;
    }
    case 2: {
        const float t = x.at<float>(0);
        const P3f nv(x.at<float>(1), x.at<float>(2), x.at<float>(3));
        const float nu = calcDotProduct(nv, u);
        const float nn = calcDotProduct(nv, nv);
        const P3f quad = nv * (2 * nu) - u * nn;
        // Mode 2: T - F is zero when (1 + t²) dP = u + 2t n×u + t²(2n(n·u) - |n|² u), which for a
        // unit n equals (1 + t²) times n's rotation applied to u, so no division appears.
        f = dP * (1 + t * t) - calcCrossProduct(nv, u) * (2 * t) - quad * (t * t);
        setColumn(J, 0, dP * (2 * t) - calcCrossProduct(nv, u) * 2.0f - quad * (2 * t));
        for (int j = 0; j < 3; ++j) {
            const P3f e = unitAxis(j);
            const float nj = j == 0 ? nv.x : j == 1 ? nv.y : nv.z;
            const float uj = j == 0 ? u.x : j == 1 ? u.y : u.z;
            const P3f dQuad = nv * (2 * uj) + e * (2 * nu) - u * (2 * nj);
            setColumn(J, 1 + j, calcCrossProduct(e, u) * (-2 * t) - dQuad * (t * t));
        }
        depthFactor = 1 + t * t;
        break;
    }
    default: {
        const float a = x.at<float>(0);
        const P3f b(x.at<float>(1), x.at<float>(2), x.at<float>(3));
        const float bu = calcDotProduct(b, u);
        const float bb = calcDotProduct(b, b);
        // Mode 3 is the same equation with b = n t and a = t², so it is polynomial in all four
        // variables. J's column 0 is dP because a appears only in dP (1 + a).
        f = dP * (1 + a) - calcCrossProduct(b, u) * 2.0f - (b * (2 * bu) - u * bb);
        setColumn(J, 0, dP);
        for (int j = 0; j < 3; ++j) {
            const P3f e = unitAxis(j);
            const float bj = j == 0 ? b.x : j == 1 ? b.y : b.z;
            const float uj = j == 0 ? u.x : j == 1 ? u.y : u.z;
            const P3f dQuad = b * (2 * uj) + e * (2 * bu) - u * (2 * bj);
            setColumn(J, 1 + j, calcCrossProduct(e, u) * -2.0f - dQuad);
        }
        depthFactor = 1 + a;
    }
    }
    F.at<float>(0) = f.x;
    F.at<float>(1) = f.y;
    F.at<float>(2) = f.z;
    // dP is linear in each depth, so the depth columns are the rays scaled by the same factor dP
    // carries in F.
    setColumn(J, 4 + k, rayA * depthFactor);
    setColumn(J, 5 + k, rayB * -depthFactor);
}

// Stacks the u12 equations (points 0 and 1) and the u23 equations (points 1 and 2) with one
// constraint row, giving seven equations for seven unknowns, so J is square. Row 6 is |q|² against
// target 1 in mode 1, |n|² against 1 in mode 2, and |b|² - a against 0 in mode 3; any other size
// leaves F and J zero.
void ILfillMatrices(KVPoint3D_<float> u12v, KVPoint3D_<float> u23v, const std::vector<KVPoint_<float>>& points,
                    const cv::Mat& x, float s, int mode, cv::Mat& F, cv::Mat& J) {
    F = cv::Mat::zeros(7, 1, CV_32F);
    J = cv::Mat::zeros(7, 7, CV_32F);
    if (points.size() != 3 || x.rows < 7) return;
    cv::Mat f, j;
    fillMatricesOneVector(u12v, points, x, 0, s, mode, f, j);
    f.copyTo(F.rowRange(0, 3));
    j.copyTo(J.rowRange(0, 3));
    fillMatricesOneVector(u23v, points, x, 1, s, mode, f, j);
    f.copyTo(F.rowRange(3, 6));
    j.copyTo(J.rowRange(3, 6));
    const float x0 = x.at<float>(0), x1 = x.at<float>(1), x2 = x.at<float>(2), x3 = x.at<float>(3);
    switch (mode) {
    case 1:
        F.at<float>(6) = x0 * x0 + x1 * x1 + x2 * x2 + x3 * x3;
        J.at<float>(6, 0) = 2 * x0;
        J.at<float>(6, 1) = 2 * x1;
        J.at<float>(6, 2) = 2 * x2;
        J.at<float>(6, 3) = 2 * x3;
        break;
    case 2:
        F.at<float>(6) = x1 * x1 + x2 * x2 + x3 * x3;
        J.at<float>(6, 1) = 2 * x1;
        J.at<float>(6, 2) = 2 * x2;
        J.at<float>(6, 3) = 2 * x3;
        break;
    default:
        F.at<float>(6) = x1 * x1 + x2 * x2 + x3 * x3 - x0;
        J.at<float>(6, 0) = -1;
        J.at<float>(6, 1) = 2 * x1;
        J.at<float>(6, 2) = 2 * x2;
        J.at<float>(6, 3) = 2 * x3;
    }
}

// Newton iteration on ILfillMatrices' seven unknowns: each step adds J⁻¹ (T - F) to the last
// vector. It returns false for other than three points, for a non-finite start, or when a step
// turns non-finite, yet the last finite vector is still decoded into result. iterations is 1 when
// the first step already met the stop rule, and maxSteps + 1 when the cap ended the run.
bool calcHeadRotation(KVPoint3D_<float> u12v, KVPoint3D_<float> u23v, std::vector<KVPoint_<float>> points,
                      ObjectRotationData initial, float s, int mode, int maxSteps, ObjectRotationData& result,
                      int& iterations) {
    if (points.size() != 3 || initial.points.size() != 3) {
        iterations = 0;
        return false;
    }
    cv::Mat x(7, 1, CV_32F);
    encodeRotation(mode, initial.angle, initial.axis, x);
    // Depths are seeded from the z of the initial points.
    for (int i = 0; i < 3; ++i) x.at<float>(4 + i) = initial.points[static_cast<size_t>(i)].z;

    cv::Mat T(7, 1, CV_32F);
    // Mode 1's equations are halved, so its targets are halved too. The constraint target is 1 for
    // a unit norm and 0 for mode 3's |b|² - a.
    const float half = mode == 1 ? 0.5f : 1.0f;
    T.at<float>(0) = u12v.x * half;
    T.at<float>(1) = u12v.y * half;
    T.at<float>(2) = u12v.z * half;
    T.at<float>(3) = u23v.x * half;
    T.at<float>(4) = u23v.y * half;
    T.at<float>(5) = u23v.z * half;
    T.at<float>(6) = mode == 3 ? 0.0f : 1.0f;

    cv::Mat F, J;
    ILfillMatrices(u12v, u23v, points, x, s, mode, F, J);
    cv::Mat r = T - F;
    float e = sumOfSquares(r);
    int count = 1;
    double previous = e;
    bool finiteRun = allFiniteMat(x) && std::isfinite(e);
    cv::Mat delta = finiteRun ? luStep(J, r) : cv::Mat::zeros(7, 1, CV_32F);
    cv::Mat last = x.clone();
    for (int step = 0; finiteRun && step < maxSteps; ++step) {
        const cv::Mat next = last + delta;
        ILfillMatrices(u12v, u23v, points, next, s, mode, F, J);
        r = T - F;
        const float eNext = sumOfSquares(r);
        if (!allFiniteMat(next) || !std::isfinite(eNext)) {
            // The last finite vector stands.
            finiteRun = false;
            break;
        }
        e = eNext;
        last = next;
        // For example, 0.0040 followed by 0.0039 gives a change of 0.025, which with an error
        // below 0.005 stops the loop. A previous error of zero makes the ratio NaN or infinite, so
        // the test never passes.
        const double change = std::fabs((previous - e) / previous);
        if (change < kPoseRelativeChange && static_cast<double>(e) < kPoseError) break;
        previous = e;
        ++count;
        delta = luStep(J, r);
    }
    if (head_pose_debug_output) {
        KVLogf(KVLogDebug, "currentError =  %g", static_cast<double>(e));
        KVLogf(KVLogDebug, "count_iterations = %d", count);
    }
    iterations = count;
    // The last finite vector is decoded even when the run failed, so result is filled on every
    // path past the size check.
    decodeRotation(mode, last, result.angle, result.axis);
    std::vector<float> depths = {last.at<float>(4), last.at<float>(5), last.at<float>(6)};
    calcPointsPosition(points, depths, s, result.points);
    return finiteRun && allFiniteMat(last);
}

// --- Eyeball centres and point of gaze -----------------------------------------

void calcEyeBallCenterUsingIrisSize(KVPoint_<float> iris, float irisDiameter, float f, KVPoint3D_<float>& centre) {
    // The iris lies at horizontal angle alpha = atan(x / f). Its measured diameter is divided by
    // cos alpha before the pinhole depth z = D f / d, and the centre lies one eyeball radius
    // farther along the ray from the camera. For example, an on-axis iris 20 px wide with f = 585
    // sits at 29.25 times irisDiameterCm.
    const float alpha = std::atan(iris.x / f);
    const float z = (Settings::irisDiameterCm * f) / (irisDiameter / std::cos(alpha));
    const P3f I(iris.x * z / f, iris.y * z / f, z);
    centre = I + I.unit() * Settings::eyeBallRadiusCm;
}

// Intersects the ray through the iris pixel with the eyeball sphere about E, taking the nearer
// root; a ray that misses is taken at its closest point, t = b. It returns false, leaving
// pointOfGaze unchanged, for a gaze line parallel to z = 0 or for a non-finite result.
bool calcPointOfGazeFromEyeBallCenterAndIrisPosition(KVPoint3D_<float> E, KVPoint_<float> iris,
                                                    KVPoint_<float>& pointOfGaze) {
    const float s = headPoseS();
    const P3f u = P3f(2 * s * iris.x, 2 * s * iris.y, 1).unit();
    const float b = calcDotProduct(u, E);
    const double m = E.magnitude();
    const float R = Settings::eyeBallRadiusCm;
    float delta = static_cast<float>(static_cast<double>(b) * b - m * m + static_cast<double>(R) * R);
    // A miss is clamped to zero so that sqrt stays defined.
    if (delta < 0) delta = 0;
    const float t = delta == 0 ? b : b - std::sqrt(delta);
    const P3f I = u * t;
    // The gaze line E + (I - E) k meets z = 0 at k = E.z / (E.z - I.z).
    const float dz = E.z - I.z;
    if (dz == 0) return false;
    const float k = I.z / dz;
    const KVPoint_<float> g(I.x + (I.x - E.x) * k, I.y + (I.y - E.y) * k);
    if (!std::isfinite(g.x) || !std::isfinite(g.y)) return false;
    pointOfGaze = g;
    return true;
}

// Appends two rows, for image x and then y, to rows, starting it when empty. Each uses row j of
// q's rotation matrix minus p2_j / f times its third row. The first two entries are that
// combination dotted with v = (p1.x, p1.y, f), divided by k and by |v|. The third is b_j - (p2_j /
// f) b_z minus the combination dotted with a.
void insertRowsToIDEBRCalibrationMatrix(KVPoint_<float> p1, KVPoint3D_<float> a, KVPoint_<float> p2,
                                        KVPoint3D_<float> b, float k, KVQuaternion_<float> q, float f, cv::Mat& rows) {
    const float w = q.w, x = q.x, y = q.y, z = q.z;
    const float Rm[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    const float v[3] = {p1.x, p1.y, f};
    const float vNorm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const float av[3] = {a.x, a.y, a.z};
    const float bv[3] = {b.x, b.y, b.z};
    const float p2v[2] = {p2.x, p2.y};
    for (int j = 0; j < 2; ++j) {
        const float cj = p2v[j] / f;
        float sigma = 0;
        float aSum = 0;
        for (int i = 0; i < 3; ++i) {
            const float coefficient = Rm[j][i] - cj * Rm[2][i];
            sigma += v[i] * coefficient;
            aSum += av[i] * coefficient;
        }
        cv::Mat row = (cv::Mat_<float>(1, 3) << sigma / k, sigma / vNorm, (bv[j] - cj * bv[2]) - aSum);
        if (rows.empty())
            rows = row;
        else
            cv::vconcat(rows, row, rows);
    }
}

void calcMiddleEyeBallUsingStickVector() {}

// --- Initial pose, collection and per-frame update ------------------------------

namespace {

// The eyeball half of the initial placement, from the left mark's point P0.
void placeEyeballs(const TLUpdate& tl, const P3f& P0, float s) {
    // The diameters are the mean of the collected ones, or this update's sizes when none were
    // collected, and f = 1 / (2 s) is the focal length in pixels. The centres are stored relative
    // to P0 so they can be turned with the head.
    const KVPoint_<float> c = headPoseCentre();
    first_left_iris = tl.leftEye - c;
    first_right_iris = tl.rightEye - c;
    auto mean = [](const std::vector<float>& v) {
        return findAverageInArray(v.data(), static_cast<int>(v.size()));
    };
    first_left_iris_diameter = left_iris_diameters.empty() ? tl.leftIrisSize : mean(left_iris_diameters);
    first_right_iris_diameter = right_iris_diameters.empty() ? tl.rightIrisSize : mean(right_iris_diameters);
    const float f = static_cast<float>(1.0 / (2.0 * static_cast<double>(s)));
    P3f left, right;
    calcEyeBallCenterUsingIrisSize(first_left_iris, first_left_iris_diameter, f, left);
    calcEyeBallCenterUsingIrisSize(first_right_iris, first_right_iris_diameter, f, right);
    v_p_left_eb_left = left - P0;
    v_p_left_eb_right = right - P0;
}

// One eye's step of the diameter collection.
void collectEye(bool& collecting, KVPoint_<float>& moveSum, KVPoint_<float>& previous, std::vector<float>& diameters,
                KVPoint_<float> eye, int status, float diameter, float irisSize) {
    if (!collecting) return;
    // Because previous advances only while collecting, moveSum is the eye's displacement from
    // where collection began. Collection ends when it reaches irisSize / 7 (3 px for a 21 px iris)
    // or when more than 20 diameters are held; only status 3 frames add a diameter.
    moveSum += eye - previous;
    if (moveSum.magnitude() < irisSize / 7.0f) {
        if (status == 3) diameters.push_back(diameter);
        previous = eye;
    } else {
        collecting = false;
    }
    if (static_cast<int>(diameters.size()) > kMaxCollectedDiameters) collecting = false;
}

}  // namespace

// Places the head from one update. The model has u12 along -x and u23 at 60 degrees in z = 0;
// depths are seeded from each mark's larger axis, and a mode 3 solve of up to 40 steps starts at
// 0.5235988 rad about (-1, 0, 0). Any failure returns before global state changes. Success sets
// u12, u23 and the eyeball offsets, and restarts the per-frame state keeping only the solved
// points.
bool calcInitialGazeData(TLUpdate tl) {
    std::vector<KVPoint_<float>> offsets;
    if (!markOffsets(tl.circles, offsets)) return false;
    const float s = headPoseS();
    const double angle60 = kHeadPi / 3;
    const P3f model12(-Settings::u12_length, 0, 0);
    const P3f model23(static_cast<float>(Settings::u23_length * std::cos(angle60)),
                      static_cast<float>(Settings::u23_length * std::sin(angle60)), 0);

    std::vector<float> seeds;
    for (int i = 0; i < 3; ++i) {
        const KVEllipse& e = tl.circles.circles[kMarkOfPoint[i]];
        seeds.push_back(depthFromSize(s, 2.0f * std::max(e.axes.x, e.axes.y)));
    }
    ObjectRotationData guess;
    guess.angle = 0.5235988f;
    guess.axis = P3f(-1, 0, 0);
    calcPointsPosition(offsets, seeds, s, guess.points);
    ObjectRotationData result;
    int iterations = 0;
    if (!calcHeadRotation(model12, model23, offsets, guess, s, 3, kInitialPoseSteps, result, iterations))
        return false;
    const KVQuaternion_<float> q = quaternionOf(result);
    const P3f r12 = model12.rotate(q);
    const P3f r23 = model23.rotate(q);
    if (!finiteQ(q) || !finite3(r12) || !finite3(r23)) return false;
    u12 = r12;
    u23 = r23;
    // placeEyeballs reads result.points[0], the left mark.
    placeEyeballs(tl, result.points[0], s);
    last_head_rotation = ObjectRotationData();
    last_head_rotation.points = result.points;
    last_quaternion = KVQuaternion_<float>(1, 0, 0, 0);
    combine_quaternion = KVQuaternion_<float>(1, 0, 0, 0);
    count_quaternion_calc_fails = 0;
    return true;
}

// Starts diameter collection at this update and places the head at once using the sizes this
// update carries; insertDataForCalibration may place it again when collection ends. A failed
// placement stops collection.
bool ILHeadPOSEinit(TLUpdate tl) {
    prev_left_iris = tl.leftEye;
    prev_right_iris = tl.rightEye;
    collect_left_calibration_data = true;
    collect_right_calibration_data = true;
    left_iris_move_sum = KVPoint_<float>();
    right_iris_move_sum = KVPoint_<float>();
    left_iris_diameters.clear();
    right_iris_diameters.clear();
    // A collection that ends at its first call recomputes from this update.
    prev_tlUpdate = tl;
    if (calcInitialGazeData(tl)) return true;
    collect_left_calibration_data = false;
    collect_right_calibration_data = false;
    // No pose for this track: the frames after it must not turn the pose of
    // an earlier one.
    last_head_rotation = ObjectRotationData();
    return false;
}

// Returns true once collection is over. When both eyes finish in this call, the head is placed
// again from the last stored update using the collected means; otherwise this update is stored for
// that and false is returned.
bool insertDataForCalibration(TLUpdate tl) {
    if (!collect_left_calibration_data && !collect_right_calibration_data) return true;
    collectEye(collect_left_calibration_data, left_iris_move_sum, prev_left_iris, left_iris_diameters, tl.leftEye,
               tl.leftIrisStatus, tl.leftIrisSize, tl.irisSize);
    collectEye(collect_right_calibration_data, right_iris_move_sum, prev_right_iris, right_iris_diameters,
               tl.rightEye, tl.rightIrisStatus, tl.rightIrisSize, tl.irisSize);
    if (!collect_left_calibration_data && !collect_right_calibration_data) {
        calcInitialGazeData(prev_tlUpdate);
        return true;
    }
    prev_tlUpdate = tl;
    return false;
}

// Solves the rotation since the last committed frame, checking every result for finiteness before
// any state changes, so a false return leaves the pose as it was. A committed frame turns the mark
// vectors and eyeball offsets, accumulates the rotation, and writes each eye's point of gaze into
// il; a point whose computation fails keeps its earlier value.
bool ILHeadPOSEUpdate(TLUpdate tl, ILUpdate& il) {
    if (last_head_rotation.points.size() != 3) return false;
    std::vector<KVPoint_<float>> offsets;
    if (!markOffsets(tl.circles, offsets)) return false;
    const float s = headPoseS();
    const KVPoint_<float> c = headPoseCentre();

    std::vector<float> seeds;
    for (int i = 0; i < 3; ++i) seeds.push_back(last_head_rotation.points[static_cast<size_t>(i)].z);
    int fails = count_quaternion_calc_fails;
    // After five frames that stopped at their first step, depths are re-seeded from each mark's
    // width. The counter reset takes effect only if this frame commits.
    if (fails > kReseedAfterFails) {
        for (int i = 0; i < 3; ++i)
            seeds[static_cast<size_t>(i)] = depthFromSize(s, 2.0f * tl.circles.circles[kMarkOfPoint[i]].axes.x);
        fails = 0;
    }
    ObjectRotationData guess;
    // The start is a small rotation with the sign of the last angle, about the last axis when that
    // angle is non-zero.
    guess.angle = last_head_rotation.angle > 0 ? 0.008726646f : -0.008726646f;
    guess.axis = last_head_rotation.angle != 0 ? last_head_rotation.axis : P3f();
    calcPointsPosition(offsets, seeds, s, guess.points);
    ObjectRotationData result;
    int iterations = 0;
    if (!calcHeadRotation(u12, u23, offsets, guess, s, 3, kFramePoseSteps, result, iterations)) return false;
    const KVQuaternion_<float> q = quaternionOf(result);
    const KVQuaternion_<float> combined = q * combine_quaternion;
    const P3f r12 = u12.rotate(q);
    const P3f r23 = u23.rotate(q);
    const P3f ebLeft = v_p_left_eb_left.rotate(q);
    const P3f ebRight = v_p_left_eb_right.rotate(q);
    if (!finiteQ(q) || !finiteQ(combined) || !finite3(r12) || !finite3(r23) || !finite3(ebLeft) ||
        !finite3(ebRight))
        return false;

    // A good frame: commit it.
    if (iterations == 1) ++fails;
    count_quaternion_calc_fails = fails;
    last_head_rotation = result;
    last_quaternion = q;
    u12 = r12;
    u23 = r23;
    combine_quaternion = combined;
    if (head_pose_debug_output) {
        const float w = std::max(-1.0f, std::min(1.0f, combine_quaternion.w));
        KVLogf(KVLogDebug, "Angle move from start: %g", 2.0 * std::acos(w) * 180.0 / kHeadPi);
    }
    v_p_left_eb_left = ebLeft;
    v_p_left_eb_right = ebRight;
    // The eyeball centres hang off the left mark's solved point.
    const P3f leftCentre = result.points[0] + v_p_left_eb_left;
    const P3f rightCentre = result.points[0] + v_p_left_eb_right;
    calcPointOfGazeFromEyeBallCenterAndIrisPosition(leftCentre, tl.leftEye - c, il.leftPointOfGaze);
    calcPointOfGazeFromEyeBallCenterAndIrisPosition(rightCentre, tl.rightEye - c, il.rightPointOfGaze);
    ILstoreDebugUpdate(il);
    return true;
}
