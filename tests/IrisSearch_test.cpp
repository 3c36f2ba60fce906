// Iris-search tables, circular template search, iris template values and
// darkest-mean windows.
#include "IrisSearch.h"

#include "EyesSearchAids.h"
#include "Serializer.h"
#include "Settings.h"
#include "frames.h"
#include "greystore.h"
#include "offseteyes.h"
#include "testdata.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <limits>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace {

// --- Synthetic frames ----------------------------------------------------------

constexpr int kFrameW = 480;  // virtual (portrait) frame
constexpr int kFrameH = 640;

// A synthetic eye in the virtual frame: a dark iris disc on a white sclera
// band between two skin-coloured lids, with an optional glare spot.
struct Eye {
    float cx = 0;
    float cy = 0;
    float diameter = 0;
    bool lids = true;
    bool glare = false;
};

constexpr int kSkin = 170;
constexpr int kSclera = 215;
constexpr int kIris = 60;
constexpr int kGlare = 250;

void drawEye(cv::Mat& grey, const Eye& e) {
    const float r = e.diameter / 2.0f;
    // Sclera band, 2.7 diameters wide and 0.75 diameters high.
    cv::Rect band(static_cast<int>(e.cx - 1.35f * e.diameter), static_cast<int>(e.cy - 0.375f * e.diameter),
                  static_cast<int>(2.7f * e.diameter), static_cast<int>(0.75f * e.diameter));
    if (!e.lids) band = cv::Rect(band.x, static_cast<int>(e.cy - 0.6f * e.diameter), band.width,
                                 static_cast<int>(1.2f * e.diameter));
    band &= cv::Rect(0, 0, grey.cols, grey.rows);
    grey(band).setTo(kSclera);
    // Iris: pixels whose centres lie within the radius, inside the band.
    for (int y = band.y; y < band.y + band.height; ++y)
        for (int x = band.x; x < band.x + band.width; ++x) {
            const float dx = x - e.cx, dy = y - e.cy;
            if (dx * dx + dy * dy <= r * r) grey.at<uchar>(y, x) = kIris;
        }
    if (e.glare) {
        cv::Rect spot(static_cast<int>(e.cx) + 2, static_cast<int>(e.cy) - 4, 3, 3);
        grey(spot & cv::Rect(0, 0, grey.cols, grey.rows)).setTo(kGlare);
    }
}

cv::Mat syntheticFace(const std::vector<Eye>& eyes) {
    cv::Mat grey(kFrameH, kFrameW, CV_8UC1, cv::Scalar(kSkin));
    for (const Eye& e : eyes) drawEye(grey, e);
    return grey;
}

// A textured face for recorded-result cases: noisy skin, a sclera band per eye,
// an iris whose rim is darker than its middle, a pupil and a glare spot. The
// noise comes from a fixed linear congruential sequence, so the image is the
// same on every machine.
struct TexturedEye {
    float cx = 0;
    float cy = 0;
    float diameter = 0;
};

const TexturedEye kTexturedEyes[] = {
    {120.3f, 150.6f, 9.0f}, {330.0f, 140.0f, 14.0f}, {120.0f, 330.0f, 22.5f}, {340.0f, 320.4f, 31.0f},
    {150.0f, 520.0f, 47.0f}, {360.0f, 530.0f, 64.0f}, {6.0f, 430.0f, 20.0f},
};

cv::Mat texturedFace() {
    cv::Mat grey(kFrameH, kFrameW, CV_8UC1);
    uint32_t state = 12345u;
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) {
            float v = kSkin;
            for (const TexturedEye& e : kTexturedEyes) {
                const float dx = x - e.cx, dy = y - e.cy;
                const float r = e.diameter / 2.0f;
                if (std::fabs(dx) < 1.35f * e.diameter && std::fabs(dy) < 0.375f * e.diameter) v = kSclera;
                const float dist = std::sqrt(dx * dx + dy * dy);
                if (dist <= r && std::fabs(dy) < 0.375f * e.diameter) v = dist < 0.35f * r ? 25.0f : 95.0f - 45.0f * dist / r;
                if (dx >= 0.2f * r && dx < 0.2f * r + 3 && dy >= -0.3f * r && dy < -0.3f * r + 3) v = kGlare;
            }
            state = state * 1664525u + 1013904223u;
            const int noise = static_cast<int>(state >> 24) % 25 - 12;
            grey.at<uchar>(y, x) = cv::saturate_cast<uchar>(static_cast<int>(v) + noise);
        }
    }
    return grey;
}

using Store = kvtest::GreyStore;

// Cells of a grey image (cells[x][y] = image(y, x)).
LumaTable cellsOf(const cv::Mat& grey) { return Serializer::Serialize(grey, KVRect_<int>()); }

KVSize_<int> sizeOf(const LumaTable& t) { return KVSize_<int>(t.columnCount(), t.cellCount()); }

EyeOpening openingOf(float opening, int lidStrength = 1) {
    EyeOpening o;
    o.opening = opening;
    o.lidStrength = lidStrength;
    return o;
}

class IrisSearchTest : public ::testing::Test {
protected:
    void SetUp() override { InitIrisSearch(); }
};

}  // namespace

// --- Tables ----------------------------------------------------------------------

TEST(DiscTables, ReferenceRowsAndEndEntries) {
    struct Row {
        int n;
        std::vector<int> zeros;
    };
    const Row rows[] = {
        {10, {1, 0, 0, 0, 0, 1, 2}},
        {13, {1, 1, 0, 0, 0, 1, 1, 2, 3}},
        {16, {2, 1, 1, 0, 0, 0, 0, 1, 1, 2, 2}},
        {23, {2, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 2, 3, 3, 5}},
        {30, {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 3, 4, 5, 6}},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(discRowCount(r.n), static_cast<int>(r.zeros.size())) << "n " << r.n;
        for (size_t i = 0; i < r.zeros.size(); ++i)
            EXPECT_EQ(ZerosInRow[r.n - 3][i], r.zeros[i]) << "n " << r.n << " row " << i;
    }
    struct Ends {
        int n, first, last;
    };
    for (const Ends& e : {Ends{13, 1, 3}, Ends{53, 5, 11}, Ends{103, 10, 21}, Ends{159, 16, 31}}) {
        EXPECT_EQ(ZerosInRow[e.n - 3][0], e.first) << "n " << e.n;
        EXPECT_EQ(ZerosInRow[e.n - 3][discRowCount(e.n) - 1], e.last) << "n " << e.n;
    }
    EXPECT_EQ(discRowCount(90), 63);
    EXPECT_EQ(discRowCount(159), 111);
    EXPECT_EQ(discRowCount(2), 0);
    EXPECT_EQ(discRowCount(160), 0);
}

