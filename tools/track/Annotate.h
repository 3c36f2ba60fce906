// kvelta-track's annotated video: strips, irises, corners, nose and state
// drawn on a copy of each input frame.
#pragma once

#include "TrackRecord.h"

#include <opencv2/core.hpp>

namespace kvtrack {

// Draws the frame's values on `frame` (BGR, the input frame).
void annotateFrame(cv::Mat& frame, const FrameValues& v);

}  // namespace kvtrack
