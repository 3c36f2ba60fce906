#include "ManualDisplayLink.h"

namespace kvelta::platform {

bool ManualDisplayLink::tick() {
    if (paused() || !tick_) return false;
    // A copy: the callback may destroy this link.
    const std::function<void()> tick = tick_;
    tick();
    return true;
}

}  // namespace kvelta::platform
