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
//   engine's getters and switches, and may destroy the engine (no callback
//   follows). An exception thrown by a callback is caught by the engine and
//   reported once through its error(); the callbacks after it are sent.
//
// DELIVERY
//   Results wait for the loop in a bounded queue, so a delegate slower than
//   the camera neither grows memory nor falls further and further behind:
//   - Events are not coalesced: a state change (KVStateChangeUpdate, with the
//     distance at detection), a blink (KVBlinkUpdate) and a gesture
//     (KVGestureUpdate, KVAlertsUpdate) are each delivered, in order, with
//     the data of their own frame. Events and per-frame data wait apart: up
//     to 256 events wait, and per-frame data never pushes one out. A
//     delegate slower than the events themselves (256 events behind) loses
//     the oldest waiting ones.
//   - Per-frame data coalesces to the newest: a frame result that only
//     carries values (KVDataUpdate) replaces the one waiting before it when
//     that one carries only values too. A slow delegate hears the newest
//     frame's data, not every frame's. While a result observer is set
//     (KVeltaEngine::setResultObserver) nothing coalesces: every result is
//     handled, and up to 256 results with values only wait beside the
//     events (beyond that the oldest go).
//   - The end of a stream (KVStreamEnded) follows the callbacks of the last
//     frame and is never dropped.
//   - Detection starts again after a loss or a failed detection (automatic
//     start) before the core analyses the next frame, however late the loop
//     handles the result, and also when the result never reaches the loop.
//   KVeltaEngine::droppedResults counts every result the loop never handled
//   (coalesced or pushed out).
//   The display-link callbacks are never queued twice: a tick waits on the
//   loop only while none is waiting already. A host that needs every frame's
//   data sets a result observer, or pushes its frames and runs the loop
//   itself after each one (EventLoop::runPending): nothing then waits to
//   coalesce.
#pragma once

#include "KveltaExport.h"
#include "KveltaTypes.h"
#include "QPEXEyes.h"

// The codes of KVStateChangeUpdate. (The core's own status change of a frame,
// QPEXStatusChange, numbers the same events 2, 3 and 1.)
enum KVStateCode : int {
    KVStateEyesDetected = 1,     // a detection found the eyes; tracking follows
    KVStateDetectionFailed = 2,  // a detection found no eyes
    KVStateTrackingLost = 3,     // the track ended (a loss, or a held result)
};

// Head values of one tracked frame (zero unless their output is enabled).
struct KVHeadData {
    double headPositionX{};  // view pixels: the middle of the eye strips (enableHeadPosition)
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
    // The iris positions and movements below come from the iris-movement
    // model, which enableEstimatedIrisPosition, enableIrisMovement and
    // enableEyeMovementType switch on; each group is 0 unless its own output
    // is enabled. A lost eye's (leftStatus -1) are the model's estimate, not
    // a measurement. The engine's result (KVeltaEngine::currentUpdate) carries
    // the irises on the display (QPEXResult::leftIris, rightIris) only with
    // enableDistanceBetweenEyes, (0, 0) without it (QPEXResult.h).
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
    // Both eyes in the pixels of the frame handed in, whatever is enabled
    // (QPEXEyes.h): the same record as the frame's QPEXUpdate::eyes.
    QPEXEyes eyes;
};

// The application's receiver of engine callbacks. Every callback is a no-op
// unless overridden.
class KVELTA_EXPORT kveltaDelegate {
public:
    virtual ~kveltaDelegate() = default;

    // A KVStateCode: 1 eyes detected, 2 detection failed, 3 tracking lost.
    virtual void KVStateChangeUpdate(int /*code*/) {}
    // At detection, with enableDistanceBetweenEyes: the distance between the
    // eyes (cm; -1 while the interpreter has not measured it, which it does
    // on no frame today), the iris sizes and both irises on the display
    // (display points: the detection frame's eye positions, or the
    // iris-movement model's in iris mode: enableEstimatedIrisPosition,
    // enableIrisMovement or enableEyeMovementType;
    // (kQPEXNoEye, kQPEXNoEye) for an eye without a position). The irises in
    // the frame's own pixels come with the data callbacks (KVFrameData::eyes).
    virtual void KVDistanceBetweenEyes(double /*distance*/, double /*leftIrisSize*/, double /*rightIrisSize*/,
                                       KVPoint_<double> /*leftIris*/, KVPoint_<double> /*rightIris*/) {}
    // -1, 0 or 1 each: left/right, down/up (enableGestures; not in polling mode).
    virtual void KVGestureUpdate(int /*horizontal*/, int /*vertical*/) {}
    // Sent right after a gesture, only when wantsAlertsUpdate() says so.
    virtual void KVAlertsUpdate(int /*alert*/) {}
    virtual bool wantsAlertsUpdate() const { return false; }
    // One call per blink, with the flag 1, on the frame whose result reports
    // the blink's start (enableBlink); the blink's later frames send nothing.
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
