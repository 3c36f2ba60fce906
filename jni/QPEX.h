// QPEX: the core's interface to its host.
//
// WHAT THIS MODULE REPRESENTS
//   The update that leaves the core for every frame (the result record
//   QPEXResult, QPEXResult.h, wrapped in QPEXUpdate with the processing state,
//   the status change, the orientation, the input status and the frame's eyes
//   in its own pixels, QPEXEyes.h; conventions in QPEXConventions.h), the
//   per-frame driver QPEXProcess with its state machine, the pipeline's set-up
//   and teardown, the control, configuration and query functions and the
//   flicker check (below). Value types: KveltaTypes.h (names without the KV
//   prefix in namespace kvelta).
//
// STATE
//   The interpretation mask (QPEXgetTypeOfInterpretation): process-wide,
//   zero at load. Bits are only ever added (by QPEXInit and the QPEXInit
//   family). The pipeline objects (frame store, eyelid filters, face
//   detection, tracker, filter, finalizer, 3-D eye model, attention) and the
//   driver's state are file-level in QPEX.cpp.
//
// THREAD SAFETY
//   One core mutex (a plain, non-recursive one) serialises QPEXProcess with
//   every call that changes or reads state the frame thread uses (set-up,
//   start with strips, motion samples, configuration, getters of records).
//   Nothing inside a frame calls back into these functions: the stages get
//   what they need from below (the update filter handed to the interpreter,
//   attention's hooks bound to the driver's unlocked steps, the forced-loss
//   request of ForcedLoss.h). So none of them may be called from inside a
//   frame: not from a test hook (QPEXTesting.h) either. Single flags
//   (processing state, flicker arming, tracking mode, forced loss, per-eye
//   statuses, the drift-guard and head-sticker switches) are atomics.
//
// OPENCV'S THREADS
//   A frame (QPEXProcess, QPEXDetectFrame, QPEXSearchIris) runs OpenCV's
//   parallel loops on the calling thread, not in OpenCV's thread pool: the
//   core's pictures are too small to gain from the pool, whose threads would
//   spin from one frame to the next. Nothing the host set changes (the number
//   of OpenCV threads, the parallel back end). OpenCV keeps one mark for "a
//   parallel loop is running" for the whole process, so a parallel loop that
//   another thread of the host starts while a frame runs also runs on that
//   thread (with the same results).
#pragma once

#include "KveltaExport.h"
#include "KveltaTypes.h"
#include "QPEXEyes.h"
#include "QPEXResult.h"

// The processing state: the driver's state machine (QPEXgetProcessState) and,
// with the same values, what a frame was (QPEXUpdate::processState).
enum QPEXProcessState : int {
    QPEXStateStopped = 0,   // nothing analysed: stopped, holding after its first frame, or the loss frame
    QPEXStateDetect = 1,    // detect on the next frame; in an update: a detection frame (found or not)
    QPEXStateTracking = 2,  // tracking; in an update: a tracked frame
    QPEXStateHolding = 3,   // holding after a loss; in an update: the first holding frame, which
                            // repeats the last good result
};

// The status change a frame reports (QPEXUpdate::statusChange). The engine's
// state callback numbers the same events otherwise (KVStateCode,
// KVeltaDelegate.h: 1 detected, 2 failed, 3 lost).
enum QPEXStatusChange : int {
    QPEXStatusNone = 0,
    QPEXStatusTrackingLost = 1,     // the track ended (tracker, validator, drift guard, forced loss or a
                                    // failing stage); the state is stopped
    QPEXStatusEyesDetected = 2,     // a detection frame found the eyes; tracking follows
    QPEXStatusDetectionFailed = 3,  // a detection frame found no eyes, refused host strips or a stage
                                    // failed; the state is stopped
};

// What the host layer receives for every frame.
struct QPEXUpdate {
    int header{};        // always 0
    QPEXResult result;
    int processState{};  // a QPEXProcessState: what this frame was (see there)
    int statusChange{};  // a QPEXStatusChange
    int orientation{};   // the frame's kvelta::Orientation, 1..4
    int inputStatus{};   // QPEXInputStatus flags: what the driver refused or corrected in this call's input
    QPEXEyes eyes;       // the frame's eyes in the pixels of the frame handed in (QPEXEyes.h)
};

