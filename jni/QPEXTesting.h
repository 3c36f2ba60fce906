// QPEXTesting: the driver's seams for tests. Not installed: the library's
// users see QPEX.h (and the debug reads of QPEXDebug.h); the tests and the
// benchmarks of this project include this header beside it.
//
// WHAT THIS MODULE REPRESENTS
//   - Test hooks: `trackerUpdate` sees, and may change, each tracked frame's
//     tracker update before it is validated; `detection` runs at the start of
//     each detection attempt. They reach the driver's own paths (a hold, a
//     failing stage, a chosen blink) that real stages reach only rarely.
//   - The tracked frame's tracker step on a caller's tracker, so that tests
//     and benchmarks of the tracker run the driver's own step, not a copy.
//   - The attention switch, which a test turns off again.
//
// STATE
//   The hooks live in QPEX.cpp, empty (no effect) unless a test sets them; they
//   stay set until the next QPEXsetTestHooks.
//
// THREAD SAFETY
//   QPEXsetTestHooks and QPEXtrackerStep take the core mutex (any thread). The
//   hooks run on the frame thread inside QPEXProcess, which holds that mutex:
//   like a stage, a hook calls none of the QPEX functions that take it. They
//   may throw as a failing stage would.
#pragma once

#include "global.h"

#include <functional>

// --- Test hooks -----------------------------------------------------------------

struct QPEXTestHooks {
    std::function<void(TLUpdate&)> trackerUpdate;
    std::function<void()> detection;
};
void QPEXsetTestHooks(QPEXTestHooks hooks);

// The tracker's part of the driver's tracked frame, on a tracker of the
// caller's (the tracker tests and benchmark run their own frame store): a
// loss requested before the frame goes to the tracker, one requested during
// its scan marks this frame's update lost, the tracker update hook runs, the
// driver keeps the update's eye distance and statuses, and a loss the
// tracking validator sees marks the update lost. The driver's tracked frames
// run this same step on its own tracker.
class Tracker;
TLUpdate QPEXtrackerStep(Tracker& tracker, IrisTrackingMode mode);

// The attention switch: QPEXInitAttention turns it on and nothing in the
// interface turns it off; a test turns it off again for the tests after it.
bool QPEXgetAttentionOn();
void QPEXsetAttentionOn(bool on);
