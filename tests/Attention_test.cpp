// The attention state machine driven by synthetic result records and an
// injected clock, and the slot that shares it between the host's thread and
// the frame thread.
#include "Attention.h"
#include "Clock.h"
#include "progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

double fakeNow = 0;
double fakeClock() { return fakeNow; }

// What the machine asked of the pipeline, in order: "reset" or "cal0"/"cal1".
std::vector<std::string> calls;

AttentionHooks recordingHooks() {
    AttentionHooks h;
    h.resetGazeMovementOnScreen = [] { calls.push_back("reset"); };
    h.calibrateGaze = [](Direction d) { calls.push_back("cal" + std::to_string(static_cast<int>(d))); };
    return h;
}

// A tracked frame with both eyes and the given on-screen gaze movement.
QPEXResult frame(float gx = 0, float gy = 0) {
    QPEXResult r;
    r.leftIrisStatus = 3;
    r.rightIrisStatus = 3;
    r.irisMovementOnScreen = KVPoint_<float>(gx, gy);
    return r;
}

QPEXResult noEyes() {
    QPEXResult r = frame(50, 0);
    r.leftIrisStatus = -1;
    r.rightIrisStatus = -1;
    return r;
}

QPEXResult saccade(float gx = 0, float gy = 0) {
    QPEXResult r = frame(gx, gy);
    r.eyeMovementType = EyeMovementSaccade;
    return r;
}

class AttentionTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow = 1000;
        setNowMsClock(&fakeClock);
        calls.clear();
    }
    void TearDown() override { setNowMsClock(nullptr); }

    // Look distance: (12 - 0) * 1.0 / 1.2 = 10 cm; a full-confidence look
    // needs |x| > 7.
    Attention make() { return Attention(KVPoint_<float>(0, 0), KVPoint_<float>(12, 0), 1.0f, recordingHooks()); }

    // Drives a new object to state 3 waiting for a look to the right:
    // switch deadline 1000 + 10, look deadline 1000 + 100.
    Attention waitingForRight() {
        Attention a = make();
        a.setLookingDirection(DirectionLeft, 10, 100);
        a.setLookingDirection(DirectionRight, 10, 100);
        fakeNow += 11;
        EXPECT_EQ(a.setFrameData(frame()), Attention::StateWaitingForLook);
        calls.clear();
        return a;
    }

    // Drives to state 5 (watching), last record stored with gaze (8, 0).
    Attention watchingRight() {
        Attention a = waitingForRight();
        EXPECT_EQ(a.setFrameData(frame(8, 0)), Attention::StateLookSeen);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(a.setFrameData(frame(8, 0)), Attention::StateLookSeen);
        EXPECT_EQ(a.setFrameData(frame(8, 0)), Attention::StateWatching);
        calls.clear();
        return a;
    }
};

}  // namespace

TEST_F(AttentionTest, ConstructionAndReset) {
    Attention a = make();
    EXPECT_EQ(a.state, Attention::StateIdle);
    EXPECT_FLOAT_EQ(a.lookDistance, 10.0f);
    EXPECT_EQ(a.saccadeDelay, -1);
    EXPECT_EQ(a.previousHeadAngle, 0.0f);
    a.setLookingDirection(DirectionRight, 5, 50);
    EXPECT_EQ(a.state, Attention::StateDirectionStored);
    EXPECT_EQ(a.lookDeadline, 1050);
    EXPECT_EQ(a.switchDeadline, 1005);
    a.lookConfidence = 0.7f;
    a.reset();
    EXPECT_EQ(a.state, Attention::StateIdle);
    EXPECT_EQ(a.lookDeadline, 0.0);
    EXPECT_EQ(a.switchDeadline, 0.0);
    EXPECT_EQ(a.direction, DirectionRight);  // kept
    EXPECT_EQ(a.lookConfidence, 0.7f);      // kept
}

