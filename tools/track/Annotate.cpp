/*
 * Draws one frame's tracking values onto the frame in place. For each eye it draws the strip
 * rectangle, the iris circle with a cross at its centre, and the corner mark; then the nose mark;
 * then a one-line status text on a black box at the top left. A position with a non-finite
 * coordinate is skipped, so missing values draw nothing. Line thickness and text scale grow with
 * the frame's shorter side.
 */
#include "Annotate.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace kvtrack {

namespace {

// OpenCV colours in BGR order, matching the BGR frame: the strip is green, the iris red, the
// corner yellow and the nose magenta.
const cv::Scalar kStripColour(0, 200, 0);
const cv::Scalar kIrisColour(0, 0, 255);
const cv::Scalar kCornerColour(0, 255, 255);
const cv::Scalar kNoseColour(255, 0, 255);

bool finite(const cv::Point2d& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Drawing positions with a quarter-pixel grid (OpenCV's shift), so that
// sub-pixel centres stay visible on small frames.
constexpr int kShift = 2;
// Scales by 4 and rounds, so the shift of 2 reads the result in quarter pixels: (10.3, 5.6)
// becomes (41, 22), drawn at (10.25, 5.5).
cv::Point fixedPoint(const cv::Point2d& p) {
    return {static_cast<int>(std::lround(p.x * (1 << kShift))), static_cast<int>(std::lround(p.y * (1 << kShift)))};
}

void drawEye(cv::Mat& out, const EyeValue& e, int thickness) {
    const cv::Rect2d& s = e.strip;
    // The far corner is x+width-1 because the strip covers pixels x..x+width-1.
    if (finite({s.x, s.y}) && std::isfinite(s.width) && std::isfinite(s.height) && s.width > 0 && s.height > 0)
        cv::rectangle(out, fixedPoint({s.x, s.y}), fixedPoint({s.x + s.width - 1, s.y + s.height - 1}), kStripColour,
                      thickness, cv::LINE_AA, kShift);
    if (e.iris && finite(e.iris->centre)) {
        const IrisValue& iris = *e.iris;
        // A diameter of 7 gives r 3.5, passed as 14 quarter pixels; a non-finite diameter falls
        // back to radius 1.
        const double r = std::isfinite(iris.diameter) ? std::max(1.0, iris.diameter / 2) : 1.0;
        cv::circle(out, fixedPoint(iris.centre), static_cast<int>(std::lround(r * (1 << kShift))), kIrisColour,
                   thickness, cv::LINE_AA, kShift);
        // Markers take no shift, so the centre is rounded to a whole pixel.
        cv::drawMarker(out, cv::Point(static_cast<int>(std::lround(iris.centre.x)),
                                      static_cast<int>(std::lround(iris.centre.y))),
                       kIrisColour, cv::MARKER_CROSS, 4 * thickness + 1, 1);
    }
    if (finite(e.corner))
        cv::drawMarker(out, cv::Point(static_cast<int>(std::lround(e.corner.x)), static_cast<int>(std::lround(e.corner.y))),
                       kCornerColour, cv::MARKER_TILTED_CROSS, 6 * thickness + 1, thickness);
}

}  // namespace

void annotateFrame(cv::Mat& frame, const FrameValues& v) {
    if (frame.empty()) return;
    // A 1920x1080 frame gives 1080/400 = 2; 640x480 gives 1, the minimum.
    const int thickness = std::max(1, std::min(frame.cols, frame.rows) / 400);
    const bool stale = v.state == StateHolding;
    if (v.left) drawEye(frame, *v.left, thickness);
    if (v.right) drawEye(frame, *v.right, thickness);
    if (v.nose && finite(*v.nose))
        cv::drawMarker(frame, cv::Point(static_cast<int>(std::lround(v.nose->x)), static_cast<int>(std::lround(v.nose->y))),
                       kNoseColour, cv::MARKER_DIAMOND, 6 * thickness + 1, thickness);

    char text[160];
    // The frame number, the state name, " / status" only when there is a status, and the time to
    // one decimal.
    std::snprintf(text, sizeof text, "%ld  %s%s%s  %.1f ms", v.frame, stateName(v.state),
                  v.status != StatusNone ? " / " : "", v.status != StatusNone ? statusName(v.status) : "", v.ms);
    // A shorter side of 1080 gives scale 1.5; 480 gives 0.67; the floor is 0.35.
    const double scale = std::max(0.35, std::min(frame.cols, frame.rows) / 720.0);
    // Green when tracked, orange while holding, red otherwise.
    const cv::Scalar colour = v.tracked() ? cv::Scalar(0, 220, 0) : (stale ? cv::Scalar(0, 200, 255) : cv::Scalar(0, 0, 255));
    int baseline = 0;
    const cv::Size box = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
    // The box is clipped to the frame and adds the baseline, so descenders sit inside it.
    cv::rectangle(frame, cv::Rect(0, 0, std::min(frame.cols, box.width + 6), std::min(frame.rows, box.height + baseline + 6)),
                  cv::Scalar(0, 0, 0), cv::FILLED);
    cv::putText(frame, text, cv::Point(3, box.height + 3), cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1, cv::LINE_AA);
}

}  // namespace kvtrack
