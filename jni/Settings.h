// Settings: the process-wide description of the device, the camera and the
// frame, plus the body measures in centimetres; PixcelToAngle: the conversion
// of oriented-frame pixels into tangent-plane coordinates of the camera.
//
// WHAT THIS MODULE REPRESENTS
//   Settings is a class of static members only (no instance is made). Its
//   values start from static initialisers, are filled by every QPEXInit through
//   setInitialSettings and re-derived for the orientation of every frame when
//   the frame store calls setOrientation. Every stage reads the members
//   directly.
//
// STATE
//   The static members below. Until setInitialSettings runs the oriented
//   members are zero and the real frame size is 640 x 480. The body measures
//   start at 0; QPEXInit applies their defaults.
//
// THREAD SAFETY
//   Plain statics with no lock of their own. Within the pipeline every write
//   and read runs under the core mutex of QPEX.cpp, which serialises the
//   host's set-up and configuration calls (QPEXInit, QPEXsetFrameSize, the
//   QPEXset* measures) with each frame (setOrientation through the frame
//   store, the stages' reads). cameraFps, which no stage reads, is the host
//   layer's own value, written and read under a lock of its own
//   (QPEXsetCameraFps, QPEXgetCameraFps). Code that drives the
//   stages without QPEXProcess (tests, tools) does so from one thread.
#pragma once

#include "global.h"

#include <cstdint>
#include <utility>

constexpr int DEFAULT_FRAME_WIDTH = 640;
constexpr int DEFAULT_FRAME_HEIGHT = 480;

class Settings {
public:
    Settings() = delete;

    // --- Oriented members: follow the orientation last applied -------------
    static KVPoint_<float> cameraLocationOnDevice;  // cm, camera position on the device face
    static KVPoint_<float> fieldOfView;             // radians, (horizontal, vertical)
    static KVSize_<int> deviceDimensions;           // points, screen size
    static KVSize_<int> displayWindowDimensions;    // points, display window
    static KVSize_<int> frameDimensions;            // pixels, the oriented ("virtual") frame

    static float pointDensity;  // cm per screen point, as given to QPEXInit
    static bool nonStrictMode;  // relaxed checks in the accurate eye position search

    // --- As given at set-up (portrait, unrotated) ---------------------------
    static KVDimensions initDimensions;  // device, frame (shorter side as width), display
    static KVPoint_<float> initCamera;   // cm
    static KVPoint_<float> initFov;      // radians

    static int32_t cameraFps;  // chosen by the host (QPEXsetCameraFps); no stage of the core reads it
    static int32_t realFrameWidth;   // pixels, the longer side of the camera frame
    static int32_t realFrameHeight;  // pixels, the shorter side

    // --- Body measures, cm (0 until QPEXInit applies the defaults) ----------
    static float irisDiameterCm;
    static float eyeBallRadiusCm;
    static float distanceBetweenEyesCm;
    static float u12_length;       // head sticker: marks 1 to 2
    static float u23_length;       // head sticker: marks 2 to 3
    static float circle_diameter;  // head sticker: mark diameter

    // A flag and a calibration point for the 3-D eye model.
    static std::pair<bool, KVPoint3D_<float>> calibration_point_at_start;

    static Orientation currentOrientation;  // last applied (the frame store's exchanged value)
    static float frame_distorted_percent;   // percent; 25, never changed

    // Called by every QPEXInit, with the field of view already in radians:
    // keeps dims, camera and fov, sets the pixel-to-angle constant from the
    // frame size of dims, then setFrameSize with that frame size. Applies no
    // orientation (QPEXInit calls setOrientation next).
    static void setInitialSettings(KVDimensions dims, KVPoint_<float> camera, KVPoint_<float> fov);

    // Stores the real frame size with the longer side as realFrameWidth and
    // keeps it, portrait, as the frame of initDimensions. When the size differs
    // from the one held and a camera field of view is known, the pixel-to-angle
    // constant is recomputed for it. frameDimensions follow at the next
    // setOrientation. Returns false, changing nothing, when a side is not
    // positive.
    static bool setFrameSize(int width, int height);

    // Re-derives the oriented members for orientation o (1..4; 1 and 3
    // portrait, 2 and 4 landscape). Returns false, changing nothing, for o
    // outside 1..4: the last valid orientation stays in force.
    static bool setOrientation(Orientation o);

    static void setNonStrictMode(bool on);

    // Stores the display window, unswapped, in initDimensions and in
    // displayWindowDimensions, whatever the current orientation.
    static void setDisplayWindow(KVSize_<int> size);

    // Every member but cameraFps (the host's, which no stage reads), with the
    // pixel-to-angle constant: what work on a frame of its own saves first and
    // puts back after, so that it leaves Settings as it found them.
    class Saved;
};

class Settings::Saved {
public:
    Saved();         // takes the values
    void restore() const;

private:
    KVPoint_<float> cameraLocationOnDevice_, fieldOfView_, initCamera_, initFov_;
    KVSize_<int> deviceDimensions_, displayWindowDimensions_, frameDimensions_;
    KVDimensions initDimensions_;
    float pointDensity_{};
    bool nonStrictMode_{};
    int32_t realFrameWidth_{}, realFrameHeight_{};
    float irisDiameterCm_{}, eyeBallRadiusCm_{}, distanceBetweenEyesCm_{}, u12_length_{}, u23_length_{},
        circle_diameter_{};
    std::pair<bool, KVPoint3D_<float>> calibration_point_at_start_;
    Orientation currentOrientation_{};
    float frame_distorted_percent_{};
    float camera_const_{};
    bool camera_const_is_set_{};
};

// Pixels of the oriented frame to tangent-plane coordinates of the camera:
// (pixel - half the frame) * camera_const.
class PixcelToAngle {
public:
    PixcelToAngle() = delete;

    static float camera_const;         // tangent-plane units per pixel
    static bool camera_const_is_set;   // true once set has run with a usable size

    // camera_const = 2 tan(max(fov.x / 2, fov.y / 2)) / max(width, height), in
    // single precision. A size without a positive side leaves the constant as
    // it was (there is nothing to divide by).
    static void set(KVSize_<int> size, KVPoint_<float> fov);

    // The centre moves to the frame centre (half sides truncated to int) and is
    // scaled; the semi-axes are scaled; the angle is kept.
    static void calc(KVEllipse& e);
    // Both ellipses, then every edge point of the left and then the right list
    // (point - half frame, times camera_const); weights are kept.
    static void calc(SpecialEyesData& s);
};
