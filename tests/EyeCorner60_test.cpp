// 60-point strip tracking: its small geometry, the choice of points on a
// drawn texture, and following a texture moved by known amounts.
#include "EyeCorner60.h"

#include "Serializer.h"
#include "Settings.h"
#include "greystore.h"
#include "texture.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace {

using P = KVPoint_<float>;

bool sameRect(const CvRect& a, const CvRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// A smooth random texture, luma 30..220.
cv::Mat texture(cv::Size size, uint64_t seed) { return kvtest::smoothTexture(size, seed, 4); }

using kvtest::shifted;  // sub-pixel, bilinear (tests/support/texture.h)

using kvtest::DrawnFrames;

const cv::Size kUpright(240, 320);
const P kLeftOrigin(20, 120), kRightOrigin(140, 120), kStripSize(80, 48);
const P kLeftIris(60, 144), kRightIris(180, 144);

// Points chosen on `grey` around the two strips with size unit n.
void choosePoints(const cv::Mat& grey, int n) {
    initEyeCorner();
    find60Points(grey, FSize{grey.cols, grey.rows}, kLeftOrigin, kRightOrigin, kStripSize, kStripSize, kLeftIris,
                 kRightIris, n);
}

StripMovement track(DrawnFrames& frames, P movement, IrisTrackingMode mode = TrackingBothPaired) {
    return track60Points(frames.get(), movement.x, movement.y, movement.x, movement.y, kLeftOrigin + movement,
                         kRightOrigin + movement, kStripSize, kStripSize, 11, mode);
}

}  // namespace

TEST(StripPointsGeometry, RoundingOverlapAndCombinedRectangles) {
    const struct {
        double v;
        int r;
    } rounding[] = {{2.5, 2}, {-2.5, -2}, {2.6, 3}, {-2.6, -3}, {0.4, 0}, {0, 0}, {7, 7},
                    {std::numeric_limits<double>::quiet_NaN(), 0}, {1e300, 0}};
    for (const auto& c : rounding) EXPECT_EQ(round_int(c.v), c.r) << c.v;

    const struct {
        CvRect a, b;
        bool overlap;
    } overlaps[] = {{cvRect(0, 0, 10, 10), cvRect(10, 10, 5, 5), true},   // touching
                    {cvRect(0, 0, 10, 10), cvRect(11, 0, 5, 5), false},
                    {cvRect(0, 0, 0, 0), cvRect(0, 0, 8, 8), true},       // a zero mask touches the corner cell
                    {cvRect(0, 0, 0, 0), cvRect(1, 1, 8, 8), false},
                    {cvRect(5, 20, 10, 10), cvRect(5, 0, 10, 19), false}};
    for (const auto& c : overlaps) EXPECT_EQ(haveOverlap(c.a, c.b), c.overlap);

    EXPECT_TRUE(sameRect(combineRects(cvRect(10, 20, 30, 10), cvRect(60, 20, 30, 10)), cvRect(10, 20, 80, 10)));
    EXPECT_TRUE(sameRect(combineRects(cvRect(10, 25, 30, 10), cvRect(60, 20, 30, 10)), cvRect(10, 20, 80, 15)));

    // The working area: 8 x 6 units centred on the strips, clamped to the frame.
    EXPECT_TRUE(sameRect(createStripAreaRect(P(20, 120), P(140, 120), kStripSize, kStripSize, 10, FSize{240, 320}),
                         cvRect(80, 114, 80, 60)));
    EXPECT_TRUE(sameRect(createStripAreaRect(P(-40, 0), P(60, 0), kStripSize, kStripSize, 20, FSize{240, 320}),
                         cvRect(0, 0, 130, 84)));
}

