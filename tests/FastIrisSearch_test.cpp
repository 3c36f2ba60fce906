// The box search on summed-area tables.
#include "FastIrisSearch.h"

#include "EyesSearchAids.h"
#include "IrisSearch.h"
#include "Serializer.h"
#include "Settings.h"
#include "greystore.h"
#include "offseteyes.h"
#include "testdata.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int kFrameW = 480;  // virtual (portrait) frame
constexpr int kFrameH = 640;
constexpr int kSkin = 170;
constexpr int kSclera = 215;
constexpr int kIris = 60;

// A dark iris disc on a sclera band between two skin-coloured lids.
struct Eye {
    float cx = 0;
    float cy = 0;
    float diameter = 0;
};

cv::Mat syntheticFace(const std::vector<Eye>& eyes) {
    cv::Mat grey(kFrameH, kFrameW, CV_8UC1, cv::Scalar(kSkin));
    for (const Eye& e : eyes) {
        cv::Rect band(static_cast<int>(e.cx - 1.35f * e.diameter), static_cast<int>(e.cy - 0.375f * e.diameter),
                      static_cast<int>(2.7f * e.diameter), static_cast<int>(0.75f * e.diameter));
        band &= cv::Rect(0, 0, grey.cols, grey.rows);
        grey(band).setTo(kSclera);
        const float r = e.diameter / 2.0f;
        for (int y = band.y; y < band.y + band.height; ++y)
            for (int x = band.x; x < band.x + band.width; ++x) {
                const float dx = x - e.cx, dy = y - e.cy;
                if (dx * dx + dy * dy <= r * r) grey.at<uchar>(y, x) = kIris;
            }
    }
    return grey;
}

using Store = kvtest::GreyStore;

// The luma summed-area table of a grey image.
SumTable sumsOf(const cv::Mat& grey) { return Serializer::CreateSumMatrixesFromFrame(grey, KVRect_<int>(), 1, false, false); }

KVSize_<int> sizeOf(const SumTable& t) { return KVSize_<int>(t.columnCount(), t.cellCount()); }

// An eye record for the box scorer: size 20, opening 18 give a 20 x 18 box
// with an 18 x 16 inner box from (1, 1) and strips 8 cells wide.
IrisData scorerEye(bool left = true) {
    IrisData iris;
    iris.isLeftEye = left;
    iris.opening.opening = 18.0f;
    iris.eyePoint = KVPoint_<float>(-3.0f, -4.0f);
    return iris;
}

// A bright image with dark inner boxes (18 x 16) for boxes whose top-left
// corners are at `corners`.
cv::Mat darkBoxes(const std::vector<cv::Point>& corners, int value = 40) {
    cv::Mat grey(80, 90, CV_8UC1, cv::Scalar(200));
    for (const cv::Point& c : corners) grey(cv::Rect(c.x + 1, c.y + 1, 18, 16)).setTo(value);
    return grey;
}

}  // namespace

TEST(CalcSearchRegion, MarginsFollowTheEyeState) {
    struct Case {
        const char* why;
        int failures;
        bool enabled;
        int extreme;
        bool positionFound;
        bool fitAccepted;
        KVRect_<int> expected;
    };
    // d = 20 at (100.7, 50.2): half extents trunc(mx + 10) and trunc(my + 9).
    const Case cases[] = {
        {"three failures", 3, true, -1, true, true, {-1, 0, 0, 0}},
        {"switched off", 0, false, -1, true, true, {-1, 0, 0, 0}},
        {"position found: margins 4, 4", 2, true, -1, true, true, {86, 37, 28, 26}},
        {"extreme movement first: 10, 8", 0, true, 1, true, true, {80, 33, 40, 34}},
        {"fit accepted: 8, 4", 0, true, -1, false, true, {82, 37, 36, 26}},
        {"nothing known: 10, 8", 0, true, -1, false, false, {80, 33, 40, 34}},
    };
    for (const Case& c : cases) {
        IrisData iris;
        iris.irisDiameter = 20.0f;
        iris.irisCentre = KVPoint_<float>(100.7f, 50.2f);
        iris.extremeMoveDirection = c.extreme;
        iris.positionFound = c.positionFound;
        iris.fitAccepted = c.fitAccepted;
        EXPECT_EQ(CalcSearchRegion(iris, c.failures, c.enabled), c.expected) << c.why;
    }
}

