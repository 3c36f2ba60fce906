// ResultDelivery: one frame result into delegate calls and engine state.
#include "ResultDelivery.h"

#include "HostControl.h"

namespace {

// The blink state of the frame on which a blink starts.
constexpr int kBlinkStarted = 1;

// A processing state beyond the core's four (QPEXProcessState); the core
// produces none today. A result that changes into it pauses the display link.
constexpr int kLinkPausingState = 4;

// Builds a delegate call of the given kind with up to two integer arguments; slots not given stay
// 0, so call(DelegateCall::Gesture, -1, 0) is a left gesture with no vertical part.
DelegateCall call(DelegateCall::Kind kind, int a = 0, int b = 0) {
    DelegateCall c;
    c.kind = kind;
    c.i[0] = a;
    c.i[1] = b;
    return c;
}

// Step: a loss (status 1, or a hold that ends the track like one).
void onTrackLost(EngineState& state, DeliveryEffects& fx) {
    // The link is paused here only when auto-start is off; with auto-start on, the link is left as
    // it is.
    fx.calls.push_back(call(DelegateCall::StateChange, KVStateTrackingLost));
    if (!state.linkPaused && !state.autoStartEnabled) state.linkPaused = true;
}

// Step: the status change of the result.
void statusChangeStep(EngineState& state, const QPEXUpdate& u, const std::function<KVPoint_<float>()>& irisSizes,
                      DeliveryEffects& fx) {
    // Eyes detected queues its state change and, when eye distance output is on, a Distance call.
    // It then pauses the link and zeroes trackingCount, so the next change into Tracking counts as
    // the first one.
    switch (u.statusChange) {
    case QPEXStatusEyesDetected: {
        fx.calls.push_back(call(DelegateCall::StateChange, KVStateEyesDetected));
        if (state.typeEnabled[OutputEyeDistance]) {
            // An empty irisSizes function gives zero sizes instead of being called.
            const KVPoint_<float> sizes = irisSizes ? irisSizes() : KVPoint_<float>();
            DelegateCall c = call(DelegateCall::Distance);
            c.d[0] = static_cast<double>(u.result.eyeDistanceCm);
            c.d[1] = static_cast<double>(sizes.x);
            c.d[2] = static_cast<double>(sizes.y);
            c.points[0] = KVPoint_<double>(u.result.leftIris.x, u.result.leftIris.y);
            c.points[1] = KVPoint_<double>(u.result.rightIris.x, u.result.rightIris.y);
            fx.calls.push_back(c);
        }
        state.linkPaused = true;
        state.trackingCount = 0;
        break;
    }
    case QPEXStatusTrackingLost:
        onTrackLost(state, fx);
        break;
    case QPEXStatusDetectionFailed:
        fx.calls.push_back(call(DelegateCall::StateChange, KVStateDetectionFailed));
        break;
    default:
        break;
    }
}

// Step: a change of the processing state against the previous result.
void processStateStep(EngineState& state, const QPEXUpdate& u, DeliveryEffects& fx) {
    // Only a change against the previous result acts, because state.current is overwritten only
    // after this step. A run of Tracking results therefore raises trackingCount once.
    if (u.processState == state.current.processState) return;
    switch (u.processState) {
    case QPEXStateTracking:
        // Only the first entry into Tracking after eyes were detected unpauses the link and copies
        // the result into filtered. For example, Detecting then Tracking gives a count of 1 and
        // unpauses; a later Holding then Tracking gives 2 and leaves the link alone.
        if (++state.trackingCount == 1) {
            state.linkPaused = false;
            state.filtered = u;
        }
        break;
    case QPEXStateHolding:
        // Nothing is analysed after a hold: it ends the track.
        state.stateFlag = true;
        onTrackLost(state, fx);
        break;
    case kLinkPausingState:
        state.linkPaused = true;
        break;
    default:
        break;
    }
}

// Left maps to -1 and right to 1; up maps to 1 and down to -1. Any other code maps to 0 on that
// axis.
int horizontalGesture(int code) { return code == GestureLeft ? -1 : (code == GestureRight ? 1 : 0); }
int verticalGesture(int code) { return code == GestureUp ? 1 : (code == GestureDown ? -1 : 0); }

// Step: gestures, blink and data of a tracked result.
void trackedStep(EngineState& state, const QPEXUpdate& u, DeliveryEffects& fx) {
    const QPEXResult& r = u.result;
    if (state.typeEnabled[OutputGestures]) {
        const int h = horizontalGesture(r.gestureCodes[0]);
        const int v = verticalGesture(r.gestureCodes[1]);
        // A zero gesture on both axes leaves gestureX, gestureY and alert untouched. With
        // pullingMethod on, the values are only stored in state and no Gesture or Alerts call is
        // queued.
        if (h != 0 || v != 0) {
            if (!state.pullingMethod) fx.calls.push_back(call(DelegateCall::Gesture, h, v));
            state.gestureX = h;
            state.gestureY = v;
            if (!state.pullingMethod) fx.calls.push_back(call(DelegateCall::Alerts, 2));
            state.alert = 2;
        }
    }
    // One blink callback per blink, with the flag 1, on the frame that
    // reports the blink's start (the later frames of the blink report 2 to 4).
    if (state.typeEnabled[OutputBlink] && r.blink.blinkState == kBlinkStarted) {
        fx.calls.push_back(call(DelegateCall::Blink, 1));
    }
    // Every Tracking result queues one Data call with the integer 2, even when it carries no
    // gesture or blink.
    DelegateCall data = call(DelegateCall::Data, 2);
    fillFrameRecords(state, r, data.head, data.frame);
    data.frame.eyes = u.eyes;
    fx.calls.push_back(data);
}

}  // namespace

