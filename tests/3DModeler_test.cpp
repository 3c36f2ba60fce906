// The 3-D eye model on synthetic geometry with known answers: circles in
// space seen through the normalised camera (a point X is imaged at
// (X.x / X.z, X.y / X.z)), spheres, planes, and two eyes looking at a known
// point of the camera plane.
#include "3DModeler.h"
#include "3Dfunctions.h"
#include "EyesSearchAids.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using P3 = KVPoint3D_<float>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

void expectNear(const P3& a, const P3& b, double tol, const char* what = "") {
    EXPECT_NEAR(a.x, b.x, tol) << what;
    EXPECT_NEAR(a.y, b.y, tol) << what;
    EXPECT_NEAR(a.z, b.z, tol) << what;
}

bool finite(const P3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// Two unit vectors perpendicular to n and to each other.
void basisOf(const P3& n, P3& e1, P3& e2) {
    const P3 u = n.unit();
    const P3 helper = std::fabs(u.x) < 0.9f ? P3(1, 0, 0) : P3(0, 1, 0);
    e1 = calcCrossProduct(u, helper).unit();
    e2 = calcCrossProduct(u, e1).unit();
}

// The image of a 3-D circle: `count` points, each with weight w.
WeightedPoints projectCircle(const P3& centre, const P3& normal, float radius, int count, float w = 1.0f) {
    P3 e1, e2;
    basisOf(normal, e1, e2);
    WeightedPoints out;
    for (int i = 0; i < count; ++i) {
        const double a = 2 * kPi * i / count;
        const P3 X = centre + e1 * static_cast<float>(radius * std::cos(a)) + e2 * static_cast<float>(radius * std::sin(a));
        out.emplace_back(KVPoint_<float>(X.x / X.z, X.y / X.z), w);
    }
    return out;
}

KVPoint_<float> image(const P3& X) { return KVPoint_<float>(X.x / X.z, X.y / X.z); }

}  // namespace

// ---------------------------------------------------------------------------
// Lines, planes and spheres
// ---------------------------------------------------------------------------

TEST(LineIn3D, PointsOnAnAxisValue) {
    const LineIn3D line(P3(1, 2, 3), P3(1, 1, 1));
    struct Case {
        float v;
        char axis;
        P3 expected;
    };
    const Case cases[] = {
        {0, 'z', P3(-2, -1, 0)}, {0, 'x', P3(0, 1, 2)}, {4, 'y', P3(3, 4, 5)}, {7, 'q', P3(0, 0, 0)},
    };
    for (const Case& c : cases) expectNear(line.calc3DPoint(c.v, c.axis), c.expected, 1e-6, &c.axis);
    expectNear(line.calc3DPoint(2.0f), P3(3, 4, 5), 1e-6);
    EXPECT_FALSE(LineIn3D().valid);
    // normDirection normalises the line's own copy only.
    LineIn3D copy = line;
    copy.normDirection();
    EXPECT_NEAR(copy.getDirection().magnitude(), 1.0f, 1e-6);
    EXPECT_EQ(line.getDirection(), P3(1, 1, 1));
}

