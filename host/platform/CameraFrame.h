// CameraFrame: a BGR picture made into the frame a host hands the core, and
// the way the core's oriented view of that frame relates to it.
//
// WHAT THIS MODULE REPRESENTS
//   The one place that turns pictures into camera frames and back, for the
//   frame sources, the tools, the tests and the benchmarks:
//   - Pixels. A BGR image becomes one packed NV12 buffer (the luma plane, then
//     one plane of interleaved Cb, Cr at half size in both directions) through
//     OpenCV's BGR-to-I420 conversion: BT.601 video range (white 235, black
//     16), its fixed-point rounding, and each 2 x 2 block's chroma taken from
//     the block's top-left pixel. The way back is OpenCV's NV12-to-BGR
//     conversion, the one the core's frame store decodes with.
//   - Camera layout. A camera delivers landscape frames (width >= height)
//     with even sides: an odd last row or column of a picture is cut off,
//     and a portrait picture is turned a quarter turn counter-clockwise, as
//     a phone's sensor lies when the phone is held upright: camera pixel
//     (column, row) is picture pixel (w-1-row, column), w the picture's
//     even width. A turn, not a reflection, so that every orientation shows
//     a portrait picture as a mirror image, as it shows a landscape one (in
//     orientation 1 the portrait picture upright and mirrored left to
//     right): the library's left eye is the same eye of the person for
//     every shape of input.
//   - Orientation o (1..4, the device orientation a host hands QPEXProcess
//     and the frame store). The store shows the camera frame (W x H) turned:
//     pixel (vx, vy) of the oriented view is camera pixel (row, column)
//       o = 1: (vx, vy)              o = 3: (H-1-vx, W-1-vy)    view H x W
//       o = 2: (H-1-vy, vx)          o = 4: (vy, W-1-vx)        view W x H
//     so 1 shows the frame transposed, 3 transposed and turned half round,
//     2 mirrored top to bottom, 4 mirrored left to right.
//
// STATE
//   None: free functions of their arguments.
//
// THREAD SAFETY
//   Any thread; the functions share nothing. The pixel conversions run
//   OpenCV's parallel loops on the calling thread rather than in OpenCV's
//   thread pool: a frame is too small to gain from the pool, whose threads
//   would spin between one frame's conversion and the next.
#pragma once

#include "../KveltaExport.h"
#include "../QPEX.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvelta::platform {

// --- Pixels ------------------------------------------------------------------

// The bytes of a packed NV12 frame of width x height: width * height * 3 / 2;
// 0 for a size that has no NV12 frame (a side that is not positive and even).
KVELTA_EXPORT std::size_t nv12Size(int width, int height);

// Writes the packed NV12 buffer of `bgr` into `out`, resized to fit (so a
// caller can reuse one buffer).
// requires: `bgr` is 8-bit with 3 channels and has even, positive sides (any
// row stride). Otherwise false, and `out` is left empty.
KVELTA_EXPORT bool bgrToNv12(const cv::Mat& bgr, std::vector<uint8_t>& out);
// The same, converting by way of `i420`, the caller's working image, which is
// kept when it already has the size: a caller that converts frame after
// frame with the same `out` and `i420` allocates nothing per frame.
KVELTA_EXPORT bool bgrToNv12(const cv::Mat& bgr, std::vector<uint8_t>& out, cv::Mat& i420);

// The BGR image of a packed NV12 buffer of width x height, as the core's frame
// store decodes it (a new image). Empty for a null buffer, a size nv12Size
// gives 0 for, or a height whose buffer rows (height x 3/2) leave an int.
// requires: `nv12` holds nv12Size(width, height) bytes.
KVELTA_EXPORT cv::Mat nv12ToBgr(const uint8_t* nv12, int width, int height);

// The top-left part of `image` with even sides (a view of it, no copy). Empty
// when a side is below 2.
KVELTA_EXPORT cv::Mat evenSides(const cv::Mat& image);

// --- Camera layout -----------------------------------------------------------

// True for a picture taller than wide, which the camera layout turns.
inline bool isPortrait(cv::Size picture) { return picture.height > picture.width; }

// The size of the camera frame of a picture of `picture`'s size: landscape,
// even sides. Empty when the picture has a side below 2.
KVELTA_EXPORT cv::Size cameraSizeOf(cv::Size picture);

