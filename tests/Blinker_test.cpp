// Eyelid and binarisation filters of Blinker.
#include "Blinker.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <vector>

namespace {

cv::Mat row(std::initializer_list<int> values) {
    cv::Mat m(1, static_cast<int>(values.size()), CV_8UC1);
    int j = 0;
    for (const int v : values) m.at<uchar>(0, j++) = static_cast<uchar>(v);
    return m;
}

std::vector<int> values(const cv::Mat& m) {
    std::vector<int> out;
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) out.push_back(m.at<uchar>(i, j));
    return out;
}

}  // namespace

TEST(BlinkerThreshold, NinetiethDarkestPixelPlusTwo) {
    struct Case {
        const char* why;
        cv::Mat patch;
        int expected;
    };
    cv::Mat ninety(10, 10, CV_8UC1, cv::Scalar(200));
    ninety.rowRange(0, 8).setTo(10);     // 80 pixels of 10
    ninety.row(8).setTo(37);             // the 81st..90th darkest are 37
    cv::Mat allBlack(9, 10, CV_8UC1, cv::Scalar(0));
    const Case cases[] = {
        {"90th darkest value 37", ninety, 39},
        {"fewer than 90 pixels", cv::Mat(8, 10, CV_8UC1, cv::Scalar(0)), 2},
        {"exactly 90 black pixels", allBlack, 2},
        {"empty patch", cv::Mat(), 2},
    };
    Blinker blinker;
    for (const Case& c : cases) EXPECT_EQ(blinker.getThresh(c.patch), c.expected) << c.why;
}

// Border scans along one row: a drop of 4 stops, 3 does not, a drop from the
// margin value 200 never does; `mean` averages the pixels stepped onto.
TEST(BlinkerBinarize, RowScansStopAtADropOfFour) {
    struct Case {
        const char* why;
        cv::Mat patch;
        int threshold;
        std::vector<int> expected;
        int mean;
    };
    const Case cases[] = {
        {"drop of 4 stops both scans", row({100, 96, 100}), 255, {100, 96, 100}, 96},
        {"drop of 3 passes", row({100, 97, 100}), 255, {255, 255, 255}, 98},
        {"drop from the margin value passes", row({200, 150, 200}), 255, {255, 255, 255}, 175},
        {"threshold keeps t, whitens t + 1", row({250, 50, 51, 250}), 50, {255, 50, 255, 255}, 50},
    };
    for (const Case& c : cases) {
        Blinker blinker;
        int mean = -7;
        const cv::Mat out = blinker.binarizeFilter(c.patch, c.threshold, mean);
        EXPECT_EQ(values(out), c.expected) << c.why;
        EXPECT_EQ(mean, c.mean) << c.why;
        EXPECT_EQ(blinker.threshold, c.threshold) << c.why;
    }
}

TEST(BlinkerBinarize, UniformPatchBecomesWhiteAndDarkDiscKeepsItsValues) {
    Blinker blinker;
    int mean = 0;
    const cv::Mat uniform(6, 5, CV_8UC1, cv::Scalar(100));
    EXPECT_EQ(cv::countNonZero(blinker.binarizeFilter(uniform, 1, mean) != 255), 0);
    EXPECT_EQ(mean, 100);

    cv::Mat disc(21, 21, CV_8UC1, cv::Scalar(150));
    cv::circle(disc, {10, 10}, 5, cv::Scalar(40), cv::FILLED);
    disc.at<uchar>(10, 10) = 90;  // a brighter spot that the threshold whitens
    const cv::Mat out = blinker.binarizeFilter(disc, 60, mean);
    for (int i = 0; i < disc.rows; ++i) {
        for (int j = 0; j < disc.cols; ++j) {
            const int v = disc.at<uchar>(i, j);
            const int expected = v == 40 ? 40 : 255;
            ASSERT_EQ(out.at<uchar>(i, j), expected) << i << "," << j;
        }
    }
    // The row scans meet the surround and, where they stop, the disc's edge.
    EXPECT_GT(mean, 130);
    EXPECT_LT(mean, 150);
}

