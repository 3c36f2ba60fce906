/*
 * Makes seeded, reproducible grey pictures for the tracker tests: smooth noise from an upscaled
 * random grid, and a picture moved sub-pixel by an affine warp.
 */
#include "texture.h"

#include <opencv2/imgproc.hpp>

namespace kvtest {

cv::Mat smoothTexture(cv::Size size, uint64_t seed, int cell, double blurSigma) {
    cv::RNG rng(seed);
    // Two spare cells keep the upscaled grid at least `size`, so the crop below fits: width 100
    // with cell 8 gives 14 cells, 112 pixels.
    cv::Mat coarse(size.height / cell + 2, size.width / cell + 2, CV_32F);
    rng.fill(coarse, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat fine;
    cv::resize(coarse, fine, cv::Size(coarse.cols * cell, coarse.rows * cell), 0, 0, cv::INTER_CUBIC);
    if (blurSigma > 0) cv::GaussianBlur(fine, fine, cv::Size(0, 0), blurSigma);
    cv::normalize(fine, fine, 30, 220, cv::NORM_MINMAX);
    cv::Mat out;
    fine(cv::Rect(0, 0, size.width, size.height)).convertTo(out, CV_8U);
    return out;
}

cv::Mat shifted(const cv::Mat& grey, double dx, double dy) {
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::Mat out;
    cv::warpAffine(grey, out, m, grey.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

}  // namespace kvtest
