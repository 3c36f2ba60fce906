/*
 * Converts between camera-frame pixels, screen fractions, screen points and centimetres, and
 * solves the eye-geometry triangles with the laws of cosines and sines, reading frame size, field
 * of view, screen size and camera offset from Settings. The cm/point conversions share one atomic
 * point density, written by ILsetPointDensity and read with relaxed order, so a reader sees either
 * the old or the new value, never a torn one. The statistics functions work in single precision:
 * the array ones take a pointer and count, the vector ones a std::vector, and empty input yields
 * NaN, except the movement, which yields 0.
 */
#include "SharedMath.h"

#include "3Dfunctions.h"
#include "Settings.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace {

// The point density, cm per screen point: set from the host's thread
// (ILinitWithParameters), read on the frame thread.
std::atomic<float> interpreterPointDensity{0.0f};

// Returned by the averages and deviations when there is nothing to average.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// --- Angles and distances ----------------------------------------------------------

KVPoint_<double> calculateAngleOfPointInFrame(KVPoint_<float> p) {
    const int hw = Settings::frameDimensions.width / 2;
    const int hh = Settings::frameDimensions.height / 2;
    const float fx = Settings::fieldOfView.x;
    const float fy = Settings::fieldOfView.y;
    // Scales the pixel offset from the centre so the half side maps to tan(fov/2), then converts
    // back to an angle: with width 640 (hw 320) and fov 1.0 rad, x 480 gives atan(160 * 0.546 /
    // 320) = atan(0.273) ≈ 0.267 rad. The centre gives 0 and the frame edge gives half the field
    // of view.
    const float ax = std::atan((p.x - static_cast<float>(hw)) * std::tan(fx / 2.0f) / static_cast<float>(hw));
    const float ay = std::atan((p.y - static_cast<float>(hh)) * std::tan(fy / 2.0f) / static_cast<float>(hh));
    return KVPoint_<double>(ax, ay);
}

KVPoint_<double> calculateVectorFromPercentageOnScreen(KVPoint_<double> q) {
    const KVSize_<int>& D = Settings::deviceDimensions;
    const KVPoint_<double> pointCm =
        pointOnDeviceToCmOnDevice(KVPoint_<double>(q.x * D.width, q.y * D.height));
    // The centre uses integer halves of the device size, so an odd width such as 375 points puts
    // it at 187, not 187.5.
    const KVPoint_<double> centreCm = pointOnDeviceToCmOnDevice(KVPoint_<double>(D.width / 2, D.height / 2));
    const KVPoint_<float>& camera = Settings::cameraLocationOnDevice;
    // The camera offset is taken from the screen centre, so adding it to the centre gives the
    // camera's position and the difference is relative to the camera.
    return KVPoint_<double>(pointCm.x - (centreCm.x + camera.x), pointCm.y - (centreCm.y + camera.y));
}

float calculateEdgeInFrontOfAngle(float angle, float side1, float side2) {
    // cos is computed in float and the squares in double; sides 3 and 4 at pi/2 give a product
    // near 0 and an edge near 5.
    const float product = 2.0f * side1 * side2 * std::cos(angle);
    const double s1 = side1;
    const double s2 = side2;
    return static_cast<float>(std::sqrt(s1 * s1 + s2 * s2 - static_cast<double>(product)));
}

float calculateAngleInFrontOfEdge(float side, float edge, float angle) {
    // An edge of 0 also yields NaN, through a division by zero before asin.
    return std::asin(side * std::sin(angle) / edge);
}

KVPoint_<double> calculateAnglesInFrontOfEdge(KVPoint_<double> sides, KVPoint_<double> angles, Vertex3D v) {
    // Dropping y (then x) solves the x angle in the x-z plane and the y angle in the y-z plane as
    // two independent triangles.
    const float xzLength = static_cast<float>(Vector3DMagnitude(Vertex3DMake(v.x, 0.0, v.z)));
    const float yzLength = static_cast<float>(Vector3DMagnitude(Vertex3DMake(0.0, v.y, v.z)));
    const float ex = calculateEdgeInFrontOfAngle(static_cast<float>(angles.x), static_cast<float>(sides.x), xzLength);
    const float ey = calculateEdgeInFrontOfAngle(static_cast<float>(angles.y), static_cast<float>(sides.y), yzLength);
    return KVPoint_<double>(calculateAngleInFrontOfEdge(static_cast<float>(sides.x), ex, static_cast<float>(angles.x)),
                            calculateAngleInFrontOfEdge(static_cast<float>(sides.y), ey, static_cast<float>(angles.y)));
}

