// ResultDelivery: turns the stream of frame results into delegate calls.
//
// WHAT THIS MODULE REPRESENTS
//   The engine's handling of one QPEXUpdate, in frame order: the state-change
//   callbacks, the automatic restart after a loss or a failed detection, the
//   eye-distance callback at detection, the display link's pause and resume,
//   and for each tracked frame the gesture, alert, blink and data callbacks;
//   then the result becomes the current one for the getters. And the bounded
//   queue the results wait in for the engine's loop (PendingResults).
//
// STATE
//   deliverResult: only the EngineState it is given. PendingResults: the
//   waiting results.
//
// THREAD SAFETY
//   deliverResult runs on the engine's loop thread with the engine mutex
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
    bool restartDetection = false;    // call QPEXStart()
};

// The records of the data callback for one tracked result.
void fillFrameRecords(const EngineState& state, const QPEXResult& r, KVHeadData& head, KVFrameData& frame);

// One result. `irisSizes` gives the interpreter's left and right iris sizes
// (asked only for the eye-distance callback).
//
// A hold (processing state 3: the last good result repeated, after which
// nothing is analysed) ends the track like a loss: state change 3, the link
// paused without automatic start, detection restarted with it.
DeliveryEffects deliverResult(EngineState& state, const QPEXUpdate& u,
                              const std::function<KVPoint_<float>()>& irisSizes);

// The results waiting for the engine's loop, bounded; the policy the
// delegate's header states (KVeltaDelegate.h, DELIVERY):
// - A result that only carries per-frame values (no status change, the same
//   processing state as the result before it, no blink start, no gesture)
//   replaces the newest waiting result when that one is of the same kind: per-
//   frame data coalesces to the newest, so at most one such result waits
//   behind each event.
// - Results with an event (state changes, blinks, gestures) are kept, in
//   order, up to kCapacity waiting results; a result arriving at a full queue
//   pushes the oldest waiting one out (counted by dropped()).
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
    std::size_t size() const { return queue_.size(); }
    // Results pushed out of a full queue, and results replaced by a newer one.
    long dropped() const { return dropped_; }
    long coalesced() const { return coalesced_; }

private:
    struct Entry {
        QPEXUpdate update;
        bool event = false;
    };
    std::deque<Entry> queue_;
    int lastProcessState_ = 0;  // of the newest result pushed
    long dropped_ = 0;
    long coalesced_ = 0;
};
