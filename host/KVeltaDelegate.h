// kveltaDelegate: what an application receives from the engine.
//
// WHAT THIS MODULE REPRESENTS
//   The delegate interface of KVeltaEngine (eleven callbacks, each a no-op
//   unless overridden) and the two records the per-frame data callback
//   carries. An application derives from kveltaDelegate, overrides what it
//   needs and hands the object to KVeltaEngine::setDelegate.
//
// THREAD SAFETY
//   Callbacks arrive on the engine's event loop thread (the thread running
//   its EventLoop), one at a time and in frame order. A callback may call the
//   engine's getters and switches; it must not destroy the engine.
#pragma once

#include "global.h"
#include "KveltaExport.h"

// Head values of one tracked frame (zero unless their output is enabled).
struct KVHeadData {
    double headPositionX{};  // frame pixels (enableHeadPosition)
    double headPositionY{};
    double headMovementX{};  // cm since detection, y up (enableHeadMovement)
    double headMovementY{};
};

// Eye values of one tracked frame. Fields whose output is not enabled are 0.
struct KVFrameData {
    int leftStatus{};  // per-eye tracking status: -1 lost, 0 closed, 1 found, 2 fit, 3 fit confirmed
    int rightStatus{};
    double steadyLeftX{};  // the statuses held over a blink
    double steadyLeftY{};
    double steadyRightX{};
    double steadyRightY{};
    double irisPositionLeftX{};  // cm from the eye-strip reference (enableEstimatedIrisPosition)
    double irisPositionLeftY{};
    double irisPositionRightX{};
    double irisPositionRightY{};
    double irisMovementLeftX{};  // cm per frame (enableIrisMovement)
    double irisMovementLeftY{};
    double irisMovementRightX{};
    double irisMovementRightY{};
    float eyeLineAngle{};   // radians (enableEstimatedIrisPosition, both eyes seen open)
    int eyeMovementType{};  // 0 none, 1 fixation, 2 smooth pursuit, 3 saccade, 4 undetermined (enableEyeMovementType)
    double smoothX{};       // smooth-pursuit movement (enableEyeMovementType)
    double smoothY{};
    float leftStability{};  // percent
    float rightStability{};
    unsigned char reserved[40]{};
};

// The application's receiver of engine callbacks. Every callback is a no-op
// unless overridden.
class KVELTA_EXPORT kveltaDelegate {
public:
    virtual ~kveltaDelegate() = default;

    // 1 eyes detected, 2 detection failed, 3 tracking lost.
    virtual void KVStateChangeUpdate(int /*code*/) {}
    // At detection, with enableDistanceBetweenEyes: eye distance (cm), iris
    // sizes, iris points on the display.
    virtual void KVDistanceBetweenEyes(double /*distance*/, double /*leftIrisSize*/, double /*rightIrisSize*/,
                                       KVPoint_<double> /*leftIris*/, KVPoint_<double> /*rightIris*/) {}
    // -1, 0 or 1 each: left/right, down/up (enableGestures; not in polling mode).
    virtual void KVGestureUpdate(int /*horizontal*/, int /*vertical*/) {}
    // Sent right after a gesture, only when wantsAlertsUpdate() says so.
    virtual void KVAlertsUpdate(int /*alert*/) {}
    virtual bool wantsAlertsUpdate() const { return false; }
    // The blink flag (1) of a frame that confirms a blink (enableBlink).
    virtual void KVBlinkUpdate(int /*blink*/) {}
    // Every tracked frame: the tracking state (2) and the frame's values.
    virtual void KVDataUpdate(int /*state*/, const KVHeadData& /*head*/, const KVFrameData& /*frame*/) {}
    // Display-link outputs (camera mode, not in polling mode).
    virtual void KVJoystickUpdate(int /*x*/, int /*y*/) {}
    virtual void KVCursorUpdate(float /*x*/, float /*y*/) {}
    virtual void KVDirectionsUpdate(int /*x*/, int /*y*/) {}
    virtual void KVAbsolutePosition(float /*x*/, float /*y*/) {}
    // A video file or picture folder standing in for the camera has ended:
    // sent once, after every callback of its last frame (never for a live
    // camera or pushed frames). KVeltaEngine::streamEnded() is true from then.
    virtual void KVStreamEnded() {}
};
