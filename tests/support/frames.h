// Real face frames as a device in any orientation delivers them.
//
// The camera always delivers a landscape frame (W x H, W >= H). A device held
// in orientation o (1..4, the value handed to QPEXProcess and to the frame
// store) sees the scene turned: the frame store reads camera pixels so that
// its oriented ("virtual") frame shows the scene upright. These helpers go
// the other way: from an upright picture to the camera frame (BGR, or the
// NV12 buffer a host hands the core) that the store will read back upright.
//
// The turns are the host layer's (platform/CameraFrame.h): virtual pixel
// (vx, vy) of orientation o is camera pixel (row, column)
//   o = 1: (vx, vy)              o = 3: (H-1-vx, W-1-vy)    portrait, H x W
//   o = 2: (H-1-vy, vx)          o = 4: (vy, W-1-vx)        landscape, W x H
#pragma once

#include "testdata.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace kvtest {

// Size of the upright (oriented) view for a camera frame of `cameraSize`
// (landscape; a portrait size is swapped first): H x W for o = 1, 3, W x H
// for o = 2, 4.
cv::Size uprightSize(cv::Size cameraSize, int orientation);

// The camera-layout frame that shows `upright` upright in orientation o.
// `upright` must have the oriented size. Empty for an orientation outside 1..4.
cv::Mat cameraFrameFromUpright(const cv::Mat& upright, int orientation);
// The upright view of a camera-layout frame in orientation o (the inverse).
cv::Mat uprightFromCameraFrame(const cv::Mat& camera, int orientation);

// A picture placed in a device frame.
struct DeviceFrame {
    int orientation = 0;
    cv::Mat upright;  // BGR, the oriented view the core should see
    cv::Mat camera;   // BGR, camera layout (W x H, landscape)
    Nv12Frame nv12;   // the camera frame as the host hands it to the core
    cv::Point2d scale{1, 1};    // picture pixels -> upright pixels, per axis
    cv::Point2d offset{0, 0};   // upright = picture * scale - offset, per axis
    // A point of the original picture (pixel centres at integers) in the
    // upright view.
    cv::Point2d toUpright(cv::Point2d p) const;
};

// Places an upright picture of any size in the camera frame of `cameraSize`
// (even sides, e.g. 1280 x 720) of a device in orientation o: the picture is
// scaled (bilinear) to cover the oriented view with its aspect ratio kept,
// centred, and what overflows is cropped. Empty frames for an empty picture
// or an orientation outside 1..4.
DeviceFrame makeDeviceFrame(const cv::Mat& picture, int orientation, cv::Size cameraSize);

// The top-left part of `picture` with even sides (an NV12 frame has no odd
// side), as a copy.
cv::Mat evenSides(const cv::Mat& picture);
// The next frame of `video`, cut to even sides; false at the end of the clip.
bool readEvenFrame(cv::VideoCapture& video, cv::Mat& picture);
// Frame `frame` (counted from 0) of a clip opened at its start, cut to even
// sides; false where the clip ends before it.
bool readEvenFrameAt(cv::VideoCapture& video, int frame, cv::Mat& picture);

}  // namespace kvtest
