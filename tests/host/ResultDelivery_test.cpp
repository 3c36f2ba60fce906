// Result handling: the callbacks per status and processing state, the
// automatic restart, the display link's pause and resume, gestures, blink and
// the data records, as tables of results.
#include "ResultDelivery.h"

#include "HostControl.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Kind = DelegateCall::Kind;

// Builds an update with only the process state and the status change set; every other field stays
// as a default-constructed QPEXUpdate leaves it, and the tests below set only the fields they
// check.
QPEXUpdate result(int processState, int statusChange) {
    QPEXUpdate u;
    u.processState = processState;
    u.statusChange = statusChange;
    return u;
}

// Reduces the effects to their call kinds in order, so a case can compare its whole callback
// sequence with one vector equality; arguments are checked separately.
std::vector<Kind> kinds(const DeliveryEffects& fx) {
    std::vector<Kind> out;
    for (const DelegateCall& c : fx.calls) out.push_back(c.kind);
    return out;
}

// Fixed iris sizes handed to deliverResult through irisSizes; the distance test expects 11 and 12
// back as the distance call's second and third doubles.
const KVPoint_<float> kIrisSizes(11.0f, 12.0f);
KVPoint_<float> irisSizes() { return kIrisSizes; }

// One result after a given previous one: the calls, their first argument, the
// restart (decided on the frame's thread, from the state before the result),
// the link and the tracking count.
TEST(ResultDelivery, CallbacksPerStatusAndState) {
    // previousState is written into s.current.processState before delivery; firstArgs is matched
    // position by position against each call's i[0], except for Distance calls, which carry
    // doubles, so their entry is a placeholder.
    struct Case {
        int previousState;
        QPEXUpdate u;
        bool autoStart, stopPressed, linkPausedBefore;
        std::vector<Kind> calls;
        std::vector<int> firstArgs;
        bool restart, linkPausedAfter;
        const char* why;
    };
    // Trace of the first row: stopped to detect with eyes detected, automatic start on, link
    // running, gives StateChange with 1 then Distance (its 0 is skipped), no restart, and the link
    // paused afterwards. The why text is printed with any failing expectation.
    const Case cases[] = {
        {QPEXStateStopped, result(QPEXStateDetect, QPEXStatusEyesDetected), true, false, false,
         {Kind::StateChange, Kind::Distance}, {1, 0}, false, true,
         "detection frame: state change 1 and the distance, no data; the link pauses"},
        {QPEXStateDetect, result(QPEXStateTracking, QPEXStatusNone), true, false, true,
         {Kind::Data}, {2}, false, false,
         "first tracked frame: data, the link resumes"},
        {QPEXStateTracking, result(QPEXStateTracking, QPEXStatusNone), false, false, false,
         {Kind::Data}, {2}, false, false, "tracked frames: data"},
        {QPEXStateTracking, result(QPEXStateStopped, QPEXStatusTrackingLost), true, false, false,
         {Kind::StateChange}, {3}, true, false,
         "loss with automatic start: restart, the link left running"},
        {QPEXStateTracking, result(QPEXStateStopped, QPEXStatusTrackingLost), false, false, false,
         {Kind::StateChange}, {3}, false, true,
         "loss without automatic start: the link pauses"},
        {QPEXStateTracking, result(QPEXStateStopped, QPEXStatusTrackingLost), true, true, false,
         {Kind::StateChange}, {3}, false, false,
         "loss after stop: no restart"},
        {QPEXStateDetect, result(QPEXStateDetect, QPEXStatusDetectionFailed), true, false, true,
         {Kind::StateChange}, {2}, true, true,
         "failed detection with automatic start: restart, link unchanged"},
        {QPEXStateTracking, result(QPEXStateHolding, QPEXStatusNone), false, false, false,
         {Kind::StateChange}, {3}, false, true,
         "hold: no data; it ends the track like a loss"},
        {QPEXStateTracking, result(QPEXStateHolding, QPEXStatusNone), true, false, false,
         {Kind::StateChange}, {3}, true, false,
         "hold with automatic start: detection restarts"},
        {QPEXStateHolding, result(QPEXStateStopped, QPEXStatusNone), true, false, false,
         {}, {}, false, false, "the frames after a hold: nothing"},
        {QPEXStateTracking, result(QPEXStateHolding, QPEXStatusNone), true, true, false,
         {Kind::StateChange}, {3}, false, false, "hold after stop: no restart"},
        {QPEXStateTracking, result(4, QPEXStatusNone), true, false, false,
         {}, {}, false, true, "a change into processing state 4: the link pauses, even with automatic start"},
    };
    // A fresh EngineState for each row, so the state left by one row never reaches the next.
    for (const Case& c : cases) {
        EngineState s;
        // Eye distance is enabled so that the detection row produces its Distance call.
        s.typeEnabled[OutputEyeDistance] = true;
        s.current.processState = c.previousState;
        s.autoStartEnabled = c.autoStart;
        s.stopPressed = c.stopPressed;
        s.linkPaused = c.linkPausedBefore;
        // A row that starts in tracking begins with a count of 3, as if a track were already under
        // way; every other previous state starts at 0.
        s.trackingCount = c.previousState == QPEXStateTracking ? 3 : 0;
        // restartsDetection is checked before deliverResult, because it is decided from the state
        // before the result and delivery overwrites s.current.processState, as the check below
        // shows.
        EXPECT_EQ(restartsDetection(s, c.u, c.previousState), c.restart) << c.why;
        const DeliveryEffects fx = deliverResult(s, c.u, irisSizes);
        EXPECT_EQ(kinds(fx), c.calls) << c.why;
        // Bounded by both sizes so a shorter call list is never indexed past its end; a length
        // mismatch is already reported by the kinds comparison above.
        for (std::size_t i = 0; i < c.firstArgs.size() && i < fx.calls.size(); ++i) {
            if (fx.calls[i].kind != Kind::Distance) {
                EXPECT_EQ(fx.calls[i].i[0], c.firstArgs[i]) << c.why;
            }
        }
        EXPECT_EQ(s.linkPaused, c.linkPausedAfter) << c.why;
        // After any delivery the current process state is the new result's, whatever the previous
        // one was.
        EXPECT_EQ(s.current.processState, c.u.processState) << c.why;
        // The state flag is expected exactly when the result has a status change or the new state
        // is holding, so holding counts as a change even with no status.
        EXPECT_EQ(s.stateFlag, c.u.statusChange != QPEXStatusNone || c.u.processState == QPEXStateHolding) << c.why;
    }
}

