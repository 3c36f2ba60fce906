/*
 * Truncates steady_clock to whole milliseconds, unaffected when the wall clock is set.
 */
#include "HostClock.h"

#include <chrono>

namespace kvelta::platform {

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace kvelta::platform