// Ends the current track as a loss (QPEXStatusTrackingLost): the next tracked
// frame reports it. Raises the forced-loss request (ForcedLoss.h), the one
// the two-eye search step raises from below during a frame's scan, when the
// eye line has tilted more than 12 degrees from its angle at detection (that
// frame reports the loss), and the statistics raise when a sub-session ends
// during a track. Takes no lock (any thread).
KVELTA_EXPORT void QPEXforceLoss();

// ===========================================================================
// The core's interface to its host: set-up, the per-frame driver, control,
// configuration and queries.
//
// The driver runs the processing state machine (QPEXProcessState)
//   stopped -> detect (QPEXStart / QPEXStartWithStrip) -> tracking on a
//   successful detection, stopped on a failed one; tracking -> stopped on a
//   loss, or holding when the lost update's right strip x is exactly -1;
//   tracking, holding -> stopped by QPEXStop.
// One core mutex serialises QPEXProcess with every call that touches state
// the frame thread uses; nothing inside a frame calls these functions.
// Single flags (processing state, flicker arming, tracking mode, forced loss,
// per-eye statuses, the drift-guard and head-sticker switches) are atomics.
// ===========================================================================

// Flags of QPEXUpdate::inputStatus.
enum QPEXInputStatus : int {
    QPEXInputOk = 0,
    QPEXInputNoPipeline = 0x1,       // no QPEXInit yet, or after QPEXDestroy: zeroed update
    QPEXInputNullFrame = 0x2,        // null frame: refused, zeroed update
    QPEXInputSizeMismatch = 0x4,     // the frame's size is not the set frame size: refused
    QPEXInputOrientationKept = 0x8,  // orientation outside 1..4: the last valid one was used
    QPEXInputStageError = 0x10,      // a stage failed (OpenCV error): the frame ended as a failed
                                     // detection or a loss (QPEXStatusDetectionFailed / TrackingLost)
    QPEXInputStripsRefused = 0x20,   // host-given strips no eye of their iris diameter can fill:
                                     // not searched, QPEXStatusDetectionFailed
};

// Largest frame side the pipeline accepts (QPEXsetFrameSize).
constexpr int kQPEXMaxFrameSide = 4096;

// --- Set-up and teardown ------------------------------------------------------

// Builds the pipeline: geometry into Settings (field of view in degrees,
// converted to radians), default body measures where unset, the pipeline
// objects re-created (Attention kept), interpreter, alerts, iris-search
// tables, finalizer and nose seeker initialised. Keeps the processing state,
// except that a pipeline rebuilt while tracking or holding detects again (the
// new tracker has no strips).
// Every call starts a new session: whatever the stages built from earlier
// frames (frame store, eyelid filters, detection, tracker, filter, finalizer,
// drift guard, eye-search memory, validator windows, the interpreter's
// frame-built values, attention's progress) starts as in a new process, so the
// same frames give the same results as the process's first session. What a
// host set on purpose stays: the interpretation bits and the modes switched
// on by the QPEXInit family (with their eye-search switches), attention's set-up,
// the tracking mode it chose, the alert, non-strict and drift-guard
// switches, and other QPEXset* configuration. Refused (false, nothing
// changed) for arguments the pipeline cannot work with: a frame size that
// QPEXsetFrameSize refuses, a field of view outside (0, 180) degrees, a
// negative screen or window size, a camera position or point density that is
// no finite number, or a point density that is not positive.
KVELTA_EXPORT bool QPEXInit(KVDimensions dimensions, KVPoint_<float> fieldOfViewDegrees,
                            KVPoint_<float> cameraLocationCm, float pointDensity);
// Deletes every pipeline object. Frames after it return a zeroed update with
// QPEXInputNoPipeline until the next QPEXInit.
KVELTA_EXPORT void QPEXDestroy();

// --- Per-frame driver ------------------------------------------------------------

// One NV12 frame of Settings::realFrameWidth x realFrameHeight (luma plane,
// then the interleaved chroma plane: width * height * 3 / 2 bytes),
// orientation 1..4, host time stamp in milliseconds (-1: none).
KVELTA_EXPORT QPEXUpdate QPEXProcess(const unsigned char* frame, kvelta::Orientation orientation, long timeStamp);
KVELTA_EXPORT QPEXUpdate QPEXProcess(const unsigned char* frame, kvelta::Orientation orientation);
// The same with orientation 1 and no time stamp; the frame is refused
// (QPEXInputSizeMismatch) unless width x height is the set frame size. The
// eye rectangles have no effect.
KVELTA_EXPORT QPEXUpdate QPEXProcess(const unsigned char* frame, int width, int height, KVRect_<int> leftEye,
                                     KVRect_<int> rightEye);