// Every width keeps the disc's shape: the band's row count, the pixel count
// of each row, zeros past the band, no offset on the rows through the centre,
// symmetry about the centre row and offsets that grow towards both ends.
TEST(DiscTables, EveryWidthIsACutDisc) {
    for (int n = 3; n <= 159; ++n) {
        const int rows = n * 7 / 10;
        const int start = n - rows - (n + 4) / 10;
        const double centre = (n - 1) / 2.0 - start;  // band row of the disc's centre
        const int* z = ZerosInRow[n - 3];
        for (int r = 0; r < rows; ++r) {
            EXPECT_EQ(ElementsInRow[n - 3][r] + 2 * z[r], n) << "n " << n << " row " << r;
            EXPECT_GE(z[r], 0);
            EXPECT_LE(z[r], n / 2);
            if (std::fabs(r - centre) <= 0.5) {
                EXPECT_EQ(z[r], 0) << "centre row, n " << n;
            }
            const double mirror = 2 * centre - r;
            if (mirror >= 0 && mirror < rows && mirror == std::floor(mirror)) {
                EXPECT_EQ(z[r], z[static_cast<int>(mirror)]) << "symmetry, n " << n << " row " << r;
            }
            if (r > 0 && r <= centre) {
                EXPECT_LE(z[r], z[r - 1]) << "falls to the centre, n " << n;
            }
            if (r > 0 && r - 1 >= centre) {
                EXPECT_GE(z[r], z[r - 1]) << "grows after the centre, n " << n;
            }
        }
        for (int r = rows; r < kDiscRows; ++r) {
            EXPECT_EQ(z[r], 0);
            EXPECT_EQ(ElementsInRow[n - 3][r], 0);
        }
    }
}

TEST(IrisSearchTables, InitBuildsCurvesAndResetsTheWindows) {
    DiameterArrayLeft[2] = 17.0f;
    countPerfectEyeDis = 3;
    countPerfectDiaRight = 40.0f;
    TimeArray[4] = 9.0;
    EyeDistanceDiameterR = 1.0f;
    InitIrisSearch();
    EXPECT_EQ(SquareTable[0], 0.0f);
    EXPECT_FLOAT_EQ(SquareTable[1], static_cast<float>(1.0 / 0.7));
    EXPECT_FLOAT_EQ(SquareTable[255], static_cast<float>(std::pow(255.0, 0.3) / 0.7));
    EXPECT_EQ(PowArrayEO[0], 0.0f);
    EXPECT_EQ(PowArrayEO[1], 0.0f);
    EXPECT_EQ(PowArrayEO[4], 2.0f);
    EXPECT_EQ(CustomFadingArray[79], 79.0f);
    EXPECT_EQ(CustomFadingArray[80], 80.0f);
    EXPECT_LT(CustomFadingArray[255], 255.0f);
    EXPECT_EQ(CustomFadingArrayDetect[199], 199.0f);
    EXPECT_EQ(CustomFadingArrayDetect[200], 200.0f);
    EXPECT_LT(CustomFadingArrayDetect[255], 255.0f);
    for (int i = 81; i < 256; ++i) EXPECT_GT(CustomFadingArray[i], CustomFadingArray[i - 1]);
    EXPECT_EQ(DiameterArrayLeft[2], 0.0f);
    EXPECT_EQ(countPerfectEyeDis, 0);
    EXPECT_EQ(countPerfectDiaRight, 0.0f);
    EXPECT_EQ(TimeArray[4], 0.0);
    EXPECT_FALSE(_separateEyesSearch);
    for (float r : {EyeDistanceDiameterR, EyeDistanceLeftDiameterR, EyeDistanceRightDiameterR})
        EXPECT_FLOAT_EQ(r, 5.18f);

    float square[256], root[256], fading[256], detect[256];
    std::memcpy(square, SquareTable, sizeof square);
    std::memcpy(root, PowArrayEO, sizeof root);
    std::memcpy(fading, CustomFadingArray, sizeof fading);
    std::memcpy(detect, CustomFadingArrayDetect, sizeof detect);
    InitIrisSearch();
    EXPECT_EQ(std::memcmp(square, SquareTable, sizeof square), 0);
    EXPECT_EQ(std::memcmp(root, PowArrayEO, sizeof root), 0);
    EXPECT_EQ(std::memcmp(fading, CustomFadingArray, sizeof fading), 0);
    EXPECT_EQ(std::memcmp(detect, CustomFadingArrayDetect, sizeof detect), 0);
}

// --- Template geometry ---------------------------------------------------------------

TEST(TemplateGeometry, RowsSplitByParityAndLoweredByTheOpening) {
    struct Case {
        const char* why;
        int n;
        float opening;
        int lidStrength;
        int rows, upper, lower, skip;
    };
    const Case cases[] = {
        {"odd width, full rows", 13, 13.0f, 1, 9, 3, 5, 0},
        {"even width, full rows", 14, 14.0f, 1, 9, 4, 5, 0},
        {"odd width 7 rows: u drops to 2", 11, 11.0f, 1, 7, 2, 4, 0},
        {"opening 0.5 n, lids found: rows 0.5 n", 20, 10.0f, 1, 10, 4, 6, 2},
        {"opening 0.5 n, lids failed: ratio 0.6", 20, 10.0f, -1, 12, 5, 7, 1},
        {"opening 0.3 n: at least 0.4 n rows", 30, 9.0f, 1, 12, 5, 7, 4},
    };
    for (const Case& c : cases) {
        const TemplateRows t = templateRowsFor(c.n, openingOf(c.opening, c.lidStrength));
        EXPECT_EQ(t.rows, c.rows) << c.why;
        EXPECT_EQ(t.upper, c.upper) << c.why;
        EXPECT_EQ(t.lower, c.lower) << c.why;
        EXPECT_EQ(t.skip, c.skip) << c.why;
    }
    const TemplateRows lowered = splitTemplateRows(21, 8);
    EXPECT_EQ(lowered.upper, 3);
    EXPECT_EQ(lowered.skip, 2);
    // Disc rows past the width's band are clamped to its last row.
    EXPECT_EQ(templateHalfWidth(13, 0, 0), 6 - 1);
    EXPECT_EQ(templateHalfWidth(13, 5, 10), 6 - 3);
    EXPECT_EQ(templateHalfWidth(13, -4, 0), 6 - 1);
    EXPECT_EQ(templateHalfWidth(200, 0, 0), 0);
}

// --- Template scorer on cells ------------------------------------------------------------

// A dark disc of width n is found at its centre column for odd n and at the
// column right of the centre for even n; the row lies near the centre row.
TEST_F(IrisSearchTest, TemplateFindsADarkDiscOnABrightGround) {
    for (int n : {9, 13, 14, 21, 30, 31, 48}) {
        const int size = 3 * n;
        cv::Mat grey(size, size + 7, CV_8UC1, cv::Scalar(kSclera));
        const int cx = size / 2 + 3;  // disc centre column (odd n) / right of centre (even n)
        const int cy = size / 2;
        const float centreX = n % 2 ? cx : cx - 0.5f;
        for (int y = 0; y < grey.rows; ++y)
            for (int x = 0; x < grey.cols; ++x) {
                const float dx = x - centreX, dy = y - cy;
                if (dx * dx + dy * dy <= (n / 2.0f) * (n / 2.0f)) grey.at<uchar>(y, x) = kIris;
            }
        LumaTable cells = cellsOf(grey);
        std::vector<cv::Point_<float>> edges;
        const KVPoint_<float> p = AccurateTemplateSearch(cells.columns(), sizeOf(cells), n, 0, openingOf(n), -1,
                                                         KVPoint_<float>(), false, edges);
        EXPECT_EQ(p.x, cx) << "n " << n;
        EXPECT_NEAR(p.y, cy, std::max(2, n / 8)) << "n " << n;
        const TemplateRows t = templateRowsFor(n, openingOf(n));
        ASSERT_EQ(edges.size(), static_cast<size_t>(2 * t.rows)) << "n " << n;
        EXPECT_EQ(edges.front().y, p.y - t.upper);
        EXPECT_LT(edges[0].x, p.x);
        EXPECT_GT(edges[1].x, p.x);
    }
}