// The largest side of a picture (or video frame) the core takes: the core
// takes camera frames of at most kQPEXMaxFrameSide a side, and a picture's
// camera frame has even sides, so one side longer by an odd last row or
// column, which is cut off, still fits. The one limit the frame sources and
// the tools refuse pictures by.
constexpr int kMaxPictureSide = kQPEXMaxFrameSide + 1;

// True when both sides of `picture` are at most kMaxPictureSide.
inline bool withinPictureLimit(cv::Size picture) {
    return picture.width <= kMaxPictureSide && picture.height <= kMaxPictureSide;
}

// The camera frame of `picture`: an odd last row or column cut off, then
// turned a quarter turn counter-clockwise when portrait. Continuous (a copy
// where the picture's pixels are not laid out so). Empty when cameraSizeOf
// gives an empty size.
KVELTA_EXPORT cv::Mat cameraLayoutOf(const cv::Mat& picture);
// The same pixels without a copy where none is needed, for a caller that
// lays out frame after frame: a landscape picture's camera frame is a view
// of its pixels (any row stride); a portrait one's is turned into `turned`,
// the caller's working image, kept when it already has the size. Empty as
// cameraLayoutOf.
KVELTA_EXPORT cv::Mat cameraLayoutView(const cv::Mat& picture, cv::Mat& turned);

// A point of the camera frame of a picture of `picture`'s size (x = column,
// y = row) as a point of the picture, and back, computed in T (pixel centres
// at integers). The same point for a landscape picture.
template <typename T>
cv::Point_<T> cameraToPicture(cv::Point_<T> c, cv::Size picture) {
    if (!isPortrait(picture)) return c;
    const T lastRow = static_cast<T>((picture.width & ~1) - 1);  // of the camera frame
    return {lastRow - c.y, c.x};
}

template <typename T>
cv::Point_<T> pictureToCamera(cv::Point_<T> p, cv::Size picture) {
    if (!isPortrait(picture)) return p;
    const T lastRow = static_cast<T>((picture.width & ~1) - 1);
    return {p.y, lastRow - p.x};
}

// A rectangle of the camera frame (pixels x .. x + width - 1, y .. y +
// height - 1) as the rectangle of the same pixels of the picture (the
// rectangle as it is for a landscape picture).
KVELTA_EXPORT cv::Rect cameraRectToPicture(const cv::Rect& r, cv::Size picture);

// --- Orientation -------------------------------------------------------------

inline bool isOrientation(int o) { return o >= 1 && o <= 4; }

// The oriented view's size for a camera frame of `camera`: H x W for 1 and 3,
// W x H for 2 and 4. Empty for an orientation outside 1..4.
KVELTA_EXPORT cv::Size orientedSize(cv::Size camera, int orientation);

// The oriented view of a camera frame in orientation o (a new image), and the
// camera frame that shows `oriented` in orientation o (the inverse). Empty for
// an empty image or an orientation outside 1..4.
KVELTA_EXPORT cv::Mat orientedFromCamera(const cv::Mat& camera, int orientation);
KVELTA_EXPORT cv::Mat cameraFromOriented(const cv::Mat& oriented, int orientation);

// A point of the oriented view (x = vx, y = vy) as a point of the camera frame
// of size `camera` (x = column, y = row), and back, computed in T (pixel
// centres at integers). A point is returned as it is for an orientation
// outside 1..4.
template <typename T>
cv::Point_<T> orientedToCamera(cv::Point_<T> v, cv::Size camera, int orientation) {
    const T lastColumn = static_cast<T>(camera.width - 1);
    const T lastRow = static_cast<T>(camera.height - 1);
    switch (orientation) {
    case 1: return {v.y, v.x};
    case 2: return {v.x, lastRow - v.y};
    case 3: return {lastColumn - v.y, lastRow - v.x};
    case 4: return {lastColumn - v.x, v.y};
    default: return v;
    }
}

template <typename T>
cv::Point_<T> cameraToOriented(cv::Point_<T> c, cv::Size camera, int orientation) {
    const T lastColumn = static_cast<T>(camera.width - 1);
    const T lastRow = static_cast<T>(camera.height - 1);
    switch (orientation) {
    case 1: return {c.y, c.x};
    case 2: return {c.x, lastRow - c.y};
    case 3: return {lastRow - c.y, lastColumn - c.x};
    case 4: return {lastColumn - c.x, c.y};
    default: return c;
    }
}

}  // namespace kvelta::platform
