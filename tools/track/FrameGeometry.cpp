/*
 * Implements the three-step mapping between an input frame and the core's oriented frame. ZoomMap
 * scales about the centre pixel. CameraLayout hands cropping, turning and orientation to the
 * platform functions and trims to the camera size. FrameMapping chains the two, so points and
 * rectangles come back as input pixels. The camera size is fixed at construction, so pictures must
 * have the size the layout was made for.
 */
#include "FrameGeometry.h"

#include <kvelta/platform/CameraFrame.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace kvtrack {

// A 640x480 frame has its centre at (319.5, 239.5); a zoom below 1 is raised to 1.
ZoomMap::ZoomMap(cv::Size frameSize, double zoom)
    : centre_((frameSize.width - 1) / 2.0, (frameSize.height - 1) / 2.0), zoom_(zoom < 1.0 ? 1.0 : zoom) {}

// With zoom 2 and centre x 319.5, original x 419.5 maps to 519.5; toOriginal undoes it.
cv::Point2d ZoomMap::toZoomed(cv::Point2d original) const { return centre_ + zoom_ * (original - centre_); }

cv::Point2d ZoomMap::toOriginal(cv::Point2d zoomed) const { return centre_ + (zoomed - centre_) * (1.0 / zoom_); }

cv::Mat ZoomMap::apply(const cv::Mat& frame) const {
    cv::Mat out;
    return apply(frame, out);
}

cv::Mat ZoomMap::apply(const cv::Mat& frame, cv::Mat& out) const {
    // For zoom 1 or an empty frame the input itself is returned and `out` is left untouched.
    if (zoom_ == 1.0 || frame.empty()) return frame;
    // The forward map original -> zoomed; warpAffine samples the original at
    // its inverse for every output pixel.
    const cv::Matx23d forward(zoom_, 0, (1 - zoom_) * centre_.x, 0, zoom_, (1 - zoom_) * centre_.y);
    // The translation (1-Z)c keeps the centre fixed: Z = 2 and c.x = 319.5 give -319.5.
    cv::warpAffine(frame, out, forward, frame.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// Only a frame taller than it is wide is portrait; a square frame gets 4.
int defaultOrientation(cv::Size frameSize) { return frameSize.height > frameSize.width ? 1 : 4; }

CameraLayout::CameraLayout(cv::Size pictureSize, int orientation)
    : picture_(pictureSize), orientation_(orientation) {
    const cv::Size camera = kvelta::platform::cameraSizeOf(pictureSize);
    W_ = camera.width;
    H_ = camera.height;
}

cv::Mat CameraLayout::cameraFrame(const cv::Mat& picture) const {
    // W_ is 0 when the picture gives no camera size, and the result is then empty.
    if (W_ == 0 || picture.empty()) return {};
    const cv::Mat camera = kvelta::platform::cameraLayoutOf(picture);
    if (camera.cols < W_ || camera.rows < H_) return {};
    if (camera.cols == W_ && camera.rows == H_) return camera;
    // An oversized layout is cropped at the top left and cloned, so the result is continuous.
    return camera(cv::Rect(0, 0, W_, H_)).clone();
}

cv::Mat CameraLayout::cameraFrame(const cv::Mat& picture, cv::Mat& turned) const {
    if (W_ == 0 || picture.empty()) return {};
    const cv::Mat camera = kvelta::platform::cameraLayoutView(picture, turned);
    if (camera.cols < W_ || camera.rows < H_) return {};
    // Returned as a view without a clone, so its rows may keep the picture's stride.
    return camera(cv::Rect(0, 0, W_, H_));
}

cv::Point2d CameraLayout::cameraToPicture(cv::Point2d c) const {
    return kvelta::platform::cameraToPicture(c, picture_);
}

cv::Point2d CameraLayout::virtualToPicture(cv::Point2d v) const {
    return cameraToPicture(kvelta::platform::orientedToCamera(v, cameraSize(), orientation_));
}

cv::Point2d CameraLayout::pictureToVirtual(cv::Point2d p) const {
    const cv::Point2d c = kvelta::platform::pictureToCamera(p, picture_);
    return kvelta::platform::cameraToOriented(c, cameraSize(), orientation_);
}

namespace {

// The rectangle of input pixels spanned by two mapped corner pixels, `pixel`
// input pixels to a core pixel.
cv::Rect2d spanned(const cv::Point2d& a, const cv::Point2d& b, double pixel) {
    const double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const double x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
    // Adding one pixel's extent covers the last pixel: corners at 100 and 109.5 with pixel 0.5
    // give width 10.
    return {x0, y0, x1 - x0 + pixel, y1 - y0 + pixel};
}

}  // namespace

cv::Rect2d FrameMapping::cameraRectToOriginal(const cv::Rect2d& r) const {
    // Turning or mirroring may swap the mapped corners; spanned takes the minimum and maximum of
    // each coordinate.
    return spanned(cameraToOriginal({r.x, r.y}), cameraToOriginal({r.x + r.width - 1, r.y + r.height - 1}),
                   lengthToOriginal(1.0));
}

cv::Rect2d FrameMapping::rectToOriginal(const cv::Rect2d& r) const {
    // One core pixel is lengthToOriginal(1) input pixels.
    return spanned(toOriginal({r.x, r.y}), toOriginal({r.x + r.width - 1, r.y + r.height - 1}), lengthToOriginal(1.0));
}

}  // namespace kvtrack
