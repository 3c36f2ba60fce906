// global: the per-eye status rule and the movement detector.
#include "global.h"

#include <cmath>

int kvelta::irisStatusOf(const IrisData& eye) {
    // Tested in this order: an eye both closed and lost counts as closed.
    if (eye.eyeClosed) return 0;
    if (eye.eyeLost) return -1;
    if (eye.fitAccepted && eye.positionFound) return 3;
    if (eye.fitAccepted) return 2;
    return 1;
}

// Values per second the movement duration is counted at.
static constexpr float kMovementValuesPerSecond = 25.0f;

KVMovementDetector::KVMovementDetector(float threshold_, float secondThreshold_)
    : threshold(threshold_), secondThreshold(secondThreshold_) {}

void KVMovementDetector::reset() {
    samples.clear();
    duration = 0.0f;
    movement = KVPoint_<float>();
    isMoving = false;
    wasMoving = false;
}

bool KVMovementDetector::setMovementValues(KVPoint_<float> value) {
    isMoving = std::fabs(value.x) >= threshold || std::fabs(value.y) >= threshold;
    if (isMoving) samples.push_back(value);

    bool ended = false;
    if (!isMoving && wasMoving) {
        // The first still value closes the movement and belongs to it.
        samples.push_back(value);
        duration = static_cast<float>(samples.size()) / kMovementValuesPerSecond;
        movement = KVPoint_<float>();
        for (const KVPoint_<float>& s : samples) movement += s;
        samples.clear();
        ended = true;
    }
    wasMoving = isMoving;
    return ended;
}