TEST(Plane, PointsAxesAndImageRaysAgree) {
    struct Case {
        P3 normal;
        P3 point;
    };
    const Case cases[] = {
        {P3(0, 0, 1), P3(0, 0, 40)},
        {P3(0.2f, -0.3f, 1), P3(1, 2, 35)},
        {P3(-0.5f, 0.1f, -0.8f), P3(-2, 1, 50)},
    };
    for (const Case& c : cases) {
        const Plane plane(c.normal, c.point);
        ASSERT_TRUE(plane.valid);
        const P3 n = plane.getNormal();
        auto onPlane = [&](const P3& X) { return calcDotProduct(n, X) + plane.getPosition(); };
        EXPECT_NEAR(onPlane(c.point), 0, 1e-3);
        EXPECT_EQ(plane.origin.x, 0.0f);
        EXPECT_EQ(plane.origin.y, 0.0f);
        EXPECT_NEAR(plane.axisU.magnitude(), 1, 1e-6);
        EXPECT_NEAR(calcDotProduct(plane.axisU, plane.axisV), 0, 1e-6);
        EXPECT_NEAR(calcDotProduct(plane.axisV, n.unit()), 0, 1e-6);
        EXPECT_NEAR(calcDotProduct(plane.axisU, n.unit()), 0, 1e-6);
        // Each axis solves for its own coordinate and lands on the plane.
        for (char axis : {'x', 'y', 'z'}) {
            const float component = axis == 'x' ? n.x : axis == 'y' ? n.y : n.z;
            if (component == 0) continue;  // no point of the plane has that freedom
            EXPECT_NEAR(onPlane(plane.calc3DPoint(1.5f, -2.0f, axis)), 0, 1e-3) << axis;
        }
        expectNear(plane.calc3DPoint(1, 2, 'w'), P3(), 0);
        // An image point of a plane point maps back to that point.
        const P3 X = plane.calc3DPoint(2.5f, -1.5f);
        const KVPoint_<float> ab = plane.calc2DPointOnPlaneFromHomogeneous(X.x / X.z, X.y / X.z);
        expectNear(plane.calc3DPoint(ab.x, ab.y), X, 2e-3);
    }
    // The normal-and-position constructor is the same plane.
    const Plane a(P3(0, 0, 2), -80.0f);
    EXPECT_NEAR(a.origin.z, 40.0f, 1e-6);
}

TEST(Sphere, CentreFromSurfacePointsAndLineIntersections) {
    // A sphere placed from surface points and their outward normals.
    const P3 centre(1.5f, -2.0f, 45.0f);
    const float R = 1.27f;
    for (const P3 dir : {P3(0, 0, -1), P3(0.3f, -0.2f, -1), P3(1, 1, 0.5f)}) {
        Sphere s(R, P3());
        const P3 q = centre + dir.unit() * R;
        s.calc(q, dir);  // the outward direction at q
        EXPECT_TRUE(s.calculated);
        expectNear(s.getCenter(), centre, 1e-4);
    }

    const Sphere s(2.0f, P3(0, 0, 10));
    struct Case {
        LineIn3D line;
        int count;
        P3 first, second;
    };
    const P3 untouched(99, 99, 99);
    const Case cases[] = {
        // Through the centre: the points at +-radius, `first` on the direction's side.
        {LineIn3D(P3(0, 0, 0), P3(0, 0, 3)), 2, P3(0, 0, 12), P3(0, 0, 8)},
        {LineIn3D(P3(0, 0, 20), P3(0, 0, -1)), 2, P3(0, 0, 8), P3(0, 0, 12)},
        // Touching.
        {LineIn3D(P3(2, 0, 0), P3(0, 0, 1)), 1, P3(2, 0, 10), untouched},
        // Missing.
        {LineIn3D(P3(3, 0, 0), P3(0, 0, 1)), 0, untouched, untouched},
    };
    for (const Case& c : cases) {
        int count = -1;
        P3 first = untouched;
        P3 second = untouched;
        s.calcIntersectionWithLine(c.line, count, first, second);
        EXPECT_EQ(count, c.count);
        expectNear(first, c.first, 1e-5);
        expectNear(second, c.second, 1e-5);
    }
}

// ---------------------------------------------------------------------------
// Circles in space
// ---------------------------------------------------------------------------

TEST(CircleIn3D, FitWithKnownNormalRecoversCentre) {
    struct Case {
        P3 centre;
        P3 normal;
        float radius;
    };
    const Case cases[] = {
        {P3(0, 0, 40), P3(0, 0, -1), 0.625f},
        {P3(3, -2, 40), P3(0.1f, 0.05f, -1), 0.625f},
        {P3(-4, 1.5f, 30), P3(-0.4f, 0.3f, -1), 0.6f},
        {P3(2, 2, 60), P3(0.6f, -0.2f, -1), 0.7f},
    };
    for (const Case& c : cases) {
        CircleIn3D circle(c.radius, P3(), Plane());
        ASSERT_TRUE(circle.calc(projectCircle(c.centre, c.normal, c.radius, 24), c.normal));
        EXPECT_TRUE(circle.calculated);
        expectNear(circle.getCenter(), c.centre, 2e-3 * c.centre.z);
        // The plane holds the centre and has the given orientation.
        const P3 n = circle.getPlane().getNormal();
        expectNear(n, c.normal / c.normal.z, 1e-5);
        EXPECT_NEAR(calcDotProduct(n, circle.getCenter()) + circle.getPlane().getPosition(), 0, 1e-3);
    }
}

