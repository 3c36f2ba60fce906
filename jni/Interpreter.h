// Interpreter: the state and the per-frame steps behind the IL functions.
//
// WHAT THIS MODULE REPRESENTS
//   `Interpreter` turns each analysed frame's two tracker updates (the raw one
//   and the update filter's output) into the interpretation update ILUpdate:
//   output smoothing and cursor / joystick placement, gaze calibration and
//   point of gaze, eye strips and head values on the display, the iris,
//   interest, saccade, combined-movement and blink steps. The IL functions
//   (InterpreterLibrary.h) forward to one process-wide instance; tests build
//   their own. `SaccadeMarker` grades how saccade-like a frame's eye movement
//   was and sums the marks over one-second windows; `BlinkChecks` keeps the
//   four blink detectors and the short histories of the two blink decisions.
//
// STATE
//   Per instance: the mode and smoothing tables, the requests, the update
//   being built (fields no step writes keep the value of the last frame that
//   wrote them), the per-frame values the getters read, and the working state
//   of every step. The placement count restarts at set-up and at the full
//   reset; saccade marks and windows, the eye-line filter, the last head
//   angle and the fast-blink histories live until the session start
//   (requestSessionStart, also asked for by every set-up), which returns
//   every frame-built value to that of a new instance.
//
// THREAD SAFETY
//   getUpdate and setTrackingStatus run on the frame thread, one call at a
//   time. Set-up calls, requests and getters may run on other threads: mode
//   entries and requests are atomics, the calibration points and start
//   positions sit behind a mutex, and the getters read a copy that getUpdate
//   publishes under a mutex at the end of each frame. Requests take effect at
//   the next getUpdate.
#pragma once

#include "global.h"
#include "interpreterClasses.h"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

// The angle between two movements, radians, acos in single precision; 0 when
// there is none (a zero movement) or the quotient leaves [-1, 1].
float angleBetweenVectors(KVPoint_<float> a, KVPoint_<float> b);

// Head angle of update `u` against the reference update `ref` (both with the
// nose centred), from where the nose sits between the inner corners, for an
// inner-corner distance of `cornerDistanceCm`: asin of the scaled shift, held
// to +-0.348 rad. Not a number when the geometry gives none.
float headAngleAgainstReference(const TLUpdate& ref, const TLUpdate& u, float cornerDistanceCm);

// The region code of `point` (frame pixels) in a frame of `frame` pixels,
// for an eye distance scale `scale` (7.08 / eye distance): 3, 4, 5 along the
// left edge (top to bottom), 2, 9, 6 across the middle, 1, 0, 7 along the
// right edge, 10 otherwise; `orientation` 1..3 turns the frame first.
int guideDirectionCode(KVPoint_<float> point, float margin, int orientation, double scale, KVSize_<int> frame);

// ---------------------------------------------------------------------------
// Saccade marks
// ---------------------------------------------------------------------------
class SaccadeMarker {
public:
    // Window values of the last processSaccadicResult.
    struct Window {
        int complete = 0;
        float saccadicSum = 0;
        float fixationCount = 0;
        int goodFrames = 0;
        double endTime = 0;
        float currentMark = 0;
    };

    // The mark of one frame (0, 0.25, 0.5, 0.75, 1 or -5) from the raw
    // tracker update and the two eyes' movements of this frame (frame pixels).
    float calculateSaccadicMark(const TLUpdate& u, KVPoint_<float> leftMove, KVPoint_<float> rightMove);
    // Adds the mark to the window of frame time t (ms) and writes the window
    // values into `out` (not for t < 0, which restarts the window logic, nor
    // for a time that is not a number).
    void processSaccadicResult(double t, float mark, Window& out);

    // The decision of calculateSaccadicMark from the two eyes' moved
    // distances d, corner-distance changes c and whether each eye is steady;
    // counts a good frame when one is steady.
    float markFromChanges(bool leftSteady, bool rightSteady, float dL, float dR, float cL, float cR,
                          KVPoint_<float> leftMove, KVPoint_<float> rightMove);

    int goodFramesCounter = 0;
    float dualityFix = 0;
    float angleBetweenEyes = 0;

private:
    struct EyeTrack {
        int steadyCount = 0;  // consecutive tracked frames
        bool first = true;
        KVPoint_<float> previousCorner;
        KVPoint_<float> previousEye;
        float previousCornerDistance = 0;
        float nowCornerDistance = 0;
        float moved = 0;          // Manhattan distance since the last tracked frame
        float cornerChange = 0;   // change of the eye-to-corner distance
        void follow(int status, KVPoint_<float> eye, KVPoint_<float> corner);
    };
    EyeTrack left_, right_;
    double windowStart_ = -1;
    float saccadicCounter_ = 0;
    int fixationCounter_ = 0;
    int fixationState_ = 0;
};

