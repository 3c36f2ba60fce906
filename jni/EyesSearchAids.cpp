// EyesSearchAids: the eye search's process-wide state and the sub-pixel iris fit.
// See EyesSearchAids.h for what the module holds and who calls it.
#include "EyesSearchAids.h"

#include "DarkestMean.h"
#include "IrisTables.h"
#include "Serializer.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// ===========================================================================
// Eye-search state
// ===========================================================================

EyesData ReliableEyesData;
EyesData FromDetectEyesData;

int SearchFailureCountLeft = 0;
int SearchFailureCountRight = 0;
int countPerfect = 0;
int UnSyncTrackNumber = 0;
bool ExtremeMovement = false;
bool ExternSearch = false;
bool _separateEyesSearch = false;

bool NeedUpdate = false;
bool NeedUpdateLeft = true;
bool NeedUpdateRight = true;
int CountPerfectLeft = 0;
int CountPerfectRight = 0;
float DiameterMeanLeft = 0.0f;
float DiameterMeanRight = 0.0f;

float PrevLeftMeanUp = 0.0f;
float PrevLeftMeanDown = 0.0f;
float PrevRightMeanUp = 0.0f;
float PrevRightMeanDown = 0.0f;
float LastNormalLeftMeanUp = 0.0f;
float LastNormalLeftMeanDown = 0.0f;
float LastNormalRightMeanUp = 0.0f;
float LastNormalRightMeanDown = 0.0f;
KVRect_<int> LastBandRects[4] = {};
bool LastBandRectsSet = false;
unsigned char PrevThreeLeftUp[3] = {};
unsigned char PrevThreeLeftDown[3] = {};
unsigned char PrevThreeRightUp[3] = {};
unsigned char PrevThreeRightDown[3] = {};
int BlinksCount = 0;
int BlinksCountUnrestricted = 0;
bool fallMode = false;
int countFromEndMode = 0;
bool lookingDownBlink = false;
bool endBlinkSuspicion = false;
bool NormalStateLeft = true;
bool NormalStateRight = true;
int goodLeftApperture = 0;
int goodRightApperture = 0;

float DiameterArrayLeft[4] = {};
float DiameterArrayRight[4] = {};
int countPerfectEyeDis = 0;
float countPerfectDiaLeft = 0.0f;
float countPerfectDiaRight = 0.0f;

float LeftIrisGrade = 0.0f;
float RightIrisGrade = 0.0f;
double TimeArray[10] = {};

cv::Point_<float> LeftUpperEyeLid;
cv::Point_<float> LeftLowerEyeLid;
cv::Point_<float> RightUpperEyeLid;
cv::Point_<float> RightLowerEyeLid;

std::vector<cv::Point_<float>> LeftEdgePoints;
std::vector<cv::Point_<float>> RightEdgePoints;
float IrisEllipseParamLeft[5] = {};
float IrisEllipseParamRight[5] = {};

unsigned char CompCheckArray[kCompCheckArraySize] = {};

void SetExtremeMovement(bool on) {
    UnSyncTrackNumber = 0;
    PrevLeftMeanUp = 0.0f;
    PrevRightMeanUp = 0.0f;
    PrevLeftMeanDown = 0.0f;
    PrevRightMeanDown = 0.0f;
    NormalStateLeft = true;
    NormalStateRight = true;
    BlinksCount = 0;
    BlinksCountUnrestricted = 0;
    fallMode = false;
    countFromEndMode = 0;
    lookingDownBlink = false;
    ExtremeMovement = on;
    ExternSearch = on;
}

void startEyesSearchSession() {
    ReliableEyesData = EyesData();
    FromDetectEyesData = EyesData();
    SearchFailureCountLeft = SearchFailureCountRight = 0;
    countPerfect = 0;
    _separateEyesSearch = false;
    NeedUpdate = false;
    NeedUpdateLeft = NeedUpdateRight = true;
    CountPerfectLeft = CountPerfectRight = 0;
    DiameterMeanLeft = DiameterMeanRight = 0.0f;
    LastNormalLeftMeanUp = LastNormalLeftMeanDown = 0.0f;
    LastNormalRightMeanUp = LastNormalRightMeanDown = 0.0f;
    std::fill(std::begin(LastBandRects), std::end(LastBandRects), KVRect_<int>());
    LastBandRectsSet = false;
    std::fill(std::begin(PrevThreeLeftUp), std::end(PrevThreeLeftUp), 0);
    std::fill(std::begin(PrevThreeLeftDown), std::end(PrevThreeLeftDown), 0);
    std::fill(std::begin(PrevThreeRightUp), std::end(PrevThreeRightUp), 0);
    std::fill(std::begin(PrevThreeRightDown), std::end(PrevThreeRightDown), 0);
    endBlinkSuspicion = false;
    goodLeftApperture = goodRightApperture = 0;
    std::fill(std::begin(DiameterArrayLeft), std::end(DiameterArrayLeft), 0.0f);
    std::fill(std::begin(DiameterArrayRight), std::end(DiameterArrayRight), 0.0f);
    countPerfectEyeDis = 0;
    countPerfectDiaLeft = countPerfectDiaRight = 0.0f;
    LeftIrisGrade = RightIrisGrade = 0.0f;
    std::fill(std::begin(TimeArray), std::end(TimeArray), 0.0);
    LeftUpperEyeLid = LeftLowerEyeLid = RightUpperEyeLid = RightLowerEyeLid = cv::Point_<float>();
    LeftEdgePoints.clear();
    RightEdgePoints.clear();
    std::fill(std::begin(IrisEllipseParamLeft), std::end(IrisEllipseParamLeft), 0.0f);
    std::fill(std::begin(IrisEllipseParamRight), std::end(IrisEllipseParamRight), 0.0f);
    // The blink detector's state; the extreme-movement switches are the
    // host's mode and stay.
    SetExtremeMovement(ExtremeMovement);
}

void SetAcuuracyIrisSearch(bool) {}

void setReliableEyesData(const EyesData& eyes) { ReliableEyesData = eyes; }

void initEyesSearchAids(bool separate) { _separateEyesSearch = separate; }

void reportNeedUpdate(bool need) { NeedUpdate = need; }

bool getNeedUpdate() { return NeedUpdate; }

void setFailerCount() {
    SearchFailureCountLeft = 0;
    SearchFailureCountRight = 0;
}

void StopIrisSearch() {}

int compare_function(const void* a, const void* b) {
    const int x = *static_cast<const int*>(a);
    const int y = *static_cast<const int*>(b);
    return (x > y) - (x < y);
}

void setValuesForTracking(const unsigned char* source, KVSize_<int> sourceSize,
                          KVPoint_<float> centre, unsigned char* target, KVSize_<int> window) {
    if (source == nullptr || target == nullptr || sourceSize.width <= 0 || sourceSize.height <= 0 ||
        window.width <= 0 || window.height <= 0) {
        return;
    }
    const int originX = static_cast<int>(centre.x - static_cast<float>(window.width / 2));
    const int originY = static_cast<int>(centre.y - static_cast<float>(window.height / 2));
    for (int row = 0; row < window.height; ++row) {
        unsigned char* out = target + static_cast<size_t>(row) * window.width;
        const int sy = originY + row;
        if (sy < 0 || sy >= sourceSize.height) {
            std::memset(out, 0, static_cast<size_t>(window.width));
            continue;
        }
        const unsigned char* in = source + static_cast<size_t>(sy) * sourceSize.width;
        for (int col = 0; col < window.width; ++col) {
            const int sx = originX + col;
            out[col] = (sx >= 0 && sx < sourceSize.width) ? in[sx] : 0;
        }
    }
}

