// Eye-search state and the sub-pixel iris fit: the configuration functions,
// the constrained ellipse fit, the scan-line search regions and edge points,
// the edge-point fit on drawn eyes of known centre and diameter (lids, glare,
// noise, sub-pixel positions), its failure values, the post-processing rules
// and the accurate iris position on a frame in the frame store.
#include "EyesSearchAids.h"
#include "eachzero.h"
#include "IrisSearch.h"
#include "Serializer.h"
#include "Settings.h"
#include "frames.h"
#include "greystore.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------
// Drawn eyes
// ---------------------------------------------------------------------------

enum class Lids {
    None,
    Framing,    // arches touching the iris only above and below the scanned lines
    Occluding,  // arches that hide the top and bottom of the iris
};

// A dark iris (with a darker pupil) on a light ground, optionally with skin
// lids, a glare spot up and right of the centre, and Gaussian noise. Edges are
// anti-aliased by 8 x 8 supersampling; pixel centres are at integers.
struct DrawnEye {
    double cx = 0;
    double cy = 0;
    double diameter = 0;
    Lids lids = Lids::None;
    bool glare = false;
    double noise = 0;

    double upperLidOffset() const { return lids == Lids::Occluding ? 0.42 : 0.5; }
    double lowerLidOffset() const { return lids == Lids::Occluding ? 0.45 : 0.5; }
};

// A plain drawn eye (no lids, glare or noise) of diameter d around (cx, cy).
DrawnEye eyeAt(double cx, double cy, double d) {
    DrawnEye e;
    e.cx = cx;
    e.cy = cy;
    e.diameter = d;
    return e;
}

constexpr int kIris = 70;
constexpr int kPupil = 30;
constexpr int kSclera = 180;
constexpr int kSkin = 135;
constexpr int kGlare = 245;

double drawnValue(const DrawnEye& e, double px, double py) {
    const double d = e.diameter;
    const double dx = px - e.cx;
    const double dy = py - e.cy;
    const double r = std::sqrt(dx * dx + dy * dy);
    if (e.lids != Lids::None) {
        const double upper = e.cy - e.upperLidOffset() * d + 0.3 * dx * dx / d;
        const double lower = e.cy + e.lowerLidOffset() * d - 0.25 * dx * dx / d;
        if (py < upper || py > lower) return kSkin;
    }
    if (e.glare) {
        const double gx = px - (e.cx + 0.15 * d);
        const double gy = py - (e.cy - 0.15 * d);
        if (gx * gx + gy * gy < 0.0064 * d * d) return kGlare;
    }
    if (r < 0.2 * d) return kPupil;
    return r < 0.5 * d ? kIris : kSclera;
}

cv::Mat drawEye(cv::Size size, const DrawnEye& e, uint64_t seed = 7) {
    constexpr int kSub = 8;
    cv::Mat image(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            double sum = 0;
            for (int sy = 0; sy < kSub; ++sy)
                for (int sx = 0; sx < kSub; ++sx)
                    sum += drawnValue(e, x - 0.5 + (sx + 0.5) / kSub, y - 0.5 + (sy + 0.5) / kSub);
            image.at<unsigned char>(y, x) = cv::saturate_cast<unsigned char>(sum / (kSub * kSub));
        }
    }
    if (e.noise > 0) {
        cv::Mat noise(size, CV_16SC1);
        cv::RNG rng(seed);
        rng.fill(noise, cv::RNG::NORMAL, 0, e.noise);
        cv::Mat wide;
        image.convertTo(wide, CV_16SC1);
        wide += noise;
        wide.convertTo(image, CV_8UC1);
    }
    return image;
}

// The image size that holds a drawn eye of diameter d with room around it.
cv::Size eyeImageSize(double d) { return cv::Size(static_cast<int>(3 * d), static_cast<int>(2.4 * d)); }

// The eye's record as a previous frame would leave it: a circle of the drawn
// diameter centred on `centre` (image = frame coordinates), the drawn lids,
// the edge contrast the template values give for this eye ((180 - 70) / 4),
// and the band widened as after a small movement.
IrisData eyeRecord(const DrawnEye& e, KVPoint_<float> centre) {
    IrisData iris{};
    const float d = static_cast<float>(e.diameter);
    iris.irisDiameter = d;
    iris.irisCentre = centre;
    iris.ellipse.centre = centre;
    iris.ellipse.axes = KVPoint_<float>(d / 2, d / 2);
    iris.centreShift = KVPoint_<float>(1.0f, 0.5f);
    iris.edgeContrast = 27;
    iris.edgeContrastLeft = 27;
    iris.edgeContrastRight = 27;
    iris.extremeMoveDirection = -1;
    iris.opening.upperLidY = static_cast<float>(e.cy - e.upperLidOffset() * d);
    iris.opening.lowerLidY = static_cast<float>(e.cy + e.lowerLidOffset() * d);
    iris.opening.opening = iris.opening.lowerLidY - iris.opening.upperLidY;
    iris.opening.lidStrength = 20;
    return iris;
}

// The diameter of the circle that best fits the kept edge points (working
// resolution, scale 2 up to 50 pixels), through the constrained fit and the
// conversion of its conic.
double fittedDiameter(const IrisData& iris, double diameter) {
    const float scale = diameter <= 50 ? 2.0f : 1.0f;
    std::vector<float> xs, ys, ws;
    for (const EdgePoint& p : iris.edgePoints) {
        xs.push_back(p.first.x);
        ys.push_back(p.first.y);
        ws.push_back(p.second);
    }
    cv::Mat params, residuals;
    const float r = static_cast<float>(diameter / 2) * scale;
    if (!fitEllipseDirect(cv::Mat(xs, true), cv::Mat(ys, true), params, residuals, cv::Mat(ws, true), {r, r, 0.0f},
                          false))
        return -1;
    const float qxx = params.at<float>(0), qxy = params.at<float>(1), qyy = params.at<float>(2);
    const float x0 = params.at<float>(3), y0 = params.at<float>(4), f = params.at<float>(5);
    const cv::Mat general = (cv::Mat_<float>(6, 1) << qxx, qxy, qyy, -2 * qxx * x0 - qxy * y0,
                             -2 * qyy * y0 - qxy * x0, f);
    KVEllipse e;
    getEllipseFromParameters(general, e);
    return 2.0 * e.axes.x / scale;
}

// ---------------------------------------------------------------------------
// Eye-search state
// ---------------------------------------------------------------------------

TEST(EyeSearchState, StartsWithDefaultPairsAndDocumentedSwitches) {
    EXPECT_EQ(ReliableEyesData.referenceIrisDiameter, 0.0f);
    EXPECT_EQ(ReliableEyesData.eyeDistance, 0.0f);
    EXPECT_EQ(ReliableEyesData.eyeLineAngle, 0.0f);
    EXPECT_EQ(ReliableEyesData.left.irisDiameter, 0.0f);
    EXPECT_EQ(FromDetectEyesData.eyeLineAngle, 0.0f);
    EXPECT_EQ(FromDetectEyesData.right.irisDiameter, 0.0f);
    EXPECT_TRUE(NeedUpdateLeft);
    EXPECT_TRUE(NeedUpdateRight);
    EXPECT_FALSE(NeedUpdate);
}

TEST(EyeSearchState, ExtremeMovementResetsTheBlinkDetectorWhateverTheArgument) {
    for (const bool on : {false, true}) {
        SCOPED_TRACE(testing::Message() << "on " << on);
        UnSyncTrackNumber = 9;
        PrevLeftMeanUp = PrevRightMeanUp = PrevLeftMeanDown = PrevRightMeanDown = 50;
        NormalStateLeft = NormalStateRight = false;
        BlinksCount = BlinksCountUnrestricted = 4;
        fallMode = lookingDownBlink = true;
        countFromEndMode = 3;
        LastNormalLeftMeanUp = 70;
        PrevThreeLeftUp[1] = 80;
        endBlinkSuspicion = true;
        goodLeftApperture = 11;
        ExtremeMovement = ExternSearch = !on;

        SetExtremeMovement(on);

        EXPECT_EQ(UnSyncTrackNumber, 0) << on;
        EXPECT_EACH_ZERO(PrevLeftMeanUp, PrevRightMeanUp, PrevLeftMeanDown, PrevRightMeanDown);
        EXPECT_TRUE(NormalStateLeft && NormalStateRight) << on;
        EXPECT_EACH_ZERO(BlinksCount, BlinksCountUnrestricted, countFromEndMode);
        EXPECT_FALSE(fallMode || lookingDownBlink) << on;
        EXPECT_EQ(ExtremeMovement, on);
        EXPECT_EQ(ExternSearch, on);
        // The open-eye reference, the histories, the end suspicion and the
        // good apertures survive.
        EXPECT_EQ(LastNormalLeftMeanUp, 70.0f) << on;
        EXPECT_EQ(PrevThreeLeftUp[1], 80) << on;
        EXPECT_TRUE(endBlinkSuspicion) << on;
        EXPECT_EQ(goodLeftApperture, 11) << on;
    }
}

TEST(EyeSearchState, CompareFunctionSortsAscendingWithoutOverflow) {
    struct Case {
        std::vector<int> in, sorted;
    };
    const Case cases[] = {
        {{3, -1, 2}, {-1, 2, 3}},
        {{INT_MAX, -1, INT_MIN, 0, INT_MIN + 1}, {INT_MIN, INT_MIN + 1, -1, 0, INT_MAX}},
        {{5, 5, -5}, {-5, 5, 5}},
    };
    for (Case c : cases) {
        std::qsort(c.in.data(), c.in.size(), sizeof(int), compare_function);
        EXPECT_EQ(c.in, c.sorted);
    }
}