// ---------------------------------------------------------------------------
// Blink checks
// ---------------------------------------------------------------------------
class BlinkChecks {
public:
    BlinkChecks();

    // The full reset: detectors, histories of the blink step, counters.
    void reset();
    // Blink step histories: this frame's iris search states, something-wrong
    // flag and estimated iris positions (cm).
    void recordHistories(const TLUpdate& u, KVPoint_<float> leftPositionCm, KVPoint_<float> rightPositionCm);
    // 1 on a quick closing of the eyes.
    int checkFastBlink(const TLUpdate& u, std::array<float, 50>& data);
    // detected 1 on the frame that confirms a blink.
    BlinkStatistics checkBlink(const TLUpdate& u, std::array<float, 50>& data);

    Blink leftBrightness, rightBrightness, leftAperture, rightAperture;
    std::deque<int> leftBadResults, rightBadResults, somethingWrong;
    std::deque<KVPoint_<float>> leftPositions, rightPositions;
    int blinkCount = 0;
    int fastBlinkCount = 0;

private:
    float leftApertures_[3] = {};
    float rightApertures_[3] = {};
    float leftBrightnessHistory_[5] = {};
    float rightBrightnessHistory_[5] = {};
    int leftStatus_[5] = {};
    int rightStatus_[5] = {};
    int amountOfCurrentBlinks_ = 0;
    int previousAmountOfCurrentBlinks_ = 0;
    int blinkPassedThreshold_ = 0;
};

// ---------------------------------------------------------------------------
// The interpreter
// ---------------------------------------------------------------------------
class Interpreter {
public:
    Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // In a child of fork(), before anything else uses the interpreter: its
    // locks made anew (a thread of the parent may have held one).
    void remakeLocksAfterFork();

    // --- Set-up, requests (any thread) ---
    void initWithParameters(float pointDensity, int modes);
    void setTypeOfInterpretation(int modes);
    int typeEnabled(int entry) const;
    int filterEnabled(int entry) const;
    void requestReset() { resetPressed_.store(1); }
    // A reset requested and not yet handled by a frame.
    bool resetRequested() const { return resetPressed_.load() != 0; }
    void requestHeadMovementReset() { resetHeadMovement_.store(1); }
    void requestAngleReset() { resetAngle_.store(1); }
    void requestGazeMovementOnScreenReset() { resetGazeOnScreen_.store(1); }
    // The frame clock restarted: the saccade windows start again.
    void requestFrameTimeRestart() { restartFrameTime_.store(1); }
    // A new pipeline session: every value the frames built (the update, the
    // filters, head and iris movement, gaze calibration, interest, saccade
    // windows, blink detectors, published values) starts as in a new
    // instance. Modes, smoothing tables, the configuration and set-up values
    // behind the lock, and pending requests stay.
    void requestSessionStart() { startSession_.store(1); }
    void event(int e);
    void setCursorPosition(KVPoint_<float> p);
    void setNoseEnabled(int flag) { noseExternalyEnabled_.store(flag); }
    void setDidCalibrate(int flag) { didCalibrate_.store(flag); }
    int didCalibrate() const { return didCalibrate_.load(); }
    void terminate();
    void initCursorMode(KVPoint_<float> eyeRange, KVPoint_<float> start);
    void initGazeMode(KVPoint_<float> point);
    void initMultipleGazeCalibration(const KVPoint_<float>* points, int n);
    void initFilter(int type, int modes, float sensitivity, int axis);
    void initFriction(int modes, float sensitivity, float speedSensitivity, int axis);
    void initAntiShakeMode(int modes, int framePixels, float movement, int frames);
    void initMultipleFrameMode(int modes, float movement, int frames);
    void moveLeftCorner(float delta);
    void moveLeftIris(float delta);