// The checked entry for pushed frames: refused (QPEXInputSizeMismatch) unless
// width x height is the set frame size (width the longer side).
KVELTA_EXPORT QPEXUpdate QPEXProcess(const unsigned char* frame, int width, int height, kvelta::Orientation orientation,
                                     long timeStamp);

// --- Control -------------------------------------------------------------------------

KVELTA_EXPORT void QPEXStart();  // detect on the next frame
// Detect in host-given strips on the next frame. The strips replace the kept
// ones when either has a positive width and the reference iris diameter is
// positive; the variance is bounded to [0, 1] (non-finite: the kept one).
KVELTA_EXPORT void QPEXStartWithStrip(kvelta::StripsData strips, float variance);
KVELTA_EXPORT void QPEXStop();
KVELTA_EXPORT void QPEXReset();
KVELTA_EXPORT void QPEXstartFlickeringCheck();
KVELTA_EXPORT void QPEXresetGazeMovementOnScreen();
KVELTA_EXPORT void QPEXCalibrateGaze(kvelta::Direction d);
KVELTA_EXPORT void QPEXCalibrateGaze(KVPoint3D_<float> p);
// Asks the interpreter to start afresh on the next analysed frame: the cursor
// and joystick placed again, the gaze calibration, the head and iris
// movements and the blink histories cleared; its modes and set-up stay.
// Unlike QPEXReset it leaves the update filter, the finalizer and the other
// stages as they are. Takes no lock (any thread).
KVELTA_EXPORT void QPEXresetInterpretation();

// --- Interpretation outputs and features -------------------------------------------

// The interpreter's joystick and cursor (the result's joystick and cursor
// groups; the host controls below are separate). `smoothing` is the weight of
// the newest value in their exponential smoothing, from 0 to 1: 1 no
// smoothing, smaller values smoother, 0 holds the first value. It is stored
// as given: above 1 the output overshoots, above 2 or below 0 it diverges.
// The interpreter's joystick stays 0; `nonActiveRangeCm` (cm), `maxRange`
// (the largest head movement the joystick would map, cm like the non-active
// range) and `scrollSensitivity` are recorded only: no step reads them. The
// cursor starts at `initialPositionPercent`, which despite its name is a
// fraction of the device screen per axis (0 to 1; (0.5, 0.5) the middle),
// and moves there through the smoothing; `eyeRangeCm` (cm) is recorded only.
KVELTA_EXPORT void QPEXInitJoystick(float nonActiveRangeCm, float maxRange, float scrollSensitivity, float smoothing);
KVELTA_EXPORT void QPEXInitCursor(KVPoint_<float> eyeRangeCm, KVPoint_<float> initialPositionPercent, float smoothing);
// Host controls (below): directions from the joystick (sensitivity percent,
// centre zone in joystick units, level at full joystick); gestures (range cm,
// window frames, axis preference, consecutive gestures allowed); yes/no
// (recorded: the block has no yes/no field).
KVELTA_EXPORT void QPEXInitDirectionLevels(float sensitivity, int centreZone, int levels);
KVELTA_EXPORT void QPEXInitGestures(KVPoint_<float> rangeCm, int frames, float percentage, bool allowConsecutive);
KVELTA_EXPORT void QPEXInitYesNo(KVPoint_<float> rangeCm, int frames, float percentage, int movements);
KVELTA_EXPORT void QPEXInitGaze();
// The result's iris points (QPEXResult.h). QPEXInitEyePosition copies the
// irises on the display into leftIris / rightIris (QPEXInitEyeDistance
// switches it on too). QPEXInitIris switches iris mode on: the iris-movement
// model fills leftIrisPosition / rightIrisPosition (view pixels) and the iris
// movements, and places the irises on the display (without it they are the
// tracked eye positions scaled). A lost eye reads (kQPEXNoEye, kQPEXNoEye)
// where its field is filled; a field whose switch is off reads (0, 0) on
// every frame. The eye record (QPEXUpdate::eyes) needs no switch.
KVELTA_EXPORT void QPEXInitEyePosition();
KVELTA_EXPORT void QPEXInitIris();
KVELTA_EXPORT void QPEXInitEyeDistance();
KVELTA_EXPORT void QPEXInitSaccadic();
KVELTA_EXPORT void QPEXInitHeadMovement();
KVELTA_EXPORT void QPEXInitHeadCenter();
KVELTA_EXPORT void QPEXInitBlink();
// Eye-movement typing (Finalizer::initEyeMovement: thresholds in cm per frame / cm).
KVELTA_EXPORT void QPEXInitEyeMovement(bool strict, float fixationThreshold, float saccadeThreshold,
                                       float accelerationThreshold, float pursuitHoldThreshold,
                                       float pursuitThreshold);
