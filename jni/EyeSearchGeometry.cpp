// EyeSearchGeometry: the geometry shared by the eye-search modules. See
// EyeSearchGeometry.h.
#include "EyeSearchGeometry.h"

#include <algorithm>
#include <cmath>

using eyesearch::truncInt;

namespace {

constexpr double kDegreesPerRadian = 57.29577951307855;
constexpr double kPi = 3.14159265359;

}  // namespace

KVSize_<int> eyePatchSize(float dmax) {
    // A patch larger than a few thousand pixels can only come from a corrupt
    // record; no frame the core handles has an iris that size.
    if (!(dmax > 0.0f) || !std::isfinite(dmax) || dmax > 4096.0f) return {0, 0};
    const int width = 2 * (truncInt(2.0 * (0.7 * dmax + 0.5)) / 2);
    const int height = 2 * (truncInt(2.0 * (0.6 * dmax + 0.5)) / 2) + 6;
    return {width, height};
}

float eyeLineAngleDegrees(KVPoint_<float> left, KVPoint_<float> right, float fallback) {
    const float dx = left.x - right.x;
    const float dy = left.y - right.y;
    if (dx == 0.0f && dy == 0.0f) return fallback;
    const double angle = std::atan(dy / dx) * kDegreesPerRadian;  // +-90 for a vertical line
    return std::isfinite(angle) ? static_cast<float>(angle) : fallback;
}

float interEyeChange(float distanceNow, float distanceBefore, float angleChangeDegrees) {
    const double squared = static_cast<double>(distanceNow) * distanceNow +
                           static_cast<double>(distanceBefore) * distanceBefore -
                           2.0 * distanceNow * distanceBefore * std::cos(angleChangeDegrees * kPi / 180.0);
    return static_cast<float>(std::sqrt(std::max(0.0, squared)));
}
