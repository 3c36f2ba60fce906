/*
 * Holds the storage of Settings' and PixcelToAngle's static members and the steps that derive one
 * from another. setInitialSettings keeps the portrait set-up values and fixes the real frame size.
 * setOrientation rebuilds the oriented members from those kept values, never from earlier oriented
 * ones, so repeated calls do not pile up swaps. PixcelToAngle reads frameDimensions and
 * camera_const, so its conversions mean something only after set and setOrientation have run.
 * Saved copies all these values and restore writes every one back.
 */
#include "Settings.h"

#include <algorithm>
#include <cmath>

KVPoint_<float> Settings::cameraLocationOnDevice;
KVPoint_<float> Settings::fieldOfView;
KVSize_<int> Settings::deviceDimensions;
KVSize_<int> Settings::displayWindowDimensions;
KVSize_<int> Settings::frameDimensions;
float Settings::pointDensity = 0.0f;
bool Settings::nonStrictMode = false;
KVDimensions Settings::initDimensions;
KVPoint_<float> Settings::initCamera;
KVPoint_<float> Settings::initFov;
int32_t Settings::cameraFps = 0;
int32_t Settings::realFrameWidth = DEFAULT_FRAME_WIDTH;
int32_t Settings::realFrameHeight = DEFAULT_FRAME_HEIGHT;
float Settings::irisDiameterCm = 0.0f;
float Settings::eyeBallRadiusCm = 0.0f;
float Settings::distanceBetweenEyesCm = 0.0f;
float Settings::u12_length = 0.0f;
float Settings::u23_length = 0.0f;
float Settings::circle_diameter = 0.0f;
std::pair<bool, KVPoint3D_<float>> Settings::calibration_point_at_start{false, KVPoint3D_<float>()};
Orientation Settings::currentOrientation = OrientationPortrait;
float Settings::frame_distorted_percent = 25.0f;

float PixcelToAngle::camera_const = 0.0f;
bool PixcelToAngle::camera_const_is_set = false;

void Settings::setInitialSettings(KVDimensions dims, KVPoint_<float> camera, KVPoint_<float> fov) {
    initDimensions = dims;
    initCamera = camera;
    initFov = fov;
    // The constant is set from dims.frame before setFrameSize runs. When setFrameSize then sees a
    // changed size, it recomputes the constant from the same longer side and the initFov just
    // stored, so the value is the same.
    PixcelToAngle::set(dims.frame, fov);
    setFrameSize(dims.frame.width, dims.frame.height);
}

bool Settings::setFrameSize(int width, int height) {
    if (width <= 0 || height <= 0) return false;
    // The order of the sides does not matter: 480 x 640 and 640 x 480 both give realFrameWidth 640
    // and realFrameHeight 480, and initDimensions.frame becomes (480, 640), portrait.
    const int longer = std::max(width, height);
    const int shorter = std::min(width, height);
    // This must be computed before the assignments below, since it compares against the size held
    // so far.
    const bool changed = longer != realFrameWidth || shorter != realFrameHeight;
    realFrameWidth = longer;
    realFrameHeight = shorter;
    initDimensions.frame = KVSize_<int>(realFrameHeight, realFrameWidth);
    // The constant is pixels per tangent unit of this camera: another capture
    // size of the same camera needs another constant.
    if (changed && PixcelToAngle::camera_const_is_set)
        PixcelToAngle::set(KVSize_<int>(realFrameWidth, realFrameHeight), initFov);
    return true;
}

bool Settings::setOrientation(Orientation o) {
    // Returning here leaves every member untouched, so an invalid orientation keeps the previous
    // oriented values in force.
    if (o < OrientationPortrait || o > OrientationLandscapeFlipped) return false;
    currentOrientation = o;
    const float cx = initCamera.x;
    const float cy = initCamera.y;
    const KVSize_<int>& D = initDimensions.device;
    const KVSize_<int>& F = initDimensions.frame;
    const KVSize_<int>& S = initDimensions.display;
    const bool portrait = o == OrientationPortrait || o == OrientationPortraitFlipped;
    // The camera position turns a quarter step per orientation: camera (1, 2) gives (2, -1) for 2,
    // (-1, -2) for 3 and (-2, 1) for 4. After the range check, the default case is reached only by
    // 4.
    switch (o) {
    case OrientationPortrait: cameraLocationOnDevice = KVPoint_<float>(cx, cy); break;
    case OrientationLandscape: cameraLocationOnDevice = KVPoint_<float>(cy, -cx); break;
    case OrientationPortraitFlipped: cameraLocationOnDevice = KVPoint_<float>(-cx, -cy); break;
    default: cameraLocationOnDevice = KVPoint_<float>(-cy, cx); break;
    }
    if (portrait) {
        fieldOfView = initFov;
        deviceDimensions = D;
        displayWindowDimensions = S;
        frameDimensions = F;
    } else {
        fieldOfView = KVPoint_<float>(initFov.y, initFov.x);
        deviceDimensions = KVSize_<int>(D.height, D.width);
        displayWindowDimensions = KVSize_<int>(S.height, S.width);
        frameDimensions = KVSize_<int>(F.height, F.width);
    }
    return true;
}

