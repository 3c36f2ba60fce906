// EyeSearchGeometry: the small geometry the two-eye search step, the
// eye-opening measurement and the eye-pair validation share, with the numeric
// helpers of those modules.
//
// STATE
//   None; the functions are pure.
//
// THREAD SAFETY
//   Any thread.
#pragma once

#include "global.h"

#include <limits>

// The eye-patch size for the larger iris diameter dmax: width
// 2 * (trunc(2 (0.7 dmax + 0.5)) / 2), height 2 * (trunc(2 (0.6 dmax + 0.5)) / 2) + 6.
// (0, 0) for a diameter that is not positive, not finite or implausibly large.
KVSize_<int> eyePatchSize(float dmax);

// Angle of the line from `left` to `right` in degrees (single-argument arc
// tangent, within +-90); `fallback` when the points coincide.
float eyeLineAngleDegrees(KVPoint_<float> left, KVPoint_<float> right, float fallback);

// Length of the difference between two inter-eye vectors given by their
// lengths and the angle between them in degrees (never a non-number).
float interEyeChange(float distance, float previousDistance, float angleChangeDegrees);

namespace eyesearch {

// Float to int by truncation toward zero, saturated to the int range; a
// non-number gives 0 (corrupt records must not reach undefined conversions).
inline int truncInt(double v) {
    if (!(v == v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

inline bool usable(const IrisData& eye) { return !eye.eyeLost && !eye.eyeClosed; }
inline bool bothUsable(const EyesData& eyes) { return usable(eyes.left) && usable(eyes.right); }

inline float distance(KVPoint_<float> a, KVPoint_<float> b) { return (a - b).magnitude(); }

}  // namespace eyesearch
