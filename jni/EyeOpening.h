// EyeOpening: the eye-opening measurement. CalcBothEyeOpening / CalcEyeOpening
// find the upper and lower eyelid of each eye in a small grey patch around its
// iris, keep a nine-frame opening history, and pin a narrowed eye's iris
// height to its upper lid. The two-eye search step runs it once per call.
//
// STATE
//   None of its own: the opening history travels in the EyeOpening record of
//   each eye; the tables it reads (PowArrayEO) belong to the eye-search state.
//
// THREAD SAFETY
//   Frame thread only, inside the two-eye search step.
#pragma once

#include "global.h"

// ===========================================================================
// Eye-opening measurement
// ===========================================================================

// Measures both eyelids into `working` (updated in place).
//   leftPatch, rightPatch: grey patches (rows of the patch width) of the size
//       eyePatchSize(max of working's two diameters), centred on each eye's
//       irisCentre; a null patch skips that eye. Their centre band is
//       median-filtered in place.
//   previous: the step's input pair; mode: 3 skips the left eye, 2 the right.
//   reliable: the last reliable pair (lid strengths for the pinning rule).
//   pairError: change of the inter-iris vector against the previous pair
//       ((0, 0) at detection and in a separate-eyes search).
void CalcBothEyeOpening(unsigned char* leftPatch, unsigned char* rightPatch, EyesData& working,
                        const EyesData& previous, IrisTrackingMode mode, const EyesData& reliable,
                        KVPoint_<float> pairError);

// Measures one eye in a patch of `size` (lid rows of `previous` in patch rows)
// and returns the new record: d the iris diameter in whole pixels, usable the
// eye was usable in the previous frame, consistent the pair moved as a pair,
// deviation / movement the iris's deviation from its anchor and its movement,
// splitRatio the lower over the upper part of an opening (0.75..1). A failed
// measurement keeps the previous opening with lidStrength and currentOpening
// -1 and the lids placed from the opening. Median-filters the centre band of
// `patch` in place.
EyeOpening CalcEyeOpening(unsigned char* patch, KVSize_<int> size, int d, EyeOpening previous,
                          bool usable, bool consistent, KVPoint_<float> deviation,
                          KVPoint_<float> movement, float splitRatio);

// The median aperture for iris size d: d / 6, made odd by subtracting one,
// at least 3.
int eyeOpeningMedianAperture(int d);

// Median filter of a `width` x `height` 8-bit image (rows `stride` bytes
// apart) with an odd `aperture`, in place: every pixel becomes the median of
// its aperture x aperture neighbourhood, rows and columns beyond the image's
// edges repeating the edge pixels (the image's own pixels only, whatever
// lies around it in memory). The eyelid measurement filters its centre band
// with it; even apertures and apertures below 3 leave the image unchanged.
void eyeOpeningMedianFilter(unsigned char* image, int width, int height, int stride, int aperture);