TEST_F(IrisSearchTest, TemplateTiesSidesAndMissingPositions) {
    const int n = 13;
    std::vector<cv::Point_<float>> edges;

    // Equal scores everywhere: the first position (top row, leftmost) wins.
    cv::Mat uniform(40, 40, CV_8UC1, cv::Scalar(120));
    LumaTable cells = cellsOf(uniform);
    KVPoint_<float> p = AccurateTemplateSearch(cells.columns(), sizeOf(cells), n, 0, openingOf(n), -1,
                                               KVPoint_<float>(), false, edges);
    EXPECT_EQ(p, KVPoint_<float>(9.0f, 3.0f));  // R + half = 3 + 6, u = 3

    // Side 1 leaves out the left boundary: only right points are recorded.
    edges.clear();
    p = AccurateTemplateSearch(cells.columns(), sizeOf(cells), n, 5, openingOf(n), 1, KVPoint_<float>(), false, edges);
    ASSERT_EQ(edges.size(), 9u);
    for (const cv::Point_<float>& q : edges) EXPECT_GE(q.x, p.x);
    edges.clear();
    p = AccurateTemplateSearch(cells.columns(), sizeOf(cells), n, 5, openingOf(n), 2, KVPoint_<float>(), false, edges);
    ASSERT_EQ(edges.size(), 9u);
    for (const cv::Point_<float>& q : edges) EXPECT_LE(q.x, p.x);

    // No position fits, or no disc rows for the width: not found, nothing appended.
    struct Bad {
        const char* why;
        int width, height, n;
    };
    for (const Bad& b : {Bad{"region narrower than the template", 18, 40, 13},
                         Bad{"region lower than the template", 40, 8, 13}, Bad{"width 2", 40, 40, 2},
                         Bad{"width 160", 400, 400, 160}, Bad{"empty region", 0, 0, 13}}) {
        cv::Mat m(std::max(b.height, 1), std::max(b.width, 1), CV_8UC1, cv::Scalar(100));
        LumaTable c = b.width > 0 ? cellsOf(m) : LumaTable();
        edges.clear();
        const KVPoint_<float> q = AccurateTemplateSearch(c.columns(), sizeOf(c), b.n, 0, openingOf(b.n), -1,
                                                         KVPoint_<float>(), false, edges);
        EXPECT_EQ(q.x, -1.0f) << b.why;
        EXPECT_TRUE(edges.empty()) << b.why;
    }
}

TEST(GreyTemplate, FindsTheRightBoundaryNearTheCentre) {
    const int n = 21;
    cv::Mat grey(80, 80, CV_8UC1, cv::Scalar(kSclera));
    cv::circle(grey, cv::Point(40, 40), 10, cv::Scalar(kIris), cv::FILLED);
    InitIrisSearch();
    std::vector<cv::Point_<float>> edges;
    const KVPoint_<float> p = AccurateTemplateSearch(grey.data, KVSize_<int>(80, 80), KVPoint_<float>(38.2f, 41.0f),
                                                     n, false, edges);
    EXPECT_NEAR(p.x, 40, 1);
    EXPECT_NEAR(p.y, 40, 3);
    ASSERT_FALSE(edges.empty());
    for (const cv::Point_<float>& q : edges) EXPECT_GT(q.x, p.x);
    // Positions whose samples would leave the image are not scored.
    edges.clear();
    EXPECT_EQ(AccurateTemplateSearch(grey.data, KVSize_<int>(80, 80), KVPoint_<float>(2, 2), n, false, edges).x, -1.0f);
    EXPECT_TRUE(edges.empty());
}

// --- Template search on the frame ---------------------------------------------------------

namespace {

EyesData templatePair(const Eye& left, const Eye& right, KVPoint_<float> shift) {
    EyesData e;
    e.referenceIrisDiameter = left.diameter;
    e.chosenSide = 1;
    const Eye* src[2] = {&left, &right};
    IrisData* dst[2] = {&e.left, &e.right};
    for (int i = 0; i < 2; ++i) {
        IrisData& d = *dst[i];
        d.isLeftEye = i == 0;
        d.eyePoint = KVPoint_<float>(src[i]->cx, src[i]->cy);
        d.irisCentre = d.eyePoint + shift;
        d.irisDiameter = src[i]->diameter;
        d.opening.opening = src[i]->diameter * 0.75f;
        d.opening.lidStrength = 1;
        d.extremeMoveDirection = -1;
        d.meanDarkness = 42.0f;
    }
    return e;
}

KVRect_<int> boxAround(const Eye& e) {
    return KVRect_<int>(static_cast<int>(e.cx - 1.5f * e.diameter), static_cast<int>(e.cy - e.diameter),
                        static_cast<int>(3 * e.diameter), static_cast<int>(2 * e.diameter));
}

}  // namespace

TEST_F(IrisSearchTest, TemplateSearchMovesBothCentresOntoTheDiscs) {
    const Eye left{150.0f, 300.0f, 21.0f}, right{330.0f, 302.0f, 21.0f};
    Store store(syntheticFace({left, right}));
    ASSERT_TRUE(store.ok());
    const EyesData cur = templatePair(left, right, KVPoint_<float>(3.0f, 2.0f));
    EyesData prev = cur;
    prev.eyeDistance = 180.0f;
    prev.eyeLineAngle = static_cast<float>(std::atan(-2.0 / -180.0) * 57.29577951307855);
    ISLeftEdgePoints.assign(3, cv::Point_<float>(1, 1));
    const EyesData out = TemplateSearch(store.get(), cur, prev, boxAround(left), boxAround(right), true,
                                        TrackingBothPaired);
    EXPECT_NEAR(out.left.irisCentre.x, left.cx, 1.0f);
    EXPECT_NEAR(out.left.irisCentre.y, left.cy, 3.0f);
    EXPECT_NEAR(out.right.irisCentre.x, right.cx, 1.0f);
    EXPECT_NEAR(out.right.irisCentre.y, right.cy, 3.0f);
    EXPECT_EQ(out.left.templateScore, 42.0f);  // detection copies meanDarkness
    // The edge lists hold the winning boundary, in frame pixels, row by row.
    const TemplateRows t = templateRowsFor(21, prev.left.opening);
    ASSERT_EQ(ISLeftEdgePoints.size(), static_cast<size_t>(2 * t.rows));
    EXPECT_NEAR(ISLeftEdgePoints[2 * t.upper].x, left.cx - 10, 1.5f);
    EXPECT_NEAR(ISLeftEdgePoints[2 * t.upper + 1].x, left.cx + 10, 1.5f);
    ASSERT_EQ(ISRightEdgePoints.size(), static_cast<size_t>(2 * t.rows));
}

