/*
 * Sets up the core's process-wide state for face detection on a given camera size, and rebuilds
 * with OpenCV the image the cascades scan. configureDetectionDevice writes Settings and
 * initialises the iris search tables, notifications and nose seeker, so it runs before detection
 * uses them. detectionImage needs none of that state: it only turns a BGR frame into the scanned
 * image and reports how frame points map into it.
 */
#include "detection.h"

#include "IrisSearch.h"
#include "NoseSeeker.h"
#include "Notification.h"
#include "Settings.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace kvtest {

namespace {
constexpr double kPi = 3.14159265359;
}  // namespace

void configureDetectionDevice(cv::Size camera) {
    KVDimensions dims;
    dims.device = KVSize_<int>(768, 1024);
    dims.frame = KVSize_<int>(camera.width, camera.height);
    dims.display = KVSize_<int>(768, 1024);
    // The camera offset is in centimetres. The two field-of-view angles are converted from degrees
    // to radians with the local kPi.
    Settings::setInitialSettings(dims, KVPoint_<float>(0.0f, -11.0f),
                                 KVPoint_<float>(static_cast<float>(42.07 * kPi / 180),
                                                 static_cast<float>(59.96 * kPi / 180)));
    Settings::setOrientation(OrientationPortraitFlipped);
    Settings::irisDiameterCm = 1.25f;
    Settings::eyeBallRadiusCm = 1.27f;
    Settings::distanceBetweenEyesCm = 6.5f;
    InitIrisSearch();
    NotificationInit();
    // The nose seeker takes its frame size from Settings, so this call has to come after
    // setInitialSettings has set those sizes from dims.frame.
    initNoseSeeker(OrientationPortrait, FSize{Settings::realFrameWidth, Settings::realFrameHeight});
}

cv::Mat detectionImage(const cv::Mat& bgr, int* border, double* reduction) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    double scale = 1.0;
    // Example: a 1280 x 720 frame has a longer side above 640, so it becomes 640 x 360 with
    // reduction 0.5. A 640 x 480 frame stays as it is.
    if (std::max(gray.cols, gray.rows) > 640) {
        cv::resize(gray, gray, cv::Size(gray.cols / 2, gray.rows / 2), 0, 0, cv::INTER_LINEAR);
        scale = 0.5;
    }
    cv::Mat dim, blurred, sharpened, enhanced;
    // The image is dimmed to 0.4, then unsharp-masked (1.4 times itself less a sigma-3 blur), then
    // multiplied by 9, with saturation at 255.
    gray.convertTo(dim, CV_8U, 0.4);
    cv::GaussianBlur(dim, blurred, cv::Size(0, 0), 3.0, 3.0, cv::BORDER_REFLECT_101);
    cv::addWeighted(dim, 1.4, blurred, -1.0, 0, sharpened);
    sharpened.convertTo(enhanced, CV_8U, 9.0);
    cv::Mat tone(1, 256, CV_8U);
    // Values below 200 pass unchanged. From 200 up, v^0.2 is scaled to meet 200 at 200, which
    // compresses the bright end: 255 maps to 209.
    for (int v = 0; v < 256; ++v)
        tone.at<uchar>(v) = static_cast<uchar>(
            v < 200 ? v : std::pow(double(v), 0.2) * (200.0 / std::pow(200.0, 0.2)));
    cv::LUT(enhanced, tone, enhanced);
    // Example: a 640 x 360 image gives p = 160, so the framed image is 960 x 680.
    const int p = std::max(enhanced.rows, enhanced.cols) / 4;
    cv::Mat framed;
    cv::copyMakeBorder(enhanced, framed, p, p, p, p, cv::BORDER_CONSTANT, cv::Scalar(0));
    if (border) *border = p;
    if (reduction) *reduction = scale;
    return framed;
}

}  // namespace kvtest
