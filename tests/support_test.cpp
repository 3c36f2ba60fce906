// Checks the test helpers themselves: the reference rows are in the
// repository, the fetched stills they name are readable, and the NV12
// conversion round-trips a real face frame.
#include "testdata.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

TEST(TestSupport, ReferenceRowsComeWithTheRepository) {
    const auto refs = kvtest::loadIrisReferences();
    ASSERT_EQ(refs.size(), 40u) << kvtest::fixturePath("iris-reference.csv");
}

TEST(TestSupport, ReferenceStillsAreReadable) {
    const auto refs = kvtest::loadIrisReferences();
    ASSERT_FALSE(refs.empty());
    for (const auto& r : refs) {
        if (r.frame >= 0) continue;  // stills only: videos are read by the module tests
        KVTEST_REQUIRE_DATA(r.source);
        const cv::Mat img = kvtest::readImage(r.source);
        EXPECT_FALSE(img.empty()) << r.source << " is present but unreadable";
    }
}

TEST(TestSupport, Nv12RoundTripKeepsTheFrame) {
    KVTEST_REQUIRE_DATA("skimage/astronaut.png");
    const cv::Mat bgr = kvtest::readImage("skimage/astronaut.png");
    ASSERT_FALSE(bgr.empty());
    const kvtest::Nv12Frame nv12 = kvtest::toNv12(bgr, cv::Size(320, 240));
    ASSERT_EQ(nv12.data.size(), 320u * 240u * 3u / 2u);
    cv::Mat expected;
    cv::resize(bgr, expected, cv::Size(320, 240));
    const cv::Mat back = kvtest::nv12ToBgr(nv12);
    // Chroma subsampling blurs colour edges; the mean error stays small.
    EXPECT_LT(cv::norm(back, expected, cv::NORM_L1) / back.total() / 3.0, 6.0);
}
