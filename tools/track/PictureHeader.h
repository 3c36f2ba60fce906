// The size a picture file's header gives, read without decoding the picture,
// for the formats whose header states it in a few bytes: PNG, JPEG, BMP,
// WebP and the Netpbm family (PBM, PGM, PPM, PAM). kvelta-track refuses a
// picture larger than the core takes before it decodes it, instead of after
// spending the memory and time of the whole picture.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>

namespace kvtrack {

// The width and height the file's header gives; nothing for another format,
// or a header cut short or not understood (decoding then decides).
std::optional<cv::Size> pictureSizeFromHeader(const std::string& path);

}  // namespace kvtrack