TEST_F(IrisSearchTest, TemplateSearchSkipsEyesItCannotSearch) {
    const Eye left{150.0f, 300.0f, 21.0f}, right{330.0f, 300.0f, 21.0f};
    Store store(syntheticFace({left, right}));
    const EyesData cur = templatePair(left, right, KVPoint_<float>(3.0f, 2.0f));
    EyesData prev = cur;
    prev.eyeDistance = 180.0f;

    // Mode 3: the left eye only takes its eyePoint; its edge list is untouched.
    ISLeftEdgePoints.assign(3, cv::Point_<float>(1, 1));
    EyesData out = TemplateSearch(store.get(), cur, prev, boxAround(left), boxAround(right), false, TrackingRightOnly);
    EXPECT_EQ(out.left.irisCentre, cur.left.eyePoint);
    EXPECT_EQ(ISLeftEdgePoints.size(), 3u);
    EXPECT_NEAR(out.right.irisCentre.x, right.cx, 1.0f);

    // Iris widths without disc rows, a region too small, an eye at the frame's
    // edge or a centre at x <= 0: eyePoint, and nothing read outside the frame.
    struct Case {
        const char* why;
        float diameter;
        KVRect_<int> region;
        KVPoint_<float> centre;
    };
    const Case cases[] = {
        {"diameter 2", 2.0f, boxAround(left), {150, 300}},
        {"diameter 170", 170.0f, KVRect_<int>(0, 0, kFrameW, kFrameH), {240, 320}},
        {"region too small", 21.0f, KVRect_<int>(145, 295, 10, 10), {150, 300}},
        {"centre x 0", 21.0f, boxAround(left), {0, 300}},
        {"centre far outside", 21.0f, boxAround(left), {-5000, 1e6f}},
        {"diameter not a number", std::numeric_limits<float>::quiet_NaN(), boxAround(left), {150, 300}},
        {"infinite diameter", std::numeric_limits<float>::infinity(), boxAround(left), {150, 300}},
        {"absurd diameter", 1e9f, boxAround(left), {150, 300}},
        {"negative infinite diameter", -std::numeric_limits<float>::infinity(), boxAround(left), {150, 300}},
    };
    for (const Case& c : cases) {
        EyesData e = cur;
        e.left.irisDiameter = c.diameter;
        e.left.irisCentre = c.centre;
        out = TemplateSearch(store.get(), e, prev, c.region, boxAround(right), false, TrackingBothSeparate);
        EXPECT_EQ(out.left.irisCentre, e.left.eyePoint) << c.why;
    }
    // Near the frame corner the region is clipped and the search still runs.
    const Eye corner{12.0f, 10.0f, 21.0f};
    Store cornerStore(syntheticFace({corner}));
    EyesData e = templatePair(corner, right, KVPoint_<float>(1.0f, 1.0f));
    out = TemplateSearch(cornerStore.get(), e, e, KVRect_<int>(-20, -20, 60, 60), boxAround(right), true,
                         TrackingLeftOnly);
    EXPECT_GE(out.left.irisCentre.x, 0.0f);
    EXPECT_EQ(out.right.irisCentre, e.right.eyePoint);
}

// When the new pair turns the eye line by more than 1.5 degrees but moving
// the left eye alone keeps the geometry, the right eye goes back to its eyePoint.
TEST_F(IrisSearchTest, PairTestUndoesTheEyeThatJumped) {
    const Eye left{150.0f, 300.0f, 21.0f}, right{330.0f, 300.0f, 21.0f};
    const Eye rightMoved{330.0f, 312.0f, 21.0f};  // the disc the right search will find
    Store store(syntheticFace({left, rightMoved}));
    EyesData cur = templatePair(left, right, KVPoint_<float>(0.0f, 0.0f));
    cur.right.irisCentre = KVPoint_<float>(330.0f, 311.0f);
    cur.right.irisOffset = KVPoint_<float>(0.0f, 11.0f);
    EyesData prev = cur;
    prev.eyeDistance = 180.0f;
    prev.eyeLineAngle = 0.0f;
    prev.referenceIrisDiameter = 21.0f;
    EyesData out = TemplateSearch(store.get(), cur, prev, boxAround(left), KVRect_<int>(298, 270, 63, 70), false,
                                  TrackingBothPaired);
    EXPECT_EQ(out.right.irisCentre, cur.right.eyePoint);
    EXPECT_EQ(out.right.irisOffset, KVPoint_<float>());
    EXPECT_NEAR(out.left.irisCentre.x, left.cx, 1.0f);
    // Mode 1 has no pair test: the right eye keeps the disc it found.
    out = TemplateSearch(store.get(), cur, prev, boxAround(left), KVRect_<int>(298, 270, 63, 70), false,
                         TrackingBothSeparate);
    EXPECT_NEAR(out.right.irisCentre.y, rightMoved.cy, 3.0f);
}

// --- Iris template values -----------------------------------------------------------------------

TEST_F(IrisSearchTest, StripValuesAreTheMeansOfTheFiveSquares) {
    // n = 9: h = 4, S = (96, 96, 8, 8); the right and lower squares start one
    // pixel after S ends (column and row 104 belong to no square).
    cv::Mat grey(kFrameH, kFrameW, CV_8UC1, cv::Scalar(200));
    grey(cv::Rect(96, 96, 9, 9)).setTo(255);
    grey(cv::Rect(96, 96, 8, 8)).setTo(50);
    grey(cv::Rect(92, 96, 4, 8)).setTo(80);
    grey(cv::Rect(105, 96, 4, 8)).setTo(120);
    grey(cv::Rect(96, 92, 8, 4)).setTo(140);
    grey(cv::Rect(96, 105, 8, 4)).setTo(160);
    Store store(grey);
    IrisData iris;
    iris.irisCentre = KVPoint_<float>(100.7f, 100.2f);
    SetIrisStripValuesTemplate(store.get(), KVPoint_<float>(100.7f, 100.2f), iris, 9);
    const float expected[5] = {80, 50, 120, 140, 160};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(iris.stripTemplateValues[i], expected[i], 1.0f) << "entry " << i;

    // Near the left border the left square is clipped away: it keeps its
    // value, while the iris square keeps its full size (its part in the frame).
    cv::Mat border(kFrameH, kFrameW, CV_8UC1, cv::Scalar(90));
    Store borderStore(border);
    IrisData atBorder;
    atBorder.irisCentre = KVPoint_<float>(3.0f, 100.0f);
    for (float& v : atBorder.stripTemplateValues) v = -7.0f;
    SetIrisStripValuesTemplate(borderStore.get(), KVPoint_<float>(3.0f, 100.0f), atBorder, 9);
    EXPECT_EQ(atBorder.stripTemplateValues[0], -7.0f);
    for (int i = 1; i < 5; ++i) EXPECT_NEAR(atBorder.stripTemplateValues[i], 90.0f, 1.0f) << "entry " << i;

    // No centre: nothing changes.
    IrisData none;
    none.irisCentre = KVPoint_<float>(0.0f, 100.0f);
    SetIrisStripValuesTemplate(store.get(), KVPoint_<float>(100, 100), none, 9);
    for (float v : none.stripTemplateValues) EXPECT_EQ(v, 0.0f);

    // A square larger than the frame (a corrupt tracked diameter, as truncated
    // from inf) is refused at once: nothing changes, no endless scan.
    for (const int n : {std::max(kFrameW, kFrameH) + 1, 100000, std::numeric_limits<int>::max()}) {
        IrisData huge;
        huge.irisCentre = KVPoint_<float>(100.7f, 100.2f);
        SetIrisStripValuesTemplate(store.get(), KVPoint_<float>(100.7f, 100.2f), huge, n);
        for (float v : huge.stripTemplateValues) EXPECT_EQ(v, 0.0f) << "n = " << n;
    }
}

