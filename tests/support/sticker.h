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

}  // namespace kvtest