TEST(StripPointsGeometry, StrongestChangeOfACell) {
    cv::Mat flat(12, 12, CV_8U, cv::Scalar(90));
    PointWithVal p = findHighestDif(cvRect(0, 0, 10, 10), flat, 'x');
    EXPECT_EQ(p.value, 0);
    EXPECT_EQ(p.point, P(0, 0));
    cv::Mat spot = flat.clone();
    spot.at<unsigned char>(4, 7) = 190;  // row 4, column 7
    p = findHighestDif(cvRect(0, 0, 10, 10), spot, 'x');
    EXPECT_EQ(p.point, P(7, 4));
    EXPECT_EQ(p.value, 400);
    // A bordered matrix smaller than the cell reads nothing.
    EXPECT_EQ(findHighestDif(cvRect(0, 0, 20, 20), spot, 'x').value, 0);
}

TEST(StripPointsChoice, GridOfPointsAroundTheIrises) {
    // size unit, points expected on a uniform frame (every cell one point,
    // the cells over the irises left out), on a texture (some weak ones go)
    const cv::Mat uniform(320, 240, CV_8U, cv::Scalar(128));
    choosePoints(uniform, 25);  // area 200 x 150 at (20, 69): 10 x 7 cells of 20 x 21
    const std::vector<CvRect> cells = GetRects60();
    const std::vector<PointWithVal> points = Get60PointsX();
    EXPECT_EQ(points.size(), cells.size()) << "no point is dropped when every value is 0";
    // 70 cells; each iris mask of 50 x 25 touches 4 columns by 3 rows of them.
    EXPECT_EQ(points.size(), 70u - 2 * 12u) << "cells over the irises are left out";
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Each point lies one pixel up and left of its cell's corner.
        EXPECT_EQ(points[i].point, P(static_cast<float>(cells[i].x), static_cast<float>(cells[i].y)));
    }
    EXPECT_TRUE(Get60PointsXafter().empty());
    EXPECT_EQ(Get60PointTemplate(0), std::vector<int>(9, 128));

    choosePoints(texture(cv::Size(240, 320), 11), 10);
    EXPECT_LE(Get60PointsX().size(), GetRects60().size());
    EXPECT_GT(Get60PointsX().size(), 30u);

    // Areas too small for cells of a pixel end at once and leave no points;
    // so do an empty frame and a unit of 0.
    for (int n : {1, 0, -4}) {
        choosePoints(uniform, n);
        EXPECT_TRUE(Get60PointsX().empty()) << "n " << n;
    }
    choosePoints(cv::Mat(), 10);
    EXPECT_TRUE(Get60PointsX().empty());
}

TEST(StripPointsChoice, CellsReachingOutsideTheFrameAreLeftOut) {
    // Strips at the frame's top-left corner: the bordered cells of the first
    // row and column would start at -1.
    const cv::Mat uniform(320, 240, CV_8U, cv::Scalar(128));
    initEyeCorner();
    find60Points(uniform, FSize{240, 320}, P(-30, -20), P(50, -20), kStripSize, kStripSize, P(-1, -1), P(-1, -1),
                 10);
    for (const CvRect& c : GetRects60()) {
        EXPECT_GE(c.x, 0);
        EXPECT_GE(c.y, 0);
    }
    EXPECT_FALSE(GetRects60().empty());

    // An area starting at column 1: the first cell's bordered corner is
    // column 0, where its flat point sits; its template repeats the edge
    // instead of reading the previous row's last pixels (dark here).
    cv::Mat edged = uniform.clone();
    edged.col(239).setTo(0);
    initEyeCorner();
    find60Points(edged, FSize{240, 320}, P(1, 100), P(1, 100), kStripSize, kStripSize, P(1000, 1000),
                 P(1000, 1000), 10);
    ASSERT_FALSE(Get60PointsX().empty());
    ASSERT_EQ(Get60PointsX()[0].point, P(0, 93));
    EXPECT_EQ(Get60PointTemplate(0), std::vector<int>(9, 128));
}

TEST(StripPointsFollow, WithoutPointsThereIsNoCorrection) {
    DrawnFrames frames(kUpright);
    ASSERT_TRUE(frames.show(texture(cv::Size(240, 320), 12)));
    initEyeCorner();
    // movements of the strip scan: whole, sub-pixel, large, absurd
    for (const P movement : {P(0, 0), P(2.6f, 0), P(5, -5), P(-3, 4), P(1e9f, 0),
                             P(std::numeric_limits<float>::quiet_NaN(), 0)}) {
        const StripMovement s = track(frames, movement);
        for (const P& p : s.points) EXPECT_EQ(p, P(0, 0)) << movement.x << ", " << movement.y;
        EXPECT_FALSE(s.moved);
    }
}

