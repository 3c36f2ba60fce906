// Finalizer: the last analysis stage of every tracked frame.
//
// WHAT THIS MODULE REPRESENTS
//   FNupdate, the finalizer's output for one tracked frame, and its member
//   types: the gaze movement, the eye-movement type with its smooth-pursuit
//   block, the points of gaze and the per-eye stability quality.
//   The Finalizer turns the raw and filtered tracker updates and the
//   interpreter's update of a frame into that FNupdate:
//   - the per-eye stability quality (how often the iris jitters back and
//     forth inside its eye strip over the last 90 frames), on every call;
//   - the eye-movement typing (fixation, smooth pursuit, saccade,
//     undetermined) over a bounded history of per-frame movement records
//     (eyeData), once initEyeMovement (or initMovementProbability) is given;
//   - the gaze movement, the point of gaze and the movement probability, each
//     once its switch is given.
//   vIfantTracking judges from a stream of types whether the eyes follow a
//   target along a horizontal line (nothing in the pipeline calls it, and it
//   is not exported).
//
// STATE
//   Per object: the switches, thresholds, the previous frame's updates, the
//   eye-movement history (a ring of EyeHistory::kCapacity records: it never
//   grows over a long run), the stability window (90 penalty pairs) and the
//   typing counters. Process-wide: the settings and counters below the class
//   (smooth-pursuit hysteresis, movement-probability thresholds and floor,
//   line-pursuit counts).
//
// THREAD SAFETY
//   getUpdate, reset, init, setTrackingStatus and the step functions run on
//   the frame thread (inside QPEXProcess). The switches (initEyeMovement,
//   initGazeMovement, initNewPointOfGaze, initMovementProbability,
//   setStrictEyeMovement) may be called from any thread at any time: each is
//   recorded under a small lock and applied at the start of the next
//   getUpdate, so a host's initEyeMovement never empties the history while
//   the frame thread walks it. The public working fields are the frame
//   thread's: other threads do not touch them. The process-wide settings are
//   atomics; vIfantTracking's counts serve one caller at a time.
//
// UNITS
//   Eye and strip positions are pixels of the oriented frame; iris positions
//   and movements centimetres (movements per frame); points of gaze screen
//   points; qualities percent.
#pragma once

#include "global.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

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

// The finalizer's update of one frame.
struct FNupdate {
    KVGazeMovementData gazeMovement;  // when the gaze-movement output is on
    float gazeScale{};                // the movement probability; not copied into the result
    EyeMovementTypeInfo eyeMovement;
    KVPointOfGaze pointOfGaze;        // new point of gaze, when on; not copied into the result
    KVLeftRight stabilityQuality;     // per-eye stability quality, percent, within [0, 100]
};

// One frame's movement record: what the eye-movement typing reads.
struct eyeData {
    int rightStatus{};                      // right tracking status (-1 lost, 0 closed, 1..3 found)
    int leftStatus{};
    KVPoint_<float> leftSteadyStatus;       // the interpreter's steady statuses (x = y)
    KVPoint_<float> rightSteadyStatus;
    KVPoint_<float> chosenSteadyStatus;     // per axis, that of the eye chosen on the axis
    int blinkState{};                       // 0 none, 1 started, 2 in progress, 3 ended, 4 long closure
    float irisSizePx{};                     // pixels
    KVPoint_<float> rightIrisCm;            // filtered iris positions, cm
    KVPoint_<float> leftIrisCm;
    KVPoint_<float> rightEye;               // eye positions, frame pixels
    KVPoint_<float> leftEye;
    KVPoint_<float> rightMovement;          // iris movements, cm per frame, after the corrections
    KVPoint_<float> leftMovement;
    KVPoint_<float> chosenMovement;         // per axis, the chosen eye's movement or the mean
    double speed{};                         // magnitude of chosenMovement
    KVPoint_<float> chosenRawMovement;      // unfiltered movement chosen from the two eyes
    KVPoint_<float> rightRawMovement;       // unfiltered iris movements, cm per frame
    KVPoint_<float> leftRawMovement;
    EyeMovementTypeInfo movementType;       // the record's type (type 0 until typed)
};

// The eye-movement history: a ring of the newest kCapacity records, oldest
// first. Counts the records pushed since the last clear, so that look-backs
// can tell "not recorded yet" from "dropped off the ring".
class EyeHistory {
public:
    static constexpr int kCapacity = 1024;

    EyeHistory();

    void clear();
    // Appends r; when the ring is full the oldest record is dropped.
    void push(const eyeData& r);

    int size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Records pushed since the last clear (what an unbounded history would hold).
    int64_t pushedSinceClear() const { return pushed_; }
    // The record k places before the newest (k = 0: the newest); requires 0 <= k < size().
    const eyeData& fromNewest(int k) const;
    eyeData& newest();
    // The record that the next push drops; requires size() == kCapacity.
    const eyeData& oldest() const { return fromNewest(size_ - 1); }

private:
    std::vector<eyeData> ring_;
    int next_{};  // slot of the next push
    int size_{};
    int64_t pushed_{};
};