// Call 0 is the state change; call 1 is the distance, with d[0] the eye distance, d[1] and d[2]
// the two iris sizes from the provider, and the two points the left and right iris positions.
TEST(ResultDelivery, DistanceCarriesTheEyeDistanceIrisSizesAndIrisPoints) {
    EngineState s;
    s.typeEnabled[OutputEyeDistance] = true;
    QPEXUpdate u = result(QPEXStateDetect, QPEXStatusEyesDetected);
    u.result.eyeDistanceCm = 6.25f;
    u.result.leftIris = KVPoint_<float>(100.0f, 200.0f);
    u.result.rightIris = KVPoint_<float>(300.0f, 210.0f);
    const DeliveryEffects fx = deliverResult(s, u, irisSizes);
    ASSERT_EQ(fx.calls.size(), 2u);
    const DelegateCall& d = fx.calls[1];
    EXPECT_EQ(d.d[0], 6.25);
    EXPECT_EQ(d.d[1], 11.0);
    EXPECT_EQ(d.d[2], 12.0);
    EXPECT_EQ(d.points[0].x, 100.0);
    EXPECT_EQ(d.points[1].y, 210.0);
    // A detection frame leaves the tracking count at 0; only tracked frames count.
    EXPECT_EQ(s.trackingCount, 0);
    s.typeEnabled[OutputEyeDistance] = false;
    // Reset to stopped so the same detection result is again a change from stopped, as in the
    // first delivery, now with distance turned off.
    s.current.processState = QPEXStateStopped;
    EXPECT_EQ(kinds(deliverResult(s, u, irisSizes)), std::vector<Kind>{Kind::StateChange}) << "distance not enabled";
}