TEST_F(IrisSearchTest, TemplateForIrisFindsDiameterCentreAndLevels) {
    struct Case {
        const char* why;
        Eye eye;
        int n;
        bool thirty;
    };
    const Case cases[] = {
        {"30 pixels, unscaled", {200.0f, 300.0f, 30.0f}, 30, false},
        {"30 pixels, scaled", {200.0f, 300.0f, 30.0f}, 30, true},
        {"48 pixels scaled to 30", {220.5f, 310.0f, 48.0f}, 46, true},
        {"21 pixels scaled up to 30", {210.0f, 290.0f, 21.0f}, 22, true},
        {"an iris with glare", {200.0f, 300.0f, 31.0f, true, true}, 30, false},
    };
    for (const Case& c : cases) {
        Store store(syntheticFace({c.eye}));
        IrisData iris;
        iris.irisCentre = KVPoint_<float>(c.eye.cx + 2.0f, c.eye.cy - 1.0f);
        iris.opening.opening = 0.7f * c.eye.diameter;
        ASSERT_TRUE(calcTemplateForIris(store.get(), KVSize_<int>(c.n / 2, static_cast<int>(0.3 * c.n)), iris, c.n,
                                        0.3f, true, c.thirty))
            << c.why;
        // On a flat disc every template whose outer samples lie outside and
        // inner samples inside scores alike: widths up to two edge margins
        // (2 x 2 working cells) beyond the disc are as good as the disc's own.
        const float pixel = c.thirty ? c.eye.diameter / 30.0f : 1.0f;  // one working cell in frame pixels
        EXPECT_GE(iris.irisDiameter, c.eye.diameter - pixel) << c.why;
        EXPECT_LE(iris.irisDiameter, c.eye.diameter + 5.0f * pixel) << c.why;
        EXPECT_NEAR(iris.irisCentre.x, c.eye.cx, 1.5f * pixel) << c.why;
        EXPECT_NEAR(iris.irisCentre.y, c.eye.cy, 3.0f * pixel) << c.why;
        EXPECT_NEAR(iris.opening.opening, 0.7f * c.eye.diameter, 1e-4f) << c.why;
        EXPECT_NEAR(iris.darkLevel, kIris, 2) << c.why;
        EXPECT_GE(iris.brightLevel, kSclera - 2) << c.why;
        EXPECT_EQ(iris.edgeContrast, static_cast<float>((iris.brightLevel - iris.darkLevel) / 4)) << c.why;
        EXPECT_GE(iris.templateScore, kIris) << c.why;
        EXPECT_LT(iris.templateScore, kIris + 25) << c.why;  // mostly iris cells
    }
}

// Recorded results on textured eyes (noise, a darker iris rim, pupil, glare;
// one eye cut by the frame's left border), from the plain scorer that sums
// every candidate's template rows cell by cell. The scorer shares row sums
// between template sizes and candidates; a change in a sample position or in
// the choice of candidate shows here as another centre, size or disc mean.
//
// The recorded values are what the search finds, not the truth: beside each
// row stands the drawn eye (centre, diameter) and how far the recorded result
// lies from it. The 9 px eye, searched over sizes 6.3..11.2 with a narrow
// opening, is measured as 6.0 (-33 %); a start far from the centre with a
// small F (eye 3, n 30) settles 6 px off on a 22 px disc. These are the
// search's known misses, pinned so that a change shows, not endorsed.
//
// Centres and sizes are compared within 0.002 px: the last bits of the final
// scaling may differ on a compiler that fuses multiply-adds, while another
// candidate or size moves them by a whole cell (at least 0.3 px). Disc means
// are means of integer samples (within 0.01); the levels are integer
// percentiles and compared exactly.
TEST_F(IrisSearchTest, TemplateForIrisKeepsItsRecordedResultsOnTexturedEyes) {
    struct Input {
        int eye;
        float dx, dy;  // start centre relative to the eye
        int n;
        float F;
        float opening;
        KVSize_<int> margin;
        bool levels;
        bool thirty;
    };
    struct Case {
        Input in;
        KVPoint_<float> centre;
        float diameter;
        float templateScore;
        int darkLevel;
        int brightLevel;
    };
    const Case cases[] = {
        // drawn (120.3, 150.6), d 9: centre 0.50 px off, size -33 %
        {{0, 0.6f, -0.4f, 9, 0.3f, 4.5f, {4, 2}, true, false},
         {120.0f, 151.0f}, 6.0f, 86.0f, 35, 243},
        // drawn (120.3, 150.6), d 9: centre 1.17 px off, size -30 %
        {{0, 0.6f, -0.4f, 9, 0.3f, 6.3f, {4, 2}, true, true},
         {119.199997f, 151.0f}, 6.30000019f, 60.0f, 50, 222},
        // drawn (330, 140), d 14: centre 0.49 px off, size +7 %
        {{1, -1.2f, 0.8f, 14, 0.3f, 7.0f, {7, 4}, true, true},
         {330.133331f, 140.466660f}, 14.9333334f, 80.0f, 43, 218},
        // drawn (330, 140), d 14: centre 2.83 px off, size +7 %
        {{1, -1.2f, 0.8f, 15, 0.0f, 10.0f, {1, 1}, false, false},
         {328.0f, 138.0f}, 15.0f, 99.0f, 40, 200},
        // drawn (120, 330), d 22.5: centre 1.22 px off, size +11 %
        {{2, 1.7f, 1.1f, 22, 0.3f, 11.0f, {11, 6}, true, true},
         {120.199997f, 328.799988f}, 24.9333324f, 73.0f, 38, 216},
        // drawn (120, 330), d 22.5: centre 1.00 px off, size +16 %
        {{2, 1.7f, 1.1f, 23, 0.2f, 16.0f, {3, 3}, true, false},
         {120.0f, 329.0f}, 26.0f, 77.0f, 25, 174},
        // drawn (340, 320.4), d 31: centre 1.22 px off, size +10 %
        {{3, -2.3f, -1.4f, 31, 0.3f, 15.5f, {15, 9}, true, true},
         {340.200012f, 321.600006f}, 34.1000023f, 70.0f, 30, 216},
        // drawn (340, 320.4), d 31: centre 6.03 px off, size -29 %
        {{3, -2.3f, -1.4f, 30, 0.25f, 21.0f, {2, 2}, false, false},
         {334.0f, 321.0f}, 22.0f, 55.0f, 40, 200},
        // drawn (150, 520), d 47: centre 1.60 px off, size +17 %
        {{4, 3.1f, 2.2f, 47, 0.3f, 23.0f, {23, 14}, true, true},
         {150.566666f, 521.5f}, 54.8333359f, 76.0f, 30, 215},
        // drawn (150, 520), d 47: centre exact, size -2 %
        {{4, 3.1f, 2.2f, 46, 0.0f, 30.0f, {2, 2}, false, false},
         {150.0f, 520.0f}, 46.0f, 59.0f, 40, 200},
        // drawn (360, 530), d 64: centre 2.16 px off, size +10 %
        {{5, -4.0f, 1.5f, 64, 0.3f, 32.0f, {32, 19}, true, true},
         {359.666687f, 532.133362f}, 70.4000015f, 69.0f, 30, 216},
        // drawn (360, 530), d 64: centre 3.61 px off, size +3 %
        {{5, -4.0f, 1.5f, 63, 0.1f, 44.0f, {3, 3}, true, false},
         {357.0f, 528.0f}, 66.0f, 67.0f, 16, 82},
        // drawn (6, 430), d 20, cut by the border: centre 2.13 px off, size -7 %
        {{6, 1.0f, 0.5f, 20, 0.3f, 10.0f, {10, 6}, true, true},
         {7.33333397f, 431.666656f}, 18.6666660f, 73.0f, 46, 255},
        // drawn (6, 430), d 20, cut by the border: centre 1.00 px off, size exact
        {{6, 1.0f, 0.5f, 20, 0.2f, 14.0f, {2, 2}, true, false},
         {7.0f, 430.0f}, 20.0f, 83.0f, 17, 238},
    };
    Store store(texturedFace());
    ASSERT_TRUE(store.ok());
    for (const Case& c : cases) {
        const TexturedEye& e = kTexturedEyes[c.in.eye];
        IrisData iris;
        iris.irisCentre = KVPoint_<float>(e.cx + c.in.dx, e.cy + c.in.dy);
        iris.irisDiameter = e.diameter;
        iris.opening.opening = c.in.opening;
        iris.darkLevel = 40;
        iris.brightLevel = 200;
        SCOPED_TRACE(testing::Message() << "eye " << c.in.eye << ", n " << c.in.n << ", F " << c.in.F << ", opening "
                                        << c.in.opening << (c.in.thirty ? ", scaled" : ", unscaled"));
        ASSERT_TRUE(calcTemplateForIris(store.get(), c.in.margin, iris, c.in.n, c.in.F, c.in.levels, c.in.thirty));
        EXPECT_NEAR(iris.irisCentre.x, c.centre.x, 0.002) << "drawn x " << e.cx;
        EXPECT_NEAR(iris.irisCentre.y, c.centre.y, 0.002) << "drawn y " << e.cy;
        EXPECT_NEAR(iris.irisDiameter, c.diameter, 0.002) << "drawn diameter " << e.diameter;
        EXPECT_NEAR(iris.templateScore, c.templateScore, 0.01);
        EXPECT_EQ(iris.darkLevel, c.darkLevel);
        EXPECT_EQ(iris.brightLevel, c.brightLevel);
        EXPECT_EQ(iris.opening.opening, c.in.opening);
    }
}