// With threshold 0 the stored threshold of the active eye applies.
TEST(BlinkerBinarize, ZeroThresholdTakesTheActiveEyesThreshold) {
    Blinker blinker;
    blinker.threshold0 = 30;
    blinker.threshold1 = 70;
    int mean = 0;
    const cv::Mat enclosed = row({250, 50, 250});
    blinker.setActiveEye(WhichEyeLeft);
    EXPECT_EQ(values(blinker.binarizeFilter(enclosed, 0, mean)), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(blinker.threshold, 30);
    blinker.setActiveEye(WhichEyeRight);
    EXPECT_EQ(values(blinker.binarizeFilter(enclosed, 0, mean)), (std::vector<int>{255, 50, 255}));
    EXPECT_EQ(blinker.threshold, 70);
}

TEST(BlinkerBinarize, DegeneratePatchesGiveNoMeanAndNoCrash) {
    Blinker blinker;
    int mean = 5;
    EXPECT_TRUE(blinker.binarizeFilter(cv::Mat(), 10, mean).empty());
    EXPECT_EQ(mean, 0);
    EXPECT_TRUE(blinker.binarizeFilter(cv::Mat(3, 3, CV_8UC3, cv::Scalar::all(9)), 10, mean).empty());
    // One column: the row scans step onto nothing, so the mean has no samples.
    const cv::Mat column(5, 1, CV_8UC1, cv::Scalar(20));
    EXPECT_EQ(blinker.binarizeFilter(column, 100, mean).rows, 5);
    EXPECT_EQ(mean, 0);
}

// The 11 x 2 eyelid window: the median takes the upper middle value, rows 0-3,
// the last six rows and the last two columns become 200, row 4 keeps the patch.
TEST(BlinkerEyeLid, MedianWindowAndMargin) {
    const int rows = 20, cols = 8;
    cv::Mat stripes(rows, cols, CV_8UC1);
    for (int j = 0; j < cols; ++j) stripes.col(j).setTo(j % 2 ? 255 : 0);
    stripes.at<uchar>(4, 2) = 77;
    Blinker blinker;
    blinker.setActiveEye(WhichEyeLeft);
    const cv::Mat out = blinker.eyeLidFiter(stripes, 11, 2);
    ASSERT_EQ(out.size(), stripes.size());
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            int expected;
            if (i < 4 || i >= rows - 6 || j >= cols - 2) expected = 200;
            else if (i == 4) expected = stripes.at<uchar>(i, j);
            else expected = 255;  // 11 zeros and 11 whites: the upper middle is white
            ASSERT_EQ(out.at<uchar>(i, j), expected) << i << "," << j;
        }
    }

    // A thin dark line across a grey patch is removed.
    cv::Mat lined(20, 8, CV_8UC1, cv::Scalar(120));
    lined.row(9).setTo(0);
    EXPECT_EQ(blinker.eyeLidFiter(lined, 11, 2).at<uchar>(9, 3), 120);
}

TEST(BlinkerEyeLid, RecordsTheFirstMeanAndMinimumOfEachEye) {
    Blinker blinker;
    cv::Mat first(20, 8, CV_8UC1, cv::Scalar(100));
    first.at<uchar>(10, 2) = 40;  // inside the margin
    first.at<uchar>(0, 0) = 1;    // in the margin: not counted
    const cv::Mat second(20, 8, CV_8UC1, cv::Scalar(180));

    blinker.setActiveEye(WhichEyeRight);
    blinker.eyeLidFiter(first, 11, 2);
    // Inside: rows 4..13, columns 0..5 = 60 pixels, one of them 40.
    EXPECT_FLOAT_EQ(blinker.filterMean1, (59 * 100 + 40) / 60.0f);
    EXPECT_EQ(blinker.filterMin1, 40);
    EXPECT_EQ(blinker.filterMean0, 0);
    EXPECT_EQ(blinker.filterMin0, -1);

    blinker.eyeLidFiter(second, 11, 2);
    EXPECT_EQ(blinker.filterMin1, 40);

    blinker.setActiveEye(WhichEyeLeft);
    blinker.eyeLidFiter(second, 11, 2);
    EXPECT_FLOAT_EQ(blinker.filterMean0, 180.0f);
    EXPECT_EQ(blinker.filterMin0, 180);

    blinker.reset(WhichEyeLeft);
    EXPECT_EQ(blinker.filterMean1, 0);
    EXPECT_EQ(blinker.filterMin1, -1);
}

TEST(BlinkerEyeLid, SmallPatchesAndBadWindowsAreSafe) {
    Blinker blinker;
    // Smaller than the window: no median, all margin, nothing recorded.
    const cv::Mat tiny(5, 3, CV_8UC1, cv::Scalar(30));
    const cv::Mat out = blinker.eyeLidFiter(tiny, 11, 2);
    EXPECT_EQ(cv::countNonZero(out != 200), 0);
    EXPECT_EQ(blinker.filterMin0, -1);
    // A 1 x 1 window keeps every value (its median index stays in the window).
    const cv::Mat grey(6, 6, CV_8UC1, cv::Scalar(30));
    EXPECT_EQ(blinker.eyeLidFiter(grey, 1, 1).at<uchar>(2, 2), 30);
    EXPECT_TRUE(blinker.eyeLidFiter(grey, 0, 2).empty());
    EXPECT_TRUE(blinker.eyeLidFiter(cv::Mat(), 11, 2).empty());
}

// Blink scoring's band search: the darkest band of ten rows, and no reads past
// the row counts however far the last band lies.
TEST(BlinkerScoring, BandSearchStaysInItsRows) {
    Blinker blinker;
    std::vector<int> counts(38, 0);
    for (int r = 12; r < 22; ++r) counts[static_cast<size_t>(r)] = 5;
    EXPECT_EQ(blinker.firstBestDotsAreaIndex(counts), 12);
    EXPECT_EQ(blinker.firstBestDotsAreaIndex(std::vector<int>(38, 0)), 0);
    EXPECT_EQ(blinker.bestDotsAreaIndex(counts, 14), 12);
    EXPECT_EQ(blinker.bestDotsAreaIndex(counts, 1000), 1000);
    EXPECT_EQ(blinker.bestDotsAreaIndex(std::vector<int>(3, 1), 2), 0);
    EXPECT_EQ(blinker.areaScore(counts, 0), 50);

    cv::Mat eye(30, 60, CV_8UC1, cv::Scalar(200));
    cv::circle(eye, {30, 15}, 8, cv::Scalar(30), cv::FILLED);
    EXPECT_EQ(blinker.getEyeBlinkScore(WhichEyeLeft, eye), 10);  // first call: the reference itself
    EXPECT_FALSE(blinker.firstScore0);
    EXPECT_EQ(blinker.getEyeBlinkScore(WhichEyeRight, cv::Mat()), 0);
}
