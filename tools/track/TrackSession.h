// kvelta-track as a host of the engine: the engine runs in camera mode with
// a webcam-like device profile, its camera being kvelta-track's own input
// reader, which feeds it every frame as an NV12 buffer with the input's time
// stamp (none dropped). The engine restarts detection after a loss, a hold or
// a failed detection (automatic start, unless --no-restart); its results are
// taken on kvelta-track's thread, which runs the engine's loop after each
// frame and ticks its display link once per frame, and read back in pixels
// of the input frame.
#pragma once

#include "FrameGeometry.h"
#include "TrackOptions.h"
#include "TrackRecord.h"

#include <kvelta/QPEX.h>
#include <kvelta/platform/HostConfig.h>

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KVeltaEngine;
namespace kvelta::platform {
class EventLoop;
}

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

class FedFrameSource;

// The values of one result, read as kvelta-track reports them (also the
// direct path's reading, for comparisons).
void readFrameValues(const QPEXUpdate& update, const FrameMapping& mapping, bool alerts, FrameValues& v);

// What the core's drift guard concluded between two readings of its counts
// taken around one frame ("ended", "agreed", "undecided"), if a check ended.
std::optional<std::string> driftGuardVerdict(const kvelta::DriftGuardCounts& before,
                                             const kvelta::DriftGuardCounts& after);

// The device geometry the engine is given for frames of `mapping`.
kvelta::platform::HostConfig hostConfigFor(const FrameMapping& mapping, const DeviceProfile& device);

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
    // A frame of another size than the one before is laid out for its own
    // size (same orientation and zoom) and reaches the engine at that size,
    // which the engine takes as its file camera takes a video's change of
    // size: the core detects again. Its values are in its own pixels.
    FrameValues process(const cv::Mat& picture, long index, double timeMs);

private:
    class Gestures;

    FrameMapping mapping_;
    TrackOptions options_;
    // The frame as the core takes it, and the working images on the way:
    // kept from frame to frame and written over.
    CameraFrameWork cameraWork_;
    cv::Mat i420_;
    std::vector<uint8_t> nv12_;
    long lastStampMs_ = -1;
    std::shared_ptr<kvelta::platform::EventLoop> loop_;
    FedFrameSource* source_ = nullptr;  // owned by the engine's controller
    std::unique_ptr<Gestures> gestures_;
    std::unique_ptr<KVeltaEngine> engine_;
    std::optional<QPEXUpdate> result_;  // this frame's result, from the engine's loop
};

}  // namespace kvtrack