TEST_F(AttentionTest, AFrameWithoutEyesAnswersEightInEveryStateAndChangesNothing) {
    std::vector<Attention> machines;
    machines.push_back(make());
    {
        Attention a = make();
        a.setLookingDirection(DirectionLeft, 0, 0);
        machines.push_back(a);
    }
    machines.push_back(waitingForRight());
    machines.push_back(watchingRight());
    for (Attention& a : machines) {
        const int state = a.state;
        const int settle = a.settleFrames;
        const float headAngle = a.previousHeadAngle;
        fakeNow += 1000;  // every deadline passed
        EXPECT_EQ(a.setFrameData(noEyes()), Attention::kNoEyes);
        EXPECT_EQ(a.state, state);
        EXPECT_EQ(a.settleFrames, settle);
        EXPECT_EQ(a.previousHeadAngle, headAngle);
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(AttentionTest, StoredDirectionWaitsForAChangeThenSwitchesOnTheFrameAfterItsDeadline) {
    Attention a = make();
    a.setLookingDirection(DirectionLeft, 10, 100);
    EXPECT_FALSE(a.directionChanged);
    for (int i = 0; i < 3; ++i) {
        fakeNow += 500;
        EXPECT_EQ(a.setFrameData(frame(-50, 0)), Attention::StateDirectionStored);
    }
    a.setLookingDirection(DirectionRight, 10, 100);  // switch deadline now + 10
    EXPECT_TRUE(a.directionChanged);
    EXPECT_EQ(a.state, Attention::StateDirectionStored);
    fakeNow += 10;  // deadline reached, not passed: the test is strict
    EXPECT_EQ(a.setFrameData(frame()), Attention::StateDirectionStored);
    EXPECT_TRUE(calls.empty());
    // The switching frame recalibrates and is judged at once: here it already
    // looks right.
    fakeNow += 1;
    EXPECT_EQ(a.setFrameData(frame(8, 0)), Attention::StateLookSeen);
    EXPECT_EQ(calls, (std::vector<std::string>{"reset", "cal1"}));
    EXPECT_FALSE(a.directionChanged);
    EXPECT_EQ(a.settleFrames, 3);

    // The same direction in state 2 goes to 5 at once.
    Attention b = make();
    b.setLookingDirection(DirectionLeft, 10, 100);
    b.setLookingDirection(DirectionLeft, 10, 100);
    EXPECT_EQ(b.state, Attention::StateWatching);
    EXPECT_TRUE(b.repeatRequested);
}

TEST_F(AttentionTest, LookTestAndDeadline) {
    // Below the threshold, or off vertically, the look is not seen; once the
    // look deadline has passed the machine gives up.
    Attention a = waitingForRight();
    EXPECT_EQ(a.setFrameData(frame(6.9f, 0)), Attention::StateWaitingForLook);
    EXPECT_EQ(a.setFrameData(frame(-20, 0)), Attention::StateWaitingForLook);
    EXPECT_EQ(a.setFrameData(frame(9, 6.5f)), Attention::StateWaitingForLook);
    fakeNow = 1000 + 100;  // at the deadline
    EXPECT_EQ(a.setFrameData(frame()), Attention::StateWaitingForLook);
    fakeNow += 1;
    EXPECT_EQ(a.setFrameData(frame()), Attention::StateLookMissed);
    // State 7 stays, and a different direction is noted but not acted on.
    a.setLookingDirection(DirectionLeft, 0, 100);
    EXPECT_TRUE(a.directionChanged);
    fakeNow += 1000;
    EXPECT_EQ(a.setFrameData(frame()), Attention::StateLookMissed);
    // The stored direction again brings state 5 back.
    a.setLookingDirection(DirectionLeft, 0, 100);
    EXPECT_EQ(a.state, Attention::StateWatching);
    EXPECT_TRUE(a.repeatRequested);
    EXPECT_TRUE(calls.empty());
}

TEST_F(AttentionTest, LookConfidenceAndHeadCompensation) {
    struct Case {
        int blink;
        int left, right;
        KVPoint_<float> head;
        float confidence;
    };
    const Case cases[] = {
        {0, 3, 3, {0, 0}, 1.0f},
        {1, 3, 3, {0, 0}, 0.9f},
        {2, 3, 3, {0, 0}, 1.0f},     // only a flag of exactly 1 counts
        {0, -1, 3, {0, 0}, 0.9f},
        {0, 3, 0, {0, 0}, 1.0f},     // a closed eye is not a missing one
        {0, 3, 3, {2, 0}, 1.0f},     // 2 cm is not above the limit
        {0, 3, 3, {1.5f, 1.5f}, 0.9f},
        {1, -1, 3, {3, 0}, 0.7f},
    };
    for (const Case& c : cases) {
        Attention a = make();
        QPEXResult r = frame();
        r.blink.blinkState = c.blink;
        r.leftIrisStatus = c.left;
        r.rightIrisStatus = c.right;
        r.headMovement = c.head;
        a.adjustLookingDistance(r);
        EXPECT_NEAR(a.lookConfidence, c.confidence, 1e-6) << c.blink << " " << c.left << " " << c.right;
    }

    // A lower confidence lowers the threshold: 0.7 * 0.9 * 10 = 6.3.
    Attention a = waitingForRight();
    QPEXResult oneEye = frame(6.5f, 0);
    oneEye.leftIrisStatus = -1;
    EXPECT_EQ(a.setFrameData(oneEye), Attention::StateLookSeen);

    // The head turn since the previous look test adds 20 cm per radian; the
    // first test after construction compares with angle 0.
    Attention b = make();
    b.lookConfidence = 1.0f;
    b.direction = DirectionRight;
    QPEXResult r = frame(2, 0);
    r.headAngles.x = 0.3;  // 2 + 6 = 8 > 7
    EXPECT_TRUE(b.isLookingProperPoint(r));
    EXPECT_FLOAT_EQ(b.gazePoint.x, 8.0f);
    EXPECT_FLOAT_EQ(b.previousHeadAngle, 0.3f);
    EXPECT_FALSE(b.isLookingProperPoint(r));  // no further turn: 2
    EXPECT_NEAR(b.gazePoint.x, 2.0f, 1e-5);

    // A look distance of zero takes any gaze beyond 0 on the requested side.
    Attention z(KVPoint_<float>(5, 0), KVPoint_<float>(5, 0), 1.0f, recordingHooks());
    z.lookConfidence = 1.0f;
    z.direction = DirectionLeft;
    EXPECT_TRUE(z.isLookingProperPoint(frame(-0.01f, 6.4f)));
    EXPECT_FALSE(z.isLookingProperPoint(frame(0, 0)));
    EXPECT_FALSE(z.isLookingProperPoint(frame(0.5f, 0)));
}

TEST_F(AttentionTest, SettlingCountsJudgedFramesThenRecalibrates) {
    Attention a = waitingForRight();
    EXPECT_EQ(a.setFrameData(frame(8, 0)), Attention::StateLookSeen);
    EXPECT_EQ(a.setFrameData(frame(1, 0)), Attention::StateLookSeen);
    EXPECT_EQ(a.setFrameData(noEyes()), Attention::kNoEyes);  // does not count
    EXPECT_EQ(a.setFrameData(frame(2, 0)), Attention::StateLookSeen);
    EXPECT_EQ(a.setFrameData(frame(3, 0)), Attention::StateLookSeen);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(a.setFrameData(frame(4, 1)), Attention::StateWatching);
    EXPECT_EQ(calls, (std::vector<std::string>{"reset", "cal1"}));
    EXPECT_EQ(a.lastResult.irisMovementOnScreen, KVPoint_<float>(4, 1));
}

TEST_F(AttentionTest, SaccadeIsConfirmedOnTheThirdJudgedFrameAgainstTheRecordBeforeIt) {
    // Confirmed: the record before the saccade frame had gaze (8, 0).
    {
        Attention a = watchingRight();
        EXPECT_EQ(a.setFrameData(frame(8.5f, 0)), Attention::StateWatching);  // stored
        EXPECT_EQ(a.setFrameData(saccade(30, 0)), Attention::StateWatching);  // not stored
        EXPECT_EQ(a.saccadeDelay, 2);
        EXPECT_EQ(a.lastResult.irisMovementOnScreen.x, 8.5f);
        EXPECT_EQ(a.setFrameData(frame(30, 0)), Attention::StateWatching);
        EXPECT_EQ(a.setFrameData(frame(30, 0)), Attention::StateWatching);
        EXPECT_EQ(a.saccadeDelay, 0);
        EXPECT_EQ(a.setFrameData(frame(12.1f, 0)), Attention::StateLookedAway);  // 3.6 > 3.5
        EXPECT_EQ(a.saccadeDelay, 0);
        // State 6 holds until reset or the same direction.
        EXPECT_EQ(a.setFrameData(frame(8, 0)), Attention::StateLookedAway);
        a.setLookingDirection(DirectionRight, 0, 100);
        EXPECT_EQ(a.state, Attention::StateWatching);
        // saccadeDelay stayed 0: the next frame runs the saccade test at once.
        EXPECT_EQ(a.setFrameData(frame(8.5f, 0)), Attention::StateWatching);
        EXPECT_EQ(a.saccadeDelay, -1);
    }
    // Not confirmed: the frame is stored and watching goes on. The vertical
    // difference counts three quarters: 4.6 * 0.75 = 3.45.
    {
        Attention a = watchingRight();
        EXPECT_EQ(a.setFrameData(saccade()), Attention::StateWatching);
        a.setFrameData(frame());
        a.setFrameData(frame());
        EXPECT_EQ(a.setFrameData(frame(8, 4.6f)), Attention::StateWatching);
        EXPECT_EQ(a.saccadeDelay, -1);
        EXPECT_EQ(a.lastResult.irisMovementOnScreen, KVPoint_<float>(8, 4.6f));
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(AttentionTest, WatchingFollowsDirectionChangesAndRepeats) {
    // A change of direction returns to state 3 once due, without
    // recalibrating.
    {
        Attention a = watchingRight();
        a.setLookingDirection(DirectionLeft, 20, 200);
        EXPECT_EQ(a.setFrameData(frame()), Attention::StateWatching);
        fakeNow += 21;
        EXPECT_EQ(a.setFrameData(frame()), Attention::StateWaitingForLook);
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(a.setFrameData(frame(-8, 0)), Attention::StateLookSeen);
    }
    // A repeated direction goes back to state 4 after its look deadline; with
    // nothing left to settle the next frame recalibrates.
    {
        Attention a = watchingRight();
        a.setLookingDirection(DirectionRight, 0, 50);
        EXPECT_TRUE(a.repeatRequested);
        EXPECT_EQ(a.setFrameData(frame()), Attention::StateWatching);
        fakeNow += 51;
        EXPECT_EQ(a.setFrameData(frame()), Attention::StateLookSeen);
        EXPECT_FALSE(a.repeatRequested);
        EXPECT_EQ(a.settleFrames, 0);
        EXPECT_EQ(a.setFrameData(frame()), Attention::StateWatching);
        EXPECT_EQ(calls, (std::vector<std::string>{"reset", "cal1"}));
    }
}

TEST_F(AttentionTest, GazeDeltaNeedsAValidEyeInBothRecords) {
    Attention a = make();
    struct Case {
        int aLeft, aRight, bLeft, bRight;
        float expected;
    };
    const Case cases[] = {
        {3, 3, 3, 3, 5.0f}, {1, -1, 2, -1, 5.0f}, {-1, 1, 0, 2, 5.0f},
        {1, 0, 0, 1, 0.0f}, {0, 0, 3, 3, 0.0f},   {-1, -1, -1, -1, 0.0f},
    };
    for (const Case& c : cases) {
        QPEXResult x = frame(3, 4);
        QPEXResult y = frame(0, 4 - 4 / 0.75f);
        x.leftIrisStatus = c.aLeft;
        x.rightIrisStatus = c.aRight;
        y.leftIrisStatus = c.bLeft;
        y.rightIrisStatus = c.bRight;
        EXPECT_NEAR(a.calcGazeDeltaMovement(x, y), c.expected, 1e-5);
    }
}

// ---------------------------------------------------------------------------
// The slot shared by the host's thread and the frame thread
// ---------------------------------------------------------------------------

TEST_F(AttentionTest, SlotReplacesItsObjectAtAFrameBoundary) {
    AttentionSlot slot;
    slot.setHooks(recordingHooks());
    EXPECT_FALSE(slot.exists());
    EXPECT_EQ(slot.setFrameData(frame()), 0);

    slot.requestCreate(KVPoint_<float>(0, 0), KVPoint_<float>(12, 0), 1.0f);
    EXPECT_TRUE(slot.exists());
    slot.setLookingDirection(DirectionLeft, 0, 100);
    EXPECT_EQ(slot.setFrameData(frame()), Attention::StateDirectionStored);

    // A new request does not disturb the running object until the next
    // boundary; the host's calls already go to the new one.
    slot.requestCreate(KVPoint_<float>(0, 0), KVPoint_<float>(12, 0), 1.0f);
    slot.setLookingDirection(DirectionRight, 0, 100);
    slot.setLookingDirection(DirectionLeft, 0, 100);  // a change for the new object
    EXPECT_TRUE(slot.applyAtFrameBoundary());
    EXPECT_FALSE(slot.applyAtFrameBoundary());
    fakeNow += 1;
    EXPECT_EQ(slot.setFrameData(frame(-8, 0)), Attention::StateLookSeen);
    EXPECT_EQ(calls, (std::vector<std::string>{"reset", "cal0"}));

    slot.reset();
    EXPECT_EQ(slot.setFrameData(frame()), Attention::StateIdle);
    slot.destroy();
    EXPECT_FALSE(slot.exists());
    EXPECT_EQ(slot.setFrameData(frame()), 0);
}

TEST_F(AttentionTest, SlotRunsPipelineCallsUnlockedSoTheyMayCallBack) {
    AttentionSlot slot;
    AttentionHooks h;
    // A pipeline call that re-enters the slot (as a host reset would).
    h.resetGazeMovementOnScreen = [&slot] {
        calls.push_back("reset");
        slot.setLookingDirection(DirectionLeft, 0, 100);
    };
    h.calibrateGaze = [&slot](Direction d) {
        calls.push_back("cal" + std::to_string(static_cast<int>(d)));
        slot.reset();
    };
    slot.setHooks(h);
    slot.requestCreate(KVPoint_<float>(0, 0), KVPoint_<float>(12, 0), 1.0f);
    slot.setLookingDirection(DirectionLeft, 0, 100);
    slot.setLookingDirection(DirectionRight, 0, 100);
    fakeNow += 1;
    auto step = std::async(std::launch::async, [&slot] { return slot.setFrameData(frame()); });
    ASSERT_EQ(step.wait_for(kvtest::kStallLimit), std::future_status::ready) << "the step deadlocked";
    EXPECT_EQ(step.get(), Attention::StateWaitingForLook);
    EXPECT_EQ(calls, (std::vector<std::string>{"reset", "cal1"}));
    // The re-entrant calls took effect after the step: reset wins last.
    EXPECT_EQ(slot.setFrameData(frame()), Attention::StateIdle);
}

TEST_F(AttentionTest, SlotSurvivesHostCallsDuringFrames) {
    setNowMsClock(nullptr);
    AttentionSlot slot;
    slot.setHooks(AttentionHooks{});
    slot.requestCreate(KVPoint_<float>(0, 0), KVPoint_<float>(12, 0), 1.0f);
    std::thread host([&slot] {
        for (int i = 0; i < 2000; ++i) {
            if (i % 100 == 0) slot.requestCreate(KVPoint_<float>(0, 0), KVPoint_<float>(12, 0), 1.0f);
            slot.setLookingDirection(i % 3 == 0 ? DirectionLeft : DirectionRight, 0, 5);
            if (i % 7 == 0) slot.reset();
        }
    });
    int codes = 0;
    for (int i = 0; i < 2000; ++i) {
        const int c = slot.setFrameData(frame(i % 2 ? 9.0f : -9.0f, 0));
        codes += (c >= 0 && c <= 8) ? 1 : 0;
    }
    host.join();
    EXPECT_EQ(codes, 2000);
}