// After a detection, the first tracked frame copies its joystick (40) into the filtered result and
// makes the count 1; a second frame at 80 leaves the filtered value at exactly 40.
TEST(ResultDelivery, FirstTrackedFrameSeedsTheFilterLaterOnesDoNot) {
    EngineState s;
    deliverResult(s, result(QPEXStateDetect, QPEXStatusEyesDetected), irisSizes);
    QPEXUpdate first = result(QPEXStateTracking, QPEXStatusNone);
    first.result.hostJoystick = KVPoint_<float>(40.0f, 0.0f);
    deliverResult(s, first, irisSizes);
    EXPECT_EQ(s.filtered.result.hostJoystick.x, 40.0f);
    EXPECT_EQ(s.trackingCount, 1);
    QPEXUpdate second = first;
    second.result.hostJoystick = KVPoint_<float>(80.0f, 0.0f);
    deliverResult(s, second, irisSizes);
    EXPECT_EQ(s.filtered.result.hostJoystick.x, 40.0f) << "a run of tracked frames does not re-seed";
}

// Gesture codes -> callback pair; (0, 0) leaves the last pair.
TEST(ResultDelivery, GestureCodesBecomeSignedPairsAndAnAlert) {
    // Right is +1 and left -1 on x, up +1 and down -1 on y, and a missing code gives 0; the
    // polling row sends no callback but still updates the stored pair, and the (0, 0) row keeps
    // the preset 7s.
    struct Case {
        int codes[2];
        bool polling, wantsCall;
        int x, y;
    };
    const Case cases[] = {
        {{GestureRight, GestureDown}, false, true, 1, -1},
        {{GestureLeft, GestureNone}, false, true, -1, 0},
        {{GestureNone, GestureUp}, false, true, 0, 1},
        {{GestureRight, GestureDown}, true, false, 1, -1},
        {{GestureNone, GestureNone}, false, false, 7, 7},
    };
    for (const Case& c : cases) {
        EngineState s;
        s.typeEnabled[OutputGestures] = true;
        s.pullingMethod = c.polling;
        // Preset to 7 so that a row which leaves the pair untouched shows as 7, not as a value
        // delivery could have written.
        s.gestureX = s.gestureY = 7;
        s.current.processState = QPEXStateTracking;
        QPEXUpdate u = result(QPEXStateTracking, QPEXStatusNone);
        u.result.gestureCodes[0] = c.codes[0];
        u.result.gestureCodes[1] = c.codes[1];
        const DeliveryEffects fx = deliverResult(s, u, irisSizes);
        std::vector<Kind> expected;
        // When the gesture is sent, Gesture comes first, then Alerts; Data is last in every row.
        if (c.wantsCall) expected = {Kind::Gesture, Kind::Alerts};
        expected.push_back(Kind::Data);
        EXPECT_EQ(kinds(fx), expected) << c.codes[0] << "," << c.codes[1] << " polling " << c.polling;
        if (c.wantsCall) {
            EXPECT_EQ(fx.calls[0].i[0], c.x);
            EXPECT_EQ(fx.calls[0].i[1], c.y);
            // The alert callback carries 2, and the stored alert is 2 whenever the pair changed,
            // with polling or without.
            EXPECT_EQ(fx.calls[1].i[0], 2);
        }
        EXPECT_EQ(s.gestureX, c.x);
        EXPECT_EQ(s.gestureY, c.y);
        // Only the (0, 0) row keeps x at 7, and only there does the alert stay 0.
        EXPECT_EQ(s.alert, c.x == 7 ? 0 : 2);
    }
}

// Unlike gestures, which polling holds back, an enabled blink is sent with polling on: Blink with
// 1, then Data.
TEST(ResultDelivery, BlinkIsSentWithItsOutputEvenInPolling) {
    EngineState s;
    s.typeEnabled[OutputBlink] = true;
    s.pullingMethod = true;
    s.current.processState = QPEXStateTracking;
    QPEXUpdate u = result(QPEXStateTracking, QPEXStatusNone);
    u.result.blink.blinkState = 1;
    const DeliveryEffects fx = deliverResult(s, u, irisSizes);
    EXPECT_EQ(kinds(fx), (std::vector<Kind>{Kind::Blink, Kind::Data}));
    EXPECT_EQ(fx.calls[0].i[0], 1);
}