double getObtuseAngle(double a) {
    const double pi = 3.14159265359;
    const double halfPi = 1.570796326795;
    // Example: 0.5 gives pi - 0.5 ≈ 2.64, -0.5 gives -pi + 0.5 ≈ -2.64; values already at or
    // beyond ±pi/2 pass through.
    if (a >= 0.0) return a < halfPi ? pi - a : a;
    return a > -halfPi ? -pi - a : a;
}

KVPoint_<float> lineFromTwoPoints(KVPoint_<float> a, KVPoint_<float> b) {
    const float dx = a.x - b.x;
    // Example: a = (0, 1), b = (2, 5) gives dx -2, slope (1 - 5) / -2 = 2 and intercept (5*0 -
    // 1*2) / -2 = 1.
    return KVPoint_<float>((a.y - b.y) / dx, (b.y * a.x - a.y * b.x) / dx);
}

int sign(float v) {
    if (v > 0.0f) return 1;
    if (v < 0.0f) return -1;
    return 0;
}

// Divides by the density, so before it is set (density 0) the result is ±infinity, or NaN for 0
// cm.
float cmOnDeviceToPointsOnDevice(float cm) { return cm / interpreterPointDensity.load(std::memory_order_relaxed); }

KVPoint_<double> pointOnDeviceToCmOnDevice(KVPoint_<double> p) {
    const double density = interpreterPointDensity.load(std::memory_order_relaxed);
    // The inverse of cmOnDeviceToPointsOnDevice; with density 0 every point maps to (0, 0).
    return KVPoint_<double>(p.x * density, p.y * density);
}

float vectorMagnitude(KVPoint_<float> p) {
    const double x = p.x;
    const double y = p.y;
    return static_cast<float>(std::sqrt(x * x + y * y));
}

void ILsetPointDensity(float cmPerPoint) { interpreterPointDensity.store(cmPerPoint, std::memory_order_relaxed); }
float ILgetPointDensity() { return interpreterPointDensity.load(std::memory_order_relaxed); }

// --- Statistics ------------------------------------------------------------------------

float findAverageInArray(const float* a, int n) {
    if (a == nullptr || n < 1) return kNaN;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += a[i];
    return sum / static_cast<float>(n);
}

float findStandardDeviationInArray(const float* a, int n, float mean) {
    if (a == nullptr || n < 1) return kNaN;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float d = a[i] - mean;
        sum += d * d;
    }
    // Divides by n, not n - 1; a single value gives 0.
    return std::sqrt(sum / static_cast<float>(n));
}

float findMovementInArray(const float* a, int n) {
    if (a == nullptr || n < 1) return 0.0f;
    // Outliers are judged against the mean and deviation of all n values, the outliers included.
    const float mean = findAverageInArray(a, n);
    const float deviation = findStandardDeviationInArray(a, n, mean);
    float max = a[0];
    float min = a[0];
    int maxIndex = 0;
    int minIndex = 0;
    for (int i = 0; i < n; ++i) {
        // Values more than 1.5 deviations above the mean are outliers.
        const bool takesPart = 1.5 * static_cast<double>(deviation) > static_cast<double>(a[i] - mean);
        if (!takesPart) continue;
        if (a[i] > max) {
            max = a[i];
            maxIndex = i;
        } else if (a[i] < min) {
            min = a[i];
            minIndex = i;
        }
    }
    // Example: 1, 3, 2 (mean 2, deviation ≈0.816, limit ≈1.22) all take part; max 3 at index 1
    // comes after min 1 at index 0, so the result is 3 - 1 = 2.
    return maxIndex < minIndex ? min - max : max - min;
}

KVPoint_<float> findAverageInVector(const std::vector<KVPoint_<float>>& v) {
    if (v.empty()) return KVPoint_<float>(kNaN, kNaN);
    KVPoint_<float> sum;
    for (const KVPoint_<float>& p : v) sum += p;
    const float n = static_cast<float>(v.size());
    return KVPoint_<float>(sum.x / n, sum.y / n);
}

KVPoint_<float> findStandardDeviationInVector(const std::vector<KVPoint_<float>>& v, KVPoint_<float> mean) {
    if (v.empty()) return KVPoint_<float>(kNaN, kNaN);
    float sx = 0.0f;
    float sy = 0.0f;
    for (const KVPoint_<float>& p : v) {
        sx += (p.x - mean.x) * (p.x - mean.x);
        sy += (p.y - mean.y) * (p.y - mean.y);
    }
    const float n = static_cast<float>(v.size());
    // Each axis is its own population deviation; the vector is not treated as a 2-D spread.
    return KVPoint_<float>(std::sqrt(sx / n), std::sqrt(sy / n));
}
