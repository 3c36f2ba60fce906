// NoseSeeker: the bridge of the nose between the eyes.
//
// WHAT THIS MODULE REPRESENTS
//   Finds the nose bridge as the brightest vertical band of skin below the eye
//   line, between the two irises. Detection searches afresh across the gap
//   between the irises; every tracked frame then follows the band from its last
//   place as the eye strips move, scanning only a few columns around it.
//
// STATE
//   One process-wide set of file-level values: whether the last search found a
//   band, the last band centre (frame pixels) and its top-left corner relative
//   to the between-eyes point, the strips and between-eyes point of the last
//   call, and the band size W x H fixed by the last fresh search. initNoseSeeker
//   (from QPEXInit) and every fresh search reset it.
//
// THREAD SAFETY
//   Frame thread only; no locks.
//
// UNITS
//   Pixels of the oriented (virtual) frame. A failed search gives (-1, -1).
#pragma once

#include "global.h"

#include <vector>

class Serializer;

// The seeker's state, as a copy for inspection.
struct NoseSeekerState {
    bool gotLast_noseBridgeLoc{};               // the last search found a band
    KVPoint_<float> lastNoseBridgeLoc;           // centre of the last band; (-1, -1) after a reset
    KVPoint_<float> lastNoseBridgeLoc_toStrip;   // its top-left minus the between-eyes point; (-1, -1) after a reset
    KVRect_<float> last_leftStrip;
    KVRect_<float> last_rightStrip;
    KVRect_<float> last_rightLeftStrip;          // the between-eyes point of the last call (zero size)
    int noseBridgeStripWidth{};                  // band width W, set by a fresh search
    int noseBridgeStripHeight{};                 // band height H, set by a fresh search
    Orientation orientation{};                   // recorded by initNoseSeeker; nothing reads it
    FSize frameSize;                             // recorded by initNoseSeeker; nothing reads it
};

// Records the orientation and frame size and resets the seeker.
void initNoseSeeker(Orientation orientation, FSize frameSize);
// Forgets the last band: last centre and offset (-1, -1), last right strip x
// and y and last left strip x -1, no band found. The band size is kept.
void resetNoseSeeker();

// The nose bridge between the two eye strips. `state` 1 searches afresh;
// 2 (a tracked frame) follows the last band when there is one: it scans
// W / 7 + max(W / 5, 1) band starts, from W / 7 columns against the right
// strip's move to one short of max(W / 5, 1) with it, and for a band narrower
// than 7 columns on a move to the left also the band's own last place. The
// strips, the iris size and the iris centres are in frame pixels. Returns the band
// centre as `position` ((-1, -1) when the search failed, also for iris
// centres or an iris size that are not finite or beyond a million pixels) and
// (0, 0) as `relativePosition`.
Nose findNose(ProcessState state, Serializer* frame, KVRect_<float> leftStrip, KVRect_<float> rightStrip,
              float irisSize, KVPoint_<float> leftIris, KVPoint_<float> rightIris);

// The search itself (see findNose); `betweenEyes` is the between-eyes point
// of the two strips. Returns the band centre or (-1, -1). The band window is
// kept inside the frame: it is narrowed to the frame's right edge, and refused
// when its rows leave the frame or it holds no band position.
KVPoint_<float> getLightestPointBetweenEyes(ProcessState state, Serializer* frame, KVPoint_<float> leftIris,
                                            KVPoint_<float> rightIris, float irisSize, KVRect_<float> betweenEyes,
                                            KVRect_<float> leftStrip, KVRect_<float> rightStrip);

// The band choice over a window's column luma sums (each column summed over
// the band height H): slides a band of W columns one column at a time over
// every start column c with c < columns - W, values each third of W / 3
// columns as its luma sum divided by (H * W) / 3 (the middle third counted
// twice), and returns the start of the brightest ridge band (middle value
// above both outer values), else of the brightest band; ties keep the
// leftmost. -1 when there is no band position or (H * W) / 3 is 0.
int chooseNoseBand(const std::vector<long>& columnSums, int W, int H);

// The between-eyes point of two strips: y halfway between their tops (from
// the truncated upper one), x halfway between their centres (from the
// truncated centre of the strip with the smaller x; the right one when equal).
KVRect_<float> betweenEyesPoint(KVRect_<float> leftStrip, KVRect_<float> rightStrip);

// |nose - left iris| / |nose - right iris|; 1 (neutral: the nose as far from
// both eyes) when the nose search failed (x < 0) or the nose sits on the right
// iris.
float noseRateBetweenEyes(const Nose& nose, KVPoint_<float> leftIris, KVPoint_<float> rightIris);

NoseSeekerState getNoseSeekerState();
