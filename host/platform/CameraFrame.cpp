#include "CameraFrame.h"

#include "SerialLoops.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kvelta::platform {

std::size_t nv12Size(int width, int height) {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return 0;
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2;
}

bool bgrToNv12(const cv::Mat& bgr, std::vector<uint8_t>& out) {
    cv::Mat i420;
    return bgrToNv12(bgr, out, i420);
}

bool bgrToNv12(const cv::Mat& bgr, std::vector<uint8_t>& out, cv::Mat& i420) {
    const std::size_t bytes = bgr.type() == CV_8UC3 ? nv12Size(bgr.cols, bgr.rows) : 0;
    if (bytes == 0) {
        out.clear();
        return false;
    }
    // I420 holds the luma plane, then the Cb plane, then the Cr plane; NV12
    // interleaves the two chroma planes.
    if (!i420.isContinuous()) i420.release();  // the planes are read as one buffer
    runWithSerialLoops([&] { cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420); });
    const std::size_t luma = static_cast<std::size_t>(bgr.cols) * static_cast<std::size_t>(bgr.rows);
    const std::size_t quarter = luma / 4;
    out.resize(bytes);
    const uint8_t* src = i420.ptr<uint8_t>();
    std::copy(src, src + luma, out.begin());
    const uint8_t* cb = src + luma;
    const uint8_t* cr = cb + quarter;
    uint8_t* uv = out.data() + luma;
    for (std::size_t i = 0; i < quarter; ++i) {
        uv[2 * i] = cb[i];
        uv[2 * i + 1] = cr[i];
    }
    return true;
}

cv::Mat nv12ToBgr(const uint8_t* nv12, int width, int height) {
    if (nv12 == nullptr || nv12Size(width, height) == 0) return {};
    // The buffer is read as one image of height x 3/2 rows, which must fit an int.
    if (static_cast<int64_t>(height) * 3 / 2 > std::numeric_limits<int>::max()) return {};
    const cv::Mat yuv(height * 3 / 2, width, CV_8UC1, const_cast<uint8_t*>(nv12));
    cv::Mat bgr;
    runWithSerialLoops([&] { cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12, 3); });
    return bgr;
}

cv::Mat evenSides(const cv::Mat& image) {
    const int width = image.cols & ~1;
    const int height = image.rows & ~1;
    if (width < 2 || height < 2) return {};
    return image(cv::Rect(0, 0, width, height));
}

cv::Size cameraSizeOf(cv::Size picture) {
    const int longer = std::max(picture.width, picture.height) & ~1;
    const int shorter = std::min(picture.width, picture.height) & ~1;
    if (longer < 2 || shorter < 2) return {};
    return {longer, shorter};
}

cv::Mat cameraLayoutOf(const cv::Mat& picture) {
    if (picture.empty() || cameraSizeOf(picture.size()).empty()) return {};
    const cv::Mat even = evenSides(picture);
    if (isPortrait(picture.size())) {
        cv::Mat turned;
        cv::rotate(even, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
        return turned;
    }
    return even.isContinuous() ? even : even.clone();
}

cv::Mat cameraLayoutView(const cv::Mat& picture, cv::Mat& turned) {
    if (picture.empty() || cameraSizeOf(picture.size()).empty()) return {};
    const cv::Mat even = evenSides(picture);
    if (!isPortrait(picture.size())) return even;
    cv::rotate(even, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    return turned;
}

cv::Rect cameraRectToPicture(const cv::Rect& r, cv::Size picture) {
    if (!isPortrait(picture)) return r;
    // The first pixel and the last one map onto the corners of the picture's
    // rectangle: (x, y) onto its top-right, (x + width - 1, y + height - 1)
    // onto its bottom-left.
    const int lastRow = (picture.width & ~1) - 1;
    return {lastRow - (r.y + r.height - 1), r.x, r.height, r.width};
}

cv::Size orientedSize(cv::Size camera, int orientation) {
    if (!isOrientation(orientation)) return {};
    return (orientation == 1 || orientation == 3) ? cv::Size(camera.height, camera.width) : camera;
}

cv::Mat orientedFromCamera(const cv::Mat& camera, int orientation) {
    if (camera.empty() || !isOrientation(orientation)) return {};
    cv::Mat out;
    switch (orientation) {
    case 1: cv::transpose(camera, out); break;
    case 2: cv::flip(camera, out, 0); break;
    case 3:
        cv::transpose(camera, out);
        cv::flip(out, out, -1);  // around both axes
        break;
    default: cv::flip(camera, out, 1); break;
    }
    return out;
}

cv::Mat cameraFromOriented(const cv::Mat& oriented, int orientation) {
    if (oriented.empty() || !isOrientation(orientation)) return {};
    // Each turn is its own inverse: a transposition, a mirroring, or both
    // together with the half turn.
    return orientedFromCamera(oriented, orientation);
}

}  // namespace kvelta::platform