class Finalizer {
public:
    Finalizer();
    ~Finalizer();
    Finalizer(const Finalizer&) = delete;
    Finalizer& operator=(const Finalizer&) = delete;

    // --- Frame thread ---------------------------------------------------------

    // Clears the histories, counters and direction signs; keeps the switches,
    // thresholds, saved updates, the three current records and the
    // point-of-gaze origin. Switch requests still pending stay pending.
    void reset();
    // The same as reset().
    void init();
    void setTrackingStatus(IrisTrackingMode mode);

    // The per-frame step: applies the pending switch requests, then fills the
    // stability quality (always) and the outputs that are switched on; the
    // others stay zero. `raw` is the tracker's update aligned with the
    // orientation, `filtered` the update filter's output.
    FNupdate getUpdate(TLUpdate raw, TLUpdate filtered, ILUpdate il);

    // --- Any thread: recorded, applied at the next getUpdate ----------------

    // Switches the eye-movement typing on, empties the history, stores
    // `strict` and the thresholds (cm per frame / cm); the fourth goes to
    // pursuitHoldThreshold, the fifth to pursuitThreshold (also made the
    // active one); clears isSmoothPursuit.
    void initEyeMovement(bool strict, float fixationThreshold, float saccadeThreshold,
                         float accelerationThreshold, float pursuitHoldThreshold,
                         float pursuitThreshold);
    void initGazeMovement();
    // Takes the origin (the camera's place on the screen, points) from the
    // settings in force now and switches the point-of-gaze output on.
    void initNewPointOfGaze();
    void initMovementProbability();
    void setStrictEyeMovement(bool strict);

    // --- Steps of getUpdate (frame thread; public for tests) ----------------

    // Per-eye stability quality in percent from the raw update (its movement
    // fields filled). Not clamped: a window full of 1.5 penalties gives -50;
    // getUpdate clamps what it hands on.
    KVLeftRight stabilityQuality(const TLUpdate& raw, const TLUpdate& filtered, const ILUpdate& il);
    // Builds this frame's record, keeps the blink counters and types it.
    EyeMovementTypeInfo getEyeMovement(const TLUpdate& filtered, const ILUpdate& il, KVLeftRight quality);
    // Builds this frame's record and appends it (currentRecord, previousRecord,
    // olderRecord move on).
    void setEyeMovementVec(const TLUpdate& filtered, const ILUpdate& il, KVLeftRight quality);
    // Types currentRecord (written into its movementType, returned).
    EyeMovementTypeInfo getEyeMovementType();
    // Smooth pursuit over the last three records with low speed changes.
    SmoothInfo checkLowAccelleration() const;
    // Smooth pursuit over the current slow run (fixationCount records).
    SmoothInfo checkSlowSmoothPursuit() const;
    // Smooth-pursuit hysteresis after a frame of type `type`.
    void setIsSmoothPursuit(EyeMovementType type);
    KVGazeMovementData getGazeMovement(const ILUpdate& il) const;
    KVPointOfGaze getNewPointOfGaze(const ILUpdate& il) const;
    // Whether the eyes moved in their sockets between the last two frames:
    // 0, 0.25, 0.5 or 1.0 (raised by 0.25 during a smooth pursuit).
    float movementProbability(int leftStatus, int rightStatus, int previousLeftStatus,
                              int previousRightStatus, KVPoint_<float> stripMovement,
                              KVPoint_<float> stripMovement60, float irisSizePx,
                              KVPoint_<float> leftEye, KVPoint_<float> rightEye,
                              KVPoint_<float> previousLeftEye, KVPoint_<float> previousRightEye,
                              KVPoint_<float> leftRawMovement, KVPoint_<float> rightRawMovement,
                              const EyeMovementTypeInfo& current,
                              const EyeMovementTypeInfo& previous) const;

    // --- Switch state as the frame thread sees it (after the last apply) ----
    bool gazeMovementOn() const { return gazeMovementOn_; }
    bool newPointOfGazeOn() const { return newPointOfGazeOn_; }
    bool eyeMovementOn() const { return eyeMovementOn_; }
    bool movementProbabilityOn() const { return movementProbabilityOn_; }
    bool strictEyeMovement() const { return strictEyeMovement_; }
    // The strict switch as last set: a request the next getUpdate applies,
    // else the one in force. Not while a frame runs (the one in force is the
    // frame thread's).
    bool strictEyeMovementSetting() const;
    KVPoint_<float> pointOfGazeStart() const { return pointOfGazeStart_; }

    // --- Constants ------------------------------------------------------------
    static constexpr int kQualityWindow = 90;            // frames of the stability window
    static constexpr float qualityWindow = 90.0f;
    static constexpr float minStepPx = 1.0f;             // smallest movement that can reverse
    static constexpr float stabilityBandHigh = 0.07f;    // cm, upper end of the 1.5-penalty band
    static constexpr float qualityLimit = 75.0f;         // percent: below it an eye is not preferred