KVELTA_EXPORT void QPEXInitGazeMovement();
KVELTA_EXPORT void QPEXInitNewPointOfGaze(KVPoint3D_<float> p);
// Attention between two display points (from, to).
KVELTA_EXPORT void QPEXInitAttention(KVPoint_<float> from, KVPoint_<float> to);
KVELTA_EXPORT void QPEXResetAttention();
// While attention is on: asks for a look towards d. A change of direction
// takes effect `switchDelay` after this call, and the look must come within
// `lookDelay`; both in ticks of the core's monotonic clock (CLOCKS_PER_SEC a
// second: microseconds on Linux, so an int reaches about 35 minutes).
KVELTA_EXPORT void QPEXsetLookingDirection(kvelta::Direction d, int switchDelay, int lookDelay);
// Switches the gyro stabilizer on and starts it with the gyro's drift
// `gyroFix` (rad/s per axis). `mirror` (the mirrored gyro axis) and `rotate`
// (1: the gyro's axes are turned, 0: not; the host layer's motion starter
// passes 1) are recorded only: no step reads them.
KVELTA_EXPORT void QPEXInitStabilizer(KVVector3DDouble gyroFix, kvelta::AxisEnum mirror, int rotate);
KVELTA_EXPORT void QPEXEnableStabilizer(int on);
// One motion sample (rates rad/s, time stamp s); the acceleration is not used.
KVELTA_EXPORT void QPEXSetStabilizerData(KVVector3DDouble rotationRate, KVVector3DDouble userAcceleration,
                                         double timeStamp);
// --- Host controls ---------------------------------------------------------------------
// The host-control block of the result (joystick, cursor, directions, gesture
// codes) and the absolute position, filled on every interpreted frame (the
// detection frame and tracked frames) from m, the head movement the
// interpreter measures (cm since its last reset, x along the oriented frame,
// y up). Each part is filled only while its switch below is on; a switch
// records its parameters and stays on (QPEXClearHostControls switches all
// off). Switching joystick, cursor, directions or gestures on also switches
// the interpreter's head-movement measurement on (not the result's
// head-movement group). Formulas (HostControl.h holds the steps):
//   joystick  j = clamp(100 * m / (R / 2), -100, 100) per axis, R = (2.1, 1.5) cm.
//   cursor    c = D * start% / 100 + D * (m / (C * 100 / s)), y turned down,
//             clamped to [0, D]; D the device screen (points), C = (4.0, 6.0) cm,
//             s the sensitivity (100: a head move of C crosses the display).
//   directions per axis: a = min(100, |j| * s / 100); 0 when a <= zone, else
//             sign(j) * trunc(levels * (a - zone) / (100 - zone)).
//   gestures  d = m - m(frames steps ago, or since the last gesture or reset);
//             share = |d| / range per axis; when the larger share >= 1, one
//             code on that axis (horizontal when its share >= preference x the
//             vertical share): 3 right / 4 left, 1 up / 2 down; then the
//             window restarts; without consecutive gestures the same code
//             twice in a row is sent once.
//   absolute  ((hx - W / 2), -(hy - H / 2)) * 1.18 / irisSize cm: the head
//             centre h (middle of the strips' span, frame pixels) from the
//             centre of the W x H oriented frame.
KVELTA_EXPORT void QPEXInitSDKJoystick();
// Sensitivity (percent, default 100) and start position (percent of the
// display, x then y).
KVELTA_EXPORT void QPEXInitSDKCursor(float sensitivity, float horizontalStartPercent, float verticalStartPercent);
KVELTA_EXPORT void QPEXInitAbsolutePosition();
// Switches every host control off; the block stays zero again.
KVELTA_EXPORT void QPEXClearHostControls();
// No effect on any stage or output.
KVELTA_EXPORT void QPEXInitSpeed();
KVELTA_EXPORT void QPEXSetStableStart(bool on);
KVELTA_EXPORT void QPEXsetFramesStability(int frames);
KVELTA_EXPORT void QPEXsetOrientationChanged(bool changed);
KVELTA_EXPORT void QPEXsetDoesAutoRotate(int autoRotate);
KVELTA_EXPORT void QPEXSetOrientParams(kvelta::AxisEnum mirror, int rotate);  // as QPEXInitStabilizer's; no effect