    // Configuration that no step reads.
    struct Config {
        KVPoint_<float> cursorEyeRange{4.0f, 6.0f};
        float joystickNonActiveRange = 0, joystickMaxRange = 0, joystickScroll = 0;
        int stabilizerEnabled = 1, gyroMirror = 0, gyroRotate = 0;
        float gyroSensitivity = 3.0f, gyroStep = 2.0f, gyroMinimum = 1.5f;
        float cursorXIgnored = 0, cursorYIgnored = 0;
        int lookGestures = 0;
        KVPoint_<float> lookRangeCm{1.0f, 1.0f};
        int lookFrames = 6;
        float lookPercentage = 1.0f;
        int sideDependentGestures = 0;
        int highPassX = 0, highPassY = 0;
        float highPassSensitivity = 0;
        int frictionX = 0, frictionY = 0;
        float frictionSensitivity = 0, frictionSpeedSensitivity = 0;
        int antiShake[8] = {};
        int multipleFrame[8] = {};
        int antiShakeFramePixels = 0, antiShakeFrames = 0, multipleFrames = 0;
        float antiShakeMovement = 0, multipleFrameMovement = 0;
        int rotateOrientation = 0;
        int calibrateIris = 0, ignoreEyeMovement = 0, resetJoystickX = 0, resetJoystickY = 0;
        int calibrateRight = 0;
        int eyeDistanceSamples = 0, eyeDistanceLock = 1;
    };
    // Runs f on the configuration under the set-up lock.
    template <typename F> void configure(F f) {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        f(config_);
    }
    Config config() const {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        return config_;
    }

    // --- Frame thread ---
    void setTrackingStatus(IrisTrackingMode mode);
    // The update filter the iris step gates through (borrowed; null: none,
    // the positions pass ungated). Set where no frame runs at the same time.
    void setUpdateFilter(Filter* filter) { updateFilter_.store(filter); }
    ILUpdate getUpdate(TLUpdate current, const TLUpdate& filtered);
    float headAngle(const TLUpdate& u);  // also updates the last valid angle

    // --- Getters (any thread): values of the last getUpdate ---
    struct Published {
        float irisSize = 0, leftIrisSize = 0, rightIrisSize = 0;
        float interestRatio = 0;
        KVPoint_<float> leftEye, rightEye;
        KVPoint_<float> leftMovement, rightMovement;
        float leftMagnitude = 0, rightMagnitude = 0;
        float leftSaccadicAngle = 0, rightSaccadicAngle = 0;
        KVPoint_<float> stripMovement;
        Nose nose;
        CirclesData circles;
        TLUpdate received;  // the raw update as received
        float lastIrisSize = 0;  // of the nose-centred current update
        float eyeDistance = 0;   // pixels, of the last current update
    };
    Published published() const;
    KVPoint_<float> currentCalibrationPoint() const;  // fractions of the screen
    float* dataArray() { return sendDataArray_.data(); }
    KVPoint_<float>* deltaLeftEyeArray() { return deltaLeftEyeMovementArrayCm_.data(); }
    int guideDirection(KVPoint_<float> point, float margin, int orientation);

    // Read-only views for tests and the benchmark.
    const ILUpdate& update() const { return il_; }
    int positionOnScreenCount() const { return positionOnScreenCount_.load(); }
    int gazeModeState() const { return gazeModeState_; }
    int currentCalibrationElement() const;
    Vertex3D calibratedVectorBetweenCorners() const { return calibratedVectorBetweenCorners_; }
    KVPoint_<float> totalHeadMovementCm() const { return totalHeadMovementCm_; }

private:
    struct FilterValues {
        KVPoint_<float> cursor;
        KVPoint3D_<float> joystick;
        KVPoint_<float> leftGaze;
        KVPoint_<float> leftIris, rightIris;
        float extraValue = 0;
        KVPoint_<float> extraPoint;
    };
    struct EyeGaze {
        float distanceFromCamera = 0;
        Vertex3D initialPupil, initialCorner, newCorner;
        Vertex3D calibratedCornerToCentre, cornerToCentre;
        Vertex3D centre;
        KVPoint_<double> beta, alpha;
        KVPoint_<double> calibratedAngle;
        KVPoint_<float> ratioFix[2];
    };
    struct GazeMeasure {
        KVPoint_<double> e;      // angles of the eyeball centre
        KVPoint_<double> delta;  // pupil angle minus centre angle
        double mx = 0, my = 0;   // centre distances in the x-z and y-z planes
        KVPoint_<double> theta;  // rotation at the eyeball centre
    };

    bool on(int entry) const { return typeEnabled_[entry].load(std::memory_order_relaxed) != 0; }
    void applyHostRequests();
    void fullReset();
    void startSession();
    void framePreamble(TLUpdate& current, const TLUpdate& filtered);
    void filterInterpretationValues();
    void placeCursorAndJoystick();
    bool calibrateGaze(const TLUpdate& u);
    void gazeStep(const TLUpdate& u, const TLUpdate& filtered);
    void noseCorrection(const TLUpdate& u, KVPoint_<double> aL, KVPoint_<double> aR);
    GazeMeasure measureRotation(const EyeGaze& eye, KVPoint_<float> eyePosition) const;
    void recordCalibrationPoint(const GazeMeasure& left, const GazeMeasure& right);
    KVPoint_<float> pointOfGazeOnDisplay(EyeGaze& eye, const GazeMeasure& m);
    void stripsStep(const TLUpdate& u);
    void headAngleSteps(const TLUpdate& u);
    void headMovementStep(const TLUpdate& u);
    void irisStep(const TLUpdate& current, const TLUpdate& filtered);
    void eyePositionStep(const TLUpdate& filtered);
    void interestStep(const TLUpdate& u);
    void saccadeStep(const TLUpdate& u);
    void combinedStep();
    void headCentreStep(const TLUpdate& u);
    void blinkStep(const TLUpdate& u);
    void frameEnd(const TLUpdate& u);
    void publish(const TLUpdate& received);