    // --- Working state (frame thread) -----------------------------------------
    TLUpdate previousTLUpdate;   // raw update of the previous call, movement fields filled
    ILUpdate previousILUpdate;
    FNupdate previousFNupdate;
    bool hasPrevious{};          // getUpdate ran since the last reset

    EyeHistory eyeHistory;
    eyeData currentRecord;
    eyeData previousRecord;
    eyeData olderRecord;

    IrisTrackingMode trackingMode{TrackingBothPaired};
    int framesSinceBlinkEnd{};
    int framesSinceBlinkStart{};
    bool longClosure{};

    float fixationThreshold{0.03f};      // cm per frame: at or below, a frame is slow
    float saccadeThreshold{0.045f};      // cm per frame; also the band's lower end
    float accelerationThreshold{0.03f};  // cm per frame
    float pursuitThreshold{0.05f};       // cm: long pursuit check while no pursuit holds
    float pursuitHoldThreshold{0.03f};   // cm: the same while a pursuit holds
    float activePursuitThreshold{0.05f};
    int fixationCount{};
    int minFixationFrames{};
    int maxFixationFrames{};
    bool isSmoothPursuit{};

    bool leftEdgeHold{};
    bool rightEdgeHold{};
    bool leftEdgeZero{};
    bool rightEdgeZero{};

    KVLeftRight penaltySum;
    KVPoint_<float> lastDirectionLeft;   // per axis, sign of the last counted relative movement
    KVPoint_<float> lastDirectionRight;
    // The stability window, oldest first: penaltyCount() pairs.
    int penaltyCount() const { return penaltyCount_; }
    KVLeftRight penaltyAt(int i) const;  // 0 = oldest

private:
    struct Requests {
        bool eyeMovement{};
        float thresholds[5]{};
        bool hasStrict{};
        bool strict{};
        bool gazeMovement{};
        bool newPointOfGaze{};
        KVPoint_<float> pointOfGazeStart;
        bool movementProbability{};
    };

    void applyRequests();
    void fillMovementFields(TLUpdate& raw) const;
    void pushPenalty(KVLeftRight pen);
    void appendRecord(const eyeData& r);
    const eyeData& blinkStartReference();
    void correctReleasedMovements(eyeData& e, const ILUpdate& il) const;
    void chooseMovement(eyeData& e, const ILUpdate& il, KVLeftRight quality) const;
    void chooseRawMovement(eyeData& e, const eyeData& p) const;
    bool chooseByEdgeBand(eyeData& e);
    KVPoint_<float> eyeDisplacement(const eyeData& reference) const;
    const eyeData& recordBeforeNewest(int k) const;

    bool gazeMovementOn_{};
    bool newPointOfGazeOn_{};
    bool eyeMovementOn_{};
    bool movementProbabilityOn_{};
    bool strictEyeMovement_{};
    KVPoint_<float> pointOfGazeStart_;

    KVLeftRight penalties_[kQualityWindow];
    int penaltyFirst_{};
    int penaltyCount_{};

    // The record a post-blink look-back reaches once it has dropped off the ring.
    eyeData blinkReference_;
    int64_t blinkReferenceIndex_{-1};  // its place among the records pushed since the last clear

    mutable std::mutex requestMutex_;
    Requests requests_;
    std::atomic<bool> requestsPending_{false};
};

// --- Process-wide settings and counters of the eye-movement typing ----------
// Nothing in the pipeline changes the settings; a caller may, from any thread.
extern std::atomic<bool> usingCleanForLongSmooth;  // long pursuit sums the unfiltered movement (true)
extern std::atomic<int> smoothCounter;             // hysteresis counter; not cleared by reset
extern std::atomic<int> frames4IsSmooth;           // 4: counter value that establishes a pursuit
extern std::atomic<int> frames4NotIsSmooth;        // 0: counter value that ends it
extern std::atomic<float> smoothMovementThresh;    // 0.004 cm per frame (vIfantTracking)
extern std::atomic<int> goodFramesThresh;          // 15
extern std::atomic<int> badFramesThresh;           // 5
extern std::atomic<int> undefinedFramesThresh;     // 5
// vIfantTracking's counts: one caller at a time.
extern int undefinedCount;
extern int trackingCount;
extern int notTrackingCount;
extern int prev_lineDir;

// --- Process-wide values of the movement probability ------------------------
extern std::atomic<float> pretesting_minimal_cm_movement;               // 0.025 cm per frame
extern std::atomic<float> pretesting_significant_cm_movement;           // 0.045 cm per frame
extern std::atomic<float> pretesting_minimal_cm_movement_ForFaceCheck;  // 0.025 cm; only grows

// Whether the eyes follow a target moving along a horizontal line in direction
// lineDir (+1 or -1): true once goodFramesThresh frames in a row went along it.
bool vIfantTracking(int lineDir, EyeMovementType type, SmoothInfo info);