// --- Configuration of stages and Settings -------------------------------------------

KVELTA_EXPORT void QPEXSetTrackingStatus(kvelta::IrisTrackingMode mode);  // modes outside 0..3 are refused
// The real frame size (either side order). Refused (false, nothing changed)
// unless both sides are even, positive and at most kQPEXMaxFrameSide. A new
// size while tracking or holding makes the next frame detect again.
KVELTA_EXPORT bool QPEXsetFrameSize(int width, int height);
KVELTA_EXPORT void QPEXSetNonStrictMode(bool on);
KVELTA_EXPORT void QPEXSetDisplay(KVSize_<int> size);
KVELTA_EXPORT void QPEXsetIrisRadiusCm(float r);
KVELTA_EXPORT void QPEXsetEyeBallRadiusCm(float r);
KVELTA_EXPORT void QPEXsetDistanceBetweenEyesCm(float d);
KVELTA_EXPORT void QPEXsetStickValues(float u12Length, float u23Length, float circle);
KVELTA_EXPORT void QPEXsetStrictEyeMovement(bool strict);
// No effect: the tracker keeps no deflicker.
KVELTA_EXPORT void QPEXSetDeflicker(bool on, int a, int b);
KVELTA_EXPORT void QPEXsetNote(bool on);
// The camera's frame rate the host chose, kept for the host's own reading
// (QPEXgetCameraFps); no stage reads it. Any thread.
KVELTA_EXPORT void QPEXsetCameraFps(int fps);
KVELTA_EXPORT int QPEXgetCameraFps();

// The drift guard (on by default; the setting lives across QPEXInit). While a
// track runs, it looks at the face again, apart from the track: every 30
// tracked frames, and early when an eye has been lost or closed for more
// than 12 frames (longer than a blink) while the blink state shows no blink,
// it runs whole-frame detection's face search on that frame and its iris
// search in the face's eye strips on the next one. When that finds an iris
// (both as a plausible pair, or one alone) more than 0.10 of the interocular
// distance from the tracked one (about one iris radius: the track is off the
// iris), that frame ends the track as a loss (QPEXStatusTrackingLost, QPEXStateStopped), as
// a loss by the validator does, and the host detects again. When it finds no
// face or no iris (eyes closed on purpose, a turned head), the track goes on
// and the next check comes 12 frames later. Cost: one face search and one
// pair of iris searches per check, each on a tracked frame of its own, so no
// tracked frame does more than a detection frame: the face-search frame adds
// the whole-frame grey conversion and the cascades (what a detection frame
// runs before its iris search), the iris-search frame two accurate searches;
// the other frames pay nothing (1280 x 720 on one core: about 0.15 ms a
// tracked frame on average, the median tracked frame unchanged). Off, tracks
// end only by the tracker, the validator and QPEXforceLoss.
KVELTA_EXPORT void QPEXsetDriftGuard(bool on);
KVELTA_EXPORT bool QPEXgetDriftGuard();
// What the drift guard did since QPEXInit (zeros before it).
KVELTA_EXPORT kvelta::DriftGuardCounts QPEXgetDriftGuardCounts();

// --- Head-sticker tracking -----------------------------------------------------------------

// Head-sticker tracking (off at start; the setting lives across QPEXInit):
// the user wears a sticker with three dark circular marks on the forehead, a
// left and a right mark above the eyes and an upper mark above their
// midpoint, 3 cm apart (QPEXsetStickValues: the triangle's sides and the mark
// diameter, default 3, 3 and 1.5 cm). While it is on, a detection frame
// searches the marks above the found eyes and starts the head pose from them,
// and every tracked frame measures the marks again and solves the head's
// rotation since the previous frame; the eyeball centres turn with the head
// and give each eye's point of gaze (the result's left and right point of
// gaze, cm on the camera plane, when the gaze group is on: QPEXInitGaze).
// Switched off, it stops at the next frame. Switched on, it acts from the
// next frame in a track whose detection frame searched the marks, and else
// from the next detection frame (a track started without the marks has none
// to follow). Takes no lock (any thread).
KVELTA_EXPORT void QPEXsetHeadStickerActive(bool on);
KVELTA_EXPORT bool QPEXgetHeadStickerActive();

