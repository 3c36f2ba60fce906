// DarkestMean: the darkest-mean window (UpdateMeanDarkest), the mean
// brightness of an iris-sized window, 0.8 iris sizes wide and 0.9 eye
// openings high, without a glare spot that is brighter than the window.
//
// A leaf of the iris searches: the template search and detection
// (IrisSearch), the accurate iris position (EyesSearchAids) and detection in
// given eye strips call it; it depends on none of them.
//
// STATE
//   None: every table or cell array a function builds is released before it
//   returns.
//
// THREAD SAFETY
//   Frame thread only (inside QPEXProcess); re-entrant apart from the frame
//   store it is handed.
//
// FAILURES
//   A window without samples, an unusable source or a non-finite size leaves
//   every output unchanged. Every sample read stays inside its source.
#pragma once

#include "global.h"

#include <opencv2/core.hpp>

class Serializer;

// ---------------------------------------------------------------------------
// Darkest-mean window
// ---------------------------------------------------------------------------
//
// The window is w = trunc(0.8 size' + 0.5) samples across and
// h = round(0.9 opening') samples down (size' = size / step, opening' =
// opening / step), centred on the iris position; every step-th pixel is a
// sample. Samples in the glare box (origin relative to the centre) are left
// out when their mean is brighter than the whole window's. Samples outside the
// source are skipped (cell arrays and matrices) or read as the frame store
// gives them (frame store; a window larger than the frame is not sampled). A
// window without samples leaves every output unchanged. glareMean, where
// written, is the glare mean when the glare was left out and -1 otherwise.

// Frame store, luma, step 1; result in `mean`.
void UpdateMeanDarkest(Serializer* store, KVPoint_<float> centre, float& mean, int size,
                       int opening, KVRect_<int> glare);
// Cells of `cellsSize` (columns x rows), luma, step 1, centre iris.irisCentre,
// opening the argument if > 0 else the record's; writes meanDarkness, glareMean.
void UpdateMeanDarkest(yCbCr_<unsigned char>** cells, KVSize_<int> cellsSize, IrisData& iris,
                       float size, int opening);
// Cells, given centre and step, table value (if table) else luma; opening the
// argument if > 0 else the record's; writes meanDarkness, glareMean.
void UpdateMeanDarkest(yCbCr_<unsigned char>** cells, KVSize_<int> cellsSize,
                       KVPoint_<float> centre, IrisData& iris, float size, int opening, int step,
                       float* table);
// Frame store, centre iris.irisCentre, step floor(max(size / 15, 1)),
// combined luma / red chroma if mix else luma; writes meanDarkness.
void UpdateMeanDarkest(Serializer* store, IrisData& iris, float size, int opening, bool mix);
// Cells, everything given; table value, else mixed if mix, else luma.
void UpdateMeanDarkest(yCbCr_<unsigned char>** cells, KVSize_<int> cellsSize,
                       KVPoint_<float> centre, float& mean, float size, int opening, int step,
                       float* table, KVRect_<int> glare, bool mix);
// 8-bit matrix (1 channel luma, or 3 channels Y, Cb, Cr), everything given;
// table value, else mixed if mix and 3 channels, else luma.
void UpdateMeanDarkest(cv::Mat m, KVPoint_<float> centre, float& mean, float size, int opening,
                       int step, float* table, KVRect_<int> glare, bool mix);
// 8-bit matrix, centre iris.irisCentre, step 1, no glare exclusion; opening the
// argument if > 0 else the record's; writes meanDarkness.
void UpdateMeanDarkest(cv::Mat m, IrisData& iris, float size, int opening, bool mix);
