// QPEX: the core's interface to its host.
//
// WHAT THIS MODULE REPRESENTS
//   The result record that leaves the core for every frame (QPEXResult wrapped
//   in QPEXUpdate with the processing state, the status change and the
//   orientation) and the result filling getInterpretationValues, which copies
//   one frame's tracker, interpreter and finalizer values into it, group by
//   group, gated by the interpretation mask.
//
// STATE
//   _typeOfInterpretation: the process-wide interpretation mask, zero at load.
//   Bits are only ever added (by QPEXInit and the QPEXInit family).
//
// THREAD SAFETY
//   getInterpretationValues runs on the frame thread. The mask is written by
//   configuration calls on the host's thread and read by the frame thread at
//   its next use, without a lock.
#pragma once

#include "Finalizer.h"
#include "global.h"

// Interpretation bits: one per output group of the result.
enum InterpretationBit : int {
    InterpretJoystick = 0x2,
    InterpretGaze = 0x4,
    InterpretIris = 0x20,
    InterpretCursor = 0x40,
    InterpretEyeStrips = 0x200,
    InterpretIrisMovement = 0x800,
    InterpretInterest = 0x1000,
    InterpretEyeDistance = 0x2000,
    InterpretSaccades = 0x4000,
    InterpretHeadMovement = 0x10000,
    InterpretHeadCentre = 0x20000,
    InterpretBlink = 0x40000,
};

// The interpretation mask (zero at load; QPEXInit adds 0x200).
extern int _typeOfInterpretation;

// The values of one frame that leave the core. Every field is zero in a fresh
// record; fields a gated group does not copy keep that zero.
struct QPEXResult {
    KVPoint_<float> cursor;                  // interpreter cursor, display points (0x40)
    KVPoint3D_<float> joystick;              // interpreter joystick (0x2)
    KVPoint3D_<float> auxVector;
    KVPoint_<float> absolutePosition;        // host-control block
    KVPoint_<float> leftIris;                // iris positions on the display (0x20)
    KVPoint_<float> rightIris;
    KVPoint_<float> leftIrisPosition;        // iris-movement model; (-99, -99) for an eye without status
    KVPoint_<float> rightIrisPosition;
    KVStrip bothStripsOnDisplay;             // (0x200)
    KVStrip leftStripOnDisplay;
    KVStrip rightStripOnDisplay;
    KVPoint_<float> pointOfGaze;             // (0x4)
    KVPoint_<float> leftPointOfGaze;
    KVPoint_<float> rightPointOfGaze;
    int interpreterCodes[4]{};
    float spareValue{};
    KVPoint_<float> auxPoint;
    // Host-control block: read by the host layer, left zero by the core.
    KVPoint_<float> controlPoint;
    KVPoint_<float> hostJoystick;
    KVPoint_<float> hostCursor;
    int directions[2]{};                     // horizontal, vertical direction levels
    int gestureCodes[2]{};                   // horizontal, vertical gesture codes
    int controlCode{};
    int controlCodes[2]{};
    // End of the host-control block.
    KVPoint_<float> leftIrisMovementCm;      // (0x800)
    KVPoint_<float> rightIrisMovementCm;
    KVPoint_<float> leftIrisMovementChange;
    KVPoint_<float> rightIrisMovementChange;
    KVPoint_<float> leftReferenceOnDisplay;
    KVPoint_<float> rightReferenceOnDisplay;
    float eyeDistanceCm{};                   // (0x2000)
    KVPoint_<float> headCentre;              // the head position (0x800 or 0x20000)
    Nose nose;
    KVPoint_<float> headMovement;            // cm (0x10000)
    KVPoint_<float> leftUpperLidOnDisplay;
    KVPoint_<float> rightUpperLidOnDisplay;
    KVPoint_<float> leftLowerLidOnDisplay;
    KVPoint_<float> rightLowerLidOnDisplay;
    Vertex3D headAngles;                     // x head angle, z eye-line angle
    bool flicker{};                          // flicker verdict, written by the driver
    KVPoint_<float> irisMovementOnScreen;    // (0x800)
    int blinkState{};                        // the eye pair's blink state
    BlinkRecord blink;                       // the blink result (BlinkStatistics)
    int saccadeWindowComplete{};             // (0x4000)
    float saccadicSum{};
    float fixationCount{};
    int saccadeGoodFrames{};
    double saccadeTime{};                    // only once the saccade window is complete
    float currentMark{};
    float irisSize{};                        // iris diameter, pixels
    int eyeMovementType{};                   // an EyeMovementType
    KVPoint_<float> eyeMovementDirection;
    SmoothInfo smooth;
    int eyeMovementCode{};
    double saccadeAmplitude{};
    bool sameDirectionX{};
    bool sameDirectionY{};
    KVGazeMovementData gazeMovement;
    int leftIrisStatus{};                    // (-1, -1) = no eye data
    int rightIrisStatus{};
    KVPoint_<float> leftTrackingLevel;       // status held over a blink (the "steady status")
    KVPoint_<float> rightTrackingLevel;
    int attention{};                         // attention verdict, written by the driver
    float spareFloat{};
    KVLeftRight stabilityQuality;            // percent
    KVPointOfGaze newPointOfGaze;            // not filled: the finalizer's point of gaze is not copied
};

// What the host layer receives for every frame.
struct QPEXUpdate {
    int header{};        // always 0
    QPEXResult result;
    int processState{};  // 0 nothing analysed, 1 detection frame, 2 tracked frame, 3 first holding frame
    int statusChange{};  // 0 none, 1 tracking lost, 2 eyes detected, 3 detection failed
    int orientation{};   // the frame's Orientation, 1..4
};

// Copies one frame's values into update->result: the always-copied fields and
// the groups whose bit is set in _typeOfInterpretation. `tl` is the filtered
// tracker update. Fields of ungated groups are left as they are (zero in a
// fresh record). A null `update` is ignored.
void getInterpretationValues(TLUpdate tl, ILUpdate il, FNupdate fn, QPEXUpdate* update);

// Set by QPEXforceLoss: the tracker is to report the eyes lost at its next
// frame. The per-frame driver hands it on to its tracker and clears it.
extern bool forceLossRequested;
// Ends the current track at the next frame (called by the two-eye search step
// when the eye line has tilted too far from its angle at detection).
void QPEXforceLoss();

// --- Gaze calibration requests from the attention measure --------------------

// Direction 0 asks the interpreter for its calibrate-left event, 1 for its
// calibrate-right event; any other value does nothing.
void QPEXCalibrateGaze(Direction direction);
// Makes the interpreter take a new reference for the gaze movement on the
// screen.
void QPEXresetGazeMovementOnScreen();