TEST(CircleIn3D, FitIsScaleFreeInTheWeightsAndRefusesWhatItCannotSolve) {
    const P3 centre(1, -1, 40);
    const P3 normal(0.2f, 0.1f, -1);
    CircleIn3D plain(0.625f, P3(), Plane());
    CircleIn3D heavy(0.625f, P3(), Plane());
    ASSERT_TRUE(plain.calc(projectCircle(centre, normal, 0.625f, 16, 1.0f), normal));
    ASSERT_TRUE(heavy.calc(projectCircle(centre, normal, 0.625f, 16, 7.5f), normal));
    expectNear(plain.getCenter(), heavy.getCenter(), 1e-3);

    // Refused fits change nothing and never throw: too few points for the
    // four unknowns (none at all included), a normal parallel to the image
    // plane, non-finite points, and a solution without a positive depth.
    const WeightedPoints full = projectCircle(centre, normal, 0.625f, 16);
    WeightedPoints nanPoints = full;
    nanPoints[3].first.x = kNaN;
    WeightedPoints zeroWeights = full;
    for (auto& p : zeroWeights) p.second = 0;
    struct Case {
        const char* why;
        WeightedPoints points;
        P3 normal;
    };
    const Case cases[] = {
        {"no points", {}, normal},
        {"one point", WeightedPoints(full.begin(), full.begin() + 1), normal},
        {"three points", WeightedPoints(full.begin(), full.begin() + 3), normal},
        {"normal in the image plane", full, P3(1, 0, 0)},
        {"non-finite point", nanPoints, normal},
        {"all weights zero", zeroWeights, normal},
    };
    for (const Case& c : cases) {
        CircleIn3D circle(0.625f, P3(7, 8, 9), Plane(P3(0, 0, 1), P3(7, 8, 9)));
        const Plane before = circle.getPlane();
        bool ok = true;
        EXPECT_NO_THROW(ok = circle.calc(c.points, c.normal)) << c.why;
        EXPECT_FALSE(ok) << c.why;
        EXPECT_FALSE(circle.calculated) << c.why;
        EXPECT_EQ(circle.getCenter(), P3(7, 8, 9)) << c.why;
        EXPECT_EQ(circle.getPlane().getNormal(), before.getNormal()) << c.why;
    }
}

TEST(CircleIn3D, FrontalCircleFromTheEndsOfTheFirstAxis) {
    // Centred ellipse: k = 1, centre (0, 0, radius / a), normal (0, 0, 1).
    {
        CircleIn3D circle(0.625f, P3(), Plane());
        KVEllipse e;
        e.axes = KVPoint_<float>(0.02f, 0.02f);
        EXPECT_TRUE(circle.calc(e, P3()));
        expectNear(circle.getCenter(), P3(0, 0, 0.625f / 0.02f), 1e-3);
        expectNear(circle.getPlane().getNormal().unit(), P3(0, 0, 1), 1e-6);
    }
    // Off-centre: two 3-D points equally far from the camera and one diameter
    // apart, imaged as the axis ends, give back their midpoint.
    struct Case {
        P3 centre;
        P3 along;  // direction of the axis in space (made perpendicular to the line of sight)
    };
    const Case cases[] = {
        {P3(4, -3, 40), P3(1, 0, 0)},
        {P3(-6, 2, 35), P3(0.3f, 1, 0)},
        {P3(1, 5, 55), P3(1, -1, 0.2f)},
    };
    for (const Case& c : cases) {
        const float r = 0.625f;
        const P3 sight = c.centre.unit();
        const P3 axis = (c.along - sight * calcDotProduct(c.along, sight)).unit();
        const P3 X1 = c.centre - axis * r;
        const P3 X2 = c.centre + axis * r;
        const KVPoint_<float> P1 = image(X1);
        const KVPoint_<float> P2 = image(X2);
        KVEllipse e;
        e.centre = (P1 + P2) * 0.5f;
        e.axes.x = (P2 - P1).magnitude() / 2;
        e.axes.y = e.axes.x * 0.8f;
        e.angle = std::atan2(P2.y - P1.y, P2.x - P1.x);
        CircleIn3D circle(r, P3(), Plane());
        EXPECT_TRUE(circle.calc(e, P3()));
        expectNear(circle.getCenter(), (X1 + X2) * 0.5f, 2e-3 * c.centre.z);
        // The plane faces along the line of sight.
        expectNear(circle.getPlane().getNormal().unit(), sight, 1e-3);

        // A calibration point other than zero leaves the circle as it is.
        CircleIn3D untouched(r, P3(1, 2, 3), Plane());
        EXPECT_TRUE(untouched.calc(e, P3(0, 0, 1)));
        EXPECT_EQ(untouched.getCenter(), P3(1, 2, 3));
        EXPECT_FALSE(untouched.calculated);
    }
}

