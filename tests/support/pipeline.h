// The pipeline set-up the driver's tests share: a typical device (768 x 1024
// points both as device and display, camera at (0, -11) cm, field of view
// 42.07 x 59.96 degrees, 0.01923 cm a point) around camera frames of a given
// size.
#pragma once

#include "QPEX.h"

namespace kvtest {

inline const KVPoint_<float> kTypicalFovDegrees(42.07f, 59.96f);
inline const KVPoint_<float> kTypicalCameraOffsetCm(0.0f, -11.0f);
constexpr float kTypicalPointDensity = 0.01923f;

inline KVDimensions typicalDevice(int frameWidth, int frameHeight) {
    KVDimensions d;
    d.device = KVSize_<int>(768, 1024);
    d.frame = KVSize_<int>(frameWidth, frameHeight);
    d.display = KVSize_<int>(768, 1024);
    return d;
}

// QPEXInit on the typical device for frames of this size (false when the
// core refuses it).
inline bool initTypicalPipeline(int frameWidth, int frameHeight) {
    return QPEXInit(typicalDevice(frameWidth, frameHeight), kTypicalFovDegrees, kTypicalCameraOffsetCm,
                    kTypicalPointDensity);
}

// The frame size, then the pipeline, for frames of this size.
inline bool startTypicalPipeline(int frameWidth, int frameHeight) {
    return QPEXsetFrameSize(frameWidth, frameHeight) && initTypicalPipeline(frameWidth, frameHeight);
}

}  // namespace kvtest