TEST(StripPointsFollow, ATextureMovedByKnownAmountsIsCorrected) {
    const cv::Mat tex = texture(cv::Size(240, 320), 13);
    // true movement of the picture, movement the strip scan reported,
    // correction expected (true - reported, for whole pixels)
    const struct {
        P moved, reported, correction;
        IrisTrackingMode mode;
    } cases[] = {
        {P(0, 0), P(0, 0), P(0, 0), TrackingBothPaired},
        {P(3, 1), P(2, 1), P(1, 0), TrackingBothPaired},
        {P(-2, 2), P(0, 0), P(-2, 2), TrackingBothPaired},
        {P(5, -4), P(4, -3), P(1, -1), TrackingBothPaired},   // radius 3
        {P(6, 0), P(4, 0), P(2, 0), TrackingLeftOnly},
        {P(-1, 3), P(-1, 2), P(0, 1), TrackingRightOnly},
    };
    for (const auto& c : cases) {
        DrawnFrames frames(kUpright);
        choosePoints(tex, 10);
        const std::vector<PointWithVal> before = Get60PointsX();
        ASSERT_GT(before.size(), 30u);
        ASSERT_TRUE(frames.show(shifted(tex, c.moved.x, c.moved.y)));
        const StripMovement s = track(frames, c.reported, c.mode);
        const std::string what = "moved (" + std::to_string(c.moved.x) + ", " + std::to_string(c.moved.y) + ")";
        // In a one-eye mode the other eye's points do not vote, yet count in
        // the share: the summed-difference winner then makes the correction.
        if (c.mode == TrackingBothPaired) {
            EXPECT_TRUE(s.moved) << what;
        }
        EXPECT_EQ(s.points[0], c.correction) << what;
        EXPECT_EQ(s.points[1], c.correction) << what;
        EXPECT_EQ(s.points[4], c.correction) << what;
        // Every point now lies where the picture took it.
        const std::vector<PointWithVal> after = Get60PointsX();
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after[5].point - before[5].point, c.moved) << what;
    }
}

TEST(StripPointsFollow, SubPixelMovementsAreFollowedToTheNearestPixel) {
    const cv::Mat tex = texture(cv::Size(240, 320), 14);
    for (const P moved : {P(1.4f, -0.6f), P(-2.3f, 1.5f), P(0.5f, 0.5f)}) {
        DrawnFrames frames(kUpright);
        choosePoints(tex, 10);
        ASSERT_TRUE(frames.show(shifted(tex, moved.x, moved.y)));
        // The strip scan moves by whole pixels; reported here: no movement.
        const StripMovement s = track(frames, P(0, 0));
        EXPECT_NEAR(s.points[0].x, moved.x, 0.75) << moved.x << ", " << moved.y;
        EXPECT_NEAR(s.points[0].y, moved.y, 0.75) << moved.x << ", " << moved.y;
    }
}

TEST(StripPointsFollow, AnotherTextureGivesNoConfidentVote) {
    DrawnFrames frames(kUpright);
    choosePoints(texture(cv::Size(240, 320), 15), 10);
    ASSERT_TRUE(frames.show(texture(cv::Size(240, 320), 16)));
    EXPECT_FALSE(track(frames, P(0, 0)).moved);
}

TEST(StripPointsFollow, PointsWhoseWindowLeavesTheFrameTakeNoPart) {
    const cv::Mat tex = texture(cv::Size(240, 320), 17);
    DrawnFrames frames(kUpright);
    choosePoints(tex, 10);
    ASSERT_TRUE(frames.show(tex));
    // A predicted movement that takes every point off the frame: nothing is
    // read, no correction.
    const StripMovement s = track(frames, P(0, 400));
    EXPECT_FALSE(s.moved);
    EXPECT_EQ(s.points[0], P(0, 0));
}
