// QPEX: the result filling and the interpretation mask.
#include "QPEX.h"

int _typeOfInterpretation = 0;

namespace {

bool bitSet(int mask, int bit) { return (mask & bit) > 0; }

// Fields copied whatever the bits, before the gated groups.
void copyAlwaysLeading(const TLUpdate& tl, const ILUpdate& il, QPEXResult& r) {
    r.irisSize = tl.irisSize;
    r.nose = tl.nose;
    r.leftUpperLidOnDisplay = il.leftUpperLidOnDisplay;
    r.rightUpperLidOnDisplay = il.rightUpperLidOnDisplay;
    r.leftLowerLidOnDisplay = il.leftLowerLidOnDisplay;
    r.rightLowerLidOnDisplay = il.rightLowerLidOnDisplay;
    r.headAngles = il.headAngles;
    r.auxVector = il.auxVector;
    r.auxPoint = il.auxPoint;
    r.blink = il.blink;
    r.leftIrisStatus = il.leftIrisStatus;
    r.rightIrisStatus = il.rightIrisStatus;
    r.leftTrackingLevel = il.leftTrackingLevel;
    r.rightTrackingLevel = il.rightTrackingLevel;
}

// The interpretation groups, each gated by its bit.
void copyGatedGroups(const ILUpdate& il, int mask, QPEXResult& r) {
    if (bitSet(mask, InterpretJoystick)) r.joystick = il.joystick;
    if (bitSet(mask, InterpretCursor)) r.cursor = il.cursor;
    if (bitSet(mask, InterpretGaze)) {
        r.pointOfGaze = il.pointOfGaze;
        r.leftPointOfGaze = il.leftPointOfGaze;
        r.rightPointOfGaze = il.rightPointOfGaze;
    }
    if (bitSet(mask, InterpretIris)) {
        r.leftIris = il.leftIris;
        r.rightIris = il.rightIris;
    }
    if (bitSet(mask, InterpretEyeStrips)) {
        r.bothStripsOnDisplay = il.bothStripsOnDisplay;
        r.leftStripOnDisplay = il.leftStripOnDisplay;
        r.rightStripOnDisplay = il.rightStripOnDisplay;
    }
    if (bitSet(mask, InterpretIrisMovement)) {
        r.leftIrisMovementCm = il.leftIrisMovementCm;
        r.rightIrisMovementCm = il.rightIrisMovementCm;
        r.headCentre = il.headCentre;
        r.leftIrisMovementChange = il.leftIrisMovementChange;
        r.rightIrisMovementChange = il.rightIrisMovementChange;
        r.irisMovementOnScreen = il.irisMovementOnScreen;
    }
    if (bitSet(mask, InterpretEyeDistance)) r.eyeDistanceCm = il.eyeDistanceCm;
    if (bitSet(mask, InterpretSaccades)) {
        r.saccadeWindowComplete = il.saccadeWindowComplete;
        r.saccadicSum = il.saccadicSum;
        r.fixationCount = il.fixationCount;
        r.saccadeGoodFrames = il.saccadeGoodFrames;
        r.currentMark = il.currentMark;
        // The saccade time only means something once the window is complete.
        if (il.saccadeWindowComplete != 0) r.saccadeTime = il.saccadeTime;
    }
    if (bitSet(mask, InterpretHeadMovement)) r.headMovement = il.headMovement;
    if (bitSet(mask, InterpretHeadCentre)) r.headCentre = il.headCentre;
}

// Fields copied whatever the bits, after the gated groups.
void copyAlwaysTrailing(const TLUpdate& tl, const ILUpdate& il, const FNupdate& fn,
                        QPEXResult& r) {
    r.blinkState = tl.blink.blinkState;
    r.leftReferenceOnDisplay = il.leftReferenceOnDisplay;
    r.rightReferenceOnDisplay = il.rightReferenceOnDisplay;
    for (int i = 0; i < 4; ++i) r.interpreterCodes[i] = il.interpreterCodes[i];
    r.leftIrisPosition = il.leftIrisPosition;
    r.rightIrisPosition = il.rightIrisPosition;
    r.eyeMovementType = fn.eyeMovement.type;
    r.eyeMovementDirection = fn.eyeMovement.direction;
    r.smooth = fn.eyeMovement.smooth;
    r.eyeMovementCode = fn.eyeMovement.code;
    r.saccadeAmplitude = fn.eyeMovement.saccadeAmplitude;
    r.sameDirectionX = fn.eyeMovement.sameDirectionX;
    r.sameDirectionY = fn.eyeMovement.sameDirectionY;
    r.stabilityQuality = fn.stabilityQuality;
    r.gazeMovement = fn.gazeMovement;
}

}  // namespace

void getInterpretationValues(TLUpdate tl, ILUpdate il, FNupdate fn, QPEXUpdate* update) {
    if (update == nullptr) return;
    QPEXResult& r = update->result;
    const int mask = _typeOfInterpretation;
    copyAlwaysLeading(tl, il, r);
    copyGatedGroups(il, mask, r);
    copyAlwaysTrailing(tl, il, fn, r);
}

bool forceLossRequested = false;

void QPEXforceLoss() { forceLossRequested = true; }

// The interpreter's calibration events and its gaze-movement reference are
// not part of this core yet: until they are, these requests only check their
// argument and change nothing.
void QPEXCalibrateGaze(Direction direction) {
    if (direction != DirectionLeft && direction != DirectionRight) return;
}

void QPEXresetGazeMovementOnScreen() {}
