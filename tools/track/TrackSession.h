// kvelta-track as the core's host: it sets the pipeline up with a webcam-like
// device profile, hands every frame over as an NV12 buffer with a monotonic
// time stamp, restarts detection after a loss or a failed detection, and
// reads each frame's values back in pixels of the input frame.
#pragma once

#include "FrameGeometry.h"
#include "TrackOptions.h"
#include "TrackRecord.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

struct QPEXResult;

namespace kvtrack {

// The device the core is told about: a laptop's screen with a webcam above
// it. The webcam sees 70 degrees across its longer side; the shorter side's
// angle follows from the frame's proportions.
struct DeviceProfile {
    cv::Size screenPoints{900, 1440};   // portrait, points
    double cmPerPoint = 0.0198;         // about 128 points per inch
    double longerSideFovDegrees = 70.0;
    double cameraAboveScreenCentreCm = 9.5;
};

class TrackSession {
public:
    // Builds the pipeline for frames of `mapping`'s camera size and starts
    // detection. One session per process: the core's state is process-wide.
    // Throws std::runtime_error when the core refuses the set-up or the frame
    // size.
    TrackSession(const FrameMapping& mapping, const TrackOptions& options, const DeviceProfile& device = {});
    ~TrackSession();
    TrackSession(const TrackSession&) = delete;
    TrackSession& operator=(const TrackSession&) = delete;

    // Runs one input frame through the core. `index` and `timeMs` label it.
    FrameValues process(const cv::Mat& picture, long index, double timeMs);

private:
    void readEyes(FrameValues& v, const QPEXResult& r) const;

    FrameMapping mapping_;
    TrackOptions options_;
    std::vector<uint8_t> nv12_;
    long lastStampMs_ = -1;
};

}  // namespace kvtrack
