// HostConfig: the host layer's settings for the machine it runs on, where the
// design reads them from the device (camera, orientation, geometry, sensors).
//
// Plain values, every field initialised; owned by whoever builds the
// controller. No threads.
#pragma once

#include "../KveltaExport.h"
#include "../KveltaTypes.h"

#include <optional>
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

    // Geometry of a device the model table does not know (any webcam), in
    // the core's device coordinates (x across the portrait device). Left
    // unset, the controller chooses it: for a camera, a laptop's webcam
    // above its screen, seeing 70 degrees across its longer (16:9) side
    // and 42.98 across the shorter (webcamFieldOfViewDegrees()), 9.5 cm
    // above the screen's centre for landscape frames in orientation 4
    // (webcamLocationCm()); for a video file or folder of pictures,
    // fieldOfViewForFrames(70 degrees, the frames' own shape) and
    // cameraLocationFor(the orientation its frames run in, 9.5 cm), which is
    // what kvelta-track assumes of the same file, so that the two agree.
    std::optional<KVPoint_<float>> fieldOfViewDegrees;
    // The screen in points, portrait (about 128 points an inch).
    KVSize_<int> screenPoints{900, 1440};
    double pointDensityCmPerPoint = 0.0198;
    // Where the camera sits relative to the screen's centre, in cm; unset as
    // above.
    std::optional<KVPoint_<float>> cameraLocationCm;

    // The webcam's geometry, (42.98, 70) and (9.5, 0).
    static KVPoint_<float> webcamFieldOfViewDegrees();
    static KVPoint_<float> webcamLocationCm();
    // The field of view of a camera that sees `longerSideDegrees` across the
    // longer side of frames of width x height (as the camera gives them,
    // landscape): the shorter side's angle follows from the frames' shape.
    // In the core's device coordinates: (shorter, longer). (0, 0) for a size
    // or angle that is not positive, or an angle of 180 degrees or more.
    static KVPoint_<float> fieldOfViewForFrames(double longerSideDegrees, int width, int height);
    // The camera `aboveCm` above the screen's centre (on the screen's side
    // that is up) for a device held in `orientation` (1..4, this struct's
    // numbering), in the core's device coordinates; orientation 4 for any
    // other value.
    static KVPoint_<float> cameraLocationFor(int orientation, double aboveCm);

    // Motion: "" none (the default), "iio" or "iio:<root>" the IIO gyroscope,
    // or the path of a CSV file of samples to replay.
    std::string motion;
    // Where recordings and exports go: $XDG_DATA_HOME/kvelta, else
    // ~/.local/share/kvelta (set by defaultExportFolder()).
    std::string exportFolder = defaultExportFolder();
    // A file or folder camera delivers every frame (none dropped, no pacing).
    // Without it, frames come at the file's rate, and one the engine has not
    // taken when the next is due is dropped, as with a live camera; the
    // first frame after the engine's start() is never dropped: the file's
    // clock starts when the engine takes it, however busy the machine.
    bool processEveryFrame{};

    static std::string defaultExportFolder();
    // True for the values `orientation` takes: 0 and 1..4.
    static bool validOrientation(int orientation) { return orientation >= 0 && orientation <= 4; }
};

}  // namespace kvelta::platform
