// QPEXTesting: the driver's seams for tests and its debug getters. Not
// installed: the library's users see QPEX.h only; the tests, the tools and
// the benchmarks of this project include this header beside it.
//
// WHAT THIS MODULE REPRESENTS
//   - Test hooks: `trackerUpdate` sees, and may change, each tracked frame's
//     tracker update before it is validated; `detection` runs at the start of
//     each detection attempt. They reach the driver's own paths (a hold, a
//     failing stage, a chosen blink) that real stages reach only rarely.
//   - The tracked frame's tracker step on a caller's tracker, so that tests
//     and benchmarks of the tracker run the driver's own step, not a copy.
//   - Debug getters: reads of the tracker and of the last filtered tracker
//     update, for tools that draw them and for tests.
//
// STATE
//   The hooks live in QPEX.cpp, empty (no effect) unless a test sets them; they
//   stay set until the next QPEXsetTestHooks. The getters keep nothing.
//
// THREAD SAFETY
//   QPEXsetTestHooks, QPEXtrackerStep and every getter take the core mutex
//   (any thread). The hooks run on the frame thread inside QPEXProcess, which
//   holds that mutex: like a stage, a hook calls none of the QPEX functions
//   that take it. They may throw as a failing stage would.
#pragma once

#include "global.h"

#include <functional>
#include <vector>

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

// --- Debug getters --------------------------------------------------------------
// Default values while no tracker exists. Strips as rectangles carry the
// tracker's strip size.

KVRect_<int> getFilteredLeftStrip();
KVRect_<int> getFilteredRightStrip();
KVRect_<int> getLeftStrip();
KVRect_<int> getRightStrip();
KVRect_<float> getLeftStripF();
KVRect_<float> getRightStripF();
KVPoint_<float> getFilteredLeftIris();
KVPoint_<float> getFilteredRightIris();
KVPoint_<float> getLeftIris();
KVPoint_<float> getRightIris();
float getIrisSize();
KVPoint_<float> getFilteredLeftCorner();
KVPoint_<float> getFilteredRightCorner();
KVPoint_<float> getLeftCorner();
KVPoint_<float> getRightCorner();
KVRect_<int> getLeftCornerTemplate();
KVRect_<int> getRightCornerTemplate();
std::vector<PointWithVal> get60Point_X();
std::vector<PointWithVal> get60Point_Y();
std::vector<PointWithVal> get60Point_Xafter();
std::vector<PointWithVal> get60Point_Yafter();
std::vector<KVRect_<int>> get60rects();
KVPoint_<float> getNoseBetweenEyes();
KVPoint_<float> getTemplateOnlyLeft();
KVPoint_<float> getTemplateOnlyRight();
