// Textured grey pictures for the trackers' tests: a smooth random texture and
// the same picture moved by a sub-pixel amount.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

namespace kvtest {

// A smooth random texture of `size`, luma 30..220: uniform noise on a grid of
// `cell` pixels, upscaled (bicubic), then blurred with `blurSigma` (none for
// 0). The same seed gives the same picture.
cv::Mat smoothTexture(cv::Size size, uint64_t seed, int cell, double blurSigma = 0);

// The picture moved by (dx, dy), sub-pixel by bilinear interpolation, the
// border reflected.
cv::Mat shifted(const cv::Mat& grey, double dx, double dy);

}  // namespace kvtest
