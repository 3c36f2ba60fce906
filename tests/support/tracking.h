// One tracked frame as the per-frame driver runs it, for the tracker's tests
// and benchmark: the tracker, the tracking validator and the update filter.
#pragma once

#include "global.h"

namespace kvelta {
class Filter;
}  // namespace kvelta
class Tracker;

namespace kvtest {

// Tracks the frame the tracker's store holds, both eyes paired, at `time`
// (ms), through the driver's own tracker step (QPEXtrackerStep: the loss
// requests before and during the scan, the validator's verdict); an update
// not lost passes the filter, as the driver's kept frames do. resetFilters
// restarts the filter and the validator first (after the statuses and the
// time stamp are set), as the driver does on the first tracked frames.
TLUpdate trackFrame(Tracker& tracker, Filter& filter, long time, bool resetFilters = false);

}  // namespace kvtest
