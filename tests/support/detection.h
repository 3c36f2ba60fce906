// Set-up shared by the detection tests and benchmarks: the device the
// pipeline's set-up describes to face detection, and the image the Haar
// cascades scan.
#pragma once

#include <opencv2/core.hpp>

namespace kvtest {

// What the pipeline's set-up gives detection for a landscape camera frame of
// `camera`: a typical device's geometry (768 x 1024 points, camera at
// (0, -11) cm, field of view 42.07 x 59.96 degrees, portrait held upside
// down), the default body measures, the search tables, the alert logic's
// frame size and a reset nose seeker.
void configureDetectionDevice(cv::Size camera);

// The detection image of face detection: the grey frame halved when its
// longer side exceeds 640, contrast-enhanced, tone-mapped and framed by a
// black border of a quarter of its longer side. `border` and `reduction`
// tell how a frame point maps into it: p * reduction + border.
cv::Mat detectionImage(const cv::Mat& bgr, int* border = nullptr, double* reduction = nullptr);

}  // namespace kvtest
