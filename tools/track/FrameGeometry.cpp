#include "FrameGeometry.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace kvtrack {

ZoomMap::ZoomMap(cv::Size frameSize, double zoom)
    : centre_((frameSize.width - 1) / 2.0, (frameSize.height - 1) / 2.0), zoom_(zoom < 1.0 ? 1.0 : zoom) {}

cv::Point2d ZoomMap::toZoomed(cv::Point2d original) const { return centre_ + zoom_ * (original - centre_); }

cv::Point2d ZoomMap::toOriginal(cv::Point2d zoomed) const { return centre_ + (zoomed - centre_) * (1.0 / zoom_); }

cv::Mat ZoomMap::apply(const cv::Mat& frame) const {
    if (zoom_ == 1.0 || frame.empty()) return frame;
    // The forward map original -> zoomed; warpAffine samples the original at
    // its inverse for every output pixel.
    const cv::Matx23d forward(zoom_, 0, (1 - zoom_) * centre_.x, 0, zoom_, (1 - zoom_) * centre_.y);
    cv::Mat out;
    cv::warpAffine(frame, out, forward, frame.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

int defaultOrientation(cv::Size frameSize) { return frameSize.height > frameSize.width ? 1 : 4; }

CameraLayout::CameraLayout(cv::Size pictureSize, int orientation)
    : portrait_(pictureSize.height > pictureSize.width), orientation_(orientation) {
    const int longer = portrait_ ? pictureSize.height : pictureSize.width;
    const int shorter = portrait_ ? pictureSize.width : pictureSize.height;
    W_ = std::max(0, longer & ~1);
    H_ = std::max(0, shorter & ~1);
    if (W_ == 0 || H_ == 0) W_ = H_ = 0;
}

cv::Mat CameraLayout::cameraFrame(const cv::Mat& picture) const {
    if (W_ == 0 || picture.empty()) return {};
    cv::Mat camera;
    if (portrait_) cv::transpose(picture, camera);
    else camera = picture;
    if (camera.cols < W_ || camera.rows < H_) return {};
    cv::Mat even = camera(cv::Rect(0, 0, W_, H_));
    if (!even.isContinuous()) even = even.clone();
    return even;
}

namespace {

// The exchange the frame store applies: 1<->3, 2<->4.
int storeOrientation(int o) {
    switch (o) {
    case 1: return 3;
    case 2: return 4;
    case 3: return 1;
    default: return 2;
    }
}

}  // namespace

cv::Point2d CameraLayout::virtualToPicture(cv::Point2d v) const {
    double row = 0, col = 0;
    switch (storeOrientation(orientation_)) {
    case 1: row = H_ - 1 - v.x; col = W_ - 1 - v.y; break;
    case 2: row = v.y; col = W_ - 1 - v.x; break;
    case 3: row = v.x; col = v.y; break;
    default: row = H_ - 1 - v.y; col = v.x; break;
    }
    return portrait_ ? cv::Point2d(row, col) : cv::Point2d(col, row);
}

cv::Point2d CameraLayout::pictureToVirtual(cv::Point2d p) const {
    const double row = portrait_ ? p.x : p.y;
    const double col = portrait_ ? p.y : p.x;
    switch (storeOrientation(orientation_)) {
    case 1: return {H_ - 1 - row, W_ - 1 - col};
    case 2: return {W_ - 1 - col, row};
    case 3: return {row, col};
    default: return {col, H_ - 1 - row};
    }
}

cv::Rect2d FrameMapping::rectToOriginal(const cv::Rect2d& r) const {
    const cv::Point2d a = toOriginal({r.x, r.y});
    const cv::Point2d b = toOriginal({r.x + r.width - 1, r.y + r.height - 1});
    const double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const double x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
    const double pixel = lengthToOriginal(1.0);  // one core pixel in input pixels
    return {x0, y0, x1 - x0 + pixel, y1 - y0 + pixel};
}

void bgrToNv12(const cv::Mat& bgr, std::vector<uint8_t>& out) {
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const std::size_t lumaSize = static_cast<std::size_t>(bgr.cols) * bgr.rows;
    const std::size_t planeSize = lumaSize / 4;
    out.resize(lumaSize + 2 * planeSize);
    const uint8_t* src = i420.ptr<uint8_t>();
    std::copy(src, src + lumaSize, out.begin());
    const uint8_t* cb = src + lumaSize;
    const uint8_t* cr = cb + planeSize;
    uint8_t* uv = out.data() + lumaSize;
    for (std::size_t i = 0; i < planeSize; ++i) {
        uv[2 * i] = cb[i];
        uv[2 * i + 1] = cr[i];
    }
}

}  // namespace kvtrack
