/*
 * Computes the host settings' defaults: the export folder from the environment, fixed webcam
 * geometry, a field of view derived from the frames' shape, and a camera offset for each
 * orientation.
 */
#include "HostConfig.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kvelta::platform {

std::string HostConfig::defaultExportFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored; when neither variable is usable, the folder is relative
    // to the working directory.
    if (data != nullptr && data[0] == '/') return std::string(data) + "/kvelta";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/share/kvelta";
    return "kvelta";
}

KVPoint_<float> HostConfig::webcamFieldOfViewDegrees() { return {42.98f, 70.0f}; }

KVPoint_<float> HostConfig::webcamLocationCm() { return {9.5f, 0.0f}; }

KVPoint_<float> HostConfig::fieldOfViewForFrames(double longerSideDegrees, int width, int height) {
    if (width <= 0 || height <= 0 || !(longerSideDegrees > 0.0 && longerSideDegrees < 180.0)) return {0.0f, 0.0f};
    constexpr double kPi = 3.14159265358979323846;
    const double longer = std::max(width, height);
    const double shorter = std::min(width, height);
    const double half = longerSideDegrees / 2.0 * kPi / 180.0;
    // Scales the tangent of the half-angle by the aspect ratio: 70 degrees over 1920x1080 gives
    // about 42.98 for the shorter side.
    const double shorterDegrees = 2.0 * std::atan(std::tan(half) * shorter / longer) * 180.0 / kPi;
    return {static_cast<float>(shorterDegrees), static_cast<float>(longerSideDegrees)};
}

KVPoint_<float> HostConfig::cameraLocationFor(int orientation, double aboveCm) {
    // The core turns the location by the orientation its frames come in, so
    // that the camera lands above the screen as the device is held.
    const auto a = static_cast<float>(aboveCm);
    // Orientation 4, and any value outside 1..3, puts the camera along +x.
    switch (orientation) {
    case 1: return {0.0f, a};
    case 2: return {0.0f, -a};
    case 3: return {-a, 0.0f};
    default: return {a, 0.0f};
    }
}

}  // namespace kvelta::platform