TEST_F(IrisSearchTest, TemplateForIrisReportsFailureWithoutChangingThePosition) {
    const Eye eye{200.0f, 300.0f, 30.0f};
    Store store(syntheticFace({eye}));
    // An opening of 40 leaves no size between 40 and 36 for n = 30, F = 0.25.
    IrisData iris;
    iris.irisCentre = KVPoint_<float>(201.0f, 301.0f);
    iris.irisDiameter = 27.0f;
    iris.opening.opening = 40.0f;
    EXPECT_FALSE(calcTemplateForIris(store.get(), KVSize_<int>(15, 9), iris, 30, 0.25f, true, true));
    EXPECT_EQ(iris.opening.opening, 40.0f);
    EXPECT_EQ(iris.irisCentre, KVPoint_<float>(201.0f, 301.0f));
    EXPECT_EQ(iris.irisDiameter, 27.0f);

    struct Case {
        const char* why;
        int n;
        KVSize_<int> margin;
        KVPoint_<float> centre;
    };
    const Case bad[] = {
        {"no diameter", 0, {15, 9}, {200, 300}},
        {"negative diameter", -30, {15, 9}, {200, 300}},
        {"negative margins leave no region", 30, {-40, -40}, {200, 300}},
        {"centre not a number", 30, {15, 9}, {NAN, 300}},
        {"diameter wider than the frame", 100000, {15, 9}, {200, 300}},
        {"margin wider than the frame", 30, {1 << 30, 9}, {200, 300}},
    };
    for (const Case& c : bad) {
        IrisData r;
        r.irisCentre = c.centre;
        r.opening.opening = 20.0f;
        EXPECT_FALSE(calcTemplateForIris(store.get(), c.margin, r, c.n, 0.25f, true, true)) << c.why;
    }
    // A region reaching past the frame corner reads the frame store's padding:
    // the search still places its best template inside its region (15 x 9
    // around the start), at a size of the range searched (30 +- 25 %), with
    // levels of real pixels. Measured: (14, 4), diameter 34, levels 170 / 255.
    IrisData corner;
    corner.irisCentre = KVPoint_<float>(3.0f, 4.0f);
    corner.opening.opening = 20.0f;
    EXPECT_TRUE(calcTemplateForIris(store.get(), KVSize_<int>(15, 9), corner, 30, 0.25f, true, false));
    EXPECT_LE(std::fabs(corner.irisCentre.x - 3.0f), 15.0f);
    EXPECT_LE(std::fabs(corner.irisCentre.y - 4.0f), 9.0f);
    EXPECT_GE(corner.irisDiameter, 30.0f * 0.75f);
    EXPECT_LE(corner.irisDiameter, 30.0f * 1.25f);
    EXPECT_GE(corner.darkLevel, 0);
    EXPECT_LE(corner.darkLevel, corner.brightLevel);
    EXPECT_LE(corner.brightLevel, 255);
}

TEST(CalcValuesRangeOfMatrix, LevelsOfTheClippedRectangle) {
    using Levels = std::pair<unsigned char, unsigned char>;
    cv::Mat m(10, 10, CV_8UC3, cv::Scalar(7, 0, 0));
    for (int i = 0; i < 100; ++i) m.at<cv::Vec3b>(i / 10, i % 10)[0] = static_cast<uchar>(i);
    EXPECT_EQ(CalcValuesRange(m, KVRect_<int>(0, 0, 10, 10)), Levels(8, 91));
    EXPECT_EQ(CalcValuesRange(m, KVRect_<int>(-5, -5, 100, 100)), Levels(8, 91));
    EXPECT_EQ(CalcValuesRange(m, KVRect_<int>(20, 20, 5, 5)), Levels(0, 0));
    EXPECT_EQ(CalcValuesRange(cv::Mat(), KVRect_<int>(0, 0, 5, 5)), Levels(0, 0));
}

// --- Darkest-mean window -----------------------------------------------------------------------------

