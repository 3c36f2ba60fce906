// CameraStandIn: a camera for the project's own tests, where the machine has
// none (not installed, not exported).
//
// WHAT THIS REPRESENTS
//   A VideoCaptureSource that reads a camera's pictures from a function
//   instead of a V4L2 device, and is in all else that camera: live, its
//   frames stamped when read, late ones dropped in its mailbox, stale ones
//   dropped across a pause; its runs, threads and pauses are those of any
//   source.
//
// THREAD SAFETY
//   The function runs on the source's reading thread (and once in open(), on
//   the calling thread), one call at a time.
#pragma once

#include "FrameSource.h"

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>

namespace kvelta::platform {

class CameraStandIn {
public:
    // One BGR picture a call; false (or an empty picture) when the camera
    // gives none, which the source takes as a device's failed read.
    using Grab = std::function<bool(cv::Mat& bgr)>;

    // The source, named `name`, to be opened as any other (open() fails
    // when the first picture does not come).
    static std::unique_ptr<VideoCaptureSource> make(std::string name, Grab grab);
};

}  // namespace kvelta::platform
