// ResultDelivery: turns the stream of frame results into delegate calls.
//
// WHAT THIS MODULE REPRESENTS
//   The engine's handling of one QPEXUpdate, in frame order: the state-change
//   callbacks, the automatic restart after a loss or a failed detection, the
//   eye-distance callback at detection, the display link's pause and resume,
//   and for each tracked frame the gesture, alert, blink and data callbacks;
//   then the result becomes the current one for the getters.
//
// STATE
//   Only the EngineState it is given.
//
// THREAD SAFETY
//   Runs on the engine's loop thread with the engine mutex held.
#pragma once

#include "EngineState.h"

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
