// pendingStages: minimal stand-ins for the stages after tracking
// (interpreter, finalizer, eye model, attention) until their modules join
// the library. Each does the least that keeps the pipeline's state machine
// well formed.
#pragma once

#include "Finalizer.h"
#include "global.h"

class Serializer;

// These enumerators are the only ones declared; FilterLowPass has the fixed value 2.
enum TypeOfFilter : int { FilterLowPass = 2 };
enum TypeOfGestures : int { GesturesLook = 0 };
enum Event : int { EventCalibrateLeft = 0, EventCalibrateRight = 1 };

// Every method ignores its arguments and keeps no state. getUpdate returns a value-initialised
// FNupdate, whatever updates it is given.
class Finalizer {
public:
    void init() {}
    void reset() {}
    void setTrackingStatus(IrisTrackingMode) {}
    void initEyeMovement(bool, float, float, float, float, float) {}
    void initGazeMovement() {}
    void initNewPointOfGaze() {}
    void setStrictEyeMovement(bool) {}
    FNupdate getUpdate(TLUpdate, TLUpdate, ILUpdate) { return FNupdate(); }
};

class EyeSightModel {
public:
    EyeSightModel(float, float, StrabismusType, bool) {}
    // An inline static (C++17) that starts false and is shared by all instances; nothing here sets
    // it.
    static inline bool model_active = false;
    void init(SpecialEyesData, KVPoint3D_<float>) {}
    void update(SpecialEyesData) {}
};

// A forward declaration is enough, because setFrameData only takes a reference.
struct QPEXResult;
// Keeps no state. setFrameData always returns 0 and never calls into the pipeline.
class Attention {
public:
    Attention(KVPoint_<float>, KVPoint_<float>, float) {}
    void reset() {}
    void setLookingDirection(Direction, int, int) {}
    int setFrameData(const QPEXResult&) { return 0; }
};

// Each IL function ignores its arguments. ILgetUpdate returns a value-initialised ILUpdate, and
// ILHeadPOSEUpdate leaves its reference argument unchanged.
inline void ILinitWithParameters(float, int) {}
inline void ILsetTypeOfInterpretation(int) {}
inline ILUpdate ILgetUpdate(TLUpdate, TLUpdate) { return ILUpdate(); }
inline void ILreset() {}
inline void ILEnd() {}
inline void ILsetTrackingStatus(IrisTrackingMode) {}
inline void ILinitJoystickMode(float, float, float) {}
inline void ILinitCursorMode(KVPoint_<float>, KVPoint_<float>) {}
inline void ILinitFilter(TypeOfFilter, int, float, AxisEnum) {}
inline void ILinitGestures(TypeOfGestures) {}
inline void ILinitLookGestures(KVPoint_<float>, int, float, int) {}
inline void ILinitGazeMode(KVPoint_<float>) {}
inline void ILinitMultipleGazeCalibration(const KVPoint_<float>*, int) {}
inline void ILinitEyeDistance() {}
inline void ILinitStabilizer(int, AxisEnum, int) {}
inline void ILsetStabilizerEnabled(int) {}
inline void ILEvent(Event) {}
inline void ILresetGazeMovementOnScreen() {}
inline void ILHeadPOSEinit(TLUpdate) {}
inline void ILHeadPOSEUpdate(TLUpdate, ILUpdate&) {}
