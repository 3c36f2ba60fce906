// EyesValidator: the eye-pair validation. Judges a freshly searched pair
// against the previous one while tracking (pair jumps, blink confirmation,
// the diameter calibration after a detection, smoothing of the openings).
//
// STATE
//   None of its own: the diameter calibration and the counters it updates are
//   the eye-search state of EyesSearchAids.h.
//
// THREAD SAFETY
//   Frame thread only, inside the two-eye search step.
#pragma once

#include "global.h"

// ===========================================================================
// Eye-pair validation
// ===========================================================================

// Judges the new pair against the previous one while tracking and returns the
// corrected pair: eyes lost by a pair jump, blink confirmation, the diameter
// calibration after a detection (applied only with both new eyes usable and a
// positive eye distance), and smoothing of the openings.
EyesData EyesValidator(EyesData current, EyesData previous);
