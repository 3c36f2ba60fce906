// Attention: judges, frame by frame, whether the user's gaze turns towards a
// requested side of the screen in time, stays there, or leaves it with a
// saccade, and recalibrates the interpreter's gaze each time the look has been
// seen.
//
// WHAT THIS MODULE REPRESENTS
//   Attention is a small state machine over the filled result records of
//   tracked frames:
//     1 idle, 2 direction stored, 3 waiting for the look, 4 look seen
//     (settling), 5 watching, 6 looked away (saccade), 7 look deadline passed.
//   A frame without any eye is answered with code 8, which is never a state.
//   Through the hooks its creator gives it, it has the pipeline take a new
//   reference for the on-screen gaze movement and calibrate the gaze towards
//   the requested side. The driver binds them to its own unlocked steps: a
//   step runs inside a frame, where the driver already holds its lock.
//
//   AttentionSlot can hold a pipeline's one Attention object for the two
//   threads that use it: the host's configuration calls (create, direction,
//   reset) and the frame thread (one step per tracked frame), for a driver
//   that does not serialise them itself.
//
// STATE
//   Attention: the fields below. Deadlines are ticks of the core's monotonic
//   clock now_ms (InterpreterLibrary.h); delays are added in those ticks.
//
// THREAD SAFETY
//   An Attention object is not synchronised. AttentionSlot is: its own mutex
//   guards the object; a newly requested object replaces the current one
//   only at a frame boundary (the next step, or applyAtFrameBoundary), never
//   during a step; and the pipeline calls a step asks for run after the
//   slot's mutex is released, so they may call back into the slot.
#pragma once

#include "../QPEXResult.h"
#include "../global.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The two calls Attention makes into the pipeline, given by its creator. An
// empty hook is skipped. They run on the thread of the step that asks for
// them, inside a frame: they must not take a lock the frame holds.
struct AttentionHooks {
    std::function<void()> resetGazeMovementOnScreen;
    std::function<void(Direction)> calibrateGaze;
};

class Attention {
public:
    enum State : int {
        StateIdle = 1,
        StateDirectionStored = 2,
        StateWaitingForLook = 3,
        StateLookSeen = 4,
        StateWatching = 5,
        StateLookedAway = 6,
        StateLookMissed = 7,
    };
    static constexpr int kNoEyes = 8;  // returned for a frame without any eye

    // from / to: display points; scale: centimetres per display point;
    // hooks: the pipeline calls of recalibrate().
    Attention(KVPoint_<float> from, KVPoint_<float> to, float scale, AttentionHooks hooks);
    ~Attention() = default;

    // Back to idle; the direction, look distance, confidence, gaze point,
    // head angle and stored record stay.
    void reset();
    // lookDistance = (to.x - from.x) scale / 1.2 (cm).
    void calculateLookDistance(KVPoint_<float> from, KVPoint_<float> to, float scale);
    // Requests a look towards d within lookDelay ticks; a change of direction
    // takes effect after switchDelay ticks.
    void setLookingDirection(Direction d, int switchDelay, int lookDelay);
    // One step of the machine for a tracked frame's result; returns the code
    // for the result record (a state, or kNoEyes).
    int setFrameData(const QPEXResult& r);

    // lookConfidence = 1 - 0.1 per degrading condition of r.
    void adjustLookingDistance(const QPEXResult& r);
    // The look test, with the head turn since the last test compensated.
    bool isLookingProperPoint(const QPEXResult& r);
    // Weighted distance between the gaze movements of a and b (0 unless both
    // have a valid left eye or both a valid right eye).
    float calcGazeDeltaMovement(const QPEXResult& a, const QPEXResult& b) const;
    bool isWasSaccadic(const QPEXResult& r) const;

    void setHooks(AttentionHooks h) { hooks = std::move(h); }

    int state{StateIdle};
    Direction direction{DirectionLeft};
    double lookDeadline{};
    double switchDeadline{};
    bool directionChanged{};
    bool lookedAtTarget{};
    int settleFrames{};
    bool repeatRequested{};
    int saccadeDelay{-1};
    float lookConfidence{};
    float lookDistance{};
    KVPoint_<float> gazePoint;
    float previousHeadAngle{};
    QPEXResult lastResult;

private:
    int stepDirectionStored(const QPEXResult& r);
    int stepWaitingForLook(const QPEXResult& r);
    int stepLookSeen(const QPEXResult& r);
    int stepWatching(const QPEXResult& r);
    // Takes a new gaze reference and calibrates towards the direction.
    void recalibrate();

    AttentionHooks hooks;
};

// The pipeline's Attention object, shared by the host's thread and the frame
// thread.
class AttentionSlot {
public:
    AttentionSlot();

    // Any thread: a new object with these values replaces the current one at
    // the next frame boundary (a later request replaces an earlier pending one).
    void requestCreate(KVPoint_<float> from, KVPoint_<float> to, float scale);
    // Frame thread, between frames: installs a pending object. True when one
    // was installed. setFrameData does the same before its step.
    bool applyAtFrameBoundary();
    // Frame thread: one step on the current object; 0 when there is none.
    // The pipeline calls the step asks for run after the slot is unlocked.
    int setFrameData(const QPEXResult& r);
    // Any thread: forwarded to the newest object (pending, else current);
    // nothing when there is none.
    void setLookingDirection(Direction d, int switchDelay, int lookDelay);
    void reset();
    // Drops the current and any pending object.
    void destroy();
    bool exists() const;
    // The pipeline calls Attention makes (none until set).
    void setHooks(AttentionHooks h);

private:
    struct PipelineCall {
        bool calibrate;
        Direction direction;
    };
    Attention* newest();
    bool installPending();

    mutable std::mutex mutex_;
    std::unique_ptr<Attention> current_;
    std::unique_ptr<Attention> pending_;
    AttentionHooks hooks_;
    std::vector<PipelineCall> deferred_;  // calls asked for by the running step
};
