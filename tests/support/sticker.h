// The head sticker as the head-pose tests and benchmark model it.
#pragma once

#include "global.h"

#include <opencv2/core.hpp>

namespace kvtest {

// The sticker's left, right and upper mark in head coordinates (cm): an
// equilateral triangle of 3 cm sides.
extern const KVPoint3D_<float> kStickerMarks[3];

// v rotated by `angle` (radians) about `axis` (made unit), Rodrigues'
// formula in double precision.
KVPoint3D_<float> rotate(const KVPoint3D_<float>& v, double angle, KVPoint3D_<float> axis);

// A head pose: the head turned by `angle` (radians) about `axis`, then moved
// by `t` (cm, camera coordinates).
struct StickerPose {
    double angle = 0;
    KVPoint3D_<float> axis{0, 1, 0};
    KVPoint3D_<float> t;
    KVPoint3D_<float> apply(const KVPoint3D_<float>& head) const { return rotate(head, angle, axis) + t; }
    KVPoint3D_<float> toHead(const KVPoint3D_<float>& cam) const { return rotate(cam - t, -angle, axis); }
};

// Where the camera point X lands in the picture, in pixels from the image
// centre, for the scale s = tan(fov / 2) / width the head pose takes.
inline KVPoint_<float> imageOffset(const KVPoint3D_<float>& X, float s) {
    return KVPoint_<float>(X.x / (2 * s * X.z), X.y / (2 * s * X.z));
}

// Paints the marks of the sticker at `pose` into `img` (8-bit, one or three
// channels) as the camera sees them: each pixel's ray meets the sticker's
// plane (the head's z = 0 plane), and where that point lies within 0.75 cm of
// a mark whose `drawn` entry is set the pixel darkens towards 50, in
// proportion to the share of its 4 x 4 sub-samples on the mark. `s` is the
// camera scale tan(fov / 2) / width and `centre` the image centre, as the
// head pose takes them.
void drawStickerMarks(cv::Mat& img, const StickerPose& pose, float s, KVPoint_<float> centre, const bool drawn[3]);

}  // namespace kvtest
