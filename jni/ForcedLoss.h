// ForcedLoss: the request that the current track end as a loss.
//
// WHAT THIS MODULE REPRESENTS
//   One flag below the stages and the driver. A stage that finds the track
//   can no longer be trusted (the two-eye search step, when the eye line has
//   tilted too far) or the statistics collector closing a sub-session raises
//   it; so does the host through QPEXforceLoss. The per-frame driver reads it
//   and acts on it: a request made between frames ends the next tracked
//   frame, one made during a frame's scan ends that same frame. A request
//   made before a detection belonged to the previous track; the driver drops
//   it when a new track starts.
//
// STATE
//   forceLossRequested, false at load.
//
// THREAD SAFETY
//   An atomic: raised from any thread (the frame thread inside a frame, a
//   host's thread between frames), taken by the frame thread. Raising it
//   takes no lock, so a stage may raise it while the driver holds the core
//   mutex.
//
// This header includes nothing of the core: every stage may include it.
#pragma once

#include <atomic>

// The pending request; true until the driver takes it.
extern std::atomic<bool> forceLossRequested;

// Raises the request (any thread).
inline void requestForcedLoss() { forceLossRequested.store(true); }

// The driver: true when a request was pending, which is then cleared.
inline bool takeForcedLossRequest() { return forceLossRequested.exchange(false); }