    // Modes and smoothing tables.
    std::array<std::atomic<int>, 20> typeEnabled_{};
    std::array<std::atomic<int>, 20> filterEnabled_{};
    std::array<std::atomic<float>, 6> filterSensitivity_{};

    // Requests.
    std::atomic<int> resetPressed_{0}, resetHeadMovement_{0}, resetAngle_{0}, resetGazeOnScreen_{0};
    std::atomic<int> restartFrameTime_{0}, startSession_{0};
    std::atomic<int> calibrateLeft_{0}, calibratePoints_{0};
    std::atomic<int> didCalibrate_{0}, noseExternalyEnabled_{0};
    std::atomic<int> cursorRequested_{0};
    std::atomic<float> pendingCornerMove_{0}, pendingIrisMove_{0};
    std::atomic<int> positionOnScreenCount_{0};

    // Set-up values behind the lock.
    mutable std::mutex settingsMutex_;
    Config config_;
    KVPoint_<float> initialPositionInPercentage_;
    KVPoint_<float> calibrationPoint_;
    std::vector<KVPoint_<double>> calibrationPoints_;
    int currentCalibrationElement_ = 0;
    KVPoint_<double> currentCalibrationPoint_;
    KVPoint_<float> requestedCursor_;

    // Frame-thread state.
    ILUpdate il_;
    int resetFilter_ = 0;
    int frameCount_ = 0;  // positionOnScreenCount at the start of this frame
    FilterValues filterValues_;
    KVPoint_<float> r_;  // display over frame, per axis
    KVPoint_<float> middleFix_;
    TLUpdate tlupdate_;  // current, nose centred
    KVPoint_<float> leftIrisPoint_, rightIrisPoint_;
    KVPoint_<float> stripArray_[2];
    KVPoint_<float> stripMovement_;
    float eyeDistanceArray_[2] = {};
    KVPoint_<float> nose_;
    std::array<float, 50> sendDataArray_{};
    std::array<KVPoint_<float>, 10> deltaLeftEyeMovementArrayCm_{};

    // Gaze.
    int gazeModeState_ = 0;
    int noseEnabled_ = 0;
    EyeGaze leftGaze_, rightGaze_;
    Vertex3D calibratedVectorBetweenCorners_;
    KVPoint_<float> headRotationGazeFix_[2];
    KVPoint_<float> filteredPointOfGaze_;
    KVPoint_<float> calibrationLineX_, calibrationLineY_;

    // Head values.
    TLUpdate calibratedTlupdate_;
    float lastHeadAngle_ = 0;
    KVLowPassFilter eyesAngleFilter_{0.6f};
    KVPoint_<float> headMovement_[2];
    KVPoint_<float> totalHeadMovementCm_;
    float irisSize_ = 0, leftIrisSize_ = 0, rightIrisSize_ = 0;
    CirclesData circlesData_;

    // Iris movement, gated by the update filter the pipeline handed over.
    std::atomic<Filter*> updateFilter_{nullptr};
    IrisMovement irisMovementRegular_{true, false};
    IrisMovement irisMovementFilteredCorner_{true, true};

    // Interest.
    int interestCount_ = 0;
    int interestMovementCount_ = 0;
    float interestRatio_ = 0;
    KVPoint_<float> previousLeftEye_, previousRightEye_;
    double interestWindowStart_ = 0;  // whole seconds of the monotonic clock
    KVPoint_<float> leftIrisMovement_[2], rightIrisMovement_[2];
    float leftIrisMovementMagnitude_ = 0, rightIrisMovementMagnitude_ = 0;
    float leftSaccadicAngle_ = 0, rightSaccadicAngle_ = 0;

    SaccadeMarker saccades_;
    BlinkChecks blinks_;

    // Guide direction.
    std::atomic<double> guideScale_{0.0};

    mutable std::mutex publishedMutex_;
    Published published_;
};

// The process-wide interpreter behind the IL functions.
Interpreter& processInterpreter();
