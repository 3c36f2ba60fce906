// QPEXDebug: the driver's debug reads of the tracker and of the last filtered
// tracker update.
//
// WHAT THIS MODULE REPRESENTS
//   Plain reads of what the tracking holds after the last frame, for hosts
//   and tools that draw it: the strips, iris centres and inner-corner anchors
//   of the last update the update filter returned ("filtered") and of the
//   tracker itself, the tracker's iris size, corners, corner templates, nose
//   and its 60 strip-tracking feature points. Positions are in view pixels
//   (the upright view of the last frame, QPEXConventions.h); a host that
//   wants its own frame's pixels reads the eye record (QPEXEyes.h) instead.
//   A strip is its truncated top-left corner with the tracker's strip size.
//
//   After a track ends the reads keep the last values (the filtered ones up
//   to the next detection); before the first QPEXInit and after QPEXDestroy
//   the tracker's reads give default values (zeros, empty lists).
//
// STATE
//   None of its own: reads of the pipeline's tracker and of the driver.
//
// THREAD SAFETY
//   Every read takes the core mutex (any thread, between frames); none may be
//   called from inside a frame (a test hook, a stage).
#pragma once

#include "KveltaExport.h"
#include "global.h"

#include <vector>

namespace kvelta {

// The last filtered update's strips (view pixels, the tracker's strip size).
KVELTA_EXPORT KVRect_<int> getFilteredLeftStrip();
KVELTA_EXPORT KVRect_<int> getFilteredRightStrip();
// The tracker's strips, truncated and as floats.
KVELTA_EXPORT KVRect_<int> getLeftStrip();
KVELTA_EXPORT KVRect_<int> getRightStrip();
KVELTA_EXPORT KVRect_<float> getLeftStripF();
KVELTA_EXPORT KVRect_<float> getRightStripF();
// Iris centres: the last filtered update's (x = -1: the eye had none) and the
// tracker's.
KVELTA_EXPORT KVPoint_<float> getFilteredLeftIris();
KVELTA_EXPORT KVPoint_<float> getFilteredRightIris();
KVELTA_EXPORT KVPoint_<float> getLeftIris();
KVELTA_EXPORT KVPoint_<float> getRightIris();
// The tracker's iris diameter, pixels.
KVELTA_EXPORT float getIrisSize();
// Inner-corner anchors of the last filtered update, and the tracker's corners.
KVELTA_EXPORT KVPoint_<float> getFilteredLeftCorner();
KVELTA_EXPORT KVPoint_<float> getFilteredRightCorner();
KVELTA_EXPORT KVPoint_<float> getLeftCorner();
KVELTA_EXPORT KVPoint_<float> getRightCorner();
// The corner-template rectangles (nothing sets them today: zero rectangles).
KVELTA_EXPORT KVRect_<int> getLeftCornerTemplate();
KVELTA_EXPORT KVRect_<int> getRightCornerTemplate();
// The 60-point strip tracking: its feature points (PointWithVal, global.h; X
// and Y give the same points, the "after" lists stay empty) and the cells
// they were chosen in. Empty unless points were chosen.
KVELTA_EXPORT std::vector<PointWithVal> get60Point_X();
KVELTA_EXPORT std::vector<PointWithVal> get60Point_Y();
KVELTA_EXPORT std::vector<PointWithVal> get60Point_Xafter();
KVELTA_EXPORT std::vector<PointWithVal> get60Point_Yafter();
KVELTA_EXPORT std::vector<KVRect_<int>> get60rects();
// The nose bridge the tracker found (x = -1: none).
KVELTA_EXPORT KVPoint_<float> getNoseBetweenEyes();
// The iris centres of the template search alone, before the accurate search.
KVELTA_EXPORT KVPoint_<float> getTemplateOnlyLeft();
KVELTA_EXPORT KVPoint_<float> getTemplateOnlyRight();

}  // namespace kvelta
