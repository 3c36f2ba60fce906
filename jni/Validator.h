// Validator: decides, frame by frame, whether a track is lost for good.
//
// WHAT THIS MODULE REPRESENTS
//   A single frame in which an eye was not found does not end a track; an eye
//   that keeps getting lost does. The validator looks only at the per-eye
//   tracking status and the blink state of each tracker update, keeps a
//   sliding window of "bad" frames per eye (the eye lost while no blink is
//   under way) and reports a loss when both windows hold enough bad frames.
//   The pipeline calls VLanalyzeTrackerUpdate once per tracked frame, right
//   after the tracker and before the update filter, and VLreset whenever it
//   resets its stages.
//
// STATE
//   File-level: the two 25-frame windows with their counts, the loss limit of
//   the last call and the number of calls since the last VLreset. The windows
//   start empty, carry over from one track to the next (VLreset keeps them)
//   and are emptied only when a loss is reported.
//
// THREAD SAFETY
//   Frame thread only; one pipeline per process; no lock.
#pragma once

#include "global.h"

// The validator's verdict for one frame. Only `lost` carries information;
// the other fields stay zero.
struct VLUpdate {
    int lost{};  // 1 when the track is lost, else 0
    KVPoint_<float> point;
    float value{};
    int count{};
};

// Frames per eye in the sliding window of bad frames.
constexpr int VL_WINDOW = 25;
// Bad frames of both eyes that end a track: with both eyes tracked, and with
// one eye tracked (tracking mode 2 or 3) or a bad-eye state above 0.
constexpr int VL_BAD_LIMIT_BOTH = 15;
constexpr int VL_BAD_LIMIT_ONE = 20;

// Analyses one tracker update: a frame is bad for an eye when the eye's
// status is -1 (lost) and no blink is under way (blink state 0). Reports
// lost = 1 when both eyes' windows reached the limit; the windows are then
// emptied and, while the alert logic is on, the loss is recorded for it.
// The pipeline passes 0 for `badEyeState`. The update is not changed.
VLUpdate VLanalyzeTrackerUpdate(TLUpdate update, int badEyeState, IrisTrackingMode mode);

// Restarts the count of analysed updates. The bad-frame windows are kept.
void VLreset();
// A new pipeline session (QPEXInit): the bad-frame windows of the previous
// session are cleared too (VLreset keeps them across a new detection).
void VLstartSession();

// Inspection (diagnostics and tests): updates analysed since the last
// VLreset, and the bad frames currently in the left / right window.
int VLgetAnalyzeCount();
int VLgetBadCount(WhichEye eye);