void Settings::setNonStrictMode(bool on) { nonStrictMode = on; }

// This captures the values at construction; restore writes exactly this set back, including the
// pixel-to-angle constant and its flag.
Settings::Saved::Saved()
    : cameraLocationOnDevice_(cameraLocationOnDevice), fieldOfView_(fieldOfView), initCamera_(initCamera),
      initFov_(initFov), deviceDimensions_(deviceDimensions), displayWindowDimensions_(displayWindowDimensions),
      frameDimensions_(frameDimensions), initDimensions_(initDimensions), pointDensity_(pointDensity),
      nonStrictMode_(nonStrictMode), realFrameWidth_(realFrameWidth), realFrameHeight_(realFrameHeight),
      irisDiameterCm_(irisDiameterCm), eyeBallRadiusCm_(eyeBallRadiusCm), distanceBetweenEyesCm_(distanceBetweenEyesCm),
      u12_length_(u12_length), u23_length_(u23_length), circle_diameter_(circle_diameter),
      calibration_point_at_start_(calibration_point_at_start), currentOrientation_(currentOrientation),
      frame_distorted_percent_(frame_distorted_percent), camera_const_(PixcelToAngle::camera_const),
      camera_const_is_set_(PixcelToAngle::camera_const_is_set) {}

void Settings::Saved::restore() const {
    cameraLocationOnDevice = cameraLocationOnDevice_;
    fieldOfView = fieldOfView_;
    initCamera = initCamera_;
    initFov = initFov_;
    deviceDimensions = deviceDimensions_;
    displayWindowDimensions = displayWindowDimensions_;
    frameDimensions = frameDimensions_;
    initDimensions = initDimensions_;
    pointDensity = pointDensity_;
    nonStrictMode = nonStrictMode_;
    realFrameWidth = realFrameWidth_;
    realFrameHeight = realFrameHeight_;
    irisDiameterCm = irisDiameterCm_;
    eyeBallRadiusCm = eyeBallRadiusCm_;
    distanceBetweenEyesCm = distanceBetweenEyesCm_;
    u12_length = u12_length_;
    u23_length = u23_length_;
    circle_diameter = circle_diameter_;
    calibration_point_at_start = calibration_point_at_start_;
    currentOrientation = currentOrientation_;
    frame_distorted_percent = frame_distorted_percent_;
    PixcelToAngle::camera_const = camera_const_;
    PixcelToAngle::camera_const_is_set = camera_const_is_set_;
}

void Settings::setDisplayWindow(KVSize_<int> size) {
    // Nothing is swapped here. A later setOrientation to a landscape value swaps the display from
    // initDimensions.
    initDimensions.display = size;
    displayWindowDimensions = size;
}

void PixcelToAngle::set(KVSize_<int> size, KVPoint_<float> fov) {
    const int longer = std::max(size.width, size.height);
    // A size with no positive side returns before the division, keeping the old constant and flag.
    if (longer <= 0) return;
    const float halfAngle = std::max(fov.x / 2.0f, fov.y / 2.0f);
    // Example: fov (1.0, 0.8) rad and a longer side of 640 give half angle 0.5 and constant 2 *
    // tan(0.5) / 640, about 0.001707.
    camera_const = 2.0f * std::tan(halfAngle) / static_cast<float>(longer);
    camera_const_is_set = true;
}

namespace {

// Half the oriented frame, each side truncated to int.
KVPoint_<float> halfFrame() {
    // Each half is truncated: an oriented width of 481 gives 240, not 240.5.
    return KVPoint_<float>(static_cast<float>(static_cast<int>(Settings::frameDimensions.width / 2.0)),
                           static_cast<float>(static_cast<int>(Settings::frameDimensions.height / 2.0)));
}

void toTangentPlane(KVPoint_<float>& p, KVPoint_<float> half) {
    // The centre is subtracted before scaling, so the frame centre maps to (0, 0).
    p -= half;
    p *= PixcelToAngle::camera_const;
}

void toTangentPlane(EdgePointList& points, KVPoint_<float> half) {
    for (EdgePoint& point : points) toTangentPlane(point.first, half);
}

}  // namespace

void PixcelToAngle::calc(KVEllipse& e) {
    toTangentPlane(e.centre, halfFrame());
    // The axes are lengths, so they are scaled without the centre shift.
    e.axes *= camera_const;
}

void PixcelToAngle::calc(SpecialEyesData& s) {
    calc(s.leftEllipse);
    calc(s.rightEllipse);
    // The edge points use the same half frame that calc used for the ellipse centres, so points
    // and ellipses stay in one coordinate system.
    const KVPoint_<float> half = halfFrame();
    toTangentPlane(s.leftEdgePoints, half);
    toTangentPlane(s.rightEdgePoints, half);
}