TEST(IrisModel, PlacedOnTheEyeballAlongTheRay) {
    const Sphere eyeball(1.2f, P3(0, 0, 40));
    struct Case {
        KVPoint_<float> point;
        P3 centre;
    };
    const Case cases[] = {
        {KVPoint_<float>(0, 0), P3(0, 0, 38.8f)},                  // through the centre: one radius before it
        {KVPoint_<float>(1.2f / 40, 0), P3(1.2f, 0, 40)},          // touching
        {KVPoint_<float>(1.0f, 0), P3(0, 0, 0)},                   // missing: the origin
    };
    for (const Case& c : cases) {
        IrisModel iris(0.625f, P3(), Plane());
        iris.calc(eyeball, c.point);
        EXPECT_TRUE(iris.calculated);
        // (A touching ray meets the sphere in two rounding-close points.)
        expectNear(iris.getCenter(), c.centre, 0.1);
        // The iris axis runs from the eyeball centre through the iris centre.
        expectNear(iris.getPlane().getNormal(), iris.getCenter() - eyeball.getCenter(), 1e-6);
    }
}

TEST(EyeModel, InitPlacesTheEyeballBehindTheIrisWhateverTheCalibrationPoint) {
    const P3 iris(2, -1, 40);
    const float R = 1.27f;
    const P3 axis = iris.unit() * 0.625f;  // a diameter perpendicular to the line of sight
    const P3 perp = calcCrossProduct(iris.unit(), P3(0, 1, 0)).unit() * 0.625f;
    const KVPoint_<float> P1 = image(iris - perp);
    const KVPoint_<float> P2 = image(iris + perp);
    (void)axis;
    KVEllipse e;
    e.centre = (P1 + P2) * 0.5f;
    e.axes = KVPoint_<float>((P2 - P1).magnitude() / 2, (P2 - P1).magnitude() / 2);
    e.angle = std::atan2(P2.y - P1.y, P2.x - P1.x);
    for (const P3 calibration : {P3(), P3(0, 0, 40), P3(5, -3, 0)}) {
        EyeModel eye(1.25f, R);
        eye.init(e, calibration);
        EXPECT_TRUE(eye.initialised);
        ASSERT_TRUE(finite(eye.eyeball.getCenter()));
        expectNear(eye.getIris().getCenter(), iris, 0.05);
        // One eyeball radius further along the line of sight.
        expectNear(eye.eyeball.getCenter(), iris + iris.unit() * R, 0.05);
    }
}