// The inner box of the best candidate covers the dark rectangle exactly:
// the position and the mean are exact.
TEST(BoxScore, FindsTheDarkBoxAtItsCentre) {
    struct Case {
        const char* why;
        cv::Point corner;
        bool left;
        bool detection;
    };
    const Case cases[] = {
        {"left eye", {30, 20}, true, false},
        {"right eye", {41, 33}, false, false},
        {"detection mode", {30, 20}, true, true},
    };
    for (const Case& c : cases) {
        cv::Mat grey = darkBoxes({c.corner});
        if (c.detection) {  // detection's inner box is trunc(0.8 x 20 + 0.5) = 16 wide, from (2, 1)
            grey.setTo(200);
            grey(cv::Rect(c.corner.x + 2, c.corner.y + 1, 16, 16)).setTo(40);
        }
        SumTable t = sumsOf(grey);
        const IrisData out = FastIrisSearchRectMethodYcbcr(t.columns(), sizeOf(t), KVRect_<int>(10, 10, 60, 50),
                                                           scorerEye(c.left), 20, c.detection, 0, KVPoint_<float>(),
                                                           false, 1);
        EXPECT_EQ(out.eyePoint, KVPoint_<float>(c.corner.x + 10.0f, c.corner.y + 9.0f)) << c.why;
        EXPECT_FLOAT_EQ(out.meanDarkness, 40.0f) << c.why;
        EXPECT_EQ(out.glareMean, 0) << c.why;
        EXPECT_GT(out.surroundMean, 100.0f) << c.why;
    }
}

TEST(BoxScore, GlareInsideTheInnerBoxIsLeftOutWhenAsked) {
    cv::Mat grey = darkBoxes({{30, 20}});
    grey(cv::Rect(40, 28, 3, 3)).setTo(250);  // glare 3 x 3 from the box centre (40, 29) + (0, -1)
    SumTable t = sumsOf(grey);
    IrisData iris = scorerEye();
    iris.glareBox = KVRect_<int>(0, -1, 3, 3);

    iris.glareMean = 1;  // a glare mean from the last frame switches the exclusion on
    IrisData out = FastIrisSearchRectMethodYcbcr(t.columns(), sizeOf(t), KVRect_<int>(10, 10, 60, 50), iris, 20,
                                                 false, 0, KVPoint_<float>(), false, 1);
    EXPECT_EQ(out.eyePoint, KVPoint_<float>(40.0f, 29.0f));
    EXPECT_FLOAT_EQ(out.meanDarkness, 40.0f);
    EXPECT_EQ(out.glareMean, 250);

    iris.glareMean = 0;  // off: the glare counts in the inner mean, glareMean 0
    out = FastIrisSearchRectMethodYcbcr(t.columns(), sizeOf(t), KVRect_<int>(10, 10, 60, 50), iris, 20, false, 0,
                                        KVPoint_<float>(), false, 1);
    EXPECT_EQ(out.eyePoint, KVPoint_<float>(40.0f, 29.0f));
    EXPECT_FLOAT_EQ(out.meanDarkness, (40.0f * (288 - 9) + 250.0f * 9) / 288);
    EXPECT_EQ(out.glareMean, 0);

    iris.glareMean = 1;  // a glare box outside the inner box takes no part
    iris.glareBox = KVRect_<int>(30, 30, 3, 3);
    out = FastIrisSearchRectMethodYcbcr(t.columns(), sizeOf(t), KVRect_<int>(10, 10, 60, 50), iris, 20, false, 0,
                                        KVPoint_<float>(), false, 1);
    EXPECT_EQ(out.glareMean, 0);
}