// size 20, opening 20, step 1: a window of 16 x 18 samples around the centre.
TEST(DarkestMean, GlareIsLeftOutOnlyWhenBrighter) {
    cv::Mat m(60, 60, CV_8UC1, cv::Scalar(100));
    m(cv::Rect(28, 28, 4, 4)).setTo(250);
    const KVPoint_<float> centre(30.0f, 30.0f);
    const float plainMean = (100.0f * (16 * 18 - 16) + 250.0f * 16) / (16 * 18);
    struct Case {
        const char* why;
        KVRect_<int> glare;
        float mean;
        int glareMean;
    };
    const Case cases[] = {
        {"bright glare left out", {-2, -2, 4, 4}, 100.0f, 250},
        {"glare box not overlapping the window", {40, 40, 4, 4}, plainMean, -1},
        {"glare box covering the whole window", {-30, -30, 60, 60}, plainMean, -1},
        {"glare box on dark pixels only", {-8, -8, 3, 3}, plainMean, -1},
        {"no glare box", {0, 0, 0, 0}, plainMean, -1},
    };
    for (const Case& c : cases) {
        float mean = -5.0f;
        UpdateMeanDarkest(m, centre, mean, 20.0f, 20, 1, nullptr, c.glare, false);
        EXPECT_FLOAT_EQ(mean, c.mean) << c.why;

        // The cell form keeps the glare mean in the record.
        LumaTable cells = cellsOf(m);
        IrisData iris;
        iris.irisCentre = centre;
        iris.glareBox = c.glare;
        UpdateMeanDarkest(cells.columns(), sizeOf(cells), iris, 20.0f, 20);
        EXPECT_FLOAT_EQ(iris.meanDarkness, c.mean) << c.why;
        EXPECT_EQ(iris.glareMean, c.glareMean) << c.why;
    }
}

// With a step, the samples left out are the glare samples actually taken:
// a 3 x 3 glare box at step 2 holds 4 samples, not 9 / 4.
TEST(DarkestMean, SteppedWindowLeavesOutTheGlareSamplesItTook) {
    cv::Mat m(80, 80, CV_8UC1, cv::Scalar(100));
    m(cv::Rect(40, 40, 3, 3)).setTo(250);
    LumaTable cells = cellsOf(m);
    IrisData iris;
    iris.glareBox = KVRect_<int>(0, 0, 3, 3);
    // size 40, opening 40, step 2: 16 x 18 samples from (24, 22), every second pixel.
    UpdateMeanDarkest(cells.columns(), sizeOf(cells), KVPoint_<float>(40, 40), iris, 40.0f, 40, 2, nullptr);
    EXPECT_FLOAT_EQ(iris.meanDarkness, 100.0f);
    EXPECT_EQ(iris.glareMean, 250);
    float mean = 0.0f;
    UpdateMeanDarkest(m, KVPoint_<float>(40, 40), mean, 40.0f, 40, 2, nullptr, iris.glareBox, false);
    EXPECT_FLOAT_EQ(mean, 100.0f);
}

TEST(DarkestMean, SampleValuesLumaTableAndMix) {
    // A 1 x 1 window: size 1.25 gives w = 1, opening 1 gives h = 1.
    struct Case {
        const char* why;
        int luma, cr;
        bool mix;
        bool table;
        float expected;
    };
    static float halfTable[256];
    for (int i = 0; i < 256; ++i) halfTable[i] = i / 2.0f + 0.75f;
    const Case cases[] = {
        {"luma 40, chroma 150 mixed", 40, 150, true, false, 84},
        {"luma 250, chroma 140 mixed, clamped", 250, 140, true, false, 255},
        {"luma 30, chroma 100 mixed, clamped", 30, 100, true, false, 0},
        {"no mix: luma", 40, 150, false, false, 40},
        {"table wins over the mix, truncated", 41, 150, true, true, 21},
    };
    for (const Case& c : cases) {
        cv::Mat ycc(5, 5, CV_8UC3, cv::Scalar(c.luma, 128, c.cr));
        float mean = -1.0f;
        UpdateMeanDarkest(ycc, KVPoint_<float>(2, 2), mean, 1.25f, 1, 1, c.table ? halfTable : nullptr,
                          KVRect_<int>(), c.mix);
        EXPECT_EQ(mean, c.expected) << c.why;
        // The cell form reads the same values from its cells.
        LumaTable cells(5, 5);
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y) cells[x][y] = yCbCr_<unsigned char>{static_cast<unsigned char>(c.luma), 128,
                                                                            static_cast<unsigned char>(c.cr)};
        mean = -1.0f;
        UpdateMeanDarkest(cells.columns(), sizeOf(cells), KVPoint_<float>(2, 2), mean, 1.25f, 1, 1,
                          c.table ? halfTable : nullptr, KVRect_<int>(), c.mix);
        EXPECT_EQ(mean, c.expected) << c.why;
    }
    // With mix on a one-channel matrix the samples are plain luma.
    cv::Mat grey(5, 5, CV_8UC1, cv::Scalar(40));
    float mean = -1.0f;
    UpdateMeanDarkest(grey, KVPoint_<float>(2, 2), mean, 1.25f, 1, 1, nullptr, KVRect_<int>(), true);
    EXPECT_EQ(mean, 40.0f);
}

TEST(DarkestMean, WindowsAtTheBorderAndEmptyWindowsReadNothingOutside) {
    cv::Mat m(20, 20, CV_8UC1, cv::Scalar(100));
    m(cv::Rect(0, 0, 5, 20)).setTo(50);
    LumaTable cells = cellsOf(m);
    struct Case {
        const char* why;
        KVPoint_<float> centre;
        float size;
        int opening;
        int step;
        float expected;  // -5 = unchanged
    };
    const Case cases[] = {
        {"window over the left border: columns 0..9 inside", {2, 10}, 20, 20, 1, 75.0f},
        {"window entirely outside", {-100, -100}, 20, 20, 1, -5.0f},
        {"opening 0", {10, 10}, 20, 0, 1, -5.0f},
        {"opening below one step", {10, 10}, 20, 3, 4, -5.0f},
        {"size too small for one sample", {10, 10}, 0.5f, 20, 1, -5.0f},
        {"zero step", {10, 10}, 20, 20, 0, -5.0f},
        {"centre not a number", {NAN, 10}, 20, 20, 1, -5.0f},
        {"window larger than any frame", {10, 10}, 1e9f, 1 << 30, 1, -5.0f},
        {"huge window: only the samples inside are visited", {10, 10}, 5000, 5000, 1, 100.0f * 15 / 20 + 50.0f * 5 / 20},
    };
    for (const Case& c : cases) {
        float a = -5.0f, b = -5.0f;
        UpdateMeanDarkest(m, c.centre, a, c.size, c.opening, c.step, nullptr, KVRect_<int>(), false);
        UpdateMeanDarkest(cells.columns(), sizeOf(cells), c.centre, b, c.size, c.opening, c.step, nullptr,
                          KVRect_<int>(), false);
        if (c.expected == -5.0f) {
            EXPECT_EQ(a, -5.0f) << c.why;
            EXPECT_EQ(b, -5.0f) << c.why;
        } else {
            EXPECT_FLOAT_EQ(a, c.expected) << c.why;
            EXPECT_FLOAT_EQ(b, c.expected) << c.why;
        }
    }
    // The record forms leave the record alone for an empty window.
    IrisData iris;
    iris.irisCentre = KVPoint_<float>(10, 10);
    iris.meanDarkness = 33.0f;
    iris.glareMean = 7;
    UpdateMeanDarkest(cells.columns(), sizeOf(cells), iris, 20.0f, -1);  // the record's opening (0) is used
    UpdateMeanDarkest(m, iris, 20.0f, 0, false);
    UpdateMeanDarkest(LumaTable().columns(), KVSize_<int>(), iris, 20.0f, 20);
    EXPECT_EQ(iris.meanDarkness, 33.0f);
    EXPECT_EQ(iris.glareMean, 7);
    // The record's opening is the fallback for a non-positive argument.
    iris.opening.opening = 20.0f;
    UpdateMeanDarkest(m, iris, 20.0f, 0, false);
    EXPECT_FLOAT_EQ(iris.meanDarkness, (50.0f * 3 + 100.0f * 13) / 16);  // columns 2..17
}