void fillFrameRecords(const EngineState& state, const QPEXResult& r, KVHeadData& head, KVFrameData& frame) {
    // Both records are reset first, so a disabled output type keeps default values instead of the
    // previous frame's.
    head = KVHeadData();
    frame = KVFrameData();
    const bool* on = state.typeEnabled;
    if (on[OutputHeadPosition]) {
        head.headPositionX = r.headCentre.x;
        head.headPositionY = r.headCentre.y;
    }
    if (on[OutputHeadMovement]) {
        head.headMovementX = r.headMovement.x;
        head.headMovementY = r.headMovement.y;
    }
    frame.leftStatus = r.leftIrisStatus;
    frame.rightStatus = r.rightIrisStatus;
    frame.steadyLeftX = r.leftTrackingLevel.x;
    frame.steadyLeftY = r.leftTrackingLevel.y;
    frame.steadyRightX = r.rightTrackingLevel.x;
    frame.steadyRightY = r.rightTrackingLevel.y;
    if (on[OutputIrisPosition]) {
        frame.irisPositionLeftX = r.leftIrisMovementCm.x;
        frame.irisPositionLeftY = r.leftIrisMovementCm.y;
        frame.irisPositionRightX = r.rightIrisMovementCm.x;
        frame.irisPositionRightY = r.rightIrisMovementCm.y;
        // The eye-line angle is set only when neither iris status is -1 or 0. For example, a left
        // status of 0 leaves the angle at its default.
        const bool bothOpen = r.leftIrisStatus != -1 && r.leftIrisStatus != 0 && r.rightIrisStatus != -1 &&
                              r.rightIrisStatus != 0;
        if (bothOpen) frame.eyeLineAngle = static_cast<float>(r.headAngles.z);
    }
    if (on[OutputIrisMovement]) {
        frame.irisMovementLeftX = r.leftIrisMovementChange.x;
        frame.irisMovementLeftY = r.leftIrisMovementChange.y;
        frame.irisMovementRightX = r.rightIrisMovementChange.x;
        frame.irisMovementRightY = r.rightIrisMovementChange.y;
    }
    if (on[OutputEyeMovementType]) {
        // A movement type outside 0..4 becomes 0: 7 gives 0, while 3 stays 3.
        frame.eyeMovementType = r.eyeMovementType >= 0 && r.eyeMovementType <= 4 ? r.eyeMovementType : 0;
        frame.smoothX = r.smooth.movement.x;
        frame.smoothY = r.smooth.movement.y;
    }
    frame.leftStability = r.stabilityQuality.left;
    frame.rightStability = r.stabilityQuality.right;
}