// A refused iris fit hands the model an ellipse with zero axes (or, corrupt,
// a non-finite one): there is no frontal circle to build, and the eyeball must
// not become non-finite. The model keeps what it had.
TEST(EyeModel, InitWithoutAUsableEllipseKeepsTheModel) {
    KVEllipse good;
    good.centre = KVPoint_<float>(0.05f, -0.02f);
    good.axes = KVPoint_<float>(0.015f, 0.015f);
    KVEllipse zeroAxes = good;
    zeroAxes.axes = KVPoint_<float>(0, 0);
    KVEllipse nanCentre = good;
    nanCentre.centre.x = std::numeric_limits<float>::quiet_NaN();
    KVEllipse infAxis = good;
    infAxis.axes.x = std::numeric_limits<float>::infinity();
    for (const KVEllipse& bad : {zeroAxes, nanCentre, infAxis}) {
        EyeModel fresh(1.25f, 1.27f);
        fresh.init(bad, P3());
        EXPECT_FALSE(fresh.initialised);
        EXPECT_TRUE(finite(fresh.eyeball.getCenter()));

        EyeModel placed(1.25f, 1.27f);
        placed.init(good, P3());
        ASSERT_TRUE(placed.initialised);
        const P3 before = placed.eyeball.getCenter();
        ASSERT_TRUE(finite(before));
        placed.init(bad, P3());
        EXPECT_EQ(placed.eyeball.getCenter(), before);
    }
}

// ---------------------------------------------------------------------------
// Eye-sight model
// ---------------------------------------------------------------------------

namespace {

// Two eyes whose eyeballs sit at eL and eR, both looking at Q on the camera
// plane, with their irises on the eyeball surface facing Q.
struct Scene {
    P3 eL{-3.1f, 0.5f, 42};
    P3 eR{3.1f, 0.6f, 42};
    P3 Q{0, 0, 0};
    float R = 1.27f;
    float D = 1.25f;

    P3 irisCentre(const P3& e) const { return e + (Q - e).unit() * R; }
    P3 irisNormal(const P3& e) const { return (Q - e).unit(); }

    SpecialEyesData data() const {
        SpecialEyesData s;
        s.leftEllipse.centre = image(irisCentre(eL));
        s.rightEllipse.centre = image(irisCentre(eR));
        s.leftEdgePoints = projectCircle(irisCentre(eL), irisNormal(eL), D / 2, 32);
        s.rightEdgePoints = projectCircle(irisCentre(eR), irisNormal(eR), D / 2, 32);
        return s;
    }
};

EyeSightModel modelWithEyeballs(const Scene& s) {
    EyeSightModel m(s.D, s.R, StrabismusNone, true);
    m.leftEye.eyeball = Sphere(s.R, s.eL);
    m.rightEye.eyeball = Sphere(s.R, s.eR);
    m.initialised = true;
    return m;
}

}  // namespace

TEST(EyeSightModel, UpdateFindsTheCommonPointOfRegard) {
    const P3 targets[] = {P3(0, 0, 0), P3(4, -2, 0), P3(-6, 3, 0), P3(10, 12, 0)};
    for (const P3& q : targets) {
        Scene s;
        s.Q = q;
        EyeSightModel m = modelWithEyeballs(s);
        m.update(s.data());
        EXPECT_GE(m.lastPasses, 1);
        EXPECT_LE(m.lastPasses, EyeSightModel::kMaxRefinementPasses);
        expectNear(m.leftGazePoint, q, 0.3, "left");
        expectNear(m.rightGazePoint, q, 0.3, "right");
        expectNear(m.jointGazePoint, q, 0.3, "joint");
        EXPECT_LT((m.leftGazePoint - m.rightGazePoint).magnitude(), EyeSightModel::kGazeDeviationConstFor40CM);
        // The eyeballs do not move in an update.
        EXPECT_EQ(m.leftEye.eyeball.getCenter(), s.eL);
        EXPECT_EQ(m.rightEye.eyeball.getCenter(), s.eR);
        expectNear(m.leftEye.getIris().getCenter(), s.irisCentre(s.eL), 0.05, "left iris");
    }
}