TEST(BoxScore, TiesAndAreasTooSmall) {
    // Equal scores: the first candidate, i (columns) outer and j inner, wins.
    cv::Mat uniform(80, 90, CV_8UC1, cv::Scalar(120));
    SumTable u = sumsOf(uniform);
    IrisData out = FastIrisSearchRectMethodYcbcr(u.columns(), sizeOf(u), KVRect_<int>(10, 12, 40, 40), scorerEye(),
                                                 20, false, 0, KVPoint_<float>(), false, 1);
    EXPECT_EQ(out.eyePoint, KVPoint_<float>(20.0f, 21.0f));
    // Two equal dark boxes: the one with the smaller i wins although its j is larger.
    SumTable two = sumsOf(darkBoxes({{30, 40}, {50, 12}}));
    out = FastIrisSearchRectMethodYcbcr(two.columns(), sizeOf(two), KVRect_<int>(10, 10, 70, 60), scorerEye(), 20,
                                        false, 0, KVPoint_<float>(), false, 1);
    EXPECT_EQ(out.eyePoint, KVPoint_<float>(40.0f, 49.0f));

    // An area no larger than the box, an empty box or no table: the record unchanged.
    struct Case {
        const char* why;
        KVRect_<int> area;
        int size;
        float opening;
        bool table;
    };
    const Case cases[] = {
        {"area exactly one box wide", {10, 10, 20, 40}, 20, 18, true},
        {"area exactly one box high", {10, 10, 40, 18}, 20, 18, true},
        {"size 0", {10, 10, 40, 40}, 0, 18, true},
        {"no eye opening", {10, 10, 40, 40}, 20, 0, true},
        {"no table", {10, 10, 40, 40}, 20, 18, false},
    };
    for (const Case& c : cases) {
        IrisData iris = scorerEye();
        iris.opening.opening = c.opening;
        iris.meanDarkness = 77.0f;
        out = FastIrisSearchRectMethodYcbcr(c.table ? u.columns() : nullptr, sizeOf(u), c.area, iris, c.size, false,
                                            0, KVPoint_<float>(), false, 1);
        EXPECT_EQ(out.eyePoint, iris.eyePoint) << c.why;
        EXPECT_EQ(out.meanDarkness, 77.0f) << c.why;
    }
    // Areas reaching past the table read only its cells.
    out = FastIrisSearchRectMethodYcbcr(u.columns(), sizeOf(u), KVRect_<int>(-30, -30, 200, 200), scorerEye(), 20,
                                        false, 0, KVPoint_<float>(), false, 1);
    EXPECT_GE(out.eyePoint.x, -30.0f);
}

// The outer strip (weight 2) lies away from the other eye: on the left of a
// left eye's box, on the right of a right eye's (the inner strip weighs 1).
TEST(BoxScore, OuterStripLiesAwayFromTheOtherEye) {
    cv::Mat grey = darkBoxes({{30, 20}});
    grey(cv::Rect(22, 21, 8, 17)).setTo(0);  // the cells left of the box, rows 1..17 of it
    SumTable t = sumsOf(grey);
    const KVRect_<int> onlyCandidate(30, 20, 21, 19);
    const IrisData left = FastIrisSearchRectMethodYcbcr(t.columns(), sizeOf(t), onlyCandidate, scorerEye(true), 20,
                                                        false, 0, KVPoint_<float>(), false, 1);
    const IrisData right = FastIrisSearchRectMethodYcbcr(t.columns(), sizeOf(t), onlyCandidate, scorerEye(false), 20,
                                                         false, 0, KVPoint_<float>(), false, 1);
    ASSERT_EQ(left.eyePoint, KVPoint_<float>(40.0f, 29.0f));
    ASSERT_EQ(right.eyePoint, left.eyePoint);
    // The dark strip weighs 2 for the left eye and 1 for the right eye; the
    // bright right strip the other way round.
    EXPECT_LT(left.surroundMean, right.surroundMean);
}

// The edge flag swaps the side strips' weights, except in detection mode.
TEST(BoxScore, EdgeFlagWeightsAndDetectionMode) {
    cv::Mat grey = darkBoxes({{30, 20}});
    grey(cv::Rect(22, 21, 8, 18)).setTo(120);  // a darker strip on the outer (left) side
    SumTable t = sumsOf(grey);
    auto run = [&](bool detection, int edgeFlag) {
        return FastIrisSearchRectMethodYcbcr(t.columns(), sizeOf(t), KVRect_<int>(10, 10, 60, 50), scorerEye(), 20,
                                             detection, edgeFlag, KVPoint_<float>(), false, 1);
    };
    EXPECT_NE(run(false, 0).surroundMean, run(false, 2).surroundMean);
    const IrisData a = run(true, 0), b = run(true, 2);
    EXPECT_EQ(a.eyePoint, b.eyePoint);
    EXPECT_EQ(a.surroundMean, b.surroundMean);
    EXPECT_EQ(a.meanDarkness, b.meanDarkness);
}

