#include "3DModeler.h"

#include "3Dfunctions.h"

#include <opencv2/core.hpp>

#include <cmath>

namespace {

using P3 = KVPoint3D_<float>;

bool isFinite(const P3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

bool allFinite(const cv::Mat& m) { return cv::checkRange(m, true, nullptr, -1e30, 1e30); }

}  // namespace

// ===========================================================================
// LineIn3D
// ===========================================================================

KVPoint3D_<float> LineIn3D::calc3DPoint(float s) const { return basePoint + direction * s; }

KVPoint3D_<float> LineIn3D::calc3DPoint(float v, char axis) const {
    const P3& b = basePoint;
    const P3& d = direction;
    switch (axis) {
    case 'x': {
        const float s = (v - b.x) / d.x;
        return P3(v, b.y + s * d.y, b.z + s * d.z);
    }
    case 'y': {
        const float s = (v - b.y) / d.y;
        return P3(b.x + s * d.x, v, b.z + s * d.z);
    }
    case 'z': {
        const float s = (v - b.z) / d.z;
        return P3(b.x + s * d.x, b.y + s * d.y, v);
    }
    default:
        return P3();
    }
}

// ===========================================================================
// Plane
// ===========================================================================

Plane::Plane(KVPoint3D_<float> n, float pos) : normal(n), position(pos) { init(); }

Plane::Plane(KVPoint3D_<float> n, KVPoint3D_<float> p) { update(n, p); }

void Plane::update(KVPoint3D_<float> n, KVPoint3D_<float> p) {
    position = -calcDotProduct(n, p);
    normal = n;
    init();
}

void Plane::init() {
    origin = calc3DPoint(0, 0, 'z');
    const P3 p1 = calc3DPoint(1, 0, 'z');
    axisU = (p1 - origin).unit();
    axisV = calcCrossProduct(axisU, normal.unit());
    valid = true;
}

KVPoint3D_<float> Plane::calc3DPoint(float a, float b, char axis) const {
    const P3& n = normal;
    switch (axis) {
    case 'x': return P3(-(n.y * a + n.z * b + position) / n.x, a, b);
    case 'y': return P3(a, -(n.x * a + n.z * b + position) / n.y, b);
    case 'z': return P3(a, b, -(n.x * a + n.y * b + position) / n.z);
    default: return P3();
    }
}

KVPoint3D_<float> Plane::calc3DPoint(float a, float b) const { return origin + axisU * a + axisV * b; }

// The ray meets the plane at s h with s = -position / (normal . h); the axes
// are orthonormal, so the coordinates are the projections of that point less
// the origin. (Solving the two in-plane equations for a and b one at a time
// divides by components of the axes, which vanish for a plane facing the
// camera.)
KVPoint_<float> Plane::calc2DPointOnPlaneFromHomogeneous(float hx, float hy) const {
    const P3 h(hx, hy, 1);
    const P3 X = h * (-position / calcDotProduct(normal, h));
    const P3 d = X - origin;
    return KVPoint_<float>(calcDotProduct(d, axisU), calcDotProduct(d, axisV));
}

// ===========================================================================
// Sphere
// ===========================================================================

void Sphere::calc(KVPoint3D_<float> q, KVPoint3D_<float> w) {
    center = q - w.unit() * radius;
    calculated = true;
}

void Sphere::calcIntersectionWithLine(LineIn3D line, int& count, KVPoint3D_<float>& first,
                                      KVPoint3D_<float>& second) const {
    line.normDirection();
    const P3 o = line.getBasePoint();
    const P3 d = line.getDirection();
    const P3 oc = o - center;
    const float b = calcDotProduct(d, oc);
    const float m = oc.magnitude();
    const float disc = b * b - std::pow(m, 2.0f) + radius * radius;
    if (disc < 0) {
        count = 0;
        return;
    }
    if (disc == 0) {
        first = o + d * (-b);
        count = 1;
        return;
    }
    const float root = std::sqrt(disc);
    first = o + d * (root - b);
    second = o + d * (-b - root);
    count = 2;
}

// ===========================================================================
// CircleIn3D
// ===========================================================================

CircleIn3D::CircleIn3D(float r, const WeightedPoints& points, KVPoint3D_<float> normal) : radius(r) {
    calc(points, normal);
}

namespace {

// Where the ray s (x, y, 1) meets the plane through (0, 0, 1) with normal n
// (n.z = 1), as coordinates (a, b) along the orthonormal in-plane axes e1 and
// e2 from (0, 0, 1). (Eliminating s against one axis at a time divides by
// axis components that vanish for a plane facing the camera.)
KVPoint_<float> unitPlanePoint(float x, float y, const P3& n, const P3& e1, const P3& e2) {
    const P3 h(x, y, 1);
    const P3 d = h * (1.0f / calcDotProduct(n, h)) - P3(0, 0, 1);
    return KVPoint_<float>(calcDotProduct(d, e1), calcDotProduct(d, e2));
}

}  // namespace

// The circle's plane is parallel to the unit plane through (0, 0, 1) with the
// same normal, so the camera sees the circle there as an exact circle, scaled
// by 1 / depth: centre (alpha, beta) and radius rho in unit-plane coordinates.
// Fitting that circle (linear in alpha, beta and c = rho^2 - alpha^2 - beta^2)
// and scaling by lambda = radius / rho gives the depth and the centre. A
// free four-term fit of (lambda Ca, lambda Cb, lambda^2, Ca^2 + Cb^2) would be
// rank-deficient exactly for such points and its minimum-norm answer an
// arbitrary depth.
bool CircleIn3D::calc(const WeightedPoints& points, KVPoint3D_<float> normal) {
    const int n = static_cast<int>(points.size());
    if (n < kMinCirclePoints) return false;
    const P3 nz = normal / normal.z;
    if (!isFinite(nz)) return false;
    const P3 e1 = P3(1, 0, -nz.x).unit();
    const P3 e2 = P3(nz.x * nz.y, -(nz.x * nz.x + 1), nz.y).unit();

    cv::Mat A(n, 3, CV_32F);
    cv::Mat rhs(n, 1, CV_32F);
    for (int i = 0; i < n; ++i) {
        const KVPoint_<float>& p = points[static_cast<size_t>(i)].first;
        const float w = points[static_cast<size_t>(i)].second;
        const KVPoint_<float> ab = unitPlanePoint(p.x, p.y, nz, e1, e2);
        float* row = A.ptr<float>(i);
        row[0] = 2.0f * ab.x * w;
        row[1] = 2.0f * ab.y * w;
        row[2] = w;
        rhs.at<float>(i) = (ab.x * ab.x + ab.y * ab.y) * w;
    }
    if (!allFinite(A) || !allFinite(rhs)) return false;
    cv::Mat X;
    if (!cv::solve(A, rhs, X, cv::DECOMP_SVD) || !allFinite(X)) return false;
    const float alpha = X.at<float>(0);
    const float beta = X.at<float>(1);
    const float rho2 = X.at<float>(2) + alpha * alpha + beta * beta;
    if (!(rho2 > 0)) return false;
    const float lambda = radius / std::sqrt(rho2);
    if (!(lambda > 0) || !std::isfinite(lambda)) return false;
    center = (P3(0, 0, 1) + e1 * alpha + e2 * beta) * lambda;
    plane = Plane(nz, center);
    calculated = true;
    return true;
}

bool CircleIn3D::calc(const KVEllipse& ellipse, KVPoint3D_<float> point) {
    if (!(point == P3())) return true;
    calcFrontal(ellipse);
    return true;
}

void CircleIn3D::calcFrontal(const KVEllipse& ellipse) {
    const float cx = ellipse.centre.x;
    const float cy = ellipse.centre.y;
    const float A = ellipse.axes.x;
    const float c = std::cos(ellipse.angle);
    const float s = std::sin(ellipse.angle);
    const KVPoint_<float> P1(cx - A * c, cy - A * s);
    const KVPoint_<float> P2(cx + A * c, cy + A * s);
    const float k = std::sqrt((P2.x * P2.x + P2.y * P2.y + 1) / (P1.x * P1.x + P1.y * P1.y + 1));
    const P3 D((k * P1.x + P2.x) / (k + 1), (k * P1.y + P2.y) / (k + 1), 1);
    const double lx = static_cast<double>(k * P1.x - P2.x);
    const double ly = static_cast<double>(k * P1.y - P2.y);
    const double lz = static_cast<double>(k - 1);
    const float L = std::sqrt(static_cast<float>(lx * lx + ly * ly + lz * lz));
    const float sc = 2.0f * radius / L;
    center = P3((k * sc * P1.x + sc * P2.x) / 2, (k * sc * P1.y + sc * P2.y) / 2, (k * sc + sc) / 2);
    plane = Plane(D, center);
    calculated = true;
}

void IrisModel::calc(const Sphere& eyeball, KVPoint_<float> point) {
    const LineIn3D ray(P3(0, 0, 0), P3(point.x, point.y, 1));
    P3 first;
    P3 second;
    int count = 0;
    eyeball.calcIntersectionWithLine(ray, count, first, second);
    if (count == 1)
        center = first;
    else
        center = second.z > first.z ? first : second;
    plane.update(center - eyeball.getCenter(), center);
    calculated = true;
}

// ===========================================================================
// EyeModel
// ===========================================================================

EyeModel::EyeModel(float irisDiameterCm, float eyeBallRadiusCm)
    : valid(true), eyeball(eyeBallRadiusCm, P3()), iris(irisDiameterCm / 2, P3(), Plane()) {}

void EyeModel::init(const KVEllipse& ellipse, KVPoint3D_<float> /*calibrationPoint*/) {
    // The calibration point does not move the iris: with any point the iris is
    // the frontal circle of the ellipse, so the eyeball always has an axis to
    // sit on (a circle left without a normal would put it nowhere).
    // An ellipse without a usable first axis or centre (a refused fit leaves
    // zero axes) has no frontal circle: its chord length would be 0 and the
    // eyeball non-finite until the next detection, so the model stays as it was.
    const bool usable = std::isfinite(ellipse.centre.x) && std::isfinite(ellipse.centre.y) &&
                        std::isfinite(ellipse.angle) && std::isfinite(ellipse.axes.x) && ellipse.axes.x > 0.0f;
    if (!usable) return;
    iris.calcFrontal(ellipse);
    eyeball.calc(iris.getCenter(), P3() - iris.getPlane().getNormal());
    initialised = true;
}

void EyeModel::calcIris(KVPoint_<float> point) { iris.calc(eyeball, point); }

bool EyeModel::calcIris(const WeightedPoints& points, KVPoint3D_<float> normal) {
    return iris.calc(points, normal);
}

// ===========================================================================
// EyeSightModel
// ===========================================================================

std::atomic<bool> EyeSightModel::model_active{false};

EyeSightModel::EyeSightModel(float irisDiameterCm, float eyeBallRadiusCm, StrabismusType strabismus,
                             bool jointGaze)
    : valid(true),
      jointGazeEnabled(jointGaze),
      strabismusType(strabismus),
      eyeBallRadius(eyeBallRadiusCm),
      irisDiameter(irisDiameterCm),
      leftEye(irisDiameterCm, eyeBallRadiusCm),
      rightEye(irisDiameterCm, eyeBallRadiusCm) {}

void EyeSightModel::init(const SpecialEyesData& data, KVPoint3D_<float> calibrationPoint) {
    leftEye.init(data.leftEllipse, calibrationPoint);
    rightEye.init(data.rightEllipse, calibrationPoint);
    calc(data.leftEdgePoints, data.rightEdgePoints);
    initialised = true;
}

void EyeSightModel::update(const SpecialEyesData& data) {
    // An eye without a finite image position keeps its iris where it was.
    auto finitePoint = [](KVPoint_<float> p) { return std::isfinite(p.x) && std::isfinite(p.y); };
    if (finitePoint(data.leftEllipse.centre)) leftEye.calcIris(data.leftEllipse.centre);
    if (finitePoint(data.rightEllipse.centre)) rightEye.calcIris(data.rightEllipse.centre);
    calc(data.leftEdgePoints, data.rightEdgePoints);
}

bool EyeSightModel::calc(const WeightedPoints& left, const WeightedPoints& right) {
    lastPasses = 0;
    for (int pass = 0; pass < kMaxRefinementPasses; ++pass) {
        // What a pass may spoil, to fall back on when it turns non-finite.
        const EyeModel leftBefore = leftEye;
        const EyeModel rightBefore = rightEye;
        const LineIn3D leftLineBefore = leftGazeLine;
        const LineIn3D rightLineBefore = rightGazeLine;
        const P3 leftPointBefore = leftGazePoint;
        const P3 rightPointBefore = rightGazePoint;
        const P3 jointBefore = jointGazePoint;

        calcGazeVectors(left, right);
        leftEye.calcIris(left, leftGazeLine.getDirection());
        rightEye.calcIris(right, rightGazeLine.getDirection());
        calcGazePoints();
        ++lastPasses;

        if (!isFinite(leftGazePoint) || !isFinite(rightGazePoint)) {
            leftEye = leftBefore;
            rightEye = rightBefore;
            leftGazeLine = leftLineBefore;
            rightGazeLine = rightLineBefore;
            leftGazePoint = leftPointBefore;
            rightGazePoint = rightPointBefore;
            jointGazePoint = jointBefore;
            return false;
        }
        if ((leftGazePoint - rightGazePoint).magnitude() < kGazeDeviationConstFor40CM) return true;
    }
    return false;
}

bool EyeSightModel::calcGazeVectors(const WeightedPoints& left, const WeightedPoints& right) {
    if (strabismusType != StrabismusNone || !jointGazeEnabled) return false;
    const int nL = static_cast<int>(left.size());
    const int nR = static_cast<int>(right.size());
    // Two unknowns: fewer rows leave the system under-determined.
    if (nL + nR < kMinJointPoints) return false;

    const P3 cL = leftEye.iris.getCenter();
    const P3 cR = rightEye.iris.getCenter();
    const Plane planeL = leftEye.iris.getPlane();
    const Plane planeR = rightEye.iris.getPlane();
    const P3 nLv = planeL.getNormal();
    const P3 nRv = planeR.getNormal();
    const float pL = planeL.getPosition();
    const float pR = planeR.getPosition();

    cv::Mat A(nL + nR, 2, CV_32F);
    cv::Mat rhs(nL + nR, 1, CV_32F);
    for (int i = 0; i < nL; ++i) {
        const KVPoint_<float>& q = left[static_cast<size_t>(i)].first;
        const float w = left[static_cast<size_t>(i)].second;
        const P3 ray(q.x, q.y, 1);
        const float t = -pL / calcDotProduct(nLv, ray);
        const P3 P = ray * t;
        A.at<float>(i, 0) = (P.x - cL.x) * w;
        A.at<float>(i, 1) = (P.y - cL.y) * w;
        rhs.at<float>(i) = -(P.z - cL.z) * w;
    }
    for (int i = 0; i < nR; ++i) {
        const KVPoint_<float>& q = right[static_cast<size_t>(i)].first;
        const float w = right[static_cast<size_t>(i)].second;
        const P3 ray(q.x, q.y, 1);
        const float t = -pR / calcDotProduct(nRv, ray);
        const P3 P = ray * t;
        const int row = nL + i;
        A.at<float>(row, 0) = (P.x - cR.x) * cL.z / cR.z * w;
        A.at<float>(row, 1) = (P.y - cR.y) * cL.z / cR.z * w;
        rhs.at<float>(row) =
            -((P.z - cR.z) + ((P.x - cR.x) * (cR.x - cL.x) + (P.y - cR.y) * (cR.y - cL.y)) / cR.z) * w;
    }
    if (!allFinite(A) || !allFinite(rhs)) return false;
    cv::Mat g;
    if (!cv::solve(A, rhs, g, cv::DECOMP_SVD) || !allFinite(g)) return false;
    const float gx = g.at<float>(0);
    const float gy = g.at<float>(1);
    const P3 Q(cL.x - cL.z * gx, cL.y - cL.z * gy, 0);
    const P3 gL(gx, gy, 1);
    const P3 gR((cR.x - cL.x + cL.z * gx) / cR.z, (cR.y - cL.y + cL.z * gy) / cR.z, 1);
    jointGazePoint = Q;
    leftGazeLine = LineIn3D(Q, gL);
    rightGazeLine = LineIn3D(Q, gR);
    return true;
}

void EyeSightModel::calcGazeLines() {
    leftGazeLine = LineIn3D(leftEye.iris.getCenter(), leftEye.iris.getPlane().getNormal());
    rightGazeLine = LineIn3D(rightEye.iris.getCenter(), rightEye.iris.getPlane().getNormal());
}

void EyeSightModel::calcGazePoints() {
    calcGazeLines();
    leftGazePoint = leftGazeLine.calc3DPoint(0, 'z');
    rightGazePoint = rightGazeLine.calc3DPoint(0, 'z');
}

// ===========================================================================
// From the eye records to the model's input
// ===========================================================================

WeightedPoints edgePointsInFrame(const IrisData& eye) {
    WeightedPoints out;
    const float scale = eye.edgePointsScale;
    if (!(scale > 0)) return out;
    out.reserve(eye.edgePoints.size());
    for (const EdgePoint& p : eye.edgePoints)
        out.emplace_back(KVPoint_<float>(p.first.x / scale + eye.edgePointsOrigin.x,
                                         p.first.y / scale + eye.edgePointsOrigin.y),
                         p.second);
    return out;
}

SpecialEyesData specialEyesDataFromEyes(const EyesData& eyes) {
    SpecialEyesData s;
    s.leftEllipse = eyes.left.ellipse;
    s.rightEllipse = eyes.right.ellipse;
    s.leftEdgePoints = edgePointsInFrame(eyes.left);
    s.rightEdgePoints = edgePointsInFrame(eyes.right);
    return s;
}