DeliveryEffects deliverResult(EngineState& state, const QPEXUpdate& u,
                              const std::function<KVPoint_<float>()>& irisSizes) {
    DeliveryEffects fx;
    // The steps run in a fixed order: status change, then process state change, then tracked
    // output for every Tracking result. state.current is replaced last so that processStateStep
    // can compare against the previous result.
    if (u.statusChange != QPEXStatusNone) state.stateFlag = true;
    statusChangeStep(state, u, irisSizes, fx);
    processStateStep(state, u, fx);
    if (u.processState == QPEXStateTracking) trackedStep(state, u, fx);
    state.current = u;
    return fx;
}

bool restartsDetection(const EngineState& state, const QPEXUpdate& u, int previousProcessState) {
    // With auto-start off or stop pressed, nothing restarts. Otherwise a loss, a failed detection
    // or the first result of a hold restarts; a hold that continues from the previous result does
    // not restart again.
    if (!state.autoStartEnabled || state.stopPressed) return false;
    const bool holdStarts = u.processState == QPEXStateHolding && previousProcessState != QPEXStateHolding;
    return u.statusChange == QPEXStatusTrackingLost || u.statusChange == QPEXStatusDetectionFailed || holdStarts;
}

// --- Pending results ----------------------------------------------------------------

bool PendingResults::carriesEvent(const QPEXUpdate& u, int previousProcessState) {
    // A result is an event when it changes the status or the process state, starts a blink, or
    // carries a gesture on either axis.
    const QPEXResult& r = u.result;
    return u.statusChange != QPEXStatusNone || u.processState != previousProcessState ||
           r.blink.blinkState == kBlinkStarted || r.gestureCodes[0] != GestureNone || r.gestureCodes[1] != GestureNone;
}

bool PendingResults::push(const QPEXUpdate& u) {
    // Returns true only when an entry was appended to an empty queue; a coalesced result returns
    // false.
    const bool wasEmpty = queue_.empty();
    const bool event = carriesEvent(u, lastProcessState_);
    lastProcessState_ = u.processState;
    // Events are capped at kCapacity by dropping the oldest event together with the per-frame
    // results queued ahead of it. Unless keepEvery_ is set, a non-event overwrites a non-event
    // last entry. Otherwise the oldest non-event is dropped once non-events reach kCapacity.
    if (event) {
        if (events_ >= kCapacity) popOldestEvent();
        ++events_;
    } else if (!keepEvery_ && !queue_.empty() && !queue_.back().event) {
        queue_.back().update = u;
        ++coalesced_;
        return false;
    } else if (queue_.size() - events_ >= kCapacity) {
        popOldestValue();
    }
    queue_.push_back(Entry{u, event});
    return wasEmpty;
}

// The oldest waiting event and the per-frame results before it.
void PendingResults::popOldestEvent() {
    // Entries are popped from the front up to and including the first event; each one counts in
    // dropped_.
    while (!queue_.empty()) {
        const bool event = queue_.front().event;
        popFront();
        if (event) return;
    }
}

void PendingResults::popOldestValue() {
    // Erases the first non-event entry; when every entry is an event, nothing is erased.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->event) continue;
        queue_.erase(it);
        ++dropped_;
        return;
    }
}

void PendingResults::popFront() {
    // Keeps events_ equal to the number of event entries in the queue.
    if (queue_.front().event) --events_;
    queue_.pop_front();
    ++dropped_;
}

std::vector<QPEXUpdate> PendingResults::take() {
    // Returns every waiting result in queue order and empties the queue; coalesced_ and dropped_
    // are not reset.
    std::vector<QPEXUpdate> out;
    out.reserve(queue_.size());
    for (Entry& e : queue_) out.push_back(e.update);
    queue_.clear();
    events_ = 0;
    return out;
}