TEST(BoxScoreBoth, EachEyeKeepsItsOwnBest) {
    SumTable left = sumsOf(darkBoxes({{30, 20}}));
    SumTable right = sumsOf(darkBoxes({{45, 35}}));
    EyesData eyes;
    eyes.referenceIrisDiameter = 20.0f;
    eyes.opening.opening = 18.0f;
    // W = 20, H = 16, inner 16 x 16 from (2, 0): the centre is the corner + (10, 8).
    EyesData out = FastIrisSearchRectMethodYcbcrBoth(left.columns(), right.columns(), sizeOf(left),
                                                     KVRect_<int>(10, 10, 60, 50), eyes, true, 0, 0);
    EXPECT_NEAR(out.left.eyePoint.x, 40.0f, 1.0f);
    EXPECT_NEAR(out.left.eyePoint.y, 28.0f, 1.0f);
    EXPECT_NEAR(out.right.eyePoint.x, 55.0f, 1.0f);
    EXPECT_NEAR(out.right.eyePoint.y, 43.0f, 1.0f);
    EXPECT_NEAR(out.left.meanDarkness, 40.0f, 1.0f);

    out = FastIrisSearchRectMethodYcbcrBoth(left.columns(), right.columns(), sizeOf(left), KVRect_<int>(10, 10, 20, 60),
                                            eyes, true, 0, 0);
    EXPECT_EQ(out.left.eyePoint, eyes.left.eyePoint);
    out = FastIrisSearchRectMethodYcbcrBoth(left.columns(), nullptr, sizeOf(left), KVRect_<int>(10, 10, 60, 50), eyes,
                                            true, 0, 0);
    EXPECT_EQ(out.right.eyePoint, eyes.right.eyePoint);
}

// --- Both eyes on a frame ---------------------------------------------------------------

namespace {

EyesData framePair(const Eye& left, const Eye& right) {
    EyesData e;
    e.auxFlag = true;
    const Eye* src[2] = {&left, &right};
    IrisData* dst[2] = {&e.left, &e.right};
    for (int i = 0; i < 2; ++i) {
        IrisData& d = *dst[i];
        d.isLeftEye = i == 0;
        d.irisCentre = KVPoint_<float>(src[i]->cx + 3.0f, src[i]->cy - 2.0f);
        d.eyePoint = d.irisCentre;
        d.irisDiameter = src[i]->diameter;
        d.opening.opening = 0.75f * src[i]->diameter;
        d.extremeMoveDirection = -1;
        d.positionFound = true;
        d.meanDarkness = static_cast<float>(kIris);
    }
    e.referencePointLeft = KVPoint_<float>(left.cx + left.diameter, left.cy);
    e.referencePointRight = KVPoint_<float>(right.cx - right.diameter, right.cy);
    e.eyeOffsetLeft = KVPoint_<float>(1.0f, 0.0f);
    e.eyeOffsetRight = KVPoint_<float>(1.0f, 0.0f);
    return e;
}

KVRect_<int> eyeBox(const Eye& e) {
    return KVRect_<int>(static_cast<int>(e.cx - 1.4f * e.diameter), static_cast<int>(e.cy - e.diameter),
                        static_cast<int>(2.8f * e.diameter), static_cast<int>(2.0f * e.diameter));
}

}  // namespace

TEST(FastEyesSearch, FindsBothIrisesInTheirBoxes) {
    struct Case {
        const char* why;
        float diameter;
        bool usePrevious;
        bool detect;
        float tolerance;  // the sampling step's resolution
    };
    const Case cases[] = {
        {"tracking, 24 pixels: every pixel", 24.0f, true, false, 1.0f},
        {"tracking, 36 pixels: every second pixel", 36.0f, true, false, 2.0f},
        {"tracking, whole boxes", 36.0f, false, false, 2.0f},
        {"detection, 36 pixels", 36.0f, false, true, 1.0f},
    };
    for (const Case& c : cases) {
        const Eye left{150.0f, 300.0f, c.diameter}, right{330.0f, 304.0f, c.diameter};
        Store store(syntheticFace({left, right}));
        ASSERT_TRUE(store.ok());
        InitIrisSearch();  // the tone curve the tables pass the luma through
        SearchFailureCountLeft = SearchFailureCountRight = 0;
        const EyesData in = framePair(left, right);
        const EyesData out = FastEyesSearchYcbcr(store.get(), eyeBox(left), eyeBox(right), in, c.usePrevious, c.detect,
                                                 TrackingBothPaired);
        EXPECT_FALSE(out.auxFlag) << c.why;
        EXPECT_NEAR(out.left.eyePoint.x, left.cx, c.tolerance + 0.5f) << c.why;
        EXPECT_NEAR(out.left.eyePoint.y, left.cy, c.tolerance + 0.5f) << c.why;
        EXPECT_NEAR(out.right.eyePoint.x, right.cx, c.tolerance + 0.5f) << c.why;
        EXPECT_NEAR(out.right.eyePoint.y, right.cy, c.tolerance + 0.5f) << c.why;
        EXPECT_LT(out.left.meanDarkness, 0.5f * (kIris + kSclera)) << c.why;
        EXPECT_EQ(out.left.irisCentre, in.left.irisCentre) << c.why;  // only the eye point moves
    }
}

