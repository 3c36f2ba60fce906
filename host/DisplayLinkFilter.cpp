// DisplayLinkFilter: one display-link tick over the engine state.
#include "DisplayLinkFilter.h"

#include <cstdint>
#include <limits>

namespace {

// About 0.66668: the share of the old filtered value that each tick keeps.
constexpr float kKeep = 1.0f - kDisplayLinkGain;

// v truncated toward zero, saturated to the int range (NaN gives 0).
int saturatedInt(double v) {
    // Only NaN compares unequal to itself.
    if (v != v) return 0;
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    // Truncates toward zero: 2.7 gives 2 and -2.7 gives -2.
    return static_cast<int>(v);
}

int truncated(float v) { return static_cast<int>(v); }

DelegateCall intCall(DelegateCall::Kind kind, int x, int y) {
    DelegateCall c;
    c.kind = kind;
    c.i[0] = x;
    c.i[1] = y;
    return c;
}

DelegateCall floatCall(DelegateCall::Kind kind, float x, float y) {
    DelegateCall c;
    c.kind = kind;
    c.f[0] = x;
    c.f[1] = y;
    return c;
}

void joystickStep(EngineState& s, std::vector<DelegateCall>& calls) {
    KVPoint_<float>& f = s.filtered.result.hostJoystick;
    const KVPoint_<float>& c = s.current.result.hostJoystick;
    f.x = DisplayLinkFilter::smooth(f.x, c.x);
    f.y = DisplayLinkFilter::smooth(f.y, c.y);
    const KVPoint_<float>& before = s.previousFiltered.result.hostJoystick;
    // Compares against the filter state as copied at the end of the previous tick. Polling mode
    // sends nothing but still updates the getter values below.
    if (!s.pullingMethod && (truncated(f.x) != truncated(before.x) || truncated(f.y) != truncated(before.y))) {
        calls.push_back(intCall(DelegateCall::Joystick, truncated(f.x), truncated(f.y)));
    }
    s.joystickX = truncated(f.x);
    s.joystickY = truncated(f.y);
}

void cursorStep(EngineState& s, std::vector<DelegateCall>& calls) {
    KVPoint_<float>& f = s.filtered.result.hostCursor;
    const KVPoint_<float>& c = s.current.result.hostCursor;
    f.x = DisplayLinkFilter::smooth(f.x, c.x);
    f.y = DisplayLinkFilter::smooth(f.y, c.y);
    const KVPoint_<float>& before = s.previousFiltered.result.hostCursor;
    if (!s.pullingMethod && (truncated(f.x) != truncated(before.x) || truncated(f.y) != truncated(before.y))) {
        // The callback gets only the whole-number part, as floats, while cursorX and cursorY keep
        // the unrounded filter value.
        calls.push_back(floatCall(DelegateCall::Cursor, static_cast<float>(truncated(f.x)),
                                  static_cast<float>(truncated(f.y))));
    }
    s.cursorX = f.x;
    s.cursorY = f.y;
}

void directionsStep(EngineState& s, std::vector<DelegateCall>& calls) {
    int* f = s.filtered.result.directions;
    const int* c = s.current.result.directions;
    f[0] = DisplayLinkFilter::smoothDirection(f[0], c[0]);
    f[1] = DisplayLinkFilter::smoothDirection(f[1], c[1]);
    // Unlike the joystick and cursor steps, the test is against the unfiltered target, so a call
    // goes out on every tick until the filter reaches it.
    if (!s.pullingMethod && (f[0] != c[0] || f[1] != c[1])) {
        calls.push_back(intCall(DelegateCall::Directions, f[0], f[1]));
    }
    s.directionsX = f[0];
    s.directionsY = f[1];
}

void absolutePositionStep(EngineState& s, std::vector<DelegateCall>& calls) {
    const KVPoint_<float>& p = s.current.result.absolutePosition;
    // Unfiltered and with no change test: one call on every tick while this output is enabled.
    if (!s.pullingMethod) calls.push_back(floatCall(DelegateCall::AbsolutePosition, p.x, p.y));
    s.absolutePositionX = p.x;
    s.absolutePositionY = p.y;
}

}  // namespace

// Example: filtered 0 and current 100 give 0 + 20 x 100 x 0.016666 = 33.332, so the joystick then
// reports 33.
float DisplayLinkFilter::smooth(float filtered, float current) {
    const float kept = filtered * kKeep;
    const float added = 20.0f * current * kDisplayLinkStep;
    return kept + added;
}

int DisplayLinkFilter::smoothDirection(int filtered, int current) {
    const float kept = static_cast<float>(filtered) * kKeep;
    // 20 x current in 64 bits: exact wherever the int product is, and no
    // wrap for large levels.
    const float added = static_cast<float>(static_cast<int64_t>(current) * 20) * kDisplayLinkStep;
    // Example: filtered 0 and current 6 give 1.99992, truncated to 1; the next tick gives 0.66668
    // + 1.99992 = 2.6666, truncated to 2.
    return saturatedInt(static_cast<double>(kept + added));
}

std::vector<DelegateCall> DisplayLinkFilter::tick(EngineState& s) const {
    std::vector<DelegateCall> calls;
    // While paused, no step runs and nothing is sent, but the copies below still happen.
    if (!s.paused) {
        // The calls come back in this order: joystick, cursor, directions, absolute position.
        if (s.typeEnabled[OutputJoystick]) joystickStep(s, calls);
        if (s.typeEnabled[OutputCursor]) cursorStep(s, calls);
        if (s.typeEnabled[OutputDirections]) directionsStep(s, calls);
        // Linear speed has no output of its own.
        if (s.typeEnabled[OutputAbsolutePosition]) absolutePositionStep(s, calls);
    }
    // Runs after the steps, so each step compared against the last tick before this tick's values
    // become the next baseline.
    s.previousFiltered = s.filtered;
    s.previous = s.current;
    return calls;
}