TEST(EyeSearchState, ValuesForTrackingCopyTheWindowAndZeroWhatLiesOutside) {
    constexpr int W = 20, H = 16;
    std::vector<unsigned char> source(W * H);
    for (int i = 0; i < W * H; ++i) source[i] = static_cast<unsigned char>(i % 251 + 1);
    auto at = [&](int x, int y) { return source[y * W + x]; };

    // A 4 x 2 window around (10, 10) holds rows 9 and 10, columns 8 to 11.
    std::vector<unsigned char> window(8, 0);
    setValuesForTracking(source.data(), KVSize_<int>(W, H), KVPoint_<float>(10, 10), window.data(),
                         KVSize_<int>(4, 2));
    EXPECT_EQ(window, (std::vector<unsigned char>{at(8, 9), at(9, 9), at(10, 9), at(11, 9), at(8, 10), at(9, 10),
                                                 at(10, 10), at(11, 10)}));

    // A window over the top-left corner: what lies outside the image is 0.
    std::vector<unsigned char> corner(9, 99);
    setValuesForTracking(source.data(), KVSize_<int>(W, H), KVPoint_<float>(0, 0), corner.data(),
                         KVSize_<int>(3, 3));
    EXPECT_EQ(corner, (std::vector<unsigned char>{0, 0, 0, 0, at(0, 0), at(1, 0), 0, at(0, 1), at(1, 1)}));

    // A window entirely past the bottom-right corner reads nothing.
    std::vector<unsigned char> outside(4, 99);
    setValuesForTracking(source.data(), KVSize_<int>(W, H), KVPoint_<float>(40, 40), outside.data(),
                         KVSize_<int>(2, 2));
    EXPECT_EQ(outside, std::vector<unsigned char>(4, 0));
}

// ---------------------------------------------------------------------------
// Constrained ellipse fit
// ---------------------------------------------------------------------------

struct EllipseSamples {
    cv::Mat x, y, weights;
};

// n points on the ellipse of semi-axes (p0 along theta, p1 across) around (u, v).
EllipseSamples ellipsePoints(float p0, float p1, float theta, float u, float v, int n = 24) {
    EllipseSamples s;
    s.x.create(n, 1, CV_32FC1);
    s.y.create(n, 1, CV_32FC1);
    s.weights = cv::Mat::ones(n, 1, CV_32FC1);
    for (int i = 0; i < n; ++i) {
        const double t = 2 * CV_PI * i / n + 0.1;
        const double a = p0 * std::cos(t), b = p1 * std::sin(t);
        s.x.at<float>(i) = static_cast<float>(u + a * std::cos(theta) - b * std::sin(theta));
        s.y.at<float>(i) = static_cast<float>(v + a * std::sin(theta) + b * std::cos(theta));
    }
    return s;
}

TEST(EllipseFit, PointsOnAnEllipseOfThePriorShapeGiveItsCentre) {
    struct Case {
        float p0, p1, theta, u, v;
    };
    const Case cases[] = {
        {10, 10, 0.0f, 0, 0},          // circle at the origin
        {12, 7, 0.0f, 3.5f, -2.25f},   // axis-aligned
        {12, 7, 0.6f, -4.2f, 8.8f},    // rotated
        {25, 24, -1.2f, 40.3f, 17.7f}, // large, nearly round
    };
    for (const Case& c : cases) {
        const EllipseSamples s = ellipsePoints(c.p0, c.p1, c.theta, c.u, c.v);
        cv::Mat params, residuals;
        ASSERT_TRUE(fitEllipseDirect(s.x, s.y, params, residuals, s.weights, {c.p0, c.p1, c.theta}, false));
        ASSERT_EQ(params.rows, 6);
        ASSERT_EQ(residuals.rows, s.x.rows);
        EXPECT_NEAR(params.at<float>(3), c.u, 2e-3) << c.p0 << " " << c.theta;
        EXPECT_NEAR(params.at<float>(4), c.v, 2e-3) << c.p0 << " " << c.theta;
        double worst = 0;
        for (int i = 0; i < residuals.rows; ++i) worst = std::max(worst, double(residuals.at<float>(i)));
        // Residuals are algebraic distances over |q| (about a pixel times a semi-axis).
        EXPECT_LT(worst, 0.05 * c.p0) << c.p0 << " " << c.theta;
    }
}

TEST(EllipseFit, ShapeCoefficientsComeFromThePriorAlone) {
    const EllipseSamples a = ellipsePoints(9, 5, 0.0f, 0, 0);
    const EllipseSamples b = ellipsePoints(9, 5, 0.0f, 6, -3);
    cv::Mat pa, pb, ra, rb;
    ASSERT_TRUE(fitEllipseDirect(a.x, a.y, pa, ra, a.weights, {9, 5, 0}, false));
    ASSERT_TRUE(fitEllipseDirect(b.x, b.y, pb, rb, b.weights, {9, 5, 0}, false));
    // angle 0: Qxy = 0, Qxx = p1^2, Qyy = p0^2, whatever the points.
    for (const cv::Mat& p : {pa, pb}) {
        EXPECT_FLOAT_EQ(p.at<float>(0), 25.0f);
        EXPECT_NEAR(p.at<float>(1), 0.0f, 1e-6);
        EXPECT_FLOAT_EQ(p.at<float>(2), 81.0f);
    }
    EXPECT_NEAR(pb.at<float>(3) - pa.at<float>(3), 6.0, 1e-3);
    EXPECT_NEAR(pb.at<float>(4) - pa.at<float>(4), -3.0, 1e-3);
    EXPECT_NE(pb.at<float>(5), pa.at<float>(5));
}

TEST(EllipseFit, WeightsScaleFreelyAndAZeroWeightLeavesTheSolve) {
    EllipseSamples s = ellipsePoints(10, 6, 0.3f, 2, 1, 20);
    // One wild point.
    s.x.at<float>(5) = 40;
    s.y.at<float>(5) = -30;
    cv::Mat weighted = s.weights.clone();
    weighted.at<float>(5) = 0;
    cv::Mat p1, r1, p2, r2;
    ASSERT_TRUE(fitEllipseDirect(s.x, s.y, p1, r1, weighted, {10, 6, 0.3f}, false));
    ASSERT_TRUE(fitEllipseDirect(s.x, s.y, p2, r2, weighted * 2, {10, 6, 0.3f}, false));
    EXPECT_NEAR(p1.at<float>(3), 2.0, 2e-3);
    EXPECT_NEAR(p1.at<float>(4), 1.0, 2e-3);
    for (int i = 3; i < 6; ++i) EXPECT_NEAR(p1.at<float>(i), p2.at<float>(i), 1e-3 * (1 + std::fabs(p1.at<float>(i))));
    // The zero-weight point keeps its (large) residual.
    EXPECT_EQ(r1.rows, 20);
    EXPECT_GT(r1.at<float>(5), 100 * r1.at<float>(4));
}

TEST(EllipseFit, BadArgumentsReturnFalseAndLeaveTheOutputs) {
    const EllipseSamples s = ellipsePoints(8, 8, 0, 0, 0, 12);
    const cv::Mat sentinel = (cv::Mat_<float>(1, 1) << 42.0f);
    struct Case {
        const char* why;
        cv::Mat x, y, w;
        std::vector<float> prior;
    };
    const Case cases[] = {
        {"prior of two values", s.x, s.y, s.weights, {8, 8}},
        {"prior of four values", s.x, s.y, s.weights, {8, 8, 0, 1}},
        {"columns of different lengths", s.x, s.y.rowRange(0, 10), s.weights, {8, 8, 0}},
        {"weights of another length", s.x, s.y, s.weights.rowRange(0, 5), {8, 8, 0}},
        {"not single precision", cv::Mat::zeros(12, 1, CV_64FC1), s.y, s.weights, {8, 8, 0}},
        {"no point", cv::Mat(0, 1, CV_32FC1), cv::Mat(0, 1, CV_32FC1), cv::Mat(), {8, 8, 0}},
    };
    for (const Case& c : cases) {
        cv::Mat params = sentinel.clone(), residuals = sentinel.clone();
        EXPECT_FALSE(fitEllipseDirect(c.x, c.y, params, residuals, c.w, c.prior, false)) << c.why;
        EXPECT_EQ(params.at<float>(0), 42.0f) << c.why;
        EXPECT_EQ(residuals.at<float>(0), 42.0f) << c.why;
    }
}

TEST(EllipseFit, ZeroSemiAxesGiveNotANumberResidualsAndEmptyWeightsCountAsOnes) {
    const EllipseSamples s = ellipsePoints(8, 5, 0.2f, 1, 2, 12);
    cv::Mat params, residuals;
    ASSERT_TRUE(fitEllipseDirect(s.x, s.y, params, residuals, s.weights, {0, 0, 0}, false));
    for (int i = 0; i < residuals.rows; ++i) EXPECT_TRUE(std::isnan(residuals.at<float>(i)));

    cv::Mat unweighted, r2;
    ASSERT_TRUE(fitEllipseDirect(s.x, s.y, unweighted, r2, cv::Mat(), {8, 5, 0.2f}, false));
    EXPECT_NEAR(unweighted.at<float>(3), 1.0, 2e-3);
    EXPECT_NEAR(unweighted.at<float>(4), 2.0, 2e-3);
}