// ===========================================================================
// Shared numeric helpers
// ===========================================================================

namespace {

// A float converted to int by truncation toward zero, as every size and
// position of the searches is; not-a-number gives 0 and values beyond the
// int range are clamped, so the conversion is always defined.
int truncToInt(double v) {
    if (!(v == v)) return 0;
    constexpr double kLimit = 2.0e9;
    return static_cast<int>(std::min(std::max(v, -kLimit), kLimit));
}

// Rounds half away from zero: trunc(v + 0.5) for v > 0, trunc(v - 0.5) otherwise.
int roundAway(double v) { return v > 0 ? truncToInt(v + 0.5) : truncToInt(v - 0.5); }

bool isFinitePoint(KVPoint_<float> p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

// ===========================================================================
// Constrained ellipse fit
// ===========================================================================

namespace {

// The quadratic part of the conic of an ellipse of given shape, with the
// terms the centre derivatives are built from.
struct ShapeConic {
    float a2 = 0, b2 = 0;      // squared semi-axes along / across the angle
    float cc = 0, ss = 0, s2 = 0;  // cos^2, sin^2, sin(2 angle)
    float qxx = 0, qxy = 0, qyy = 0;
    float norm = 0;            // |(qxx, qxy, qyy)|
};

ShapeConic shapeConic(const std::vector<float>& prior) {
    ShapeConic c;
    const float theta = prior[2];
    c.a2 = prior[0] * prior[0];
    c.b2 = prior[1] * prior[1];
    c.cc = std::cos(theta) * std::cos(theta);
    c.ss = std::sin(theta) * std::sin(theta);
    c.s2 = std::sin(theta + theta);
    c.qxx = c.b2 * c.cc + c.a2 * c.ss;
    c.qxy = c.b2 * c.s2 - c.a2 * c.s2;
    c.qyy = c.b2 * c.ss + c.a2 * c.cc;
    c.norm = std::sqrt(c.qxx * c.qxx + c.qxy * c.qxy + c.qyy * c.qyy);
    return c;
}

bool isColumnOf(const cv::Mat& m, int rows) { return m.type() == CV_32FC1 && m.cols == 1 && m.rows == rows; }

}  // namespace

bool fitEllipseDirect(cv::Mat x, cv::Mat y, cv::Mat& params, cv::Mat& residuals, cv::Mat weights,
                      std::vector<float> prior, bool convert) {
    if (prior.size() != 3) return false;
    const int n = x.rows;
    if (n <= 0 || !isColumnOf(x, n) || !isColumnOf(y, n)) return false;
    if (!weights.empty() && !isColumnOf(weights, n)) return false;

    const ShapeConic q = shapeConic(prior);
    // Weighted design of the centre derivatives and the constant, the
    // weighted right-hand side, and the unweighted rows for the residuals.
    cv::Mat design(n, 3, CV_32FC1);
    cv::Mat rhs(n, 1, CV_32FC1);
    std::vector<float> quadratic(static_cast<size_t>(n));
    std::vector<float> dx(static_cast<size_t>(n));
    std::vector<float> dy(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const float xi = x.at<float>(i);
        const float yi = y.at<float>(i);
        const float wi = weights.empty() ? 1.0f : weights.at<float>(i);
        const float xx = xi * xi;
        const float xy = xi * yi;
        const float yy = yi * yi;
        quadratic[i] = xx * q.qxx + xy * q.qxy + yy * q.qyy;
        rhs.at<float>(i) = -((wi * xx) * q.qxx + (wi * xy) * q.qxy + (wi * yy) * q.qyy);
        dx[i] = (-2.0f * q.b2 * xi) * q.cc - (2.0f * q.a2 * xi) * q.ss - (q.b2 * yi) * q.s2 + (q.a2 * yi) * q.s2;
        dy[i] = (-2.0f * q.b2 * yi) * q.ss - (2.0f * q.a2 * yi) * q.cc - (q.b2 * xi) * q.s2 + (q.a2 * xi) * q.s2;
        float* row = design.ptr<float>(i);
        row[0] = dx[i] * wi;
        row[1] = dy[i] * wi;
        row[2] = wi;
    }
    cv::Mat solution;
    cv::solve(design, rhs, solution, cv::DECOMP_SVD);
    const float x0 = solution.at<float>(0);
    const float y0 = solution.at<float>(1);
    const float f = solution.at<float>(2);

    residuals.create(n, 1, CV_32FC1);
    for (int i = 0; i < n; ++i)
        residuals.at<float>(i) = std::fabs(quadratic[i] + dx[i] * x0 + dy[i] * y0 + f) / q.norm;

    if (!convert) {
        params = (cv::Mat_<float>(6, 1) << q.qxx, q.qxy, q.qyy, x0, y0, f);
        return true;
    }
    // The fitted conic in general form: the linear terms follow from the centre.
    const cv::Mat general = (cv::Mat_<float>(6, 1) << q.qxx, q.qxy, q.qyy,
                             -2.0f * q.qxx * x0 - q.qxy * y0, -2.0f * q.qyy * y0 - q.qxy * x0, f);
    KVEllipse e;
    getEllipseFromParameters(general, e);
    params = (cv::Mat_<float>(5, 1) << e.centre.x, e.centre.y, e.axes.x, e.axes.y, e.angle);
    return true;
}

void getEllipseFromParameters(cv::Mat params, KVEllipse& ellipse) {
    if (params.total() < 6 || params.depth() != CV_32F) return;
    if (!params.isContinuous()) params = params.clone();
    const float* p = params.ptr<float>(0);
    const float a = p[0];
    const float b = p[1] / 2.0f;
    const float c = p[2];
    const float d = p[3] / 2.0f;
    const float f = p[4] / 2.0f;
    const float g = p[5];
    const float den = b * b - a * c;
    ellipse.centre.x = (c * d - b * f) / den;
    ellipse.centre.y = (a * f - b * d) / den;
    const float num = 2.0f * (a * f * f + c * d * d + g * b * b - 2.0f * b * d * f - a * c * g);
    const float root = std::sqrt((a - c) * (a - c) + 4.0f * b * b);
    ellipse.axes.x = std::sqrt(num / (den * (root - a - c)));
    ellipse.axes.y = std::sqrt(num / (den * (-root - a - c)));
    ellipse.angle = 0.5f * std::atan(2.0f * b / (a - c));
    if (a > c) {
        if (std::fabs(static_cast<double>(ellipse.angle)) <= 0.7853981633975) {
            std::swap(ellipse.axes.x, ellipse.axes.y);
        } else {
            ellipse.angle = static_cast<float>(ellipse.angle + 1.570796326795);
        }
    }
}

// ===========================================================================
// Shape search regions
// ===========================================================================

namespace {

constexpr double kAxisAlignedAngle = 0.05235987755983333;  // 3 degrees

struct Crossings {
    float side1 = 0;  // the smaller position (left / up)
    float side2 = 0;
};

// Where the ellipse of semi-axes (A along the angle, B across) crosses the
// line at offset `at`: a horizontal line y = at, or a vertical line x = at.
Crossings cutEllipse(float A, float B, float theta, float at, bool horizontalLine) {
    const float k = (A * A) / (B * B);
    if (std::fabs(theta) < kAxisAlignedAngle) {
        const float sq = horizontalLine ? A * A - k * at * at : (A * A - at * at) / k;
        const float x = std::sqrt(std::max(0.0f, sq));
        return {-x, x};
    }
    const float c2 = std::cos(theta) * std::cos(theta);
    const float s2 = std::sin(theta) * std::sin(theta);
    const float alpha = horizontalLine ? c2 + k * s2 : s2 + k * c2;
    const float beta = at * std::sin(2.0f * theta) * (1.0f - k);
    const float gamma = at * at * (horizontalLine ? s2 + k * c2 : c2 + k * s2) - A * A;
    const float root = std::sqrt(std::max(0.0f, beta * beta - 4.0f * alpha * gamma));
    const float x1 = (-beta - root) / (2.0f * alpha);
    const float x2 = (-beta + root) / (2.0f * alpha);
    return {std::min(x1, x2), std::max(x1, x2)};
}

// Mode 2: the band between the inner and the outer ellipse, with the middle
// ellipse as the expected boundary.
void ellipseRegion(const float* p, int& r1, int& r2, int& r3, int& r4, int& r5, int& r6,
                   bool horizontalLines) {
    const float L = p[ShapeLine];
    const float a = p[ShapeAxisA];
    const float b = p[ShapeAxisB];
    const float theta = p[ShapeAngle];
    const float shift = horizontalLines ? p[ShapeShift] : p[ShapeMargin];
    const float margin = horizontalLines ? p[ShapeMargin] : p[ShapeShift];
    const float middleA = horizontalLines ? std::min(a, p[ShapeCapA]) : a;
    const float middleB = horizontalLines ? std::min(b, p[ShapeCapB]) : b;
    const Crossings middle = cutEllipse(middleA, middleB, theta, L, horizontalLines);
    // The inner ellipse is cut further from the centre, the outer one nearer.
    const Crossings inner = cutEllipse(a - p[ShapeBandA], b - p[ShapeBandB], theta,
                                       L >= 0 ? L + shift : L - shift, horizontalLines);
    const Crossings outer = cutEllipse(std::min(a + p[ShapeBandA], p[ShapeCapA]),
                                       std::min(b + p[ShapeBandB], p[ShapeCapB]), theta,
                                       L >= 0 ? L - shift : L + shift, horizontalLines);
    r1 = roundAway(middle.side1);
    r2 = roundAway(middle.side2);
    r3 = roundAway(std::min(0.0f, inner.side1 + margin));
    r5 = roundAway(std::max(0.0f, inner.side2 - margin));
    r4 = roundAway(outer.side1 - margin);
    r6 = roundAway(outer.side2 + margin);
}

// Mode 1: a circle of radius p1 with band p2, line shift p3, margin p4 and
// outer cap p5.
void circleRegion(const float* p, int& r1, int& r2, int& r3, int& r4, int& r5, int& r6) {
    const float L = p[0];
    const float r = p[1];
    const float band = p[2];
    const float shift = p[3];
    const float margin = p[4];
    auto halfChord = [](float radius, float at) { return std::sqrt(std::max(0.0f, radius * radius - at * at)); };
    r1 = roundAway(halfChord(r, L));
    r2 = -r1;
    const float xi = halfChord(r - band, L >= 0 ? L + shift : L - shift);
    const float xo = halfChord(std::min(r + band, p[5]), L >= 0 ? L - shift : L + shift);
    r3 = -roundAway(xi - margin);
    r4 = -roundAway(xo + margin);
    r5 = -r3;
    r6 = -r4;
}

}  // namespace

void getXSearchRegionForShape(const float* p, int& r1, int& r2, int& r3, int& r4, int& r5, int& r6,
                              int mode) {
    if (p == nullptr) return;
    if (mode == 2) ellipseRegion(p, r1, r2, r3, r4, r5, r6, true);
    else if (mode == 1) circleRegion(p, r1, r2, r3, r4, r5, r6);
}

void getYSearchRegionForShape(const float* p, int& r1, int& r2, int& r3, int& r4, int& r5, int& r6,
                              int mode) {
    if (p == nullptr) return;
    if (mode == 2) ellipseRegion(p, r1, r2, r3, r4, r5, r6, false);
    else if (mode == 1) circleRegion(p, r1, r2, r3, r4, r5, r6);
}

std::pair<unsigned char, unsigned char> CalcValuesRange(const unsigned char* bytes, int len) {
    if (bytes == nullptr || len <= 0) return {0, 0};
    int histogram[256] = {};
    for (int i = 0; i < len; ++i) ++histogram[bytes[i]];
    const int threshold = static_cast<int>(0.08 * len);
    int dark = -1;
    int bright = -1;
    int fromBottom = 0;
    int fromTop = 0;
    for (int v = 0; v < 256 && (dark < 0 || bright < 0); ++v) {
        fromBottom += histogram[v];
        fromTop += histogram[255 - v];
        if (dark < 0 && fromBottom > threshold) dark = v;
        if (bright < 0 && fromTop > threshold) bright = 255 - v;
    }
    return {static_cast<unsigned char>(std::max(dark, 0)), static_cast<unsigned char>(std::max(bright, 0))};
}

bool regionHoldsContrast(const Serializer* store, KVRect_<int> r) {
    if (store == nullptr || r.width <= 0 || r.height <= 0) return false;
    // In 64 bits: a corrupt rectangle far beyond the frame must not overflow.
    const long long x0 = std::max(0LL, static_cast<long long>(r.x));
    const long long y0 = std::max(0LL, static_cast<long long>(r.y));
    const long long x1 = std::min(static_cast<long long>(store->getVirtualFrameWidth()),
                                  static_cast<long long>(r.x) + r.width);
    const long long y1 = std::min(static_cast<long long>(store->getVirtualFrameHeight()),
                                  static_cast<long long>(r.y) + r.height);
    if (x1 <= x0 || y1 <= y0) return false;
    const cv::Mat luma = store->SerializeMat(KVRect_<int>(static_cast<int>(x0), static_cast<int>(y0),
                                                          static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)),
                                             false);
    if (luma.empty() || luma.type() != CV_8UC1 || !luma.isContinuous()) return false;
    const std::pair<unsigned char, unsigned char> levels =
        CalcValuesRange(luma.ptr<unsigned char>(0), static_cast<int>(luma.total()));
    return levels.second - levels.first >= kIrisContrastFloor;
}

// ===========================================================================
// Edge points along scan lines
// ===========================================================================

namespace {

using RegionFunction = void (*)(const float*, int&, int&, int&, int&, int&, int&, int);

// Where the refined edge lies within its transition pixel: the position is
// the candidate pixel minus the fraction of that pixel that is already bright,
// plus this offset.
constexpr float kEdgeSubpixelOffset = 0.5f;

// One side's point on one scan line (and, for grouped lines, the chosen one).
struct SidePoint {
    float position = 0;  // distance from the start point, in the side's direction
    int contrast = 0;    // > 0 found edge, 0 no candidate, -1 substituted at the expected boundary
    float weight = 0;
    int edgePixel = 0;   // the pixel at the candidate position
    int innerMean = 0;   // floor(S_in / 3) of the candidate
    float across = 0;    // offset of the point's line from the start point
};

// The fixed values of one scan pass.
struct EdgePass {
    const unsigned char* pixels = nullptr;
    int rows = 0;
    int cols = 0;
    bool horizontal = true;
    KVPoint_<float> start;
    int along0 = 0;       // the start pixel's coordinate along the lines
    float alongFraction = 0;  // the start point's offset from that pixel
    int length = 0;       // pixels along a line
    int up = 0;           // lines L = -up .. down - 1
    int down = 0;
    int n = 0;            // half-height of the band of lines
    int groupSize = 1;    // lines per point
    int groups = 0;       // complete groups
    float scoreFactor = 0;
    float threshold[2] = {};  // contrast thresholds of side 1 / side 2
    float tolerance = 0;  // sD
    float diameter = 0;
    float lidTop = 0;     // lines within the lids: lidTop <= L <= lidBottom
    float lidBottom = 0;
    bool lidFlag = false;
    float anchor = 0;     // anchorDisplacement.x
    float region[ShapeParamCount] = {};
    RegionFunction regionOf = nullptr;
};

// The pass's constants; groups = 0 when the pass has no line (no band, a
// non-positive diameter or tolerance, an unusable image or start).
EdgePass makeEdgePass(const cv::Mat& image, KVPoint_<float> start, const IrisData& iris, AccurateType type,
                      EdgeDirection direction, float t, bool lidFlag, int budget) {
    EdgePass pass;
    pass.pixels = image.ptr<unsigned char>(0);
    pass.rows = image.rows;
    pass.cols = image.cols;
    pass.horizontal = direction == EdgeHorizontal;
    pass.start = start;
    pass.diameter = iris.irisDiameter;
    pass.tolerance = t * iris.irisDiameter;
    constexpr float kStartLimit = 1.0e6f;
    if (!(pass.tolerance > 0) || !std::isfinite(pass.tolerance) || budget <= 0 ||
        !(std::fabs(start.x) < kStartLimit) || !(std::fabs(start.y) < kStartLimit)) {
        return pass;
    }
    const KVEllipse& e = iris.ellipse;
    const float extent = pass.horizontal ? e.axes.y : e.axes.x;
    const double band = 0.48 * truncToInt(2.0f * extent * std::cos(e.angle));
    pass.n = truncToInt(std::min(band, 1.0e6));
    if (pass.n <= 0) return pass;
    const float across = pass.horizontal ? start.y : start.x;
    const int acrossSize = pass.horizontal ? pass.rows : pass.cols;
    pass.up = std::min(pass.n, static_cast<int>(across));
    pass.down = std::min(pass.n, static_cast<int>(static_cast<float>(acrossSize) - across - 1.0f));
    const int lines = pass.up + pass.down;
    if (lines <= 0) return pass;
    pass.groupSize = std::max(1, 2 * lines / budget);
    pass.groups = lines / pass.groupSize;

    pass.along0 = static_cast<int>(pass.horizontal ? start.x : start.y);
    pass.alongFraction = (pass.horizontal ? start.x : start.y) - static_cast<float>(pass.along0);
    pass.length = pass.horizontal ? pass.cols : pass.rows;

    const int v = std::isfinite(iris.edgeContrast) ? truncToInt(iris.edgeContrast) : 0;
    if (v > 0) {
        pass.scoreFactor = std::min(2.5f, std::max(1.0f, std::sqrt(static_cast<float>(v)) / 2.0f));
        if (iris.extremeMoveDirection > 0) pass.scoreFactor = 2.5f;
    }
    const float m = iris.accurateDone ? 1.8f : 1.5f;
    auto threshold = [&](float side) {
        return m * std::sqrt(std::max(0.0f, side < 1.0f ? iris.edgeContrast : side));
    };
    pass.threshold[0] = threshold(iris.edgeContrastLeft);
    pass.threshold[1] = threshold(iris.edgeContrastRight);

    if (type == AccurateIris && pass.horizontal) {
        pass.lidTop = std::min(0.0f, iris.opening.upperLidY - iris.irisCentre.y);
        if (!lidFlag) pass.lidTop *= 0.75f;
        pass.lidBottom = iris.opening.lowerLidY - iris.irisCentre.y;
    } else {
        pass.lidTop = static_cast<float>(-pass.n);
        pass.lidBottom = static_cast<float>(pass.n);
    }
    pass.lidFlag = lidFlag;
    pass.anchor = iris.anchorDisplacement.x;

    const float D = iris.irisDiameter;
    float* p = pass.region;
    p[ShapeAxisA] = e.axes.x;
    p[ShapeAxisB] = e.axes.y;
    p[ShapeAngle] = e.angle;
    p[ShapeBandA] = 0.2f * std::fabs(iris.centreShift.x);
    p[ShapeBandB] = 0.2f * std::fabs(iris.centreShift.y);
    p[ShapeShift] = pass.tolerance;
    p[ShapeMargin] = pass.tolerance;
    p[ShapeCapA] = 0.55f * D * (1.0f - std::fabs(iris.anchorDisplacement.x) / (2.4f * D));
    p[ShapeCapB] = 0.55f * D * (1.0f - std::fabs(iris.anchorDisplacement.y) / (2.4f * D));
    pass.regionOf = pass.horizontal ? getXSearchRegionForShape : getYSearchRegionForShape;
    return pass;
}

// The row (horizontal pass) or column (vertical pass) of line L; -1 when it
// lies outside the image.
int lineIndex(const EdgePass& pass, int L) {
    const float across = (pass.horizontal ? pass.start.y : pass.start.x) + static_cast<float>(L);
    const int index = static_cast<int>(across);
    const int size = pass.horizontal ? pass.rows : pass.cols;
    return (index >= 0 && index < size) ? index : -1;
}

// The pixel at coordinate `along` of the line with index `line`.
int pixelOnLine(const EdgePass& pass, int line, int along) {
    return pass.horizontal ? pass.pixels[static_cast<size_t>(line) * pass.cols + along]
                           : pass.pixels[static_cast<size_t>(along) * pass.cols + line];
}

// The best dark-to-bright step of one side (0: negative direction, 1:
// positive) at distances jStart .. jEnd - 1 from the start point. The pixels
// are counted from the start pixel, which lies alongFraction before the start
// point, so the range is moved by that fraction (rounded) on each side.
// Distances whose six pixels would leave the line are not scored. `position`
// is left alone when there is no candidate.
void searchSide(const EdgePass& pass, int line, int side, int jStart, int jEnd, SidePoint& point) {
    point.contrast = 0;
    if (line < 0) return;
    const int dir = side == 0 ? -1 : 1;
    // Pixel distance j from the start pixel = distance from the start point + shift.
    const float shift = side == 0 ? -pass.alongFraction : pass.alongFraction;
    const int gridShift = roundAway(shift);
    // Every read along0 + dir * d with d in j - 3 .. j + 3 must lie in 0 .. length - 1.
    const int lo = side == 0 ? pass.along0 - pass.length + 4 : 3 - pass.along0;
    const int hi = side == 0 ? pass.along0 - 3 : pass.length - 4 - pass.along0;
    const int first = std::max(jStart + gridShift, lo);
    const int last = std::min(jEnd - 1 + gridShift, hi);
    int best = -50000;
    for (int j = first; j <= last; ++j) {
        const int base = pass.along0 + dir * j;
        const int out = pixelOnLine(pass, line, base + dir) + pixelOnLine(pass, line, base + 2 * dir) +
                        pixelOnLine(pass, line, base + 3 * dir);
        const int in = pixelOnLine(pass, line, base - dir) + pixelOnLine(pass, line, base - 2 * dir) +
                       pixelOnLine(pass, line, base - 3 * dir);
        const int score = static_cast<int>(pass.scoreFactor * static_cast<float>(out) - 2.5f * static_cast<float>(in));
        if (score > best && out - in > 2) {
            best = score;
            point.position = static_cast<float>(j) - shift;
            point.contrast = out / 3 - in / 3;
            point.edgePixel = pixelOnLine(pass, line, base);
            point.innerMean = in / 3;
        }
    }
}

// Weighs one side's point by its contrast, its distance from the expected
// boundary (`expected`: r1 for side 1, r2 for side 2) and the lids; a weak
// point is substituted at the expected boundary.
void weighSide(const EdgePass& pass, int side, int expected, bool outsideLids, SidePoint& point) {
    const float thr = pass.threshold[side];
    const float c = static_cast<float>(point.contrast);
    // The expected boundary as a distance in the side's direction.
    const float boundary = static_cast<float>(side == 0 ? -expected : expected);
    const float d = std::fabs(point.position - boundary);
    const bool lidOut = pass.lidFlag && outsideLids;
    if (thr > c || lidOut) {
        point.weight = 0.7f / (1.0f + 2.0f * std::sqrt(d / pass.tolerance));
        if (thr / 2.0f > c || lidOut) {
            point.weight = 0.4f;
            point.position = boundary;
            point.contrast = -1;
        }
    } else if (outsideLids) {
        point.weight = 1.0f / (1.0f + 2.0f * std::sqrt(d / (2.0f * pass.tolerance)));
    } else {
        point.weight = 1.0f;
    }
}

// Scales a side's weight by the eye point's displacement e from its anchor:
// side 1 by 1 - e / 1.5 D when e > 0, else side 2 by 1 + e / 1.5 D. A weight
// that becomes exactly 0 is substituted at the expected boundary.
void applyAnchor(const EdgePass& pass, const int expected[2], SidePoint points[2]) {
    const float e = pass.anchor;
    const int side = e > 0 ? 0 : 1;
    SidePoint& point = points[side];
    point.weight *= side == 0 ? 1.0f - e / (1.5f * pass.diameter) : 1.0f + e / (1.5f * pass.diameter);
    if (point.weight == 0.0f) {
        point.weight = 0.3f;
        point.position = static_cast<float>(side == 0 ? -expected[side] : expected[side]);
        point.contrast = -1;
    }
}

// The point of a complete group: the heaviest entry, ties to the larger
// contrast, starting from the middle entry.
SidePoint chooseFromGroup(const std::vector<SidePoint>& group) {
    const int middle = static_cast<int>(group.size()) / 2;
    float weight = group[middle].weight;
    int contrast = group[middle].contrast;
    int choice = middle;
    for (int i = 0; i < static_cast<int>(group.size()); ++i) {
        if (group[i].weight > weight) {
            weight = group[i].weight;
            choice = i;
        } else if (group[i].weight == weight && group[i].contrast > contrast) {
            contrast = group[i].contrast;
            choice = i;
        }
    }
    SidePoint chosen = group[choice];
    chosen.weight = weight;
    return chosen;
}

// Moves a found edge to sub-pixel precision: the share of the candidate pixel
// that is already bright moves the edge back towards the start point.
void refineEdge(SidePoint& point) {
    if (point.contrast <= 0) return;
    const float bright = static_cast<float>(point.edgePixel - point.innerMean) / static_cast<float>(point.contrast);
    point.position = point.position - bright + kEdgeSubpixelOffset;
}

// The point as an offset from the start point.
cv::Point2f pointOffset(const EdgePass& pass, int side, const SidePoint& point) {
    const float along = side == 0 ? -point.position : point.position;
    return pass.horizontal ? cv::Point2f(along, point.across) : cv::Point2f(point.across, along);
}

}  // namespace

void findEdgePoints(cv::Mat image, KVPoint_<float> start, const IrisData& iris, AccurateType type,
                    EdgeDirection direction, float t, bool lidFlag, int budget,
                    std::vector<cv::Mat>& mats, float& meanLeft, float& meanRight, int& count) {
    meanLeft = 0;
    meanRight = 0;
    count = 0;
    EdgePass pass;
    if (!image.empty() && image.type() == CV_8UC1) {
        if (!image.isContinuous()) image = image.clone();
        pass = makeEdgePass(image, start, iris, type, direction, t, lidFlag, budget);
    }
    const int rows = 2 * pass.groups;
    mats.assign(6, cv::Mat());
    mats[EdgeAllContrast] = cv::Mat::zeros(rows, 1, CV_32FC1);
    mats[EdgeAllScanWidth] = cv::Mat::zeros(rows, 1, CV_32FC1);
    mats[EdgeAllPoints] = cv::Mat::zeros(rows, 2, CV_32FC1);
    mats[EdgeFoundPoints] = cv::Mat::zeros(rows, 2, CV_32FC1);
    mats[EdgeAllWeights] = cv::Mat::zeros(rows, 1, CV_32FC1);
    mats[EdgeFoundWeights] = cv::Mat::zeros(rows, 1, CV_32FC1);

    float contrastSum[2] = {};
    int accepted[2] = {};
    float position[2] = {};  // each side's last position, kept by a line without candidate
    std::vector<SidePoint> group[2];
    group[0].resize(static_cast<size_t>(pass.groupSize));
    group[1].resize(static_cast<size_t>(pass.groupSize));
    int row = 0;
    const int lastLine = -pass.up + pass.groups * pass.groupSize;
    for (int L = -pass.up; L < lastLine; ++L) {
        // The band is cut at the line's true offset from the start point.
        const int line = lineIndex(pass, L);
        const float across = line >= 0 ? static_cast<float>(line) - (pass.horizontal ? pass.start.y : pass.start.x)
                                       : static_cast<float>(L);
        float* p = pass.region;
        p[ShapeLine] = across;
        int r[6] = {};
        pass.regionOf(p, r[0], r[1], r[2], r[3], r[4], r[5], 2);
        const int jStart = std::min(std::abs(r[2]), std::abs(r[4]));
        const int jEnd = std::max(std::abs(r[3]), std::abs(r[5]));
        const int expected[2] = {r[0], r[1]};
        const bool outsideLids = static_cast<float>(L) < pass.lidTop || static_cast<float>(L) > pass.lidBottom;

        SidePoint points[2];
        for (int side = 0; side < 2; ++side) {
            points[side].position = position[side];
            points[side].across = across;
            searchSide(pass, line, side, jStart, jEnd, points[side]);
            weighSide(pass, side, expected[side], outsideLids, points[side]);
        }
        applyAnchor(pass, expected, points);

        const int k = (L + pass.up) % pass.groupSize;
        for (int side = 0; side < 2; ++side) {
            position[side] = points[side].position;
            if (pass.groupSize > 1) group[side][static_cast<size_t>(k)] = points[side];
        }
        if (k != pass.groupSize - 1) continue;

        for (int side = 0; side < 2; ++side) {
            SidePoint point = pass.groupSize > 1 ? chooseFromGroup(group[side]) : points[side];
            refineEdge(point);
            position[side] = point.position;
            const cv::Point2f offset = pointOffset(pass, side, point);
            if (point.contrast > 0) {
                mats[EdgeFoundPoints].at<float>(count, 0) = offset.x;
                mats[EdgeFoundPoints].at<float>(count, 1) = offset.y;
                mats[EdgeFoundWeights].at<float>(count) = point.weight;
                ++count;
                contrastSum[side] += static_cast<float>(point.contrast);
                ++accepted[side];
            }
            mats[EdgeAllPoints].at<float>(row, 0) = offset.x;
            mats[EdgeAllPoints].at<float>(row, 1) = offset.y;
            mats[EdgeAllContrast].at<float>(row) = static_cast<float>(point.contrast);
            mats[EdgeAllWeights].at<float>(row) = point.weight;
            mats[EdgeAllScanWidth].at<float>(row) = static_cast<float>(jEnd - jStart);
            ++row;
        }
    }
    meanLeft = accepted[0] > 0 ? contrastSum[0] / static_cast<float>(accepted[0]) : iris.edgeContrastLeft;
    meanRight = accepted[1] > 0 ? contrastSum[1] / static_cast<float>(accepted[1]) : iris.edgeContrastRight;
}

// ===========================================================================
// Edge-point iris fit
// ===========================================================================

namespace {

constexpr int kEdgePointBudget = 50;

// The scan points of one fit with their first-fit verdicts.
struct KeptPoints {
    cv::Mat x, y, weights;    // the kept points (offsets, working pixels)
    int keptPerSide[2] = {};  // kept points of side 1 / side 2
    int keptFound = 0;        // kept points that are found edges
    int found = 0;            // found edges among all points
    float foundResidualSum = 0;
    int band = 0;             // found edges in the lower-middle band
    float bandResidualSum = 0;
};

// Scales the working copy of the record to the up-scaled image.
void scaleWorkingCopy(IrisData& work, float scale) {
    work.ellipse.axes *= scale;
    work.irisDiameter *= scale;
    work.irisCentre *= scale;
    work.opening.upperLidY *= scale;
    work.opening.lowerLidY *= scale;
    work.centreShift *= scale;
}

// The edge scan of the fit: a horizontal pass, and for circle marks a vertical
// pass appended to it. The side means stay those of the horizontal pass.
void scanEdges(const cv::Mat& image, KVPoint_<float> start, const IrisData& work, AccurateType type,
               float t, bool lidFlag, std::vector<cv::Mat>& mats, float& meanL, float& meanR, int& count) {
    findEdgePoints(image, start, work, type, EdgeHorizontal, t, lidFlag, kEdgePointBudget, mats, meanL, meanR,
                   count);
    if (type != AccurateCircleMark) return;
    std::vector<cv::Mat> vertical;
    float verticalL = 0;
    float verticalR = 0;
    int verticalCount = 0;
    findEdgePoints(image, start, work, type, EdgeVertical, t, lidFlag, kEdgePointBudget, vertical, verticalL,
                   verticalR, verticalCount);
    auto append = [](const cv::Mat& top, const cv::Mat& bottom) {
        if (bottom.rows == 0) return top.clone();
        if (top.rows == 0) return bottom.clone();
        cv::Mat both;
        cv::vconcat(top, bottom, both);
        return both;
    };
    for (int m : {EdgeAllContrast, EdgeAllScanWidth, EdgeAllPoints, EdgeAllWeights}) mats[m] = append(mats[m], vertical[m]);
    for (int m : {EdgeFoundPoints, EdgeFoundWeights})
        mats[m] = append(mats[m].rowRange(0, count), vertical[m].rowRange(0, verticalCount));
    count += verticalCount;
}

// Judges every scan point by its residual against the all-point fit and its
// contrast; keeps the close points with a clear edge (or a substituted one).
KeptPoints keepClosePoints(const std::vector<cv::Mat>& mats, const cv::Mat& residuals, float residualScale,
                           const float limit[2], bool bandOnly, KVPoint_<float> frameOrigin, float scale,
                           IrisData& iris, std::vector<cv::Point_<float>>* outPoints) {
    const cv::Mat& points = mats[EdgeAllPoints];
    const cv::Mat& contrasts = mats[EdgeAllContrast];
    const cv::Mat& weights = mats[EdgeAllWeights];
    const int n = points.rows;
    const int lo = static_cast<int>(0.5 * n);
    const int hi = static_cast<int>(0.7 * n);
    KeptPoints kept;
    std::vector<float> kx, ky, kw;
    for (int i = 0; i < n; ++i) {
        const int side = i % 2;
        const float rho = residuals.at<float>(i) * 0.24f / residualScale;
        const float contrast = contrasts.at<float>(i);
        if (contrast > 0) {
            ++kept.found;
            kept.foundResidualSum += rho;
            if (bandOnly && lo < i && i < hi) {
                ++kept.band;
                kept.bandResidualSum += rho;
            }
        }
        if (!(rho < 4.0f && (contrast > limit[side] || contrast < 0))) continue;
        const float px = points.at<float>(i, 0);
        const float py = points.at<float>(i, 1);
        if (outPoints != nullptr) outPoints->emplace_back(px / scale + frameOrigin.x, py / scale + frameOrigin.y);
        kx.push_back(px);
        ky.push_back(py);
        kw.push_back(weights.at<float>(i));
        if (contrast > 0) ++kept.keptFound;
        iris.edgePoints.emplace_back(KVPoint_<float>(px, py), weights.at<float>(i));
        ++kept.keptPerSide[side];
    }
    kept.x = cv::Mat(kx, true);
    kept.y = cv::Mat(ky, true);
    kept.weights = cv::Mat(kw, true);
    return kept;
}

// The 8 % / 92 % brightness levels of the window around the iris (rows
// -0.2 D .. +0.4 D, columns -0.8 D .. +0.8 D around start), pixels below 255,
// of the part `area` of the image.
std::pair<unsigned char, unsigned char> irisBrightnessLevels(const cv::Mat& image, KVPoint_<float> start,
                                                             float D, const cv::Rect& area) {
    const cv::Rect inside = area & cv::Rect(0, 0, image.cols, image.rows);
    const int top = std::max(inside.y, truncToInt(start.y - 0.2 * D));
    const int bottom = std::min(inside.y + inside.height, truncToInt(start.y + 0.4 * D));
    const int left = std::max(inside.x, truncToInt(start.x - 0.8 * D));
    const int right = std::min(inside.x + inside.width, truncToInt(start.x + 0.8 * D));
    int copied = 0;
    for (int r = top; r < bottom && copied < kCompCheckArraySize; ++r) {
        const unsigned char* row = image.ptr<unsigned char>(r);
        for (int c = left; c < right && copied < kCompCheckArraySize; ++c)
            if (row[c] < 255) CompCheckArray[copied++] = row[c];
    }
    return CalcValuesRange(CompCheckArray, copied);
}

}  // namespace

int edgeScanReach(float diameter, AccurateType type) {
    if (!(diameter > 0) || !std::isfinite(diameter)) return 0;
    const bool circle = type == AccurateCircleMark;
    const double scale = (!circle && diameter <= 50) ? 2.0 : 1.0;
    const double t = circle ? 0.07 : 0.05;
    // In working pixels from the start: the band ends at the capped outer
    // semi-axis (0.55 D) plus the margin t D, rounded half away from zero;
    // the last position tried lies below that end, at most half a pixel
    // further out with the grid shift, and its sums read three pixels beyond.
    const double working = (0.55 + t) * scale * diameter + 0.5 + 2.5;
    // In image pixels: the up-scaled pixel interpolates the two image pixels
    // around its position, which a reach of ceil(distance) beyond the start's
    // own pixel and the next one holds.
    return truncToInt(std::ceil(working / scale));
}

float CalcAccuratePositionMathematically(cv::Mat image, KVPoint_<float> start, IrisData& iris,
                                         AccurateResults& results, bool lidFlag, AccurateType type,
                                         std::vector<cv::Point_<float>>* outPoints, const cv::Rect* levelsArea) {
    iris.edgePoints.clear();
    if (image.empty() || image.type() != CV_8UC1 || !(iris.irisDiameter > 0) || !std::isfinite(iris.irisDiameter) ||
        !isFinitePoint(start)) {
        return -1;
    }
    const bool circle = type == AccurateCircleMark;
    const float scale = (!circle && iris.irisDiameter <= 50) ? 2.0f : 1.0f;
    const float t = circle ? 0.07f : (iris.accurateDone ? 0.04f : 0.05f);
    // The kept points are start-relative working pixels; the 3-D eye model
    // maps them back to the frame with these two values.
    iris.edgePointsOrigin = iris.irisCentre;
    iris.edgePointsScale = scale;
    const float m = iris.accurateDone ? 1.8f : 1.5f;

    // Working resolution. Bilinear up-scaling puts source pixel u at 2u + 0.5.
    IrisData work = iris;
    cv::Mat scan = image;
    KVPoint_<float> workStart = start;
    if (scale == 2.0f) {
        cv::resize(image, scan, cv::Size(), 2.0, 2.0, cv::INTER_LINEAR);
        workStart = start * 2.0f + 0.5f;
        scaleWorkingCopy(work, 2.0f);
    }
    const float workDiameter = work.irisDiameter;

    std::vector<cv::Mat> mats;
    float meanL = 0;
    float meanR = 0;
    int count = 0;
    scanEdges(scan, workStart, work, type, t, lidFlag, mats, meanL, meanR, count);
    if (count < 10) return -1;

    const float meanContrast = (meanL + meanR) / 2.0f;
    const float limit[2] = {std::sqrt(meanL) * m, std::sqrt(meanR) * m};
    const int n = mats[EdgeAllPoints].rows;
    const std::vector<float> prior = {work.ellipse.axes.x, work.ellipse.axes.y, work.ellipse.angle};

    // First fit on every point, to judge each one by its residual.
    cv::Mat params;
    cv::Mat residuals;
    if (!fitEllipseDirect(mats[EdgeAllPoints].col(0).clone(), mats[EdgeAllPoints].col(1).clone(), params, residuals,
                          mats[EdgeAllWeights], prior, false)) {
        return -1;
    }
    const float residualScale = t * t * workDiameter * workDiameter;
    KeptPoints kept = keepClosePoints(mats, residuals, residualScale, limit, !circle, iris.irisCentre, scale, iris,
                                      outPoints);
    if (kept.keptPerSide[0] < 8 || kept.keptPerSide[1] < 8) return -1;
    // Without a found edge in the lower-middle band the fit cannot be graded.
    if (!circle && kept.band == 0) return -1;

    const float meanResidual = kept.foundResidualSum / static_cast<float>(kept.found);
    const float bandResidual = circle ? meanResidual : kept.bandResidualSum / static_cast<float>(kept.band);

    // Second fit on the kept points gives the centre.
    if (!fitEllipseDirect(kept.x, kept.y, params, residuals, kept.weights, prior, false)) return -1;
    const KVPoint_<float> offset(params.at<float>(3) / scale, params.at<float>(4) / scale);
    if (!isFinitePoint(offset)) return -1;

    iris.irisCentre += offset;
    KVEllipse fitted = iris.ellipse;
    fitted.centre = iris.irisCentre;
    iris.previousCentre = iris.irisCentre;

    const float db = static_cast<float>(static_cast<int>(std::max(0.1 * iris.irisDiameter, 1.0)));
    results.meanResidual = meanResidual;
    results.bandResidual = bandResidual;
    results.keptFraction = static_cast<float>(kept.keptFound) / static_cast<float>(kept.found);
    results.visibleFraction = static_cast<float>(kept.keptFound) / static_cast<float>(n);
    if (circle) results.visibleFraction /= 2.0f;
    const float keptFraction = results.keptFraction;
    const float visibleFraction = results.visibleFraction;

    const bool bad = (meanResidual > 3.0f && bandResidual > 2.2) ||
                     (meanResidual > 2.5 && meanContrast < 1.5 * std::sqrt(iris.edgeContrast));
    const bool accepted = (std::fabs(offset.x) < db && std::fabs(offset.y) < db && keptFraction > 0.7 &&
                           bandResidual < 2.2 && visibleFraction > 0.4) ||
                          (bandResidual < 1.3 && visibleFraction > 0.3);
    if (bad) {
        iris.eyeClosed = true;
    } else if (accepted) {
        iris.ellipse = fitted;
        iris.measuredDiameter = 2.0f * fitted.axes.x * std::cos(fitted.angle);
        const cv::Rect area = levelsArea != nullptr ? *levelsArea : cv::Rect(0, 0, image.cols, image.rows);
        const auto levels = irisBrightnessLevels(image, start, iris.irisDiameter, area);
        iris.darkLevel = levels.first;
        iris.brightLevel = levels.second;
        iris.fitAccepted = true;
        if (keptFraction > 0.7 && visibleFraction > 0.4 && meanResidual < 1.8 &&
            meanContrast > iris.edgeContrast / 1.5 && iris.extremeMoveDirection < 0) {
            iris.positionFound = true;
            iris.edgeContrastLeft = meanL;
            iris.edgeContrastRight = meanR;
            iris.edgeContrast = meanContrast;
        }
    }
    return bandResidual;
}

// ===========================================================================
// Accurate iris position
// ===========================================================================

namespace {

// Shifts the opening history one place towards the oldest and appends `value`.
void pushOpeningHistory(EyeOpening& opening, int value) {
    std::copy(opening.history + 1, opening.history + 9, opening.history);
    opening.history[8] = value;
}

// The reference lid strength: the previous record's, else the reliable
// record's, else 10.
int referenceLidStrength(const IrisData& previous, const IrisData& reliable) {
    if (previous.opening.lidStrength > 0) return previous.opening.lidStrength;
    if (reliable.opening.lidStrength > 0) return reliable.opening.lidStrength;
    return 10;
}

// The glare box: the brightest gradient-energy box of a quarter iris width
// and half the lid span between the lids, relative to the iris centre. A lid
// span too small for the box (or lids in the wrong order) leaves the box at
// the search rectangle's top-left corner without searching.
KVRect_<int> findGlareBox(const Serializer* store, const IrisData& iris, float D) {
    const int halfD = static_cast<int>(D / 2.0f);
    const float up = iris.opening.upperLidY - iris.irisCentre.y;
    const float down = iris.opening.lowerLidY - iris.irisCentre.y;
    const int lidSpan = std::max(0, truncToInt(down - up));
    const KVRect_<int> search(truncToInt(iris.irisCentre.x - static_cast<float>(halfD)),
                              truncToInt(iris.irisCentre.y + up), static_cast<int>(D), lidSpan);
    const KVRect_<int> box(0, 0, static_cast<int>(D / 4.0f), lidSpan / 2);
    const int step = std::max(static_cast<int>(D / 15.0f), 1);
    const KVRect_<int> searchCells = search / static_cast<float>(step);
    KVRect_<int> boxCells = box / static_cast<float>(step);
    const int bw = boxCells.width;
    const int bh = boxCells.height;
    if (store != nullptr && searchCells.width - bw > 1 && searchCells.height - bh > 1) {
        const SumTable table = store->CreateDiffSumMatrixesFromFrame(search, step, 3);
        if (table.columnCount() >= searchCells.width && table.cellCount() >= searchCells.height) {
            int best = 0;
            for (int i = 1; i < searchCells.width - bw; ++i) {
                for (int j = 1; j < searchCells.height - bh; ++j) {
                    const int sum = table[i + bw][j + bh].Y - table[i - 1][j + bh].Y - table[i + bw][j - 1].Y +
                                    table[i - 1][j - 1].Y;
                    if (sum > best) {
                        best = sum;
                        boxCells.x = i;
                        boxCells.y = j;
                    }
                }
            }
        }
    }
    KVRect_<int> glare = boxCells * static_cast<float>(step);
    glare.x = glare.x - halfD;
    glare.y = truncToInt(static_cast<float>(glare.y) + up);
    return glare;
}

// No frame the core handles holds an iris this large; a record that claims
// one is corrupt, and its fit keeps to the patch it was given.
constexpr float kLargestIrisDiameter = 4096.0f;

// The image the edge-point fit scans and the frame pixel of its top-left corner.
struct FitImage {
    cv::Mat image;
    KVPoint_<int> origin;
};

// The fit's image around `centre` (frame pixels): the eye patch itself when
// its rows hold `reach` pixels (edgeScanReach) left of the centre's pixel
// and right of the next one; else the patch with the missing columns beside
// it read from the store. The iris fit scans along rows only, and the
// patch's height (1.2 d + 6) holds its band of rows, so only columns are
// added; the patch's own pixels stay as the caller gave them (the eyelid
// measurement filters a band of them). No column is added further than
// `reach` beyond the patch, whatever the centre; without a store, or for a
// centre that is not a number, the fit keeps to the patch.
FitImage fitImageAround(const Serializer* store, const cv::Mat& patch, KVRect_<int> rect, KVPoint_<float> centre,
                        int reach) {
    FitImage fit{patch, KVPoint_<int>(rect.x, rect.y)};
    if (store == nullptr || reach <= 0 || !isFinitePoint(centre)) return fit;
    // In 64 bits, so that no sum overflows; a centre far outside the patch
    // counts as just beyond its reach.
    const long long r = reach;
    const long long first = rect.x;
    const long long last = first + rect.width - 1;
    const double bounded = std::clamp(static_cast<double>(centre.x), static_cast<double>(first - r - 1),
                                      static_cast<double>(last + r + 1));
    const long long pixel = static_cast<long long>(std::floor(bounded));
    const long long left = std::clamp(first - (pixel - r), 0LL, r);
    const long long right = std::clamp(pixel + 1 + r - last, 0LL, r);
    if (left == 0 && right == 0) return fit;
    if (first - left < std::numeric_limits<int>::min() || last + right > std::numeric_limits<int>::max()) return fit;
    const int addLeft = static_cast<int>(left);
    const int addRight = static_cast<int>(right);
    cv::Mat image(rect.height, rect.width + addLeft + addRight, CV_8UC1);
    patch.copyTo(image(cv::Rect(addLeft, 0, rect.width, rect.height)));
    // The frame's columns beside the patch, at column `at` of the image.
    auto besides = [&](int x, int columns, int at) {
        if (columns == 0) return true;
        const cv::Mat side = store->SerializeMat(KVRect_<int>(x, rect.y, columns, rect.height), false);
        if (side.rows != rect.height || side.cols != columns) return false;
        side.copyTo(image(cv::Rect(at, 0, columns, rect.height)));
        return true;
    };
    if (!besides(rect.x - addLeft, addLeft, 0) || !besides(rect.x + rect.width, addRight, addLeft + rect.width))
        return fit;
    fit.image = image;
    fit.origin = KVPoint_<int>(rect.x - addLeft, rect.y);
    return fit;
}

}  // namespace

void postProcessMathAccurateForIris(int n, KVPoint_<float> before, IrisData& iris, AccurateResults results) {
    const double D = iris.irisDiameter;
    const float db = static_cast<float>(truncToInt(std::max(0.1 * D, 1.0)));
    if (std::fabs(before.x - iris.irisCentre.x) > db || std::fabs(before.y - iris.irisCentre.y) > db)
        iris.irisCentre.x = before.x;

    EyeOpening& opening = iris.opening;
    if (results.visibleFraction > opening.opening / iris.irisDiameter) {
        opening.opening = results.visibleFraction * iris.irisDiameter;
        if (opening.lidStrength > 0) {
            opening.history[8] = truncToInt(opening.opening);
        } else {
            pushOpeningHistory(opening, truncToInt(opening.opening));
            opening.lidStrength = n;
        }
    }

    const bool openAndGood = (opening.opening > 0.65 * D && results.keptFraction > 0.7) ||
                             (!iris.pinnedToLid && opening.opening > 0.4 * D && results.keptFraction > 0.85);
    if (!openAndGood || (iris.accurateDone && iris.extremeMoveDirection > 0)) iris.irisCentre.y = before.y;

    const KVPoint_<float> offset = iris.irisCentre - iris.eyePoint;
    if ((results.keptFraction > 0.7 && results.bandResidual < 1.5) || offset.magnitude() < 0.1 * D)
        iris.irisOffset = offset;
    iris.ellipse.centre = iris.irisCentre;
}

void CalcAccuratePosition(Serializer* store, const unsigned char* patch, KVRect_<int> rect, IrisData previous,
                          IrisData& iris, IrisData& reliable, bool detecting) {
    const float D = iris.irisDiameter;
    if (patch == nullptr || rect.width <= 0 || rect.height <= 0 || !(D > 0) || !std::isfinite(D)) {
        iris.eyeClosed = true;
        return;
    }
    const KVPoint_<float> before = iris.irisCentre;
    // The brightness windows are centred on the patch's middle column; the
    // fit starts from the iris centre itself, fraction included.
    KVPoint_<float> windowStart(static_cast<float>(rect.width / 2), iris.irisCentre.y - static_cast<float>(rect.y));
    if (iris.extremeMoveDirection > 0) {
        const float sign = iris.extremeMoveDirection == 2 ? -1.0f : 1.0f;
        const float shift = sign * (D / 2.0f - iris.ellipse.axes.x);
        windowStart.x += shift;
        iris.irisCentre.x += shift;
    }
    KVPoint_<float> s0;
    if (!detecting) {
        s0 = iris.irisCentre - previous.irisCentre;
        iris.centreShift += s0;
    }
    const cv::Mat image(rect.height, rect.width, CV_8UC1, const_cast<unsigned char*>(patch));
    UpdateMeanDarkest(image, windowStart, iris.templateScore, D, truncToInt(iris.opening.opening), 1, nullptr,
                      iris.glareBox, true);
    iris.accurateScore = iris.templateScore;
    if (iris.irisCentre.x < 0) return;

    std::vector<cv::Point_<float>>& edgeList = previous.isLeftEye ? LeftEdgePoints : RightEdgePoints;
    float* ellipseCopy = previous.isLeftEye ? IrisEllipseParamLeft : IrisEllipseParamRight;
    edgeList.clear();

    const int n = referenceLidStrength(previous, reliable);
    const bool lidFlag = iris.opening.lidStrength > n / 1.8;
    // The fit scans its own image: the patch, widened where the edge scan of
    // a small iris reaches past it, with the start relative to that image.
    // The iris's brightness levels keep to the patch, as the darkest means do.
    const int reach = D <= kLargestIrisDiameter ? edgeScanReach(D, AccurateIris) : 0;
    const FitImage fit = fitImageAround(store, image, rect, iris.irisCentre, reach);
    const KVPoint_<float> fitStart(iris.irisCentre.x - static_cast<float>(fit.origin.x),
                                   iris.irisCentre.y - static_cast<float>(fit.origin.y));
    const cv::Rect patchArea(rect.x - fit.origin.x, rect.y - fit.origin.y, rect.width, rect.height);
    AccurateResults results;
    if (CalcAccuratePositionMathematically(fit.image, fitStart, iris, results, lidFlag, AccurateIris, &edgeList,
                                           &patchArea) < 0)
        iris.eyeClosed = true;
    postProcessMathAccurateForIris(n, before, iris, results);

    // A not-a-number shift counts as moving.
    if (iris.centreShift.x != 0 && iris.centreShift.y != 0 && !detecting) {
        iris.centreShift -= s0;
        iris.centreShift += iris.irisCentre - previous.irisCentre;
    }
    ellipseCopy[0] = iris.ellipse.centre.x;
    ellipseCopy[1] = iris.ellipse.centre.y;
    ellipseCopy[2] = iris.ellipse.axes.x;
    ellipseCopy[3] = iris.ellipse.axes.y;
    ellipseCopy[4] = iris.ellipse.angle;

    if (!iris.fitAccepted) return;
    iris.glareBox = findGlareBox(store, iris, D);
    if (!iris.positionFound) return;
    const int step2 = static_cast<int>(std::max(D / 15.0, 1.0));
    UpdateMeanDarkest(image, windowStart, iris.meanDarkness, D, truncToInt(iris.opening.opening), step2,
                      CustomFadingArray, iris.glareBox, true);
    reliable.meanDarkness = iris.meanDarkness;
    reliable.measuredDiameter = iris.measuredDiameter;
    reliable.opening.lidStrength = iris.opening.lidStrength;
}