// What head-sticker tracking measured on one frame. Positions are pixels of
// the oriented frame, the frame as the core sees it upright
// (QPEXgetRealFramePointFrom converts a point to the pixels handed in); 3-D
// points are cm in camera coordinates (x right, y down, z away from the
// camera). Every field is zero on a frame without head-sticker tracking.
struct QPEXHeadSticker {
    // The marks' fitted ellipses, in the order upper, left, right; a mark not
    // measured on the frame has zero semi-axes.
    kvelta::CirclesData marks;
    // The head pose was solved on this frame (its detection frame: the pose
    // started; a tracked frame: the rotation since the previous frame found).
    // False (and the fields below zero) when a mark was missing or the solve
    // failed.
    bool poseValid{};
    // The head's rotation since the detection frame (w, x, y, z); the
    // identity on the detection frame.
    KVQuaternion_<float> rotation;
    // The marks' 3-D positions, in the order left, right, upper.
    KVPoint3D_<float> markPositions[3];
    // Where each eye's line of sight meets the camera plane z = 0 (cm; tracked
    // frames only: zero on the detection frame).
    KVPoint_<float> leftPointOfGaze;
    KVPoint_<float> rightPointOfGaze;
};
// The head-sticker values of the last frame QPEXProcess analysed (zero after
// QPEXInit and QPEXDestroy). Takes the core lock (any thread, not from inside
// a frame).
KVELTA_EXPORT QPEXHeadSticker QPEXgetHeadSticker();

// --- Queries -----------------------------------------------------------------------------

KVELTA_EXPORT QPEXUpdate QPEXgetUpdate();
KVELTA_EXPORT int QPEXgetLeftIrisTrackingStatus();
KVELTA_EXPORT int QPEXgetRightIrisTrackingStatus();
KVELTA_EXPORT float QPEXgetDevicePointDensity();
// The camera's field of view in radians (Settings::fieldOfView), read under
// the core mutex (any thread).
KVELTA_EXPORT KVPoint_<float> QPEXgetFieldOfView();
// The interpreter's iris sizes of the last analysed frame, on the display
// (display points: the left eye's scaled by the display's vertical ratio, the
// right eye's by its horizontal one); 0 before the first. Takes no lock (any
// thread).
KVELTA_EXPORT float QPEXgetLeftIrisSize();
KVELTA_EXPORT float QPEXgetRightIrisSize();
KVELTA_EXPORT KVPoint_<float> QPEXgetRealFramePointFrom(KVPoint_<float> p);
KVELTA_EXPORT int QPEXgetDetectType();
KVELTA_EXPORT int QPEXgetTrackType();
KVELTA_EXPORT int QPEXgetLostType();
// The processing state the next frame acts on (a QPEXProcessState).
KVELTA_EXPORT int QPEXgetProcessState();

// --- Flicker check -------------------------------------------------------------------------

// One step of the flicker check on the current frame (frame thread): 0 while
// collecting, 1 no flicker, 2 flicker. `region` has no effect.
KVELTA_EXPORT int QPEXcheckFlickering(KVRect_<int> region);
// Forgets the frames a check in progress has collected: the next
// QPEXcheckFlickering starts collecting anew (after the light or the
// camera's exposure changed). Any thread.
KVELTA_EXPORT void QPEXresetFlickeringCheck();

// --- The interpretation mask and the update filter -----------------------------------------

// The interpretation mask: the kvelta::InterpretationBit values set so far.
// Zero at load; QPEXInit adds InterpretEyeStrips and the QPEXInit family
// adds the bits of its outputs; nothing clears a bit. Any thread.
KVELTA_EXPORT int QPEXgetTypeOfInterpretation();
// Replaces the pipeline's update filter by a fresh one (no history) and hands
// it to the stages as QPEXInit does; the old one is deleted. Nothing without
// a pipeline. Takes the core lock.
KVELTA_EXPORT void QPEXreleaseFilter();
