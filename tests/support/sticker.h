// The head sticker as the head-pose tests and benchmark model it.
#pragma once

#include "global.h"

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

}  // namespace kvtest
