/*
 * Runs one tracked frame as the per-frame driver does: both statuses and the time stamp set, an
 * optional filter and validator reset, the driver's step, then the filter for updates not lost.
 */
#include "tracking.h"

#include "QPEXTesting.h"
#include "Validator.h"
#include "filter.h"
#include "tracker.h"

namespace kvtest {

TLUpdate trackFrame(Tracker& tracker, Filter& filter, long time, bool resetFilters) {
    tracker.setTrackingStatus(TrackingBothPaired);
    filter.setTrackingStatus(TrackingBothPaired);
    tracker.setTimeStamp(time);
    if (resetFilters) {
        filter.reset();
        VLreset();
    }
    TLUpdate tl = QPEXtrackerStep(tracker, TrackingBothPaired);
    if (!tl.lost) tl = filter.filterTLUpdate(tl);
    return tl;
}

}  // namespace kvtest
