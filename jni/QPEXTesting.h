// QPEXTesting: the driver's internals and its seams for tests. Not
// installed: the library's users see QPEX.h (and the debug reads of
// QPEXDebug.h); the tests and the benchmarks of this project include this
// header beside it.
//
// WHAT THIS MODULE REPRESENTS
//   - The interpretation mask itself and the result filling
//     getInterpretationValues (QPEX.h gives a host the mask's value,
//     QPEXgetTypeOfInterpretation).
//   - The attention switch: QPEXInitAttention turns it on and nothing in the
//     interface turns it off; a test turns it off again.
//   - The pipeline's update filter (QPEXgetFilter), whose class is the
//     core's own: nothing an application could use.
//   - Test hooks: `trackerUpdate` sees, and may change, each tracked frame's
//     tracker update before it is validated; `detection` runs at the start of
//     each detection attempt. They reach the driver's own paths (a hold, a
//     failing stage, a chosen blink) that real stages reach only rarely.
//   - The tracked frame's tracker step on a caller's tracker, so that tests
//     and benchmarks of the tracker run the driver's own step, not a copy.
//
// STATE
//   The mask, the attention switch and the hooks live in QPEX.cpp. The hooks
//   are empty (no effect) unless a test sets them; they stay set until the
//   next QPEXsetTestHooks.
//
// THREAD SAFETY
//   QPEXsetTestHooks, QPEXtrackerStep and the attention switch's getter and
//   setter take the core mutex (any thread). The mask is written under that mutex; a test
//   writes it directly only while no frame runs. The hooks run on the frame
//   thread inside QPEXProcess, which holds that mutex: like a stage, a hook
//   calls none of the QPEX functions that take it. They may throw as a
//   failing stage would.
#pragma once

#include "Finalizer.h"
#include "global.h"

#include <functional>

struct QPEXUpdate;

// --- The driver's internals ---------------------------------------------------------

// The interpretation mask of InterpretationBit values: zero at load;
// QPEXInit adds InterpretEyeStrips (QPEXgetTypeOfInterpretation reads it).
// Written under the core lock; a test sets it between frames.
extern int _typeOfInterpretation;

// Copies one frame's values into update->result: the always-copied fields and
// the groups whose bit is set in _typeOfInterpretation. `tl` is the filtered
// tracker update. Fields of ungated groups are left as they are (zero in a
// fresh record). A null `update` is ignored.
void getInterpretationValues(TLUpdate tl, ILUpdate il, FNupdate fn, QPEXUpdate* update);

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

// The pipeline's update filter, the one QPEXInit built and handed to the
// stages that filter through it; null before the first QPEXInit and after
// QPEXDestroy (nothing is created here). Takes the core lock. The filter
// lives until the next QPEXInit, QPEXDestroy or QPEXreleaseFilter: read it
// between frames, on the thread that calls QPEXProcess.
namespace kvelta {
class Filter;
}  // namespace kvelta
kvelta::Filter* QPEXgetFilter();

// The attention switch: QPEXInitAttention turns it on and nothing in the
// interface turns it off; a test turns it off again for the tests after it.
bool QPEXgetAttentionOn();
void QPEXsetAttentionOn(bool on);

// Settings a host writes that QPEX.h has no getter for: the iris tracking
// mode (QPEXSetTrackingStatus) and the finalizer's strict eye-movement switch
// (QPEXsetStrictEyeMovement, as last set; false without a pipeline). Under
// the core lock, between frames.
kvelta::IrisTrackingMode QPEXgetIrisTrackingMode();
bool QPEXgetStrictEyeMovement();
