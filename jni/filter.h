// filter: the update filter between the tracker and the interpreter.
//
// WHAT THIS OBJECT REPRESENTS
//   `Filter` keeps the recent tracker updates (TLUpdate, raw and filtered)
//   and the interpreter's iris-movement updates (ILUpdate). From them it
//   derives frame-to-frame movements, smooths the nose point against the
//   strip movement, carries each eye's tracking status over blinks (the
//   "steady status"), and gates the per-eye iris movement in centimetres
//   (filterIrisCm): it removes movement that only repeats the strips'
//   movement, and per eye and axis holds back a movement that reverses the
//   direction of motion or jumps out of a standstill until the new direction
//   has lasted a few frames.
//   The filter rejects nothing: a tracker update's `lost` flag passes through
//   unchanged and the pipeline acts on it.
//
// FIELD MAPPING (ILUpdate, per eye)
//   iris position (cm, relative to the strip reference point)  leftIrisMovementCm
//   iris movement (cm per frame)                               leftIrisMovementChange
//   unfiltered position (before gating)                        leftIrisMovementRawCm
//   unfiltered movement                                        leftIrisRawChange
//   steady status (status as float, x = y)                     leftTrackingLevel
//   tracking status (int)                                      leftIrisStatus
//   filterValues[0..3]: held movement of right x, right y, left x, left y
//   filterCounts[0..3]: blocked-frame count of left x, right x, left y, right y
//   filterCounts[4..7]: direction state of left x, left y, right x, right y
//     (0 free, 1 held with a small movement, 2 held with a large one,
//      3 released this frame)
//   (the right eye's fields likewise)
//
// STATE
//   The histories hold only what the look-backs read: the three newest raw
//   tracker updates, the two newest filtered ones and the five newest
//   iris-movement updates; `reset` empties them. The direction-gating state
//   (per axis: held flag, accepted direction, frames held, standstill flag)
//   is cleared by `reset`. The bad-eye windows persist until
//   initCheckingOfBadEye. The three movement thresholds follow the iris size
//   of the newest tracker update.
//
// THREAD SAFETY
//   Frame thread only: the pipeline filters the tracker update and, inside
//   the same frame's interpretation, the iris-movement model filters its
//   update. No lock.
#pragma once

#include "global.h"

#include <vector>

// In namespace kvelta: the driver hands it to the tests (QPEXgetFilter, QPEXTesting.h).
namespace kvelta {

class Filter {
public:
    // Frames a held axis must wait before a change of direction is accepted.
    static constexpr int minFramesToFreeDirCMChange = 2;
    // Held-back displacements (cm) that lower an eye's tracking status.
    static constexpr float largeCmMovement = 0.04f;
    static constexpr float significantCmMovement = 0.02f;
    // Entries kept per history: what the look-backs need.
    static constexpr size_t RAW_HISTORY_LENGTH = 3;       // newest two read; 3 tells "more than two"
    static constexpr size_t FILTERED_HISTORY_LENGTH = 2;
    static constexpr size_t IL_HISTORY_LENGTH = 5;        // newest four read; 5 tells "more than four"
    static constexpr int BAD_WINDOW = 30;
    static constexpr int GOOD_WINDOW = 60;

    // Empty histories, tracking mode 0, every window and sum zero; then reset
    // and initCheckingOfBadEye.
    Filter();

    // Stores the tracking mode; nothing depends on it.
    void setTrackingStatus(IrisTrackingMode mode);
    // Empties the three histories and clears the direction-gating state. The
    // bad-eye windows, the thresholds and the statuses at the last blink
    // start are kept.
    void reset();
    // Re-arms the bad-eye check: every window and sum zero, neither eye bad,
    // the next check is the first.
    void initCheckingOfBadEye();

    // Records a tracker update and returns the filtered one (the newest entry
    // of filteredHistory). `lost` passes through unchanged.
    TLUpdate filterTLUpdate(TLUpdate update);
    // The recording step of filterTLUpdate.
    void setupTlUpdate(TLUpdate update);

    // Records an iris-movement update, gates its movement and returns the
    // gated update. Called at most once per frame, after that frame's
    // filterTLUpdate.
    ILUpdate filterILUpdate(ILUpdate update);
    // The recording step of filterILUpdate: unfiltered copies, movements and
    // steady statuses.
    void setupIlUpdate(ILUpdate update);
    // The direction gating, on the newest iris-movement entry.
    void filterIrisCm();

    // Long-term bad-eye decision: marks an eye bad after more than 15 lost
    // frames of the last 30 (more than 10 while the eye pair is distorted)
    // and then reports it lost (status -1 in `update`) until more than 45 of
    // the last 60 frames had status 2 or 3. Returns 0 none bad, 1 left,
    // 2 right, 3 both. Nothing in the pipeline calls it.
    int checkBadEyeAndUpdate(TLUpdate& update);

    // Change nothing; kept for hosts that call them.
    void filterIris();
    void filterIrisOld();

    // 1 for a positive value, -1 for a negative one, 0 otherwise (zero or
    // not a number).
    static int sign(float v);

    // --- Histories, newest last ---------------------------------------------
    std::vector<TLUpdate> filteredHistory;
    std::vector<TLUpdate> rawHistory;
    std::vector<ILUpdate> ilHistory;
    IrisTrackingMode trackingMode{TrackingBothPaired};

    // --- Bad-eye check ---------------------------------------------------------
    int leftBadWindow[BAD_WINDOW]{};
    int rightBadWindow[BAD_WINDOW]{};
    int leftGoodWindow[GOOD_WINDOW]{};
    int rightGoodWindow[GOOD_WINDOW]{};
    int distanceWindow[BAD_WINDOW]{};
    int leftBadCount{};
    int rightBadCount{};
    int distanceSum{};
    int leftGoodCount{};
    int rightGoodCount{};
    KVPoint_<float> lastLeftEye;
    KVPoint_<float> lastRightEye;
    bool leftEyeBad{};
    bool rightEyeBad{};
    bool firstCheck{true};

    // --- Thresholds (cm): 0.3, 1.0 and 1.5 pixels at the current iris size --
    float noMevementThresh{};
    float irisDirCm_movementThresh{};
    float minBlockJumpCm_movementThresh{};

    // Per-eye tracking status at the start of the last blink.
    int beforeBlink_leftIrisTrackingStatus{};
    int beforeBlink_rightIrisTrackingStatus{};

    // --- Direction gating, per axis (cleared by reset) -------------------------
    bool blocked_cmDir_leftX{}, blocked_cmDir_leftY{}, blocked_cmDir_rightX{}, blocked_cmDir_rightY{};
    int cmDir_leftX{}, cmDir_leftY{}, cmDir_rightX{}, cmDir_rightY{};  // accepted direction -1, 0, 1
    int cmdirChange_blockedFrames_leftX{}, cmdirChange_blockedFrames_leftY{};
    int cmdirChange_blockedFrames_rightX{}, cmdirChange_blockedFrames_rightY{};
    bool notMoved_xleft{}, notMoved_yleft{}, notMoved_xright{}, notMoved_yright{};
};

}  // namespace kvelta
