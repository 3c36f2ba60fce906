/*
 * Places pictures in the camera frames a device in any orientation delivers, and reads even-sided
 * frames from clips. makeDeviceFrame scales and crops a picture into the upright view, records the
 * mapping toUpright applies, then turns that view into camera layout and NV12, in that order.
 */
#include "frames.h"

#include "platform/CameraFrame.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace kvtest {

namespace {

cv::Size landscape(cv::Size s) { return s.width >= s.height ? s : cv::Size(s.height, s.width); }

}  // namespace

cv::Size uprightSize(cv::Size cameraSize, int orientation) {
    const cv::Size c = landscape(cameraSize);
    // Orientations 1 and 3 transpose the landscape size: 1280 x 720 gives 720 x 1280.
    return (orientation == 1 || orientation == 3) ? cv::Size(c.height, c.width) : c;
}

cv::Mat cameraFrameFromUpright(const cv::Mat& upright, int orientation) {
    return kvelta::platform::cameraFromOriented(upright, orientation);
}

cv::Mat uprightFromCameraFrame(const cv::Mat& camera, int orientation) {
    return kvelta::platform::orientedFromCamera(camera, orientation);
}

cv::Point2d DeviceFrame::toUpright(cv::Point2d p) const {
    return cv::Point2d(p.x * scale.x - offset.x, p.y * scale.y - offset.y);
}

DeviceFrame makeDeviceFrame(const cv::Mat& picture, int orientation, cv::Size cameraSize) {
    DeviceFrame f;
    f.orientation = orientation;
    if (picture.empty() || !kvelta::platform::isOrientation(orientation)) return f;
    const cv::Size view = uprightSize(cameraSize, orientation);
    // The larger ratio makes the picture cover the view: 640 x 480 into 720 x 1280 gives 2.667, so
    // 1707 x 1280 cropped from x = 493; std::max stops rounding from falling short of the view.
    const double cover = std::max(static_cast<double>(view.width) / picture.cols,
                                  static_cast<double>(view.height) / picture.rows);
    const cv::Size scaled(std::max(view.width, static_cast<int>(std::lround(picture.cols * cover))),
                          std::max(view.height, static_cast<int>(std::lround(picture.rows * cover))));
    cv::Mat resized;
    cv::resize(picture, resized, scaled, 0, 0, cv::INTER_LINEAR);
    const int left = (scaled.width - view.width) / 2;
    const int top = (scaled.height - view.height) / 2;
    f.upright = resized(cv::Rect(left, top, view.width, view.height)).clone();
    // Resizing by s moves a pixel centre p to (p + 0.5) s - 0.5; the crop
    // then moves it by (left, top).
    f.scale = cv::Point2d(static_cast<double>(scaled.width) / picture.cols,
                          static_cast<double>(scaled.height) / picture.rows);
    // Solves (p + 0.5) s - 0.5 - left = p s - offset per axis, with s the realised scale, not the
    // cover ratio.
    f.offset = cv::Point2d(left - 0.5 * f.scale.x + 0.5, top - 0.5 * f.scale.y + 0.5);
    f.camera = cameraFrameFromUpright(f.upright, orientation);
    f.nv12 = toNv12(f.camera);
    return f;
}

cv::Mat evenSides(const cv::Mat& picture) { return kvelta::platform::evenSides(picture).clone(); }

bool readEvenFrame(cv::VideoCapture& video, cv::Mat& picture) {
    if (!video.read(picture)) return false;
    picture = evenSides(picture);
    return true;
}

bool readEvenFrameAt(cv::VideoCapture& video, int frame, cv::Mat& picture) {
    // grab skips frames without decoding: frame 3 skips 0 to 2, then reads 3.
    for (int i = 0; i < frame; ++i)
        if (!video.grab()) return false;
    return readEvenFrame(video, picture);
}

}  // namespace kvtest