TEST(DarkestMean, FrameStoreWindowSamplesEveryStepthPixel) {
    // Columns alternate in a period p; a step that is a multiple of p sees one
    // phase only, step 1 sees both.
    struct Case {
        const char* why;
        float size;
        int period;
        bool onePhase;
    };
    const Case cases[] = {
        {"29 pixels: every pixel", 29.0f, 2, false},
        {"30 pixels: every second pixel", 30.0f, 2, true},
        {"45 pixels: every third pixel", 45.0f, 3, true},
    };
    for (const Case& c : cases) {
        cv::Mat grey(kFrameH, kFrameW, CV_8UC1, cv::Scalar(200));
        for (int x = 0; x < kFrameW; x += c.period) grey.col(x).setTo(0);
        Store store(grey);
        IrisData iris;
        iris.irisCentre = KVPoint_<float>(200.0f, 300.0f);
        iris.meanDarkness = -1.0f;
        UpdateMeanDarkest(store.get(), iris, c.size, static_cast<int>(c.size), false);
        if (c.onePhase)
            EXPECT_TRUE(iris.meanDarkness < 2.0f || iris.meanDarkness > 197.0f) << c.why << " " << iris.meanDarkness;
        else
            EXPECT_TRUE(iris.meanDarkness > 50.0f && iris.meanDarkness < 150.0f) << c.why << " " << iris.meanDarkness;
    }
}

TEST(DarkestMean, FrameStoreWindowOnASyntheticEye) {
    const Eye eye{200.0f, 300.0f, 30.0f, true, true};
    Store store(syntheticFace({eye}));
    IrisData iris;
    iris.irisCentre = KVPoint_<float>(eye.cx, eye.cy);
    iris.glareBox = KVRect_<int>(2, -4, 3, 3);
    UpdateMeanDarkest(store.get(), iris, eye.diameter, 20, true);
    EXPECT_NEAR(iris.meanDarkness, kIris, 4.0f);
    float mean = 0.0f;
    UpdateMeanDarkest(store.get(), KVPoint_<float>(eye.cx, eye.cy), mean, 30, 20, KVRect_<int>(2, -4, 3, 3));
    EXPECT_NEAR(mean, kIris, 2.0f);
    // At the frame corner the store's white padding is averaged in; nothing
    // outside the frame buffer is read.
    iris.irisCentre = KVPoint_<float>(0.0f, 0.0f);
    UpdateMeanDarkest(store.get(), iris, eye.diameter, 20, true);
    EXPECT_GT(iris.meanDarkness, kSkin);
}


// --- Real eyes ------------------------------------------------------------------------------------


// Started about 0.07 interocular distances off (0.3 diameters across, 0.2
// diameters up), the diameter search places every reference iris within 0.05
// interocular distances, with a diameter near the expected one.
TEST(TemplateForIrisOnRealEyes, PlacesEveryReferenceIris) {
    KVTEST_REQUIRE_REFERENCE_DATA();
    const auto frames = kvtest::loadReferenceFrames();
    ASSERT_FALSE(frames.empty()) << "tests/data/iris-reference.csv holds no usable row";
    InitIrisSearch();
    int eyes = 0;
    for (const auto& [ref, bgr] : frames) {
        ASSERT_FALSE(bgr.empty()) << ref.source << " " << ref.frame;
        ASSERT_GE(bgr.cols, bgr.rows) << ref.source;
        // A landscape virtual frame: host orientation 4 samples the camera
        // frame mirrored left to right, so the camera frame is the mirror image.
        Settings::setFrameSize(bgr.cols, bgr.rows);
        const cv::Mat camera = kvtest::cameraFrameFromUpright(bgr, OrientationLandscapeFlipped);
        Serializer store;
        ASSERT_TRUE(store.InsertFrame(camera, OrientationLandscapeFlipped));
        const int n = static_cast<int>(ref.interocular * 0.19 + 0.5);
        for (const cv::Point2d& truth : {ref.left, ref.right}) {
            IrisData iris;
            iris.irisCentre = KVPoint_<float>(static_cast<float>(truth.x + 0.3 * n), static_cast<float>(truth.y - 0.2 * n));
            iris.opening.opening = 0.6f * n;
            ASSERT_TRUE(calcTemplateForIris(&store, KVSize_<int>(n / 2, static_cast<int>(0.3 * n)), iris, n, 0.3f, true,
                                            true))
                << ref.source << " " << ref.frame;
            const double error = std::hypot(iris.irisCentre.x - truth.x, iris.irisCentre.y - truth.y);
            EXPECT_LT(error, 0.05 * ref.interocular) << ref.source << " " << ref.frame << " eye at " << truth;
            EXPECT_GT(iris.irisDiameter, 0.5f * n) << ref.source << " " << ref.frame;
            EXPECT_LT(iris.irisDiameter, 1.3f * n) << ref.source << " " << ref.frame;
            EXPECT_LT(iris.darkLevel, iris.brightLevel);
            ++eyes;
        }
    }
    EXPECT_GT(eyes, 0);
}

// From eye points about 0.07 interocular distances off, the template search
// moves the iris centres onto the reference irises: 0.035 interocular
// distances off on average, none beyond 0.08.
TEST(TemplateSearchOnRealEyes, MovesTheCentresOntoTheIrises) {
    KVTEST_REQUIRE_REFERENCE_DATA();
    const auto frames = kvtest::loadReferenceFrames();
    ASSERT_FALSE(frames.empty()) << "tests/data/iris-reference.csv holds no usable row";
    InitIrisSearch();
    double sum = 0.0;
    int eyes = 0;
    for (const auto& [ref, bgr] : frames) {
        kvtest::OffsetEyes placed(ref, bgr);
        ASSERT_TRUE(placed.ok());
        EyesData& pair = placed.pair;
        const cv::Point2d* truths = placed.truths;
        pair.left.opening.lidStrength = pair.right.opening.lidStrength = 1;
        const EyesData out = TemplateSearch(placed.store(), pair, pair, placed.boxes[0], placed.boxes[1], true, TrackingBothSeparate);
        const KVPoint_<float> found[2] = {out.left.irisCentre, out.right.irisCentre};
        for (int i = 0; i < 2; ++i) {
            const double error = std::hypot(found[i].x - truths[i].x, found[i].y - truths[i].y) / ref.interocular;
            EXPECT_LT(error, 0.08) << ref.source << " " << ref.frame << " eye " << i;
            sum += error;
            ++eyes;
        }
    }
    ASSERT_GT(eyes, 0);
    EXPECT_LT(sum / eyes, 0.035);
}