// The eye pair's blink state over one blink: 1 started, 2 going on, 3 ended,
// 4 closed too long. Only the start sends the blink callback, with the flag 1.
TEST(ResultDelivery, OneBlinkCallbackWithFlagOneOnTheFrameThatStartsTheBlink) {
    // Each row is a blink state and whether blink output is enabled; only state 1 with output
    // enabled sends the callback.
    struct Case {
        int blinkState;
        bool enabled;
        bool sent;
    };
    const Case cases[] = {
        {0, true, false}, {1, true, true}, {2, true, false}, {3, true, false}, {4, true, false}, {1, false, false},
    };
    for (const Case& c : cases) {
        EngineState s;
        s.typeEnabled[OutputBlink] = c.enabled;
        s.current.processState = QPEXStateTracking;
        QPEXUpdate u = result(QPEXStateTracking, QPEXStatusNone);
        u.result.blink.blinkState = c.blinkState;
        const DeliveryEffects fx = deliverResult(s, u, irisSizes);
        const std::vector<Kind> expected =
            c.sent ? std::vector<Kind>{Kind::Blink, Kind::Data} : std::vector<Kind>{Kind::Data};
        EXPECT_EQ(kinds(fx), expected) << "blink state " << c.blinkState << ", enabled " << c.enabled;
        if (c.sent) {
            EXPECT_EQ(fx.calls[0].i[0], 1) << "the flag, not the state";
        }
    }
}

// Reused head and frame records: the second and third calls must write every field checked, since
// the earlier values are still in them. With no output enabled, status, the steady tracking level
// and stability are still copied while iris position, iris movement and head position stay 0.
TEST(ResultDelivery, DataRecordsCarryOnlyTheEnabledOutputs) {
    QPEXResult r;
    r.leftIrisStatus = 2;
    r.rightIrisStatus = 0;
    r.leftTrackingLevel = KVPoint_<float>(2.0f, 2.0f);
    r.leftIrisMovementCm = KVPoint_<float>(0.1f, 0.2f);
    r.leftIrisMovementChange = KVPoint_<float>(0.01f, 0.02f);
    r.headAngles.z = 0.125;
    r.headCentre = KVPoint_<float>(640.0f, 360.0f);
    r.headMovement = KVPoint_<float>(0.5f, -0.5f);
    r.eyeMovementType = 7;
    r.stabilityQuality.left = 80.0f;
    EngineState none;
    KVHeadData head;
    KVFrameData frame;
    fillFrameRecords(none, r, head, frame);
    EXPECT_EQ(frame.leftStatus, 2);
    EXPECT_EQ(frame.steadyLeftX, 2.0);
    EXPECT_EQ(frame.leftStability, 80.0f);
    EXPECT_EQ(frame.irisPositionLeftX, 0.0);
    EXPECT_EQ(frame.irisMovementLeftX, 0.0);
    EXPECT_EQ(head.headPositionX, 0.0);
    EngineState all;
    // Enables every output type through a reference to each flag.
    for (bool& on : all.typeEnabled) on = true;
    fillFrameRecords(all, r, head, frame);
    // Compared as the float widened to double, since the iris position takes leftIrisMovementCm.x
    // as a float and 0.1 has no exact float form.
    EXPECT_EQ(frame.irisPositionLeftX, static_cast<double>(0.1f));
    EXPECT_EQ(frame.irisMovementLeftY, static_cast<double>(0.02f));
    EXPECT_EQ(frame.eyeLineAngle, 0.0f) << "one eye closed: no eye line";
    EXPECT_EQ(frame.eyeMovementType, 0) << "a type outside 0..4 is sent as 0";
    EXPECT_EQ(head.headPositionX, 640.0);
    EXPECT_EQ(head.headMovementY, -0.5);
    // With the right iris status 3 instead of 0, the eye line angle now takes headAngles.z, 0.125.
    r.rightIrisStatus = 3;
    fillFrameRecords(all, r, head, frame);
    EXPECT_EQ(frame.eyeLineAngle, 0.125f);
}

// --- The queue of results waiting for the loop -------------------------------------------

