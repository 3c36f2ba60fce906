// ResultDelivery: turns the stream of frame results into delegate calls.
//
// WHAT THIS MODULE REPRESENTS
//   The engine's handling of one QPEXUpdate, in frame order: the state-change
//   callbacks, the eye-distance callback at detection, the display link's
//   pause and resume, and for each tracked frame the gesture, alert, blink
//   and data callbacks; then the result becomes the current one for the
//   getters. The decision to restart detection after a loss or a failed
//   detection (restartsDetection), which the engine takes on the frame's own
//   thread, before the next frame. And the bounded queue the results wait in
//   for the engine's loop (PendingResults).
//
// STATE
//   deliverResult: only the EngineState it is given. PendingResults: the
//   waiting results.
//
// THREAD SAFETY
//   deliverResult runs on the engine's loop thread with the engine mutex
//   held; restartsDetection on the frame's thread with the engine mutex
//   held. PendingResults has none of its own: the engine guards it with a
//   mutex of its own (the frame thread adds, the loop takes).
#pragma once

#include "EngineState.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

struct DeliveryEffects {
    std::vector<DelegateCall> calls;  // in order, to send after the lock is released
};

// The records of the data callback for one tracked result.
void fillFrameRecords(const EngineState& state, const QPEXResult& r, KVHeadData& head, KVFrameData& frame);

// One result. `irisSizes` gives the interpreter's left and right iris sizes
// (asked only for the eye-distance callback).
//
// A hold (processing state 3: the last good result repeated, after which
// nothing is analysed) ends the track like a loss: state change 3, the link
// paused without automatic start. A change into processing state 4 (which
// the core does not produce today) pauses the link.
DeliveryEffects deliverResult(EngineState& state, const QPEXUpdate& u,
                              const std::function<KVPoint_<float>()>& irisSizes);

// Whether detection starts again (QPEXStart) after the result `u`, whose
// predecessor in the frame stream had the processing state
// `previousProcessState`: a loss, a failed detection or the start of a hold,
// while automatic start is on and stop() was not pressed. Taken for every
// result on the frame's thread before the next frame reaches the core, so
// the frames after a loss are analysed the same way however late the loop
// handles the result, and a result that never reaches the loop (pushed out
// of a full queue) still restarts detection.
bool restartsDetection(const EngineState& state, const QPEXUpdate& u, int previousProcessState);

// The results waiting for the engine's loop, bounded; the policy the
// delegate's header states (KVeltaDelegate.h, DELIVERY). Events (a status
// change, a change of the processing state, a blink start, a gesture) and
// per-frame results (values only) are bounded apart, so per-frame data never
// pushes an event out:
// - At most kCapacity events wait; one arriving at a full queue pushes the
//   oldest waiting event out, with the per-frame results older than it.
// - A per-frame result replaces the newest waiting result when that one is
//   per-frame too (data coalesces to the newest, so at most one waits behind
//   each event), unless every result is to be kept (keepEveryResult: a
//   result observer sees every result); then at most kCapacity per-frame
//   results wait, and one arriving at a full queue pushes the oldest
//   per-frame result out.
// Every result pushed out or replaced is counted: none of them reaches the
// loop.
class PendingResults {
public:
    static constexpr std::size_t kCapacity = 256;

    // Whether a result carries an event, given the processing state of the
    // result before it.
    static bool carriesEvent(const QPEXUpdate& u, int previousProcessState);

    // Adds one result; true when the queue was empty before (the caller then
    // schedules a drain).
    bool push(const QPEXUpdate& u);
    // Takes every waiting result, oldest first.
    std::vector<QPEXUpdate> take();
    // Keep every result (no coalescing) from the next push on.
    void keepEveryResult(bool on) { keepEvery_ = on; }
    std::size_t size() const { return queue_.size(); }
    std::size_t waitingEvents() const { return events_; }
    // Results pushed out of a full queue, and results replaced by a newer one.
    long dropped() const { return dropped_; }
    long coalesced() const { return coalesced_; }

private:
    struct Entry {
        QPEXUpdate update;
        bool event = false;
    };
    void popOldestEvent();
    void popOldestValue();
    void popFront();

    std::deque<Entry> queue_;
    std::size_t events_ = 0;  // event entries in queue_; the rest carry values only
    bool keepEvery_ = false;
    int lastProcessState_ = 0;  // of the newest result pushed
    long dropped_ = 0;
    long coalesced_ = 0;
};
