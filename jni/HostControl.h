// HostControl: the host-control block of the result record.
//
// WHAT THIS MODULE REPRESENTS
//   The values a host uses as controls (joystick, cursor, directions, gesture
//   codes, absolute position), made from the head movement the interpreter
//   measures (centimetres since the interpreter's last reset, x along the
//   oriented frame, y up) and from the head centre in the frame. The formulas
//   are listed with the switches in QPEX.h; the step functions below hold the
//   arithmetic, each testable with plain numbers.
//
// STATE
//   One file-level record of the switches and their parameters, as the
//   QPEXInit family recorded them (all off at load), and the gesture step's
//   short history of head movements. A part of the block is filled only while
//   its switch is on; with every switch off the block stays zero.
//
// THREAD SAFETY
//   None of its own: the switches are called by QPEX functions that hold the
//   core mutex, and the filling runs inside QPEXProcess on the frame thread.
#pragma once

#include "global.h"

#include <deque>
#include <utility>

struct QPEXResult;

// The switches and their parameters. Every field is value-initialised.
struct HostControlSettings {
    bool joystick = false;
    bool cursor = false;
    float cursorSensitivity = 100.0f;                 // percent: 200 halves the head range
    KVPoint_<float> cursorStartPercent{50.0f, 50.0f};  // of the display, x then y
    bool directions = false;
    float directionsSensitivity = 100.0f;  // percent applied to the joystick before the levels
    int directionsCentreZone = 5;          // joystick units (0..100) that give level 0
    int directionsLevels = 50;             // the level at full joystick
    bool gestures = false;
    KVPoint_<float> gestureRangeCm{2.1f, 1.5f};
    int gestureFrames = 6;
    float gesturePreference = 1.0f;  // horizontal wins when its share >= this x the vertical share
    bool gesturesConsecutive = false;
    bool yesNo = false;  // recorded; the block has no yes/no field
    KVPoint_<float> yesNoRangeCm{0.7f, 0.5f};
    int yesNoFrames = 4;
    float yesNoPercentage = 100.0f;
    int yesNoMovements = 2;
    bool absolutePosition = false;

    bool anyOn() const { return joystick || cursor || directions || gestures || absolutePosition; }
};

// Head range (cm, x then y) of the joystick: full deflection at half of it.
// The gesture range: a deliberate head move.
constexpr float kJoystickHeadRangeXCm = 2.1f;
constexpr float kJoystickHeadRangeYCm = 1.5f;
// Head range (cm) that moves the cursor across the whole display at
// sensitivity 100: the interpreter's default cursor eye range.
constexpr float kCursorHeadRangeXCm = 4.0f;
constexpr float kCursorHeadRangeYCm = 6.0f;
// Iris diameter (cm) that turns frame pixels into centimetres, as the
// interpreter's head movement does.
constexpr float kHeadScaleIrisCm = 1.18f;
// Largest gesture window the history keeps (frames).
constexpr int kMaxGestureFrames = 120;

// Gesture codes of QPEXResult::gestureCodes.
enum HostGestureCode : int {
    GestureNone = 0,
    GestureUp = 1,     // vertical
    GestureDown = 2,   // vertical
    GestureRight = 3,  // horizontal, toward larger frame x
    GestureLeft = 4,   // horizontal
};

// --- Step functions (plain numbers) -------------------------------------------

// Joystick per axis: 100 x head movement / (half the joystick range),
// clamped to [-100, 100]. A non-finite movement gives 0.
KVPoint_<float> hostJoystickFromHead(KVPoint_<float> headMovementCm);
// Cursor in display points: the start position (percent of the display) plus
// the head movement over the cursor range (scaled by 100 / sensitivity) times
// the display size, y turned downward, clamped to the display. An empty
// display gives (0, 0).
KVPoint_<float> hostCursorFromHead(KVPoint_<float> headMovementCm, float sensitivity,
                                   KVPoint_<float> startPercent, KVSize_<int> display);
// One direction level from one joystick axis: a = |joystick| x sensitivity /
// 100, at most 100; 0 inside the centre zone (a <= zone), else sign x
// trunc(levels x (a - zone) / (100 - zone)). Levels <= 0 or a zone >= 100
// give 0.
int hostDirectionLevel(float joystickAxis, float sensitivity, int centreZone, int levels);
// Offset of the head centre (frame pixels) from the frame centre in cm, y up;
// (0, 0) without a usable iris size or frame.
KVPoint_<float> hostAbsolutePosition(KVPoint_<float> headCentrePx, KVSize_<int> frame, float irisSizePx);
// The head centre of an update: the middle of the two strips' span.
KVPoint_<float> hostHeadCentre(const TLUpdate& u);

// Gesture step: keeps the head movements of the last `frames` frames; when
// the movement since the oldest of them reaches the gesture range on an axis
// (share = |movement| / range >= 1), reports one code on the axis with the
// larger share (horizontal when its share >= preference x the vertical share)
// and starts the window again from here. Without consecutive gestures the
// same code twice in a row is reported once. A head movement of exactly
// (0, 0) is the interpreter's "nothing measured yet": the window restarts.
class GestureStep {
public:
    void configure(KVPoint_<float> rangeCm, int frames, float preference, bool consecutive);
    void reset();
    // Horizontal code (0, 3, 4) and vertical code (0, 1, 2) of this frame.
    std::pair<int, int> step(KVPoint_<float> headMovementCm);

private:
    KVPoint_<float> range_{2.1f, 1.5f};
    int frames_ = 6;
    float preference_ = 1.0f;
    bool consecutive_ = false;
    std::deque<KVPoint_<float>> window_;
    std::pair<int, int> last_{0, 0};
};

// --- The switches (called by the QPEXInit family under the core mutex) -------

const HostControlSettings& HCsettings();
void HCenableJoystick();
void HCenableCursor(float sensitivity, float horizontalStartPercent, float verticalStartPercent);
void HCenableDirections(float sensitivity, int centreZone, int levels);
void HCenableGestures(KVPoint_<float> rangeCm, int frames, float preference, bool consecutive);
void HCenableYesNo(KVPoint_<float> rangeCm, int frames, float percentage, int movements);
void HCenableAbsolutePosition();
// Every switch off and the parameters back to their defaults.
void HCclear();
// A new track: the gesture window and the last gesture are forgotten.
void HCreset();
// Fills the host-control block and the absolute position of `r` from one
// interpreted frame (`filtered` the filtered tracker update, `il` the
// interpreter's update); the parts whose switch is off are left as they are.
void HCfill(const TLUpdate& filtered, const ILUpdate& il, QPEXResult& r);
