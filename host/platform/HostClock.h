// HostClock: the host layer's time source for frame time stamps.
//
// A monotonic clock in whole milliseconds (it never goes back when the wall
// clock is set). Any thread.
#pragma once

#include "../KveltaExport.h"

#include <cstdint>

namespace kvelta::platform {

// Milliseconds of the monotonic clock (an arbitrary origin, fixed for the
// life of the machine's boot).
KVELTA_EXPORT int64_t monotonicMs();

}  // namespace kvelta::platform