TEST(EyeSightModel, InitFromFrontalIrisesLooksAtTheCamera) {
    // Irises that face the camera: the frontal circles are exact, so the
    // eyeballs land one radius behind them and the gaze meets at the camera.
    Scene s;
    SpecialEyesData d = s.data();
    for (int side = 0; side < 2; ++side) {
        const P3 e = side == 0 ? s.eL : s.eR;
        const P3 c = s.irisCentre(e);
        const P3 perp = calcCrossProduct(c.unit(), P3(0, 1, 0)).unit() * (s.D / 2);
        const KVPoint_<float> P1 = image(c - perp);
        const KVPoint_<float> P2 = image(c + perp);
        KVEllipse& el = side == 0 ? d.leftEllipse : d.rightEllipse;
        el.centre = (P1 + P2) * 0.5f;
        el.axes = KVPoint_<float>((P2 - P1).magnitude() / 2, (P2 - P1).magnitude() / 2);
        el.angle = std::atan2(P2.y - P1.y, P2.x - P1.x);
    }
    EyeSightModel m(s.D, s.R, StrabismusNone, true);
    m.init(d, P3());
    EXPECT_TRUE(m.initialised);
    expectNear(m.leftEye.eyeball.getCenter(), s.eL, 0.1, "left eyeball");
    expectNear(m.rightEye.eyeball.getCenter(), s.eR, 0.1, "right eyeball");
    expectNear(m.leftGazePoint, P3(), 0.3);
    expectNear(m.rightGazePoint, P3(), 0.3);
}

TEST(EyeSightModel, DegenerateInputEndsWithinThePassLimitAndStaysFinite) {
    Scene s;
    const SpecialEyesData good = s.data();
    struct Case {
        const char* why;
        SpecialEyesData data;
        bool initFirst;
    };
    SpecialEyesData noPoints = good;
    noPoints.leftEdgePoints.clear();
    noPoints.rightEdgePoints.clear();
    SpecialEyesData onePoint = noPoints;
    onePoint.leftEdgePoints.push_back(good.leftEdgePoints[0]);
    SpecialEyesData nanPoints = good;
    for (auto& p : nanPoints.rightEdgePoints) p.first.y = kNaN;
    SpecialEyesData nanCentre = good;
    nanCentre.leftEllipse.centre.x = kNaN;
    const Case cases[] = {
        {"non-finite ellipse centre", nanCentre, false},
        {"no edge points", noPoints, false},
        {"a single edge point", onePoint, false},
        {"non-finite edge points", nanPoints, false},
        {"update before any init", good, true},
    };
    for (const Case& c : cases) {
        EyeSightModel m = c.initFirst ? EyeSightModel(s.D, s.R, StrabismusNone, true) : modelWithEyeballs(s);
        EXPECT_NO_THROW(m.update(c.data)) << c.why;
        EXPECT_LE(m.lastPasses, EyeSightModel::kMaxRefinementPasses) << c.why;
        EXPECT_TRUE(finite(m.leftGazePoint) && finite(m.rightGazePoint)) << c.why;
        EXPECT_TRUE(finite(m.leftEye.getIris().getCenter())) << c.why;
    }
    // The joint solve itself refuses fewer than two points.
    EyeSightModel m = modelWithEyeballs(s);
    m.update(good);
    const LineIn3D before = m.leftGazeLine;
    EXPECT_FALSE(m.calcGazeVectors(onePoint.leftEdgePoints, {}));
    EXPECT_EQ(m.leftGazeLine.getDirection(), before.getDirection());
}

TEST(EyeSightModel, WithoutTheJointSolveEachPassRefitsAlongTheIrisAxes) {
    Scene s;
    s.Q = P3(2, -1, 0);
    for (const bool joint : {false, true}) {
        EyeSightModel m(s.D, s.R, joint ? StrabismusType(1) : StrabismusNone, !joint);
        m.leftEye.eyeball = Sphere(s.R, s.eL);
        m.rightEye.eyeball = Sphere(s.R, s.eR);
        EXPECT_FALSE(m.calcGazeVectors(s.data().leftEdgePoints, s.data().rightEdgePoints));
        m.update(s.data());
        EXPECT_LE(m.lastPasses, EyeSightModel::kMaxRefinementPasses);
        // The gaze lines are the iris axes.
        expectNear(m.leftGazeLine.getBasePoint(), m.leftEye.getIris().getCenter(), 0);
        expectNear(m.leftGazeLine.getDirection(), m.leftEye.getIris().getPlane().getNormal(), 0);
    }
}

// ---------------------------------------------------------------------------
// From the eye records to the model's input
// ---------------------------------------------------------------------------