// A result by its letter: D detection (eyes detected), T tracked frame with
// values only, B tracked frame starting a blink, G tracked frame with a
// gesture, L loss.
QPEXUpdate lettered(char letter, int id) {
    // Starts as a tracked frame with values only, so T and any other letter fall through to the
    // default and stay that way.
    QPEXUpdate u = result(QPEXStateTracking, QPEXStatusNone);
    switch (letter) {
    case 'D':
        u = result(QPEXStateDetect, QPEXStatusEyesDetected);
        break;
    case 'B':
        u.result.blink.blinkState = 1;
        break;
    case 'G':
        u.result.gestureCodes[0] = GestureLeft;
        break;
    case 'L':
        u = result(QPEXStateStopped, QPEXStatusTrackingLost);
        break;
    default:
        break;
    }
    // irisSize carries the frame number, so the tests can see which results survive the queue and
    // in what order.
    u.result.irisSize = static_cast<float>(id);  // which frame it was
    return u;
}

// Frames pushed while the loop waits -> the results taken (by frame number):
// values-only frames coalesce to the newest one behind each event; events
// keep their order and their own frame.
TEST(ResultDelivery, WaitingResultsCoalesceTheirValuesAndKeepTheirEvents) {
    // pushed is a string of result letters, each result numbered by its position; taken is the
    // frame numbers take() returns in order.
    struct Case {
        const char* pushed;
        std::vector<int> taken;
        const char* why;
    };
    // Trace of the second row: D0 is kept, T1 is kept as the first tracked frame, T2 stays as the
    // last values before blink B3, T4 folds into T5 ahead of gesture G6, then T7 and loss L8.
    const Case cases[] = {
        {"DTTTT", {0, 1, 4}, "the first tracked frame changes the state: kept; then the newest"},
        {"DTTBTTGTL", {0, 1, 2, 3, 5, 6, 7, 8}, "a blink and a gesture each with their frame, values in between coalesce"},
        {"DTLDTT", {0, 1, 2, 3, 4, 5}, "state changes are all kept"},
        {"DTTBB", {0, 1, 2, 3, 4}, "two blink starts in a row"},
    };
    for (const Case& c : cases) {
        PendingResults q;
        // Pushes one result per letter until the string's terminating null.
        for (int i = 0; c.pushed[i] != '\0'; ++i) q.push(lettered(c.pushed[i], i));
        std::vector<int> taken;
        for (const QPEXUpdate& u : q.take()) taken.push_back(static_cast<int>(u.result.irisSize));
        EXPECT_EQ(taken, c.taken) << c.pushed << ": " << c.why;
        // take() hands back everything waiting and leaves the queue empty.
        EXPECT_EQ(q.size(), 0u);
    }
}

TEST(ResultDelivery, ThePendingQueueIsBoundedAndSaysWhenToSchedule) {
    // push returns true only when the queue was empty before it, which is the caller's cue to
    // schedule one drain.
    PendingResults q;
    EXPECT_TRUE(q.push(lettered('D', 0))) << "the first waiting result schedules a drain";
    EXPECT_FALSE(q.push(lettered('T', 1)));
    EXPECT_FALSE(q.push(lettered('T', 2)));
    // D0 and the state-changing T1 are kept, so T3 replaces T2: three waiting, one coalesced.
    EXPECT_FALSE(q.push(lettered('T', 3))) << "coalesced";
    EXPECT_EQ(q.coalesced(), 1);
    EXPECT_EQ(q.size(), 3u);
    (void)q.take();
    EXPECT_TRUE(q.push(lettered('T', 4))) << "empty again: schedules again";
    (void)q.take();
    // Events only: at most kCapacity wait; the oldest go first.
    const int events = static_cast<int>(PendingResults::kCapacity) + 44;
    for (int i = 0; i < events; ++i) q.push(lettered(i % 2 == 0 ? 'B' : 'G', 100 + i));
    EXPECT_EQ(q.size(), PendingResults::kCapacity);
    EXPECT_EQ(q.dropped(), 44);
    const std::vector<QPEXUpdate> taken = q.take();
    ASSERT_EQ(taken.size(), PendingResults::kCapacity);
    EXPECT_EQ(static_cast<int>(taken.front().result.irisSize), 144) << "the oldest were dropped";
    EXPECT_EQ(static_cast<int>(taken.back().result.irisSize), 100 + events - 1) << "the newest kept";
}

