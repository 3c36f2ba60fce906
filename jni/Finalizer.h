// Finalizer: the records of the finalizer's per-frame update.
//
// WHAT THIS MODULE REPRESENTS
//   FNupdate, the finalizer's output for one tracked frame, and its member
//   types: the gaze movement, the eye-movement type with its smooth-pursuit
//   block, the points of gaze and the per-eye stability quality.
//
// STATE
//   None here: plain structures, every field value-initialised (zero), copied
//   and moved member by member.
//
// THREAD SAFETY
//   Values only; built on the frame thread and passed by value.
#pragma once

#include "global.h"

// Gaze movement of one frame.
struct KVGazeMovementData {
    KVPoint_<float> movement;  // mean of the interpreter's two gaze movements
    float level{};             // 0 as produced
    bool marked{};             // false as produced
};

// Smooth-pursuit block of the eye-movement type.
struct SmoothInfo {
    bool detected{};           // the smooth-pursuit test passed
    KVPoint_<float> movement;  // the movement that passed it (mean, cm per frame)
    int frames{};              // consecutive smooth frames
};

// The eye-movement type of one frame.
struct EyeMovementTypeInfo {
    int type{};                 // an EyeMovementType: 1 fixation, 2 smooth pursuit, 3 saccade, 4 undetermined
    int code{};
    KVPoint_<float> direction;  // the movement, cm per frame
    double saccadeAmplitude{};  // absolute movement kept when a saccade is typed (the "saccade speed")
    SmoothInfo smooth;
    bool sameDirectionX{};      // horizontal movement keeps its sign
    bool sameDirectionY{};      // vertical movement keeps its sign
};

// Left and right points of gaze, screen points.
struct KVPointOfGaze {
    KVPoint_<float> left;
    KVPoint_<float> right;
};

// A left / right pair of floats.
struct KVLeftRight {
    float left{};
    float right{};
};

// The finalizer's update of one frame.
struct FNupdate {
    KVGazeMovementData gazeMovement;  // when the gaze-movement output is on
    float gazeScale{};                // the movement probability; not copied into the result
    EyeMovementTypeInfo eyeMovement;
    KVPointOfGaze pointOfGaze;        // new point of gaze, when on; not copied into the result
    KVLeftRight stabilityQuality;     // per-eye stability quality, percent
};
