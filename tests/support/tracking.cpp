#include "tracking.h"

#include "ForcedLoss.h"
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
    if (forceLossRequested) {
        forceLossRequested = false;
        tracker.forceLoss();
    }
    TLUpdate tl = tracker.getNextLocation();
    tracker.setBadEyeState(0);
    if (VLanalyzeTrackerUpdate(tl, 0, TrackingBothPaired).lost == 1) tl.lost = true;
    if (!tl.lost) tl = filter.filterTLUpdate(tl);
    return tl;
}

}  // namespace kvtest