// A loop far behind a stream of blinks, each frame of a blink followed by a
// frame of values only: the per-frame results never push an event out. All
// kCapacity newest events wait, each with the data frame after it; the older
// ones go with their data.
TEST(ResultDelivery, PerFrameDataNeverDisplacesAWaitingEvent) {
    // Each pair is a blink start followed by a values-only frame, pushed kCapacity + 44 times in
    // both modes.
    const int pairs = static_cast<int>(PendingResults::kCapacity) + 44;
    for (const bool keepEvery : {false, true}) {
        SCOPED_TRACE(keepEvery ? "every result kept" : "data coalesces");
        PendingResults q;
        q.keepEveryResult(keepEvery);
        for (int i = 0; i < pairs; ++i) {
            q.push(lettered('B', 2 * i));
            q.push(lettered('T', 2 * i + 1));
        }
        EXPECT_EQ(q.waitingEvents(), PendingResults::kCapacity);
        // Only the sum is checked, since the two modes can count the lost pairs as dropped or as
        // coalesced.
        EXPECT_EQ(q.dropped() + q.coalesced(), 2 * 44) << "the 44 oldest blinks and their data";
        const std::vector<QPEXUpdate> taken = q.take();
        ASSERT_EQ(taken.size(), 2 * PendingResults::kCapacity);
        for (std::size_t i = 0; i < taken.size(); ++i) {
            const int frame = static_cast<int>(taken[i].result.irisSize);
            // Frames 88 onward, consecutive: each surviving blink is followed by its own data
            // frame and nothing is missing in between.
            EXPECT_EQ(frame, 2 * 44 + static_cast<int>(i)) << "in order, none missing, at " << i;
        }
        EXPECT_EQ(q.waitingEvents(), 0u);
    }
}

// With every result kept (a result observer), nothing coalesces: every
// result waits in order; a long run of per-frame results keeps its newest
// kCapacity, and the events around it stay.
TEST(ResultDelivery, KeepingEveryResultCoalescesNothingAndBoundsTheDataApart) {
    PendingResults q;
    q.keepEveryResult(true);
    // With every result kept, a detection and four values-only frames all wait, and nothing counts
    // as dropped or coalesced.
    for (int i = 0; i < 5; ++i) q.push(lettered(i == 0 ? 'D' : 'T', i));
    std::vector<int> taken;
    for (const QPEXUpdate& u : q.take()) taken.push_back(static_cast<int>(u.result.irisSize));
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(q.dropped() + q.coalesced(), 0);

    // 600 values-only results between a blink and a gesture: only the newest kCapacity of the run
    // stay, and the run's losses count as dropped.
    const int run = 600;
    q.push(lettered('B', 1000));
    for (int i = 0; i < run; ++i) q.push(lettered('T', 2000 + i));
    q.push(lettered('G', 3000));
    EXPECT_EQ(q.dropped(), run - static_cast<long>(PendingResults::kCapacity));
    EXPECT_EQ(q.coalesced(), 0);
    const std::vector<QPEXUpdate> kept = q.take();
    ASSERT_EQ(kept.size(), PendingResults::kCapacity + 2);
    EXPECT_EQ(static_cast<int>(kept.front().result.irisSize), 1000) << "the event before the run stays";
    // The first kept result from the run is 2000 + 600 - kCapacity, its oldest survivor.
    EXPECT_EQ(static_cast<int>(kept[1].result.irisSize), 2000 + run - static_cast<int>(PendingResults::kCapacity))
        << "the run's oldest results went";
    EXPECT_EQ(static_cast<int>(kept.back().result.irisSize), 3000);

    // Turning keep-every off brings coalescing back: two values-only frames leave one waiting.
    q.keepEveryResult(false);
    q.push(lettered('T', 1));
    q.push(lettered('T', 2));
    EXPECT_EQ(q.size(), 1u) << "without an observer the data coalesces again";
    EXPECT_EQ(q.coalesced(), 1);
}

}  // namespace