TEST(EllipseFit, ConvertedResultIsTheFittedEllipse) {
    // Points on a circle of radius 6 around (3, -1), fitted with a circular
    // prior of radius 5: the centre and the free size give radius 6.
    // A library writes nothing to the host's standard output.
    const EllipseSamples s = ellipsePoints(6, 6, 0, 3, -1);
    cv::Mat params, residuals;
    testing::internal::CaptureStdout();
    const bool fitted = fitEllipseDirect(s.x, s.y, params, residuals, s.weights, {5, 5, 0}, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(fitted);
    ASSERT_EQ(params.rows, 5);
    EXPECT_NEAR(params.at<float>(0), 3.0, 1e-3);
    EXPECT_NEAR(params.at<float>(1), -1.0, 1e-3);
    EXPECT_NEAR(params.at<float>(2), 6.0, 1e-2);
    EXPECT_NEAR(params.at<float>(3), 6.0, 1e-2);
}

TEST(EllipseFit, GeneralConicToEllipse) {
    struct Case {
        float p[6];
        float cx, cy, ax, ay, angle;
    };
    const Case cases[] = {
        {{1, 0, 4, 0, 0, -4}, 0, 0, 2, 1, 0},     // x^2 + 4y^2 = 4: a < c, no swap
        {{4, 0, 1, 0, 0, -4}, 0, 0, 1, 2, 0},     // 4x^2 + y^2 = 4: a > c, axes swapped
        {{1, 0, 4, -4, 8, 4}, 2, -1, 2, 1, 0},    // the first ellipse around (2, -1)
    };
    for (const Case& c : cases) {
        KVEllipse e;
        getEllipseFromParameters(cv::Mat(6, 1, CV_32FC1, const_cast<float*>(c.p)).clone(), e);
        EXPECT_NEAR(e.centre.x, c.cx, 1e-5);
        EXPECT_NEAR(e.centre.y, c.cy, 1e-5);
        EXPECT_NEAR(e.axes.x, c.ax, 1e-5);
        EXPECT_NEAR(e.axes.y, c.ay, 1e-5);
        EXPECT_NEAR(e.angle, c.angle, 1e-6);
    }
}

// ---------------------------------------------------------------------------
// Search regions and brightness levels
// ---------------------------------------------------------------------------

struct Region {
    int r[6];
    bool operator==(const Region& o) const { return std::equal(r, r + 6, o.r); }
};
std::ostream& operator<<(std::ostream& os, const Region& g) {
    return os << g.r[0] << "," << g.r[1] << "," << g.r[2] << "," << g.r[3] << "," << g.r[4] << "," << g.r[5];
}

// The parameter block for an ellipse (a, b, theta), bands (ba, bb), tolerance
// sD and caps.
std::vector<float> regionBlock(float L, float a, float b, float theta, float ba, float bb, float sD, float capA,
                               float capB) {
    return {L, a, b, theta, ba, bb, sD, sD, capA, capB};
}

Region xRegion(const std::vector<float>& p, int mode = 2) {
    Region g{{111, 111, 111, 111, 111, 111}};
    getXSearchRegionForShape(p.data(), g.r[0], g.r[1], g.r[2], g.r[3], g.r[4], g.r[5], mode);
    return g;
}
Region yRegion(const std::vector<float>& p, int mode = 2) {
    Region g{{111, 111, 111, 111, 111, 111}};
    getYSearchRegionForShape(p.data(), g.r[0], g.r[1], g.r[2], g.r[3], g.r[4], g.r[5], mode);
    return g;
}

TEST(SearchRegion, WorkedExamples) {
    struct Case {
        const char* why;
        std::vector<float> p;
        Region expected;
    };
    const Case cases[] = {
        // Circle of radius 10, no band, sD 1, caps 11: inner cut at y = 1
        // (sqrt(99) - 1 -> 9), outer at y = -1 (sqrt(99) + 1 -> 11).
        {"circle, centre line", regionBlock(0, 10, 10, 0, 0, 0, 1, 11, 11), {{-10, 10, -9, -11, 9, 11}}},
        // Line 6: middle sqrt(64) = 8; inner at y = 7: sqrt(51) - 1 = 6.14;
        // outer at y = 5: sqrt(75) + 1 = 9.66.
        {"circle, line 6", regionBlock(6, 10, 10, 0, 0, 0, 1, 11, 11), {{-8, 8, -6, -10, 6, 10}}},
        // Lines above the centre mirror those below.
        {"circle, line -6", regionBlock(-6, 10, 10, 0, 0, 0, 1, 11, 11), {{-8, 8, -6, -10, 6, 10}}},
        // Band 2 along a: inner semi-axis 8, outer capped at 11.
        {"band and cap", regionBlock(0, 10, 10, 0, 2, 2, 1, 11, 11), {{-10, 10, -7, -12, 7, 12}}},
        // An inner ellipse shorter than the line shift: the band starts at the start point.
        // Line 9 with band 3: the inner ellipse (7) is cut at y = 10, past its
        // end, so the band starts at the start point; the outer one (capped
        // at 11) at y = 8: sqrt(57) + 1 -> 9.
        {"inner cut past the inner ellipse", regionBlock(9, 10, 10, 0, 3, 3, 1, 11, 11), {{-4, 4, 0, -9, 0, 9}}},
    };
    for (const Case& c : cases) EXPECT_EQ(xRegion(c.p), c.expected) << c.why;
}

TEST(SearchRegion, RotatedFormAgreesWithTheAxisAlignedForm) {
    // A circle is the same whatever its angle; 0.5 rad uses the quadratic.
    for (float L : {-9.0f, -4.0f, 0.0f, 3.0f, 8.0f}) {
        EXPECT_EQ(xRegion(regionBlock(L, 10, 10, 0.5f, 1, 1, 1.2f, 11, 11)),
                  xRegion(regionBlock(L, 10, 10, 0.0f, 1, 1, 1.2f, 11, 11)))
            << L;
        EXPECT_EQ(yRegion(regionBlock(L, 10, 10, 0.5f, 1, 1, 1.2f, 11, 11)),
                  yRegion(regionBlock(L, 10, 10, 0.0f, 1, 1, 1.2f, 11, 11)))
            << L;
    }
}

// Where a horizontal line y = L crosses the ellipse (a along theta, b across),
// by bisection on the implicit equation from the far side towards the centre line.
double crossing(double a, double b, double theta, double L, int side) {
    auto inside = [&](double x) {
        const double u = x * std::cos(theta) + L * std::sin(theta);
        const double v = -x * std::sin(theta) + L * std::cos(theta);
        return u * u / (a * a) + v * v / (b * b) < 1;
    };
    // The chord's middle lies inside for |L| below the ellipse's height.
    double in = 0, out = side * 2 * std::max(a, b);
    for (double x = -2 * std::max(a, b); x < 2 * std::max(a, b); x += 0.01)
        if (inside(x)) { in = x; break; }
    if (side > 0)
        for (double x = 2 * std::max(a, b); x > -2 * std::max(a, b); x -= 0.01)
            if (inside(x)) { in = x; break; }
    for (int i = 0; i < 60; ++i) {
        const double mid = (in + out) / 2;
        (inside(mid) ? in : out) = mid;
    }
    return in;
}

TEST(SearchRegion, ExpectedBoundaryLiesOnARotatedEllipse) {
    const double a = 14, b = 8, theta = 0.7;
    for (float L : {-6.0f, -2.0f, 0.0f, 3.0f, 6.0f}) {
        const Region g = xRegion(regionBlock(L, a, b, theta, 0, 0, 1, 100, 100));
        EXPECT_NEAR(g.r[0], crossing(a, b, theta, L, -1), 0.5 + 1e-3) << L;
        EXPECT_NEAR(g.r[1], crossing(a, b, theta, L, 1), 0.5 + 1e-3) << L;
        EXPECT_LE(g.r[3], g.r[0]) << L;  // the band brackets the expected boundary
        EXPECT_GE(g.r[5], g.r[1]) << L;
    }
}

TEST(SearchRegion, VerticalLinesAreTheTransposedShape) {
    // The vertical region of (a, b, bands (ba, bb), caps (ca, cb)) equals the
    // horizontal region of the shape with x and y exchanged, with caps large
    // enough not to act on the middle ellipse.
    for (float L : {-5.0f, 0.0f, 2.0f, 6.0f}) {
        EXPECT_EQ(yRegion(regionBlock(L, 10, 6, 0, 1, 0.5f, 1, 30, 30)),
                  xRegion(regionBlock(L, 6, 10, 0, 0.5f, 1, 1, 30, 30)))
            << L;
    }
}

TEST(SearchRegion, CircleModeAndUnknownModes) {
    // Mode 1: radius 10, band 1, shift 1, margin 1, cap 10.5 on line 0: r1 = +10.
    const std::vector<float> circle = {0, 10, 1, 1, 1, 10.5f, 0, 0, 0, 0};
    const Region c = xRegion(circle, 1);
    EXPECT_EQ(c, (Region{{10, -10, -8, -11, 8, 11}}));  // inner sqrt(81 - 1) - 1, outer sqrt(110.25 - 1) + 1
    EXPECT_EQ(yRegion(circle, 1), c);
    for (int mode : {0, 3, -1}) {
        EXPECT_EQ(xRegion(circle, mode), (Region{{111, 111, 111, 111, 111, 111}})) << mode;
        EXPECT_EQ(yRegion(circle, mode), (Region{{111, 111, 111, 111, 111, 111}})) << mode;
    }
}

TEST(SearchRegion, DegenerateShapesGiveFiniteBands) {
    // Zero or negative inner semi-axes, a zero axis, not-a-number: defined ints.
    const std::vector<float> blocks[] = {
        regionBlock(2, 3, 3, 0, 5, 5, 1, 4, 4),
        regionBlock(0, 0, 0, 0, 0, 0, 0, 0, 0),
        regionBlock(1, 6, 0, 0.4f, 0, 0, 1, 7, 7),
        regionBlock(kNaN, kNaN, 4, kNaN, 0, 0, 1, 7, 7),
    };
    for (const auto& p : blocks) {
        for (const Region& g : {xRegion(p), yRegion(p)}) {
            for (int v : g.r) EXPECT_LT(std::abs(v), 1 << 24);
            EXPECT_LE(g.r[2], 0);
            EXPECT_GE(g.r[4], 0);
        }
    }
}

using Levels = std::pair<unsigned char, unsigned char>;

TEST(BrightnessLevels, EightPercentFromBothEnds) {
    std::vector<unsigned char> ramp(100);
    for (int i = 0; i < 100; ++i) ramp[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(CalcValuesRange(ramp.data(), 100), Levels(8, 91));

    const std::vector<unsigned char> flat(50, 77);
    EXPECT_EQ(CalcValuesRange(flat.data(), 50), Levels(77, 77));

    // Ten samples: the threshold is 0, so the extremes are the levels.
    const std::vector<unsigned char> few = {9, 200, 40, 41, 42, 43, 44, 45, 46, 47};
    EXPECT_EQ(CalcValuesRange(few.data(), 10), Levels(9, 200));

    EXPECT_EQ(CalcValuesRange(ramp.data(), 0), Levels(0, 0));
    EXPECT_EQ(CalcValuesRange(nullptr, 10), Levels(0, 0));
}

// A region holds contrast from a spread of kIrisContrastFloor levels up;
// only its pixels inside the frame count (the store reads those outside as
// a fixed bright value, which would lend a black frame's edge a spread).
TEST(BrightnessLevels, ARegionHoldsContrastFromTheFloorUpInsideTheFrame) {
    // 160 x 200 (a portrait store): noisy black (sigma 2 about 4) 60 columns
    // wide, a step of 11 levels and a step of 12 levels, 40 columns each.
    cv::Mat picture(200, 160, CV_8UC1, cv::Scalar(0));
    cv::Mat noise(200, 60, CV_16SC1);
    cv::RNG(37).fill(noise, cv::RNG::NORMAL, 4.0, 2.0);
    noise.convertTo(picture.colRange(0, 60), CV_8UC1);
    picture.colRange(60, 80).setTo(100);
    picture.colRange(80, 100).setTo(100 + kIrisContrastFloor - 1);
    picture.colRange(100, 120).setTo(100);
    picture.colRange(120, 160).setTo(100 + kIrisContrastFloor);
    kvtest::GreyStore store(picture);
    ASSERT_TRUE(store.ok());
    struct Case {
        const char* what;
        KVRect_<int> region;
        bool holds;
    };
    const Case cases[] = {
        {"noisy black", {10, 10, 40, 40}, false},
        {"noisy black over the frame's corner", {-10, -10, 40, 40}, false},
        {"a step below the floor", {60, 10, 40, 40}, false},
        {"a step at the floor", {100, 10, 40, 40}, true},
        {"a step at the floor over the frame's corner", {110, 180, 60, 40}, true},
        {"wholly outside the frame", {-100, -100, 20, 20}, false},
        {"empty", {100, 10, 0, 40}, false},
        {"far beyond the frame", {INT_MAX - 5, INT_MAX - 5, INT_MAX, INT_MAX}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(regionHoldsContrast(store.get(), c.region), c.holds) << c.what;
    EXPECT_FALSE(regionHoldsContrast(nullptr, KVRect_<int>(100, 10, 40, 40))) << "no store";
}

// ---------------------------------------------------------------------------
// Edge points along scan lines
// ---------------------------------------------------------------------------

struct EdgeScan {
    std::vector<cv::Mat> mats;
    float meanLeft = -7, meanRight = -7;
    int count = -7;
};

EdgeScan scanEdges(const cv::Mat& image, KVPoint_<float> start, const IrisData& iris, float t = 0.05f,
                   bool lidFlag = false, int budget = 50, EdgeDirection direction = EdgeHorizontal) {
    EdgeScan s;
    findEdgePoints(image, start, iris, AccurateIris, direction, t, lidFlag, budget, s.mats, s.meanLeft, s.meanRight,
                   s.count);
    return s;
}

// A record for a circle of radius r around the start, without band widening.
IrisData circleRecord(float r, float contrast) {
    IrisData iris{};
    iris.irisDiameter = 2 * r;
    iris.ellipse.axes = KVPoint_<float>(r, r);
    iris.edgeContrast = iris.edgeContrastLeft = iris.edgeContrastRight = contrast;
    iris.extremeMoveDirection = -1;
    iris.opening.upperLidY = -100;
    iris.opening.lowerLidY = 100;
    return iris;
}

TEST(EdgePoints, NoBandGivesEmptyMatricesAndThePreviousContrasts) {
    const cv::Mat image(40, 40, CV_8UC1, cv::Scalar(120));
    IrisData iris = circleRecord(10, 20);
    iris.edgeContrastLeft = 13;
    iris.edgeContrastRight = 17;
    for (const KVPoint_<float> axes : {KVPoint_<float>(10, 0), KVPoint_<float>(10, -4), KVPoint_<float>(10, kNaN)}) {
        iris.ellipse.axes = axes;
        const EdgeScan s = scanEdges(image, KVPoint_<float>(20, 20), iris);
        ASSERT_EQ(s.mats.size(), 6u);
        for (const cv::Mat& m : s.mats) EXPECT_EQ(m.rows, 0);
        EXPECT_EQ(s.count, 0);
        EXPECT_EQ(s.meanLeft, 13.0f);
        EXPECT_EQ(s.meanRight, 17.0f);
    }
}

TEST(EdgePoints, UniformImageSubstitutesEveryPointAtTheExpectedBoundary) {
    const cv::Mat image(60, 60, CV_8UC1, cv::Scalar(120));
    const IrisData iris = circleRecord(10, 20);
    const KVPoint_<float> start(30, 30);
    const EdgeScan s = scanEdges(image, start, iris);
    ASSERT_GT(s.mats[EdgeAllPoints].rows, 0);
    EXPECT_EQ(s.count, 0);
    const std::vector<float> block = {0, 10, 10, 0, 0, 0, 1, 1, 11, 11};
    for (int i = 0; i < s.mats[EdgeAllPoints].rows; ++i) {
        EXPECT_EQ(s.mats[EdgeAllContrast].at<float>(i), -1.0f) << i;
        EXPECT_EQ(s.mats[EdgeAllWeights].at<float>(i), 0.4f) << i;
        // On the circle's expected boundary of the point's line.
        std::vector<float> p = block;
        p[0] = s.mats[EdgeAllPoints].at<float>(i, 1);
        const Region g = xRegion(p);
        EXPECT_EQ(s.mats[EdgeAllPoints].at<float>(i, 0), static_cast<float>(g.r[i % 2])) << i;
    }
}

TEST(EdgePoints, WithoutContrastReferencesAWeakLineKeepsFullWeightButIsNotFound) {
    const cv::Mat image(60, 60, CV_8UC1, cv::Scalar(120));
    const EdgeScan s = scanEdges(image, KVPoint_<float>(30, 30), circleRecord(10, 0));
    ASSERT_GT(s.mats[EdgeAllPoints].rows, 0);
    EXPECT_EQ(s.count, 0);
    for (int i = 0; i < s.mats[EdgeAllPoints].rows; ++i) {
        EXPECT_EQ(s.mats[EdgeAllContrast].at<float>(i), 0.0f);
        EXPECT_EQ(s.mats[EdgeAllWeights].at<float>(i), 1.0f);
    }
}

TEST(EdgePoints, FoundEdgesLieOnTheDrawnCircleAtSubPixelPrecision) {
    const DrawnEye eye = eyeAt(40.3, 35.6, 36);
    const cv::Mat image = drawEye(cv::Size(80, 70), eye);
    // Start 0.7 pixel off the centre.
    const KVPoint_<float> start(40.9f, 35.2f);
    const EdgeScan s = scanEdges(image, start, circleRecord(18, 27));
    ASSERT_GE(s.count, 20);
    EXPECT_NEAR(s.meanLeft, kSclera - kIris, 3);
    EXPECT_NEAR(s.meanRight, kSclera - kIris, 3);
    for (int i = 0; i < s.count; ++i) {
        const double x = start.x + s.mats[EdgeFoundPoints].at<float>(i, 0) - eye.cx;
        const double y = start.y + s.mats[EdgeFoundPoints].at<float>(i, 1) - eye.cy;
        EXPECT_NEAR(std::sqrt(x * x + y * y), 18.0, 0.25) << i;
    }
}

TEST(EdgePoints, AnchorDisplacementDownWeightsOneSide) {
    const DrawnEye eye = eyeAt(30, 30, 20);
    const cv::Mat image = drawEye(cv::Size(60, 60), eye);
    struct Case {
        float anchor;
        float side1Weight, side2Weight;  // of clear edges
    };
    // A displacement e > 0 scales side 1 by 1 - e / 1.5 D, e <= 0 side 2 by
    // 1 + e / 1.5 D. (Small displacements: larger ones also narrow the band.)
    const Case cases[] = {{3, 0.9f, 1.0f}, {-3, 1.0f, 0.9f}, {0, 1.0f, 1.0f}};
    for (const Case& c : cases) {
        IrisData iris = circleRecord(10, 27);
        iris.anchorDisplacement.x = c.anchor;
        const EdgeScan s = scanEdges(image, KVPoint_<float>(30, 30), iris);
        int checked = 0;
        for (int i = 0; i < s.mats[EdgeAllWeights].rows; ++i) {
            // Clear edges (above the contrast threshold) start from weight 1.
            if (s.mats[EdgeAllContrast].at<float>(i) < 10) continue;
            EXPECT_FLOAT_EQ(s.mats[EdgeAllWeights].at<float>(i), i % 2 == 0 ? c.side1Weight : c.side2Weight)
                << c.anchor << " point " << i;
            ++checked;
        }
        EXPECT_GE(checked, 20) << c.anchor;
    }
    // 1.5 D makes the side-1 weight exactly 0: every side-1 point is then
    // substituted at the expected boundary with weight 0.3.
    IrisData iris = circleRecord(10, 27);
    iris.anchorDisplacement.x = 30;
    const EdgeScan s = scanEdges(image, KVPoint_<float>(30, 30), iris);
    ASSERT_GT(s.mats[EdgeAllWeights].rows, 0);
    for (int i = 0; i < s.mats[EdgeAllWeights].rows; i += 2) {
        EXPECT_FLOAT_EQ(s.mats[EdgeAllWeights].at<float>(i), 0.3f) << i;
        EXPECT_EQ(s.mats[EdgeAllContrast].at<float>(i), -1.0f) << i;
    }
}

TEST(EdgePoints, GroupedLinesKeepThePointBudget) {
    // Bands of T >= N / 2 lines give between N and 2N - 2 points.
    const cv::Mat image(400, 400, CV_8UC1, cv::Scalar(120));
    for (float r : {13.0f, 26.0f, 40.0f, 52.0f, 75.0f, 150.0f}) {
        for (int budget : {20, 50}) {
            const EdgeScan s = scanEdges(image, KVPoint_<float>(200, 200), circleRecord(r, 20), 0.05f, false, budget);
            const int n = static_cast<int>(0.48 * static_cast<int>(2 * r));
            if (2 * n < budget / 2) continue;
            EXPECT_GE(s.mats[EdgeAllPoints].rows, budget) << r << " " << budget;
            EXPECT_LE(s.mats[EdgeAllPoints].rows, 2 * budget - 2) << r << " " << budget;
            EXPECT_EQ(s.mats[EdgeAllPoints].rows % 2, 0);
        }
    }
}

TEST(EdgePoints, BandsReachingPastTheImageReadNothingOutside) {
    // An iris cut by the image border on every side in turn, and starts
    // outside the image: scanning completes, found points lie inside.
    DrawnEye eye;
    eye.diameter = 30;
    struct Case {
        double cx, cy;
        KVPoint_<float> start;
    };
    const Case cases[] = {
        {3, 20, {3, 20}}, {37, 20, {37, 20}}, {20, 2, {20, 2}}, {20, 38, {20, 38}},
        {20, 20, {-4, 20}}, {20, 20, {45, 50}}, {20, 20, {-30, -30}},
    };
    for (const Case& c : cases) {
        eye.cx = c.cx;
        eye.cy = c.cy;
        const cv::Mat image = drawEye(cv::Size(40, 40), eye);
        for (EdgeDirection direction : {EdgeHorizontal, EdgeVertical}) {
            const EdgeScan s = scanEdges(image, c.start, circleRecord(15, 27), 0.05f, false, 50, direction);
            for (int i = 0; i < s.count; ++i) {
                const float x = c.start.x + s.mats[EdgeFoundPoints].at<float>(i, 0);
                const float y = c.start.y + s.mats[EdgeFoundPoints].at<float>(i, 1);
                EXPECT_TRUE(x >= -0.5f && x <= 39.5f && y >= -0.5f && y <= 39.5f) << x << "," << y;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Edge-point iris fit on drawn eyes
// ---------------------------------------------------------------------------

struct FitCase {
    double diameter;
    double fx, fy;       // sub-pixel part of the centre
    Lids lids;
    bool glare;
    double noise;
    KVPoint_<float> startOffset;  // start point minus the true centre
    double tolerance;    // on each coordinate of the centre, pixels
};

struct FitOutcome {
    float result = 0;
    AccurateResults results;
    IrisData iris;
    std::vector<cv::Point_<float>> points;
    DrawnEye eye;
};

FitOutcome runFit(const FitCase& c, uint64_t seed = 7) {
    FitOutcome o;
    o.eye.diameter = c.diameter;
    o.eye.cx = static_cast<int>(1.5 * c.diameter) + c.fx;
    o.eye.cy = static_cast<int>(1.2 * c.diameter) + c.fy;
    o.eye.lids = c.lids;
    o.eye.glare = c.glare;
    o.eye.noise = c.noise;
    const cv::Mat image = drawEye(eyeImageSize(c.diameter), o.eye, seed);
    const KVPoint_<float> start(static_cast<float>(o.eye.cx) + c.startOffset.x,
                                static_cast<float>(o.eye.cy) + c.startOffset.y);
    o.iris = eyeRecord(o.eye, start);
    o.result = CalcAccuratePositionMathematically(image, start, o.iris, o.results, c.lids != Lids::None,
                                                  AccurateIris, &o.points);
    return o;
}

std::vector<FitCase> drawnEyeCases() {
    std::vector<FitCase> cases;
    // Start points off the centre by less than the edge band's half-width
    // (about 0.07 D, 0.75 pixel for the smallest iris here).
    const KVPoint_<float> offsets[] = {{0.4f, -0.3f}, {-0.35f, 0.3f}, {0.0f, 0.0f}};
    int k = 0;
    for (double d : {11.0, 14.5, 17.3, 24.0, 33.0, 50.0, 61.0, 85.0}) {
        for (double fx : {0.0, 0.35, 0.7}) {
            for (double fy : {0.15, 0.5, 0.85}) {
                cases.push_back({d, fx, fy, Lids::Framing, true, 3.0, offsets[k++ % 3], 0.1});
            }
        }
    }
    return cases;
}

TEST(EdgePointFit, RecoversCentreAndDiameterOfDrawnEyes) {
    for (const FitCase& c : drawnEyeCases()) {
        const FitOutcome o = runFit(c);
        const std::string what = "d " + std::to_string(c.diameter) + " centre " + std::to_string(o.eye.cx) + "," +
                                 std::to_string(o.eye.cy);
        ASSERT_GE(o.result, 0.0f) << what;
        EXPECT_TRUE(o.iris.fitAccepted) << what;
        EXPECT_TRUE(o.iris.positionFound) << what;
        EXPECT_FALSE(o.iris.eyeClosed) << what;
        EXPECT_NEAR(o.iris.irisCentre.x, o.eye.cx, c.tolerance) << what;
        EXPECT_NEAR(o.iris.irisCentre.y, o.eye.cy, c.tolerance) << what;
        EXPECT_EQ(o.iris.previousCentre, o.iris.irisCentre) << what;
        EXPECT_EQ(o.iris.ellipse.centre, o.iris.irisCentre) << what;
        EXPECT_NEAR(fittedDiameter(o.iris, c.diameter), c.diameter, 0.5) << what;
        // The stored shape stays; the measured diameter is the shape's.
        EXPECT_EQ(o.iris.ellipse.axes, KVPoint_<float>(c.diameter / 2, c.diameter / 2)) << what;
        EXPECT_FLOAT_EQ(o.iris.measuredDiameter, static_cast<float>(c.diameter)) << what;
        // Excellent fit: the contrast references follow the measured step
        // (blurred by the up-scaling for small irises); the dark level of the
        // window is the pupil's, the bright one the white's.
        EXPECT_GT(o.iris.edgeContrast, 0.6f * (kSclera - kIris)) << what;
        EXPECT_LT(o.iris.edgeContrast, 1.05f * (kSclera - kIris)) << what;
        EXPECT_EQ(o.iris.edgeContrast, (o.iris.edgeContrastLeft + o.iris.edgeContrastRight) / 2) << what;
        EXPECT_NEAR(o.iris.darkLevel, kPupil, 15) << what;
        EXPECT_NEAR(o.iris.brightLevel, kSclera, 8) << what;
        EXPECT_GT(o.results.keptFraction, 0.7f) << what;
        EXPECT_GT(o.results.visibleFraction, 0.4f) << what;
        EXPECT_EQ(o.iris.edgePoints.size(), o.points.size()) << what;
    }
}

TEST(EdgePointFit, KeptPointsInFrameCoordinatesLieOnTheIrisBoundary) {
    const FitOutcome o = runFit({24.0, 0.3, 0.6, Lids::None, false, 0.0, {0.5f, 0.5f}, 0.1});
    ASSERT_GE(o.result, 0.0f);
    ASSERT_GE(o.points.size(), 16u);
    for (const cv::Point_<float>& p : o.points) {
        const double r = std::hypot(p.x - o.eye.cx, p.y - o.eye.cy);
        EXPECT_NEAR(r, 12.0, 0.35) << p;
    }
}

TEST(EdgePointFit, OccludingLidsKeepTheFitWithinOnePercentOfTheDiameter) {
    // Lines just inside the lids see where the lid cuts the iris, not the
    // iris circle: the centre moves towards the wider lid gap by up to about
    // 1 % of the diameter. The fit must still be accepted and stay close.
    for (double d : {11.0, 24.0, 50.0, 85.0}) {
        for (double f : {0.2, 0.7}) {
            const FitOutcome o = runFit({d, f, f, Lids::Occluding, true, 3.0, {0.4f, -0.3f}, 0});
            ASSERT_GE(o.result, 0.0f) << d;
            EXPECT_TRUE(o.iris.fitAccepted) << d;
            EXPECT_NEAR(o.iris.irisCentre.x, o.eye.cx, 0.012 * d + 0.1) << d;
            EXPECT_NEAR(o.iris.irisCentre.y, o.eye.cy, 0.012 * d + 0.1) << d;
        }
    }
}

TEST(EdgePointFit, WorkingScaleSwitchesAboveFiftyPixels) {
    // Edge points are stored at working resolution: twice the size up to a
    // diameter of 50, the image's own size above.
    struct Case {
        double d;
        double scale;
    };
    for (const Case c : {Case{50.0, 2.0}, Case{51.0, 1.0}, Case{20.0, 2.0}}) {
        const FitOutcome o = runFit({c.d, 0.5, 0.5, Lids::None, false, 0.0, {0, 0}, 0.1});
        ASSERT_GE(o.result, 0.0f) << c.d;
        double largest = 0;
        for (const EdgePoint& p : o.iris.edgePoints) largest = std::max(largest, double(p.first.magnitude()));
        EXPECT_NEAR(largest, c.scale * c.d / 2, 1.0) << c.d;
    }
}

TEST(EdgePointFit, CircleMarksAddAVerticalPassAtTheirOwnResolution) {
    const DrawnEye mark = eyeAt(40.3, 35.8, 30);
    const cv::Mat image = drawEye(cv::Size(80, 72), mark);
    const KVPoint_<float> start(40.0f, 36.0f);
    IrisData iris = eyeRecord(mark, start);
    AccurateResults results;
    const float r = CalcAccuratePositionMathematically(image, start, iris, results, false, AccurateCircleMark, nullptr);
    ASSERT_GE(r, 0.0f);
    EXPECT_EQ(results.bandResidual, results.meanResidual);
    EXPECT_EQ(r, results.bandResidual);
    // Both passes' points count; the visible share is halved.
    EXPECT_LE(results.visibleFraction, 0.5f);
    EXPECT_GT(results.visibleFraction, 0.3f);
    EXPECT_NEAR(iris.irisCentre.x, mark.cx, 0.1);
    EXPECT_NEAR(iris.irisCentre.y, mark.cy, 0.1);
    // Scanned at the image's own resolution (no doubling below 50 pixels).
    double largest = 0;
    for (const EdgePoint& p : iris.edgePoints) largest = std::max(largest, double(p.first.magnitude()));
    EXPECT_NEAR(largest, 15.0, 1.0);
}

TEST(EdgePointFit, FailuresReturnMinusOneAndLeaveCentreAndResults) {
    const DrawnEye eye = eyeAt(36.4, 29.7, 24);
    const cv::Mat good = drawEye(eyeImageSize(24), eye);
    // The lower-middle band of lines without any edge: a flat stripe over the
    // rows the band scans.
    cv::Mat noBand = good.clone();
    noBand.rowRange(static_cast<int>(eye.cy) - 1, static_cast<int>(eye.cy) + 7) = cv::Scalar(120);
    const KVPoint_<float> start(36.0f, 30.0f);

    struct Case {
        const char* why;
        cv::Mat image;
        float diameter;
        KVPoint_<float> axes;
        KVPoint_<float> start;
    };
    const Case cases[] = {
        {"uniform image: fewer than 10 found edges", cv::Mat(58, 72, CV_8UC1, cv::Scalar(100)), 24, {12, 12}, start},
        {"no found edge in the lower-middle band", noBand, 24, {12, 12}, start},
        {"zero semi-axes", good, 24, {0, 0}, start},
        {"zero diameter", good, 0, {12, 12}, start},
        {"negative diameter", good, -24, {12, 12}, start},
        {"not-a-number diameter", good, kNaN, {12, 12}, start},
        {"empty image", cv::Mat(), 24, {12, 12}, start},
        {"three-channel image", cv::Mat(58, 72, CV_8UC3, cv::Scalar(100, 100, 100)), 24, {12, 12}, start},
        {"start far outside the image", good, 24, {12, 12}, {-500, 900}},
        {"not-a-number start", good, 24, {12, 12}, {kNaN, 30}},
    };
    for (const Case& c : cases) {
        IrisData iris = eyeRecord(eye, c.start);
        iris.irisDiameter = c.diameter;
        iris.ellipse.axes = c.axes;
        iris.edgePoints.assign(3, EdgePoint());
        AccurateResults results;
        results.meanResidual = results.bandResidual = results.keptFraction = results.visibleFraction = 5;
        const float r = CalcAccuratePositionMathematically(c.image, c.start, iris, results, true, AccurateIris, nullptr);
        EXPECT_EQ(r, -1.0f) << c.why;
        if (std::isfinite(c.start.x)) {
            EXPECT_EQ(iris.irisCentre, c.start) << c.why;
        }
        EXPECT_EQ(results.meanResidual, 5.0f) << c.why;
        EXPECT_EQ(results.bandResidual, 5.0f) << c.why;
        EXPECT_FALSE(iris.fitAccepted || iris.positionFound || iris.eyeClosed) << c.why;
    }
    // The same eye without the stripe fits.
    IrisData iris = eyeRecord(eye, start);
    AccurateResults results;
    EXPECT_GE(CalcAccuratePositionMathematically(good, start, iris, results, true, AccurateIris, nullptr), 0.0f);
}

TEST(EdgePointFit, IrisCutByTheImageBorderNeverReadsOutside) {
    // The iris overhangs each border of a tight crop; the fit completes with
    // a finite centre or fails cleanly.
    DrawnEye eye;
    eye.diameter = 20;
    eye.glare = true;
    struct Case {
        double cx, cy;
    };
    for (const Case c : {Case{2.5, 15}, Case{27.5, 15}, Case{15, 1.5}, Case{15, 28.5}, Case{0.2, 0.4}}) {
        eye.cx = c.cx;
        eye.cy = c.cy;
        const cv::Mat image = drawEye(cv::Size(30, 30), eye);
        const KVPoint_<float> start(static_cast<float>(c.cx), static_cast<float>(c.cy));
        IrisData iris = eyeRecord(eye, start);
        AccurateResults results;
        std::vector<cv::Point_<float>> points;
        const float r = CalcAccuratePositionMathematically(image, start, iris, results, false, AccurateIris, &points);
        if (r >= 0) {
            EXPECT_TRUE(std::isfinite(iris.irisCentre.x) && std::isfinite(iris.irisCentre.y)) << c.cx << "," << c.cy;
        } else {
            EXPECT_EQ(r, -1.0f);
        }
    }
}

TEST(EdgePointFit, ScanReachHoldsEveryPixelTheScanReads) {
    // A crop with exactly edgeScanReach pixels on each side of the start's
    // pixel gives the fit what the whole image gives it. The record's shape is
    // wider than the cap and its band as wide as at detection, so the band
    // reaches as far out as it ever does; the drawn iris is larger than the
    // record says, so its edge lies at the far end of that band, and noisy,
    // so a pixel missing from the crop changes what the scan sees there (one
    // pixel less of reach fails this test).
    struct Case {
        double diameter;  // the record's
        double fx, fy;
        AccurateType type;
    };
    const Case cases[] = {
        {8, 0.9, 0.1, AccurateIris},  {9, 0.1, 0.9, AccurateIris},   {13, 0.55, 0.45, AccurateIris},
        {24, 0.95, 0.5, AccurateIris}, {50, 0.7, 0.3, AccurateIris},  {51, 0.05, 0.6, AccurateIris},
        {70, 0.8, 0.8, AccurateIris},  {20, 0.85, 0.2, AccurateCircleMark},
    };
    for (const Case& c : cases) {
        const float d = static_cast<float>(c.diameter);
        DrawnEye eye = eyeAt(static_cast<int>(2 * c.diameter) + c.fx, static_cast<int>(2 * c.diameter) + c.fy,
                             1.2 * c.diameter);
        eye.noise = 4;
        const cv::Mat whole = drawEye(cv::Size(static_cast<int>(4 * d), static_cast<int>(4 * d)), eye);
        const KVPoint_<float> start(static_cast<float>(eye.cx), static_cast<float>(eye.cy));
        const int reach = edgeScanReach(d, c.type);
        const cv::Rect crop(static_cast<int>(start.x) - reach, static_cast<int>(start.y) - reach, 2 * reach + 2,
                            2 * reach + 2);
        ASSERT_TRUE((cv::Rect(0, 0, whole.cols, whole.rows) & crop) == crop) << c.diameter;

        auto fit = [&](const cv::Mat& image, KVPoint_<float> at, std::vector<cv::Point_<float>>& points,
                       IrisData& iris) {
            iris = eyeRecord(eye, start);
            iris.irisDiameter = d;
            iris.ellipse.axes = KVPoint_<float>(0.6f * d, 0.6f * d);
            iris.centreShift = KVPoint_<float>(0.3f * d, 0.3f * d);
            AccurateResults results;
            return CalcAccuratePositionMathematically(image, at, iris, results, false, c.type, &points);
        };
        std::vector<cv::Point_<float>> inWhole, inCrop;
        IrisData wholeIris, cropIris;
        const float r1 = fit(whole, start, inWhole, wholeIris);
        const float r2 = fit(whole(crop).clone(), start - KVPoint_<float>(crop.x, crop.y), inCrop, cropIris);
        const std::string what = "d " + std::to_string(c.diameter) + " type " + std::to_string(c.type);
        EXPECT_GE(r1, 0.0f) << what;
        EXPECT_EQ(r1, r2) << what;
        EXPECT_EQ(wholeIris.irisCentre, cropIris.irisCentre) << what;
        EXPECT_EQ(inWhole, inCrop) << what;
    }
    EXPECT_EQ(edgeScanReach(0, AccurateIris), 0);
    EXPECT_EQ(edgeScanReach(-3, AccurateIris), 0);
    EXPECT_EQ(edgeScanReach(kNaN, AccurateIris), 0);
}

// ---------------------------------------------------------------------------
// Post-processing of a fit
// ---------------------------------------------------------------------------

AccurateResults grades(float mean, float band, float kept, float visible) {
    AccurateResults r;
    r.meanResidual = mean;
    r.bandResidual = band;
    r.keptFraction = kept;
    r.visibleFraction = visible;
    return r;
}

TEST(PostProcess, DeadBandDecidesWhetherTheFittedXSurvives) {
    struct Case {
        float diameter;
        KVPoint_<float> move;  // fitted centre minus the centre before the fit
        bool xKept;
    };
    const Case cases[] = {
        {9, {0.9f, 0.9f}, true},     // dead band 1 (0.9 rounds up to the minimum 1)
        {9, {0.9f, 1.1f}, false},    // the y move alone sends x back
        {25, {1.9f, 1.9f}, true},    // dead band 2 (2.5 truncated)
        {25, {1.8f, 2.2f}, false},   // 0.9 db in x, 1.1 db in y
        {25, {-2.1f, 0.0f}, false},
        {0, {0.5f, 0.5f}, true},     // no diameter: the minimum dead band of 1
    };
    for (const Case& c : cases) {
        IrisData iris{};
        iris.irisDiameter = c.diameter;
        iris.opening.opening = c.diameter;
        const KVPoint_<float> before(50, 40);
        iris.irisCentre = before + c.move;
        postProcessMathAccurateForIris(10, before, iris, grades(0.5f, 0.5f, 0.9f, 0.9f));
        EXPECT_EQ(iris.irisCentre.x, c.xKept ? before.x + c.move.x : before.x) << c.diameter << " " << c.move.x;
    }
}

TEST(PostProcess, FittedYSurvivesOnlyForAnOpenEyeAndAGoodFit) {
    struct Case {
        const char* why;
        float opening;  // in diameters
        float kept;
        bool pinned, accurateDone;
        int extreme;
        bool yKept;
    };
    const Case cases[] = {
        {"open, good", 0.7f, 0.75f, false, false, -1, true},
        {"open, kept 0.7 is not above 0.7", 0.7f, 0.7f, false, false, -1, false},
        {"half open, very good", 0.5f, 0.9f, false, false, -1, true},
        {"half open, very good, pinned to the lid", 0.5f, 0.9f, true, false, -1, false},
        {"narrow", 0.35f, 0.95f, false, false, -1, false},
        {"reliable position after an extreme move", 0.9f, 0.95f, false, true, 1, false},
        {"reliable position, no extreme move", 0.9f, 0.95f, false, true, -1, true},
    };
    for (const Case& c : cases) {
        IrisData iris{};
        iris.irisDiameter = 20;
        iris.opening.opening = c.opening * 20;
        iris.opening.lidStrength = 5;
        iris.pinnedToLid = c.pinned;
        iris.accurateDone = c.accurateDone;
        iris.extremeMoveDirection = c.extreme;
        const KVPoint_<float> before(50, 40);
        iris.irisCentre = KVPoint_<float>(50.5f, 40.7f);
        postProcessMathAccurateForIris(10, before, iris, grades(0.5f, 0.5f, c.kept, 0.1f));
        EXPECT_EQ(iris.irisCentre.y, c.yKept ? 40.7f : 40.0f) << c.why;
        EXPECT_EQ(iris.ellipse.centre, iris.irisCentre) << c.why;
    }
}

TEST(PostProcess, VisibleIrisRaisesTheOpeningAndItsHistory) {
    struct Case {
        int lidStrength;
        int expectedHistory[9];
        int expectedLidStrength;
    };
    const Case cases[] = {
        // No valid lid measurement: the history moves on and takes n.
        {0, {2, 3, 4, 5, 6, 7, 8, 9, 12}, 10},
        // A valid one: the newest entry is replaced.
        {4, {1, 2, 3, 4, 5, 6, 7, 8, 12}, 4},
    };
    for (const Case& c : cases) {
        IrisData iris{};
        iris.irisDiameter = 20;
        iris.opening.opening = 10;  // 0.5 D
        iris.opening.lidStrength = c.lidStrength;
        for (int i = 0; i < 9; ++i) iris.opening.history[i] = i + 1;
        iris.irisCentre = KVPoint_<float>(30, 30);
        postProcessMathAccurateForIris(10, KVPoint_<float>(30, 30), iris, grades(0.5f, 0.5f, 0.9f, 0.6f));
        EXPECT_FLOAT_EQ(iris.opening.opening, 12.0f);
        EXPECT_EQ(std::vector<int>(iris.opening.history, iris.opening.history + 9),
                  std::vector<int>(c.expectedHistory, c.expectedHistory + 9));
        EXPECT_EQ(iris.opening.lidStrength, c.expectedLidStrength);
    }
    // A fit that saw less than the opening changes nothing.
    IrisData iris{};
    iris.irisDiameter = 20;
    iris.opening.opening = 14;
    postProcessMathAccurateForIris(10, KVPoint_<float>(), iris, grades(0.5f, 0.5f, 0.9f, 0.6f));
    EXPECT_EQ(iris.opening.opening, 14.0f);
    EXPECT_EQ(iris.opening.history[8], 0);
}

TEST(PostProcess, OffsetFromTheEyePointFollowsAGoodFitOrASmallMove) {
    struct Case {
        float kept, band;
        KVPoint_<float> centre;
        bool updated;
    };
    const Case cases[] = {
        {0.8f, 1.4f, {55, 44}, true},   // good fit
        {0.8f, 1.6f, {55, 44}, false},  // band residual too high, offset large
        {0.6f, 1.0f, {51, 41}, true},   // offset below 0.1 D
        {0.0f, 0.0f, {55, 44}, false},  // the zero grades of a failed fit
    };
    for (const Case& c : cases) {
        IrisData iris{};
        iris.irisDiameter = 20;
        iris.opening.opening = 20;
        iris.eyePoint = KVPoint_<float>(50, 40);
        iris.irisOffset = KVPoint_<float>(-9, -9);
        iris.irisCentre = c.centre;
        postProcessMathAccurateForIris(10, c.centre, iris, grades(0.5f, c.band, c.kept, 0.9f));
        EXPECT_EQ(iris.irisOffset, c.updated ? c.centre - iris.eyePoint : KVPoint_<float>(-9, -9));
    }
}

// ---------------------------------------------------------------------------
// Accurate iris position on a stored frame
// ---------------------------------------------------------------------------

// A drawn eye placed in a landscape camera frame of the frame store, and the
// luma patch around its iris as the two-eye step cuts it.
class AccuratePosition : public ::testing::Test {
protected:
    static constexpr int kW = 320, kH = 240;

    void SetUp() override {
        KVDimensions dims;
        dims.device = KVSize_<int>(375, 667);
        dims.frame = KVSize_<int>(kW, kH);
        dims.display = KVSize_<int>(375, 667);
        Settings::setInitialSettings(dims, KVPoint_<float>(0.5f, -0.8f), KVPoint_<float>(1.0f, 0.75f));
        InitIrisSearch();
    }

    // Stores a frame whose upright view shows `eye`; returns that view (grey).
    cv::Mat storeFrame(const DrawnEye& eye) {
        upright = drawEye(cv::Size(kW, kH), eye);
        cv::Mat bgr;
        cv::cvtColor(upright, bgr, cv::COLOR_GRAY2BGR);
        camera = kvtest::cameraFrameFromUpright(bgr, 2);
        store.InsertFrame(camera, OrientationLandscape);
        return upright;
    }

    // The patch of (0.7 d + 0.5) x 2 by (0.6 d + 0.5) x 2 + 6 around the
    // centre, cut from the upright view (outside pixels 255).
    KVRect_<int> cutPatch(KVPoint_<float> centre, float d) {
        const int width = static_cast<int>(2 * (0.7 * d + 0.5)) & ~1;
        const int height = (static_cast<int>(2 * (0.6 * d + 0.5)) & ~1) + 6;
        const KVRect_<int> rect(static_cast<int>(centre.x - width / 2), static_cast<int>(centre.y - height / 2), width,
                                height);
        patch.assign(static_cast<size_t>(width * height), 255);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const int fx = rect.x + x, fy = rect.y + y;
                if (fx >= 0 && fy >= 0 && fx < upright.cols && fy < upright.rows)
                    patch[static_cast<size_t>(y * width + x)] = upright.at<unsigned char>(fy, fx);
            }
        return rect;
    }

    Serializer store;
    cv::Mat upright, camera;
    std::vector<unsigned char> patch;
};

TEST_F(AccuratePosition, TrackedEyeIsRefinedWithGlareBoxAndReliableValues) {
    DrawnEye eye = eyeAt(140.35, 101.6, 22);
    eye.lids = Lids::Framing;
    eye.glare = true;
    eye.noise = 2;
    storeFrame(eye);

    const KVPoint_<float> previousCentre(139.2f, 101.2f);
    IrisData previous = eyeRecord(eye, previousCentre);
    previous.isLeftEye = true;
    IrisData iris = eyeRecord(eye, KVPoint_<float>(140.0f, 101.9f));
    iris.centreShift = KVPoint_<float>(0.5f, 0.5f);
    iris.eyePoint = KVPoint_<float>(139.0f, 102.0f);
    IrisData reliable{};
    const KVRect_<int> rect = cutPatch(iris.irisCentre, 22);

    CalcAccuratePosition(&store, patch.data(), rect, previous, iris, reliable, false);

    EXPECT_TRUE(iris.fitAccepted);
    EXPECT_TRUE(iris.positionFound);
    EXPECT_FALSE(iris.eyeClosed);
    EXPECT_NEAR(iris.irisCentre.x, eye.cx, 0.1);
    EXPECT_NEAR(iris.irisCentre.y, eye.cy, 0.1);
    EXPECT_GT(iris.templateScore, 0.0f);
    EXPECT_EQ(iris.accurateScore, iris.templateScore);
    // The shift counts the frame-to-frame move of the final centre.
    EXPECT_NEAR(iris.centreShift.x, 0.5f + iris.irisCentre.x - previousCentre.x, 1e-4);
    EXPECT_NEAR(iris.centreShift.y, 0.5f + iris.irisCentre.y - previousCentre.y, 1e-4);
    // Per-eye copies of the left eye.
    EXPECT_FALSE(LeftEdgePoints.empty());
    EXPECT_EQ(IrisEllipseParamLeft[0], iris.ellipse.centre.x);
    EXPECT_EQ(IrisEllipseParamLeft[3], iris.ellipse.axes.y);
    // The glare box: a quarter diameter by half the lid span, inside the
    // search rectangle between the lids.
    const int halfD = 11;
    const float up = iris.opening.upperLidY - iris.irisCentre.y;
    const int lidSpan = static_cast<int>(iris.opening.lowerLidY - iris.opening.upperLidY);
    EXPECT_EQ(iris.glareBox.width, 5);  // step 1 below a diameter of 30
    EXPECT_EQ(iris.glareBox.height, lidSpan / 2);
    EXPECT_GE(iris.glareBox.x, -halfD);
    EXPECT_LE(iris.glareBox.x + iris.glareBox.width, halfD);
    EXPECT_GE(iris.glareBox.y, static_cast<int>(up));
    EXPECT_LE(iris.glareBox.y + iris.glareBox.height, static_cast<int>(up) + lidSpan);
    // Excellent fit: the iris brightness without glare reaches the reliable record.
    EXPECT_NEAR(iris.meanDarkness, kIris, 25);
    EXPECT_EQ(reliable.meanDarkness, iris.meanDarkness);
    EXPECT_EQ(reliable.measuredDiameter, iris.measuredDiameter);
    EXPECT_EQ(reliable.opening.lidStrength, iris.opening.lidStrength);
}

// The eye patch of the two-eye step is about 1.4 d wide, but the edge scan
// of an iris below about 60 pixels reaches further (up-scaled, its sums read
// past the band's end). Cut to the patch alone, the scan skipped the far
// edge's positions and placed irises of 8 to 12 pixels up to 0.57 pixel off.
// The fit on the patch must be the fit on the whole frame.
TEST_F(AccuratePosition, FitOnTheEyePatchSeesWhatTheWholeFrameShows) {
    struct Case {
        double d;
        double fx, fy;  // the true centre's fraction of a pixel
        double sx;      // the searched centre's offset from it
    };
    const Case cases[] = {
        {8, 0.0, 0.5, 0.45},   {9, 0.75, 0.0, -0.45}, {10, 0.25, 0.5, 0.45}, {10, 0.5, 0.0, -0.2},
        {11, 0.9, 0.6, 0.2},   {12, 0.0, 0.0, -0.45}, {12, 0.6, 0.5, 0.45},  {16, 0.25, 0.75, 0.0},
        {22, 0.6, 0.1, -0.45}, {40, 0.95, 0.4, 0.45}, {56, 0.3, 0.8, -0.2},  {64, 0.7, 0.2, 0.45},
    };
    for (const Case& c : cases) {
        DrawnEye eye = eyeAt(150 + c.fx, 110 + c.fy, c.d);
        eye.noise = 2;
        storeFrame(eye);
        const KVPoint_<float> searched(static_cast<float>(eye.cx + c.sx), static_cast<float>(eye.cy - 0.3));
        IrisData previous = eyeRecord(eye, searched);
        previous.isLeftEye = true;
        auto refine = [&](unsigned char* pixels, KVRect_<int> rect, std::vector<cv::Point_<float>>& points) {
            IrisData iris = previous;
            IrisData reliable{};
            CalcAccuratePosition(&store, pixels, rect, previous, iris, reliable, false);
            points = LeftEdgePoints;
            return iris;
        };
        std::vector<cv::Point_<float>> inPatch, inFrame;
        const IrisData fromPatch = refine(patch.data(), cutPatch(searched, static_cast<float>(c.d)), inPatch);
        cv::Mat whole = upright.clone();
        const IrisData fromFrame = refine(whole.data, KVRect_<int>(0, 0, whole.cols, whole.rows), inFrame);

        const std::string what = "d " + std::to_string(c.d) + " at +" + std::to_string(c.fx) + ",+" +
                                 std::to_string(c.fy) + " searched " + std::to_string(c.sx);
        EXPECT_EQ(fromPatch.irisCentre, fromFrame.irisCentre) << what;
        EXPECT_EQ(inPatch, inFrame) << what;
        EXPECT_EQ(fromPatch.positionFound, fromFrame.positionFound) << what;
        EXPECT_TRUE(fromPatch.fitAccepted && !fromPatch.eyeClosed) << what;
        const double tolerance = c.d < 9 ? 0.4 : 0.25;
        EXPECT_NEAR(fromPatch.irisCentre.x, eye.cx, tolerance) << what;
        EXPECT_NEAR(fromPatch.irisCentre.y, eye.cy, tolerance) << what;
    }
}

TEST_F(AccuratePosition, DetectionLeavesTheCentreShiftAlone) {
    DrawnEye eye = eyeAt(150.5, 120.25, 30);
    eye.lids = Lids::Framing;
    storeFrame(eye);
    IrisData iris = eyeRecord(eye, KVPoint_<float>(150.0f, 120.0f));
    iris.centreShift = KVPoint_<float>(9.0f, 3.0f);
    IrisData previous = eyeRecord(eye, KVPoint_<float>(100.0f, 100.0f));
    IrisData reliable{};
    const KVRect_<int> rect = cutPatch(iris.irisCentre, 30);
    CalcAccuratePosition(&store, patch.data(), rect, previous, iris, reliable, true);
    EXPECT_TRUE(iris.fitAccepted);
    EXPECT_EQ(iris.centreShift, KVPoint_<float>(9.0f, 3.0f));
    EXPECT_NEAR(iris.irisCentre.x, eye.cx, 0.1);
}

TEST_F(AccuratePosition, ExtremeMoveShiftsTheStartByTheShapeDifference) {
    // Without an iris position only the first darkest mean runs, so the
    // shift is seen in irisCentre alone.
    struct Case {
        int direction;
        float expectedX;
    };
    // D / 2 - semi-axis = 11 - 9 = 2.
    for (const Case c : {Case{1, -8.0f}, Case{2, -12.0f}, Case{0, -10.0f}, Case{-1, -10.0f}}) {
        const DrawnEye eye = eyeAt(100, 100, 22);
        storeFrame(eye);
        IrisData iris = eyeRecord(eye, KVPoint_<float>(-10.0f, 100.0f));
        iris.ellipse.axes = KVPoint_<float>(9, 9);
        iris.extremeMoveDirection = c.direction;
        IrisData previous = iris;
        IrisData reliable{};
        reliable.meanDarkness = 77;
        const KVRect_<int> rect = cutPatch(KVPoint_<float>(100, 100), 22);
        CalcAccuratePosition(&store, patch.data(), rect, previous, iris, reliable, true);
        EXPECT_EQ(iris.irisCentre.x, c.expectedX) << c.direction;
        EXPECT_FALSE(iris.fitAccepted || iris.eyeClosed) << c.direction;
        EXPECT_EQ(iris.accurateScore, iris.templateScore);
        EXPECT_EQ(reliable.meanDarkness, 77.0f);
    }
}

TEST_F(AccuratePosition, FailedFitClosesTheEyeAndKeepsTheRecordsOpeningAndY) {
    const DrawnEye eye = eyeAt(100, 100, 22);
    storeFrame(eye);
    IrisData iris = eyeRecord(eye, KVPoint_<float>(100.0f, 100.0f));
    IrisData previous = iris;
    IrisData reliable{};
    reliable.meanDarkness = 77;
    const float opening = iris.opening.opening;
    KVRect_<int> rect = cutPatch(iris.irisCentre, 22);
    std::fill(patch.begin(), patch.end(), 128);  // nothing to fit
    CalcAccuratePosition(&store, patch.data(), rect, previous, iris, reliable, false);
    EXPECT_TRUE(iris.eyeClosed);
    EXPECT_FALSE(iris.fitAccepted || iris.positionFound);
    EXPECT_EQ(iris.irisCentre, KVPoint_<float>(100.0f, 100.0f));
    EXPECT_EQ(iris.opening.opening, opening);
    EXPECT_EQ(reliable.meanDarkness, 77.0f);
}

TEST_F(AccuratePosition, BadArgumentsCloseTheEyeWithoutReading) {
    const DrawnEye eye = eyeAt(100, 100, 22);
    storeFrame(eye);
    const KVRect_<int> rect = cutPatch(KVPoint_<float>(100, 100), 22);
    struct Case {
        const char* why;
        const unsigned char* patch;
        KVRect_<int> rect;
        float diameter;
    };
    const Case cases[] = {
        {"null patch", nullptr, rect, 22},
        {"empty rectangle", patch.data(), KVRect_<int>(rect.x, rect.y, 0, rect.height), 22},
        {"zero diameter", patch.data(), rect, 0},
        {"negative diameter", patch.data(), rect, -5},
        {"not-a-number diameter", patch.data(), rect, kNaN},
    };
    for (const Case& c : cases) {
        IrisData iris = eyeRecord(eye, KVPoint_<float>(100.0f, 100.0f));
        iris.irisDiameter = c.diameter;
        iris.templateScore = 3;
        IrisData reliable{};
        CalcAccuratePosition(&store, c.patch, c.rect, iris, iris, reliable, false);
        EXPECT_TRUE(iris.eyeClosed) << c.why;
        EXPECT_EQ(iris.templateScore, 3.0f) << c.why;
        EXPECT_EQ(iris.irisCentre, KVPoint_<float>(100.0f, 100.0f)) << c.why;
    }
}

TEST_F(AccuratePosition, EyeAtTheFrameBorderReadsNothingOutside) {
    // Irises overhanging each corner of the frame: the patch holds white
    // outside the frame, the glare search reaches past the frame.
    struct Case {
        float x, y;
    };
    for (const Case c : {Case{3.5f, 4.25f}, Case{316.5f, 236.0f}, Case{2.0f, 235.5f}, Case{318.0f, 1.0f}}) {
        DrawnEye eye = eyeAt(c.x, c.y, 24);
        eye.glare = true;
        storeFrame(eye);
        IrisData iris = eyeRecord(eye, KVPoint_<float>(c.x, c.y));
        IrisData previous = iris;
        IrisData reliable{};
        const KVRect_<int> rect = cutPatch(iris.irisCentre, 24);
        CalcAccuratePosition(&store, patch.data(), rect, previous, iris, reliable, false);
        EXPECT_TRUE(std::isfinite(iris.irisCentre.x) && std::isfinite(iris.irisCentre.y)) << c.x << "," << c.y;
    }
}

}  // namespace
