// FastIrisSearch: the coarse iris search by a dark box on summed-area tables.
//
// WHAT THIS MODULE REPRESENTS
//   Finds an iris as the position of a dark box, about one iris diameter wide
//   and 0.9 eye openings high inside, surrounded by four brighter strips
//   (above, below, towards the ear, towards the nose). Each candidate costs a
//   fixed handful of reads of a YCbCr summed-area table of the eye region,
//   whose luma has passed the tone curve CustomFadingArray and been combined
//   with the red chroma. FastEyesSearchYcbcr runs it for both eyes of the
//   two-eye search step; the accurate eye position calls the box scorer
//   directly on a table of its own; CalcSearchRegion gives the small search
//   region around a known iris.
//
// STATE
//   None. It reads the eye search's per-eye failure counts and the tone curve;
//   every table it builds is released before it returns.
//
// THREAD SAFETY
//   Frame thread only.
//
// FAILURES
//   A search region too small for the box leaves the eye as it was. Table
//   reads are clipped to the table: a box that reaches past the table counts
//   only its cells inside it.
#pragma once

#include "global.h"

class Serializer;

// The small search rectangle around iris.irisCentre (frame pixels): half
// extents trunc(mx + 0.5 d) and trunc(my + 0.45 d) with margins chosen by the
// eye's state. x = -1 (the rest 0) when !enabled or failures >= 3.
KVRect_<int> CalcSearchRegion(IrisData iris, int failures, bool enabled);

// Searches the iris of each eye in its box (frame pixels) and returns `eyes`
// with the searched eyes replaced (eyePoint in frame pixels, meanDarkness,
// glareMean, surroundMean) and auxFlag cleared. usePreviousRegions allows the
// small regions of CalcSearchRegion; detect samples every pixel and uses the
// detection scoring; mode 2 searches the left eye only, 3 the right eye only.
EyesData FastEyesSearchYcbcr(Serializer* store, KVRect_<int> leftBox, KVRect_<int> rightBox,
                             EyesData eyes, bool usePreviousRegions, bool detect,
                             IrisTrackingMode mode);

// Scores the dark box of iris width `size` (table cells) with its top-left
// corner at every cell of `area` and returns `iris` with eyePoint at the best
// box's centre (table cells), meanDarkness, glareMean and surroundMean.
// table: a summed-area table of tableSize (columns x cells per column), luma in
// Y. edgeFlag nonzero: the outer strip lies outside the frame. offset: the
// eye's displacement from its expected place, in iris diameters. step: the
// table's sampling step in pixels (scales the eye opening and the glare box).
// Returns `iris` unchanged when the area is no larger than the box, the box is
// empty or the table is missing.
IrisData FastIrisSearchRectMethodYcbcr(yCbCr_<int>** table, KVSize_<int> tableSize,
                                       KVRect_<int> area, IrisData iris, int size, bool detection,
                                       int edgeFlag, KVPoint_<float> offset, bool unused, int step);

// The two-eye form: scores two aligned tables (one per eye, both of tableSize)
// over one common area, each eye keeping its own first minimum. Returns `eyes`
// with each eye's eyePoint (table cells) and meanDarkness, or `eyes` unchanged
// when the area is no larger than the box.
EyesData FastIrisSearchRectMethodYcbcrBoth(yCbCr_<int>** left, yCbCr_<int>** right,
                                           KVSize_<int> tableSize, KVRect_<int> area,
                                           EyesData eyes, bool detection, int edgeFlagLeft,
                                           int edgeFlagRight);
