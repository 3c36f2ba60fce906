// HostConfig: the host layer's settings for the machine it runs on, where the
// design reads them from the device (camera, orientation, geometry, sensors).
//
// Plain values, every field initialised; owned by whoever builds the
// controller. No threads.
#pragma once

#include "../KveltaExport.h"
#include "../KveltaTypes.h"

#include <string>

namespace kvelta::platform {

struct KVELTA_EXPORT HostConfig {
    // The camera the controller opens: "/dev/videoN", "N" (default: the first
    // V4L2 device), a video file or a folder of pictures, which then stand in
    // for the camera at their own frame rate from the engine's start().
    std::string camera = "0";
    // The device orientation, 1..4, numbered as the platform numbers it (1
    // portrait, 2 upside down, 3 landscape left, 4 landscape right); the
    // controller hands the core the core's number for it (1, 3, 2, 4:
    // kvelta::Orientation), the one the eye record's `orientation` and the
    // tools' --orientation give, so 2 and 3 here are their 3 and 2. 0
    // chooses by the frame's shape: 4 for a landscape frame (an upright
    // webcam face stays upright), 1 for a portrait one. The controller
    // refuses any other value (its error() says so) and lets the frame's
    // shape decide.
    int orientation = 0;

    // Geometry of a device the model table does not know (any webcam): the
    // default is a laptop's webcam above its screen. The camera sees 70
    // degrees across its longer (16:9) side, 42.98 across the shorter; given
    // in the core's device coordinates (x across the portrait device).
    KVPoint_<float> fieldOfViewDegrees{42.98f, 70.0f};
    // The screen in points, portrait (about 128 points an inch).
    KVSize_<int> screenPoints{900, 1440};
    double pointDensityCmPerPoint = 0.0198;
    // The camera 9.5 cm above the screen's centre, in the core's device
    // coordinates for landscape frames in orientation 4.
    KVPoint_<float> cameraLocationCm{9.5f, 0.0f};

    // Motion: "" none (the default), "iio" or "iio:<root>" the IIO gyroscope,
    // or the path of a CSV file of samples to replay.
    std::string motion;
    // Where recordings and exports go: $XDG_DATA_HOME/kvelta, else
    // ~/.local/share/kvelta (set by defaultExportFolder()).
    std::string exportFolder = defaultExportFolder();
    // A file or folder camera delivers every frame (none dropped, no pacing).
    // Without it, frames come at the file's rate, and one the engine has not
    // taken when the next is due is dropped, as with a live camera.
    bool processEveryFrame{};

    static std::string defaultExportFolder();
    // True for the values `orientation` takes: 0 and 1..4.
    static bool validOrientation(int orientation) { return orientation >= 0 && orientation <= 4; }
};

}  // namespace kvelta::platform