TEST(SpecialEyesDataSeam, EdgePointsBecomeFramePixels) {
    IrisData eye;
    eye.edgePoints = {{KVPoint_<float>(4, -2), 0.5f}, {KVPoint_<float>(-10, 6), 1.0f}};
    struct Case {
        float scale;
        KVPoint_<float> origin;
        std::vector<KVPoint_<float>> expected;
    };
    const Case cases[] = {
        {2.0f, KVPoint_<float>(100, 50), {{102, 49}, {95, 53}}},
        {1.0f, KVPoint_<float>(10.5f, 20.25f), {{14.5f, 18.25f}, {0.5f, 26.25f}}},
        {0.0f, KVPoint_<float>(1, 1), {}},  // no fit wrote them
    };
    for (const Case& c : cases) {
        eye.edgePointsScale = c.scale;
        eye.edgePointsOrigin = c.origin;
        const WeightedPoints out = edgePointsInFrame(eye);
        ASSERT_EQ(out.size(), c.expected.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_FLOAT_EQ(out[i].first.x, c.expected[i].x);
            EXPECT_FLOAT_EQ(out[i].first.y, c.expected[i].y);
            EXPECT_EQ(out[i].second, eye.edgePoints[i].second);
        }
    }
}

TEST(SpecialEyesDataSeam, FittedIrisEdgePointsLieOnTheDrawnDiscInTheFrame) {
    // A dark disc drawn at a known frame position (the patch's corner is the
    // frame origin here), measured by the iris fit at both working scales:
    // converted once, every kept point lies on the drawn edge.
    struct Case {
        double diameter;  // <= 50 is fitted at twice the resolution
        double cx, cy;
    };
    for (const Case c : {Case{24, 40.3, 35.6}, Case{70, 110.2, 95.7}}) {
        const int w = static_cast<int>(3 * c.diameter);
        const int h = static_cast<int>(2.6 * c.diameter);
        cv::Mat img(h, w, CV_8UC1);
        const int sub = 6;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double sum = 0;
                for (int sy = 0; sy < sub; ++sy)
                    for (int sx = 0; sx < sub; ++sx) {
                        const double px = x - 0.5 + (sx + 0.5) / sub - c.cx;
                        const double py = y - 0.5 + (sy + 0.5) / sub - c.cy;
                        sum += (px * px + py * py <= c.diameter * c.diameter / 4) ? 60 : 190;
                    }
                img.at<unsigned char>(y, x) = static_cast<unsigned char>(sum / (sub * sub));
            }
        IrisData iris;
        const float d = static_cast<float>(c.diameter);
        const KVPoint_<float> start(static_cast<float>(c.cx) + 0.4f, static_cast<float>(c.cy) - 0.3f);
        iris.irisDiameter = d;
        iris.irisCentre = start;
        iris.ellipse.centre = start;
        iris.ellipse.axes = KVPoint_<float>(d / 2, d / 2);
        iris.edgeContrast = iris.edgeContrastLeft = iris.edgeContrastRight = 30;
        iris.extremeMoveDirection = -1;
        iris.opening.upperLidY = -1000;
        iris.opening.lowerLidY = 1000;
        AccurateResults results;
        ASSERT_GE(CalcAccuratePositionMathematically(img, start, iris, results, false, AccurateIris, nullptr), 0)
            << c.diameter;
        EXPECT_EQ(iris.edgePointsScale, c.diameter <= 50 ? 2.0f : 1.0f);
        const WeightedPoints frame = edgePointsInFrame(iris);
        ASSERT_GE(frame.size(), 16u);
        for (const EdgePoint& p : frame) {
            const double r = std::hypot(p.first.x - c.cx, p.first.y - c.cy);
            EXPECT_NEAR(r, c.diameter / 2, 1.0) << c.diameter;
        }
        EyesData eyes;
        eyes.left = iris;
        const SpecialEyesData s = specialEyesDataFromEyes(eyes);
        EXPECT_EQ(s.leftEdgePoints.size(), frame.size());
        EXPECT_TRUE(s.rightEdgePoints.empty());
        EXPECT_EQ(s.leftEllipse.centre, iris.ellipse.centre);
    }
}