TEST(FastEyesSearch, ModesAndBadInput) {
    const Eye left{150.0f, 300.0f, 24.0f}, right{330.0f, 304.0f, 24.0f};
    Store store(syntheticFace({left, right}));
    InitIrisSearch();
    const EyesData in = framePair(left, right);

    EyesData out = FastEyesSearchYcbcr(store.get(), eyeBox(left), eyeBox(right), in, true, false, TrackingLeftOnly);
    EXPECT_EQ(out.right.eyePoint, in.right.eyePoint);
    EXPECT_NE(out.left.eyePoint, in.left.eyePoint);
    out = FastEyesSearchYcbcr(store.get(), eyeBox(left), eyeBox(right), in, true, false, TrackingRightOnly);
    EXPECT_EQ(out.left.eyePoint, in.left.eyePoint);
    EXPECT_NE(out.right.eyePoint, in.right.eyePoint);

    // Eyes with no diameter or one wider than the frame, and empty boxes, are
    // left as they were.
    EyesData noSize = in;
    noSize.left.irisDiameter = 0.0f;
    noSize.right.irisDiameter = 1.0e6f;
    out = FastEyesSearchYcbcr(store.get(), eyeBox(left), eyeBox(right), noSize, true, false, TrackingBothPaired);
    EXPECT_EQ(out.left.eyePoint, in.left.eyePoint);
    EXPECT_EQ(out.right.eyePoint, in.right.eyePoint);
    out = FastEyesSearchYcbcr(store.get(), KVRect_<int>(), KVRect_<int>(10, 10, -5, 30), in, false, false,
                              TrackingBothPaired);
    EXPECT_EQ(out.left.eyePoint, in.left.eyePoint);
    EXPECT_EQ(out.right.eyePoint, in.right.eyePoint);
    out = FastEyesSearchYcbcr(nullptr, eyeBox(left), eyeBox(right), in, true, false, TrackingBothPaired);
    EXPECT_EQ(out.left.eyePoint, in.left.eyePoint);
    EXPECT_FALSE(out.auxFlag);

    // Eyes at the frame's left and right edges: their tables reach past the
    // frame (read as the store's padding) and the searches stay in the boxes.
    const Eye edgeLeft{20.0f, 300.0f, 24.0f}, edgeRight{kFrameW - 22.0f, 300.0f, 24.0f};
    Store edgeStore(syntheticFace({edgeLeft, edgeRight}));
    const EyesData edge = framePair(edgeLeft, edgeRight);
    out = FastEyesSearchYcbcr(edgeStore.get(), eyeBox(edgeLeft), eyeBox(edgeRight), edge, false, false,
                              TrackingBothPaired);
    EXPECT_NEAR(out.left.eyePoint.y, edgeLeft.cy, 3.0f);
    EXPECT_NEAR(out.right.eyePoint.y, edgeRight.cy, 3.0f);
    EXPECT_GE(out.left.eyePoint.x, eyeBox(edgeLeft).x);
    EXPECT_LE(out.right.eyePoint.x, eyeBox(edgeRight).x + eyeBox(edgeRight).width);
}

// --- Real eyes ------------------------------------------------------------------------------


// In eye boxes of 2.8 x 2 diameters around the reference irises, with the
// expected place (anchor and offset) where the last frame left the eyes,
// 0.07 interocular distances off, the box search finds the irises: 0.035
// interocular distances off on average, none beyond 0.08.
TEST(FastEyesSearchOnRealEyes, FindsTheIrisesInTheirBoxes) {
    KVTEST_REQUIRE_REFERENCE_DATA();
    const auto frames = kvtest::loadReferenceFrames();
    ASSERT_FALSE(frames.empty()) << "tests/data/iris-reference.csv holds no usable row";
    InitIrisSearch();
    SearchFailureCountLeft = SearchFailureCountRight = 0;
    double sum = 0.0;
    int eyes = 0;
    for (const auto& [ref, bgr] : frames) {
        ASSERT_FALSE(bgr.empty()) << ref.source << " " << ref.frame;
        kvtest::OffsetEyes placed(ref, bgr);
        ASSERT_TRUE(placed.ok());
        EyesData& pair = placed.pair;
        const cv::Point2d* truths = placed.truths;
        pair.referencePointLeft = pair.left.irisCentre;
        pair.referencePointRight = pair.right.irisCentre;
        const EyesData out =
            FastEyesSearchYcbcr(placed.store(), placed.boxes[0], placed.boxes[1], pair, false, false, TrackingBothSeparate);
        const KVPoint_<float> found[2] = {out.left.eyePoint, out.right.eyePoint};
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
