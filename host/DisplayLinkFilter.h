// DisplayLinkFilter: the engine's display-link output step.
//
// WHAT THIS MODULE REPRESENTS
//   One tick of the display link (60 per second while it runs): the
//   joystick, cursor and directions of the latest result smoothed by a
//   first-order exponential filter (gain a = 20 x 0.016666, single
//   precision), each callback sent when its whole-number value changed (the
//   directions whenever the filtered pair differs from the unfiltered one),
//   and the absolute position sent on every tick. While paused the filter
//   does not move; the copies of the records as at this tick are always
//   taken.
//
// STATE
//   None of its own: it works on the EngineState it is given (the filter
//   state is EngineState::filtered, seeded by the result handling when the
//   link resumes after a detection).
//
// THREAD SAFETY
//   Runs on the engine's loop thread with the engine mutex held; the calls it
//   returns are sent after the mutex is released.
#pragma once

#include "EngineState.h"

#include <vector>

// The filter's gain: 20 x 0.016666 in single precision (0.33332).
constexpr float kDisplayLinkStep = 0.016666f;
constexpr float kDisplayLinkGain = 20.0f * kDisplayLinkStep;

class DisplayLinkFilter {
public:
    // One tick over `state`; returns the delegate calls in order (none in
    // polling mode: the getters see the same values).
    std::vector<DelegateCall> tick(EngineState& state) const;

    // The single steps (the filter arithmetic, on one value). A direction
    // saturates at the int range instead of wrapping.
    static float smooth(float filtered, float current);
    static int smoothDirection(int filtered, int current);
};
