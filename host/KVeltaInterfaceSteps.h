// The arithmetic of the exported getters that is their own (not the
// engine's): the scaled vertical direction and the flight filter.
// No shared state; a FlightFilter is guarded by its owner.
#pragma once

// -y x 1.8 when -y < 0, else -y x 1.4, in double precision, truncated.
int kveltaDirectionsY(int directionsY);

// The flight value: y / (|dx - 50| / 500 + 1) for dx > 50, y / (|dx + 50| /
// 500 + 1) for dx < -50, else y / (|dx| / 500 + 1), then low-pass filtered
// with gain 0.05 (single precision), starting at 0.
class FlightFilter {
public:
    float step(float yFlight, int directionsX);
    void reset() { filtered_ = 0.0f; }
    float value() const { return filtered_; }

private:
    float filtered_ = 0.0f;
};
