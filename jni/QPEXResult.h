// QPEXResult: the values of one frame that leave the core.
//
// WHAT THIS MODULE REPRESENTS
//   The result record the driver fills for every frame (QPEX.h wraps it in
//   QPEXUpdate) and hands to the host. It sits below the driver, so that the
//   stages that read or fill a frame's result (attention, the host controls)
//   need not include the driver's interface. Groups gated by an
//   interpretation bit name it (kvelta::InterpretationBit, KveltaTypes.h).
//   Which eye is "left", view pixels against display points and the units:
//   see QPEXConventions.h.
//
// STATE
//   None: a plain record; every field is value-initialised.
//
// THREAD SAFETY
//   A value; owned by whoever holds it.
#pragma once

#include "KveltaTypes.h"
#include "QPEXConventions.h"

// The values of one frame that leave the core. Every field is zero in a fresh
// record; fields a gated group does not copy keep that zero.
struct QPEXResult {
    KVPoint_<float> cursor;                  // interpreter cursor, display points (InterpretCursor)
    KVPoint3D_<float> joystick;              // interpreter joystick (InterpretJoystick)
    KVPoint3D_<float> auxVector;
    KVPoint_<float> absolutePosition;        // head centre from the frame centre, cm, y up (host control)
    // The irises on the display, copied only with the eye-position output
    // (InterpretEyePosition: QPEXInitEyePosition, QPEXInitEyeDistance, the
    // engine's enableDistanceBetweenEyes): placed by the iris-movement model
    // in iris mode (QPEXInitIris), otherwise the tracked eye positions
    // scaled; (kQPEXNoEye, kQPEXNoEye) exactly for a lost eye. Without that
    // output (0, 0) on every frame, a lost eye's included: no point.
    KVPoint_<float> leftIris;
    KVPoint_<float> rightIris;
    // The iris-movement model's positions, view pixels, filled only in iris
    // mode (QPEXInitIris: the engine's enableEstimatedIrisPosition,
    // enableIrisMovement, enableEyeMovementType); (kQPEXNoEye, kQPEXNoEye)
    // for a lost eye. Outside iris mode (0, 0) on every frame.
    KVPoint_<float> leftIrisPosition;
    KVPoint_<float> rightIrisPosition;
    KVStrip bothStripsOnDisplay;             // (InterpretEyeStrips)
    KVStrip leftStripOnDisplay;
    KVStrip rightStripOnDisplay;
    KVPoint_<float> pointOfGaze;             // (InterpretGaze)
    KVPoint_<float> leftPointOfGaze;
    KVPoint_<float> rightPointOfGaze;
    int interpreterCodes[4]{};
    float spareValue{};
    KVPoint_<float> auxPoint;
    // Host-control block: read by the host layer; filled from the head
    // movement while its switch is on (see "Host controls" below), else zero.
    KVPoint_<float> controlPoint;
    KVPoint_<float> hostJoystick;            // -100..100 per axis, y up
    KVPoint_<float> hostCursor;              // display points, y down
    int directions[2]{};                     // horizontal, vertical direction levels
    int gestureCodes[2]{};                   // horizontal (3 right, 4 left), vertical (1 up, 2 down)
    int controlCode{};
    int controlCodes[2]{};
    // End of the host-control block.
    KVPoint_<float> leftIrisMovementCm;      // (InterpretIrisMovement)
    KVPoint_<float> rightIrisMovementCm;
    KVPoint_<float> leftIrisMovementChange;
    KVPoint_<float> rightIrisMovementChange;
    KVPoint_<float> leftReferenceOnDisplay;
    KVPoint_<float> rightReferenceOnDisplay;
    float eyeDistanceCm{};                   // (InterpretEyeDistance)
    KVPoint_<float> headCentre;              // the head position (InterpretIrisMovement or InterpretHeadCentre)
    kvelta::Nose nose;
    KVPoint_<float> headMovement;            // cm (InterpretHeadMovement)
    KVPoint_<float> leftUpperLidOnDisplay;
    KVPoint_<float> rightUpperLidOnDisplay;
    KVPoint_<float> leftLowerLidOnDisplay;
    KVPoint_<float> rightLowerLidOnDisplay;
    kvelta::Vertex3D headAngles;             // x head angle, z eye-line angle
    bool flicker{};                          // flicker verdict, written by the driver
    KVPoint_<float> irisMovementOnScreen;    // (InterpretIrisMovement)
    int blinkState{};                        // the eye pair's blink state
    kvelta::BlinkRecord blink;               // the blink the host is told of: in tracked frames the
                                             // eye pair's (blinkState 0 none, 1 started, 2 going on,
                                             // 3 ended, 4 closed too long)
    kvelta::BlinkRecord confirmedBlink;      // the interpreter's blink check (four detectors):
                                             // blinkState 1 on the frame a blink is confirmed
    int saccadeWindowComplete{};             // (InterpretSaccades)
    float saccadicSum{};
    float fixationCount{};
    int saccadeGoodFrames{};
    double saccadeTime{};                    // only once the saccade window is complete
    float currentMark{};
    float irisSize{};                        // iris diameter, pixels
    int eyeMovementType{};                   // an EyeMovementType
    KVPoint_<float> eyeMovementDirection;
    kvelta::SmoothInfo smooth;
    int eyeMovementCode{};
    double saccadeAmplitude{};
    bool sameDirectionX{};
    bool sameDirectionY{};
    KVGazeMovementData gazeMovement;
    int leftIrisStatus{};                    // a QPEXIrisStatus; (-1, -1) = no eye data
    int rightIrisStatus{};
    KVPoint_<float> leftTrackingLevel;       // status held over a blink (the "steady status")
    KVPoint_<float> rightTrackingLevel;
    int attention{};                         // attention verdict, written by the driver
    float spareFloat{};
    KVLeftRight stabilityQuality;            // percent
    KVPointOfGaze newPointOfGaze;            // not filled: the finalizer's point of gaze is not copied
};
