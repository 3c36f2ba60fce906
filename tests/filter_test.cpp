// Update filter: tracker-update recording and nose smoothing, steady statuses
// over blinks, the iris-movement direction gating and the bad-eye check.
#include "filter.h"
#include "eachzero.h"

#include "QPEX.h"
#include "QPEXTesting.h"
#include "Settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A tracked frame: both eyes found (status 3), strips still.
TLUpdate tracked(float irisSize = 25.0f, int leftStatus = 3, int rightStatus = 3, int blinkState = 0) {
    TLUpdate u;
    u.leftEye = {100.0f, 120.0f};
    u.rightEye = {200.0f, 122.0f};
    u.leftStrip = {60.0f, 100.0f};
    u.rightStrip = {160.0f, 102.0f};
    u.leftStripSize = u.rightStripSize = {80, 40};
    u.leftReferencePoint = {130.0f, 125.0f};
    u.rightReferencePoint = {170.0f, 126.0f};
    u.nose.position = {150.0f, 140.0f};
    u.leftUpperLid = {100.0f, 110.0f};
    u.rightUpperLid = {200.0f, 112.0f};
    u.irisSize = irisSize;
    u.leftIrisStatus = leftStatus;
    u.rightIrisStatus = rightStatus;
    u.blink.blinkState = blinkState;
    return u;
}

// An iris-movement update with the left eye at `leftCm` and the right eye
// still at the origin.
ILUpdate iris(KVPoint_<float> leftCm, int leftStatus = 3, int rightStatus = 3) {
    ILUpdate v;
    v.leftIrisMovementCm = leftCm;
    v.leftIrisStatus = leftStatus;
    v.rightIrisStatus = rightStatus;
    return v;
}

class FilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedIrisCm = Settings::irisDiameterCm;
        Settings::irisDiameterCm = 1.25f;  // 25 px iris: 0.05 cm per pixel
    }
    void TearDown() override { Settings::irisDiameterCm = savedIrisCm; }

    // One frame as the pipeline runs it: the tracker update, then the
    // iris-movement update of the same frame.
    ILUpdate frame(const TLUpdate& tl, const ILUpdate& il) {
        filter.filterTLUpdate(tl);
        return filter.filterILUpdate(il);
    }

    Filter filter;
    float savedIrisCm = 0;
};

// --- Tracker updates ----------------------------------------------------------------

TEST_F(FilterTest, FirstUpdateIsRecordedUnchanged) {
    TLUpdate u = tracked();
    u.leftEyeMovement = {7.0f, 8.0f};  // whatever the caller brought stays
    u.lost = true;
    const TLUpdate out = filter.filterTLUpdate(u);
    ASSERT_EQ(filter.rawHistory.size(), 1u);
    ASSERT_EQ(filter.filteredHistory.size(), 1u);
    for (const TLUpdate* r : std::vector<const TLUpdate*>{&out, &filter.rawHistory[0], &filter.filteredHistory[0]}) {
        EXPECT_EQ(r->leftEye, u.leftEye);
        EXPECT_EQ(r->leftEyeMovement, u.leftEyeMovement);
        EXPECT_EQ(r->nose.position, u.nose.position);
        EXPECT_EQ(r->noseMovement, KVPoint_<float>());
        EXPECT_TRUE(r->lost);
    }
    // Thresholds wait for the second update.
    EXPECT_EQ(filter.noMevementThresh, 0.0f);
}

TEST_F(FilterTest, SecondUpdateHasMovementsButNoStripOrNoseMovement) {
    filter.filterTLUpdate(tracked());
    TLUpdate u = tracked();
    u.leftEye += KVPoint_<float>(3.0f, -1.0f);
    u.rightEye += KVPoint_<float>(2.0f, 0.5f);
    u.leftStrip += KVPoint_<float>(4.0f, 2.0f);
    u.rightStrip += KVPoint_<float>(4.0f, 2.0f);
    u.nose.position += KVPoint_<float>(5.0f, 6.0f);
    u.leftReferencePoint += KVPoint_<float>(1.0f, 1.5f);
    const TLUpdate out = filter.filterTLUpdate(u);

    EXPECT_EQ(out.leftEyeMovement, KVPoint_<float>(3.0f, -1.0f));
    EXPECT_EQ(out.rightEyeMovement, KVPoint_<float>(2.0f, 0.5f));
    EXPECT_EQ(out.leftStripMovement, KVPoint_<float>());
    EXPECT_EQ(out.rightStripMovement, KVPoint_<float>());
    EXPECT_EQ(out.noseMovement, KVPoint_<float>());
    EXPECT_EQ(out.nose.position, u.nose.position);  // not smoothed yet
    EXPECT_EQ(out.leftReferenceMovement, KVPoint_<float>(1.0f, 1.5f));
    EXPECT_EQ(out.rightReferenceMovement, KVPoint_<float>());
    // The caller's update is not changed.
    EXPECT_EQ(u.leftEyeMovement, KVPoint_<float>());
    // 1.25 cm over 25 px: 0.05 cm per pixel.
    EXPECT_FLOAT_EQ(filter.noMevementThresh, 0.015f);
    EXPECT_FLOAT_EQ(filter.irisDirCm_movementThresh, 0.05f);
    EXPECT_FLOAT_EQ(filter.minBlockJumpCm_movementThresh, 0.075f);
}

// From the third update the nose follows the left strip vertically, and
// horizontally when the strip moved more than the nose or against it.
TEST_F(FilterTest, NoseFollowsTheStripFromTheThirdUpdate) {
    struct Case {
        KVPoint_<float> strip, nose, expectedStep;
    };
    const std::vector<Case> cases = {
        {{2.0f, 1.0f}, {1.0f, 5.0f}, {2.0f, 1.0f}},    // strip moved more
        {{1.0f, -2.0f}, {3.0f, 0.0f}, {3.0f, -2.0f}},  // nose moved more, same way
        {{-1.0f, 0.0f}, {3.0f, 0.0f}, {-1.0f, 0.0f}},  // against the nose
        {{0.0f, 3.0f}, {2.0f, 0.0f}, {2.0f, 3.0f}},    // strip still horizontally
        {{0.0f, 0.0f}, {0.0f, 4.0f}, {0.0f, 0.0f}},    // nothing moved horizontally
        {{2.0f, 0.0f}, {2.0f, 0.0f}, {2.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "strip (" << c.strip.x << ", " << c.strip.y << ") nose (" << c.nose.x
                                        << ", " << c.nose.y << ")");
        Filter f;
        TLUpdate u = tracked();
        f.filterTLUpdate(u);
        u.nose.position += KVPoint_<float>(9.0f, 9.0f);  // not smoothed on the second update
        const KVPoint_<float> secondNose = f.filterTLUpdate(u).nose.position;
        EXPECT_EQ(secondNose, u.nose.position);
        u.leftStrip += c.strip;
        u.nose.position += c.nose;
        const TLUpdate out = f.filterTLUpdate(u);
        EXPECT_EQ(out.noseMovement, c.expectedStep);
        EXPECT_EQ(out.nose.position, secondNose + c.expectedStep);
        EXPECT_EQ(f.rawHistory.back().noseMovement, c.nose);  // the raw copy keeps the nose's own step
    }
}

// The filter rejects nothing: the tracker's lost flag passes through as it is.
TEST_F(FilterTest, LostFlagPassesThroughUnchanged) {
    const std::vector<bool> flags = {false, true, false, false, true, true, false};
    for (size_t i = 0; i < flags.size(); ++i) {
        TLUpdate u = tracked(25.0f, i % 2 ? -1 : 3, -1);
        u.lost = flags[i];
        EXPECT_EQ(filter.filterTLUpdate(u).lost, flags[i]) << "update " << i;
    }
}

// An iris size of 0 or not a number cannot give thresholds: the previous
// ones stay. A non-finite nose step is skipped: the nose keeps following.
TEST_F(FilterTest, BadIrisSizesAndNoseSamplesKeepPreviousValues) {
    filter.filterTLUpdate(tracked(25.0f));
    filter.filterTLUpdate(tracked(25.0f));
    for (const float bad : {0.0f, -3.0f, kNaN, std::numeric_limits<float>::infinity()}) {
        filter.filterTLUpdate(tracked(bad));
        EXPECT_FLOAT_EQ(filter.noMevementThresh, 0.015f) << bad;
        EXPECT_FLOAT_EQ(filter.irisDirCm_movementThresh, 0.05f) << bad;
        EXPECT_FLOAT_EQ(filter.minBlockJumpCm_movementThresh, 0.075f) << bad;
    }
    filter.filterTLUpdate(tracked(50.0f));
    EXPECT_FLOAT_EQ(filter.irisDirCm_movementThresh, 0.025f);

    TLUpdate u = tracked();
    u.nose.position = {kNaN, kNaN};
    const TLUpdate poisoned = filter.filterTLUpdate(u);
    EXPECT_TRUE(std::isfinite(poisoned.nose.position.x));
    EXPECT_TRUE(std::isfinite(poisoned.nose.position.y));
    u = tracked();
    u.leftStrip += KVPoint_<float>(0.0f, 2.0f);
    const TLUpdate after = filter.filterTLUpdate(u);
    EXPECT_EQ(after.nose.position, poisoned.nose.position + KVPoint_<float>(0.0f, 2.0f));
}

// A nose the seeker lost (x = -1) is reported missing, not made up from the
// strip movement, and once found again it is where the seeker found it; a
// still nose then stays still. Smoothing across the gap used to leave the
// nose off by the jump from the marker for the rest of the track.
TEST_F(FilterTest, MissingNoseIsReportedMissingAndResumesWhereFound) {
    const KVPoint_<float> missing(-1.0f, -1.0f);
    TLUpdate u = tracked();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(filter.filterTLUpdate(u).nose.position, u.nose.position);
    const KVPoint_<float> found = u.nose.position;
    for (int i = 0; i < 3; ++i) {  // the face moves right while the seeker has no nose
        u.leftStrip += KVPoint_<float>(3.0f, 0.0f);
        u.rightStrip += KVPoint_<float>(3.0f, 0.0f);
        u.nose.position = missing;
        const TLUpdate out = filter.filterTLUpdate(u);
        EXPECT_EQ(out.nose.position, missing) << "missing frame " << i;
        EXPECT_EQ(out.noseMovement, KVPoint_<float>()) << "missing frame " << i;
    }
    u.nose.position = found + KVPoint_<float>(9.0f, 0.0f);
    for (int i = 0; i < 5; ++i) {  // found again, then still
        const TLUpdate out = filter.filterTLUpdate(u);
        EXPECT_EQ(out.nose.position, u.nose.position) << "frame " << i << " after the gap";
        EXPECT_EQ(out.noseMovement, KVPoint_<float>()) << "frame " << i << " after the gap";
        EXPECT_EQ(filter.rawHistory.back().noseMovement, KVPoint_<float>()) << "frame " << i << " after the gap";
    }
}

// The histories keep only what the look-backs read; reset empties them and
// frees every axis but keeps the bad-eye windows.
TEST_F(FilterTest, HistoriesAreBoundedAndResetEmptiesThem) {
    for (int i = 0; i < 200; ++i) frame(tracked(), iris({0.01f * static_cast<float>(i % 7), 0.0f}));
    EXPECT_EQ(filter.rawHistory.size(), Filter::RAW_HISTORY_LENGTH);
    EXPECT_EQ(filter.filteredHistory.size(), Filter::FILTERED_HISTORY_LENGTH);
    EXPECT_EQ(filter.ilHistory.size(), Filter::IL_HISTORY_LENGTH);

    TLUpdate bad = tracked(25.0f, -1, 3);
    for (int i = 0; i < 5; ++i) filter.checkBadEyeAndUpdate(bad);
    filter.blocked_cmDir_rightY = true;
    filter.cmDir_leftX = -1;
    filter.cmdirChange_blockedFrames_rightX = 4;
    filter.notMoved_yleft = true;
    filter.reset();
    EXPECT_TRUE(filter.rawHistory.empty());
    EXPECT_TRUE(filter.filteredHistory.empty());
    EXPECT_TRUE(filter.ilHistory.empty());
    EXPECT_FALSE(filter.blocked_cmDir_rightY);
    EXPECT_EQ(filter.cmDir_leftX, 0);
    EXPECT_EQ(filter.cmdirChange_blockedFrames_rightX, 0);
    EXPECT_FALSE(filter.notMoved_yleft);
    EXPECT_EQ(filter.leftBadCount, 5);
    filter.initCheckingOfBadEye();
    EXPECT_EQ(filter.leftBadCount, 0);
    EXPECT_TRUE(filter.firstCheck);
}

// --- Iris-movement updates -------------------------------------------------------------

TEST_F(FilterTest, IrisUpdatesGetUnfilteredCopiesAndMovements) {
    // Before any history there is nothing to gate or rewrite.
    filter.filterIrisCm();
    filter.filterIris();
    filter.filterIrisOld();
    EXPECT_TRUE(filter.ilHistory.empty());
    EXPECT_TRUE(filter.filteredHistory.empty());

    ILUpdate v = iris({0.3f, -0.2f});
    v.rightIrisMovementCm = {0.5f, 0.1f};
    v.filterValues[1] = 9.0f;
    v.filterCounts[6] = 9;
    const ILUpdate first = filter.filterILUpdate(v);  // no tracker update yet: nothing to gate
    EXPECT_EQ(first.leftIrisMovementRawCm, v.leftIrisMovementCm);
    EXPECT_EQ(first.rightIrisMovementRawCm, v.rightIrisMovementCm);
    EXPECT_EQ(first.leftIrisMovementChange, KVPoint_<float>());
    EXPECT_EQ(first.filterValues[1], 0.0f);
    EXPECT_EQ(first.filterCounts[6], 0);

    v.leftIrisMovementCm = {0.35f, -0.1f};
    const ILUpdate second = filter.filterILUpdate(v);
    EXPECT_NEAR(second.leftIrisMovementChange.x, 0.05f, 1e-6f);
    EXPECT_NEAR(second.leftIrisMovementChange.y, 0.1f, 1e-6f);
    EXPECT_NEAR(second.leftIrisRawChange.x, 0.05f, 1e-6f);
    EXPECT_EQ(second.rightIrisMovementChange, KVPoint_<float>());
    EXPECT_EQ(second.leftIrisMovementCm, v.leftIrisMovementCm);  // without tracker updates, no gating
}

// The steady status carries each eye's status over a blink as the status at
// the blink's start: after a blink it is never better than that.
TEST_F(FilterTest, SteadyStatusIsCarriedOverBlinks) {
    struct Step {
        int status, blinkState;
        float expected;  // both eyes
    };
    const float brought = 7.0f;  // a blink start leaves the value the caller brought
    const std::vector<Step> steps = {
        {3, 0, brought}, {3, 0, 3.0f}, {2, 0, 2.0f}, {2, 1, brought}, {-1, 2, -1.0f},
        {3, 2, -1.0f},   {3, 0, 2.0f}, {3, 0, 3.0f}, {1, 0, 1.0f},    {3, 4, brought},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        ILUpdate v = iris({0.0f, 0.0f}, steps[i].status, steps[i].status);
        v.leftTrackingLevel = v.rightTrackingLevel = {brought, brought};
        const ILUpdate out = frame(tracked(25.0f, steps[i].status, steps[i].status, steps[i].blinkState), v);
        EXPECT_EQ(out.leftTrackingLevel, KVPoint_<float>(steps[i].expected, steps[i].expected)) << "step " << i;
        EXPECT_EQ(out.rightTrackingLevel, out.leftTrackingLevel) << "step " << i;
    }
    EXPECT_EQ(filter.beforeBlink_leftIrisTrackingStatus, 3);
}

// --- Direction gating ----------------------------------------------------------------------

// Sequences of the left eye's horizontal position (cm) and what the gating
// makes of each frame. Iris size 25 px: standstill below 0.015 cm, direction
// change from 0.05 cm, jump above 0.075 cm.
TEST_F(FilterTest, DirectionGatingSequences) {
    struct Frame {
        float position;      // left x brought by the iris-movement model
        int ilStatus;        // the left eye's int status brought
        float p, m;          // position and movement after gating
        int state;           // direction state of left x
        int status;          // the left eye's int status after gating
        float s;             // steady status x after gating (NaN: not checked)
    };
    const Frame f1 = {0.0f, 3, 0.0f, 0.0f, 0, 3, kNaN};
    // The first movement after a reset is held (accepted direction 0) and
    // released on the second frame with a movement of at least 0.05 cm; the
    // released movement is re-estimated from the unfiltered steps.
    const Frame f2 = {0.1f, 3, 0.0f, 0.1f, 2, 1, 1.5f};
    const Frame f3 = {0.2f, 3, 0.2f, 0.1f, 3, 3, 3.0f};
    const Frame f4 = {0.3f, 3, 0.3f, 0.1f, 0, 3, 3.0f};
    // After f4: a step back of 0.1 cm, held.
    const Frame reversal = {0.2f, 3, 0.3f, -0.1f, 2, 1, 1.5f};
    // After f3: two standstill steps of 0.01 cm (a third follows, its status
    // differing), then a jump of 0.1 cm, held.
    const Frame still1 = {0.21f, 3, 0.21f, 0.01f, 0, 3, 3.0f};
    const Frame still2 = {0.22f, 3, 0.22f, 0.01f, 0, 3, 3.0f};
    const Frame jump = {0.33f, 3, 0.23f, 0.1f, 2, 1, 1.5f};
    struct Case {
        std::string name;
        std::vector<Frame> frames;
    };
    const std::vector<Case> cases = {
        {"first movement is held, then released", {f1, f2, f3}},
        {"a reversal is held, then becomes the new direction",
         {f1, f2, f3, f4, reversal, {0.1f, 3, 0.1f, -0.1f, 3, 3, 3.0f}}},
        {"a resumption is released at once and scaled by (n + 1) / (n + 2)",
         {f1, f2, f3, f4, reversal, {0.4f, 3, 0.4f, 0.075f, 3, 3, 2.5f}}},
        {"a small reversal is held with state 1",
         {f1, f2, f3, f4, {0.29f, 3, 0.3f, -0.01f, 1, 3, 3.0f}, {0.4f, 3, 0.4f, 0.075f, 3, 3, 2.5f}}},
        {"a jump out of a standstill is held two frames, then re-estimated",
         {f1, f2, f3, still1, still2, {0.23f, 3, 0.23f, 0.01f, 0, 3, 3.0f}, jump,
          {0.34f, 3, 0.34f, 0.1f, 3, 3, 3.0f}}},
        {"a release against the held steps keeps the movement and the lower status",
         {f1, f2, f3, still1, still2, {0.23f, 2, 0.23f, 0.01f, 0, 2, 3.0f}, jump,
          {0.32f, 3, 0.32f, 0.09f, 3, 3, 2.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        filter.reset();
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const Frame& fr = c.frames[i];
            SCOPED_TRACE(testing::Message() << "frame " << i + 1);
            const ILUpdate out = frame(tracked(), iris({fr.position, 0.0f}, fr.ilStatus));
            EXPECT_NEAR(out.leftIrisMovementCm.x, fr.p, 1e-6f);
            EXPECT_NEAR(out.leftIrisMovementChange.x, fr.m, 1e-6f);
            EXPECT_NEAR(out.leftIrisMovementRawCm.x, fr.position, 1e-6f);
            EXPECT_EQ(out.filterCounts[4], fr.state);
            EXPECT_EQ(out.leftIrisStatus, fr.status);
            if (!std::isnan(fr.s)) {
                EXPECT_FLOAT_EQ(out.leftTrackingLevel.x, fr.s);
            }
            // The still axes pass untouched.
            EXPECT_EQ(out.leftIrisMovementChange.y, 0.0f);
            EXPECT_EQ(out.rightIrisMovementChange, KVPoint_<float>());
            EXPECT_EACH_ZERO(out.filterCounts[5], out.filterCounts[6], out.filterCounts[7]);
            EXPECT_EQ(filter.ilHistory.back().leftIrisMovementCm, out.leftIrisMovementCm);  // stored back
        }
    }
}

// A held axis reports its held frames and held-back movement; an axis whose
// eye has no status keeps its position and goes on counting held frames.
TEST_F(FilterTest, HeldAxisDiagnosticsAndLostStatus) {
    frame(tracked(), iris({0.0f, 0.0f}));
    ILUpdate out = frame(tracked(), iris({0.1f, 0.0f}));
    EXPECT_TRUE(filter.blocked_cmDir_leftX);
    EXPECT_NEAR(out.filterValues[2], 0.1f, 1e-6f);  // held movement of left x
    EXPECT_EQ(filter.cmdirChange_blockedFrames_leftX, 1);

    // The left eye lost in the tracker: its steady status is -1.
    out = frame(tracked(25.0f, -1, 3), iris({0.5f, 0.0f}, -1));
    EXPECT_EQ(out.leftTrackingLevel, KVPoint_<float>(-1.0f, -1.0f));
    EXPECT_EQ(out.leftIrisMovementCm, KVPoint_<float>(0.0f, 0.0f));
    EXPECT_EQ(filter.cmdirChange_blockedFrames_leftX, 2);
    EXPECT_EQ(out.filterValues[2], 0.0f);

    // The eye is found again, but the steady status takes the worse of the
    // two newest tracker statuses: one more frame without status.
    out = frame(tracked(25.0f, 3, 3), iris({0.6f, 0.0f}));
    EXPECT_EQ(out.leftTrackingLevel, KVPoint_<float>(-1.0f, -1.0f));
    EXPECT_EQ(filter.cmdirChange_blockedFrames_leftX, 3);

    // Released after a frame without status: the movement is spread over the
    // held frames, (p - previous p) / n, and the status steps down by 0.5.
    out = frame(tracked(25.0f, 3, 3), iris({0.3f, 0.0f}));
    EXPECT_EQ(out.filterCounts[4], 3);
    EXPECT_EQ(out.filterCounts[0], 4);
    EXPECT_NEAR(out.leftIrisMovementCm.x, 0.3f, 1e-6f);
    EXPECT_NEAR(out.leftIrisMovementChange.x, 0.075f, 1e-6f);
    EXPECT_FLOAT_EQ(out.leftTrackingLevel.x, 2.5f);
    EXPECT_EQ(filter.cmDir_leftX, 1);
}

// A held axis whose held-back displacement is large lowers the eye's status.
// Iris size 62.5 px: a movement above 0.02 cm is a large hold.
TEST_F(FilterTest, LargeHeldDisplacementLowersTheStatus) {
    struct Case {
        float movement;
        int status, expected;
    };
    const std::vector<Case> cases = {
        {0.05f, 3, 1}, {0.05f, 2, 1}, {0.05f, 1, 1}, {0.03f, 3, 2}, {0.03f, 2, 2}, {0.015f, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.movement << " cm, status " << c.status);
        filter.reset();
        frame(tracked(62.5f), iris({0.0f, 0.0f}, c.status));
        const ILUpdate out = frame(tracked(62.5f), iris({c.movement, 0.0f}, c.status));
        EXPECT_EQ(out.filterCounts[4], c.movement > 0.02f ? 2 : 1);
        EXPECT_EQ(out.leftIrisStatus, c.expected);
    }
}

// Iris movement that only repeats the strips' movement is removed.
TEST_F(FilterTest, StripMovementIsNotEyeMovement) {
    struct Case {
        std::string name;
        KVPoint_<float> strip;      // both strips
        KVPoint_<float> leftEye;    // tracker eye movements, px
        KVPoint_<float> rightEye;
        float corrected;            // corrected left strip x minus the previous strip x
        bool leftXZero, rightXZero, leftYZero;
    };
    const std::vector<Case> cases = {
        {"eyes still while the strips move", {2.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}, 0.0f, true, true, false},
        {"eye follows its strip less", {2.0f, 0.0f}, {1.5f, 0.0f}, {4.0f, 0.0f}, 0.0f, true, false, false},
        {"eye moves a bit more, strip estimate beyond", {2.0f, 0.0f}, {2.5f, 0.0f}, {2.5f, 0.0f}, 3.0f, true, true,
         false},
        {"eye moves a bit more, strip estimate short", {2.0f, 0.0f}, {2.5f, 0.0f}, {2.5f, 0.0f}, 1.0f, false, false,
         false},
        {"eye moves against the strip", {2.0f, 0.0f}, {-1.5f, 0.0f}, {3.5f, 0.0f}, 0.0f, false, false, false},
        {"eye moves exactly with the strip", {2.0f, 0.0f}, {2.0f, 0.0f}, {2.0f, 0.0f}, 0.0f, false, false, false},
        {"vertical strip movement", {0.0f, 2.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}, 0.0f, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        filter.reset();
        TLUpdate u = tracked();
        frame(u, iris({0.0f, 0.0f}));
        frame(u, iris({0.0f, 0.0f}));
        const KVPoint_<float> previousLeftStrip = u.leftStrip;
        u.leftStrip += c.strip;
        u.rightStrip += c.strip;
        u.leftStripEstimate = {previousLeftStrip.x + c.corrected, previousLeftStrip.y};
        u.rightStripEstimate = {u.rightStrip.x - c.strip.x + c.corrected, u.rightStrip.y};
        u.leftEye += c.leftEye;
        u.rightEye += c.rightEye;
        ILUpdate v = iris({0.04f, 0.04f});
        v.rightIrisMovementCm = {0.04f, 0.0f};
        const ILUpdate out = frame(u, v);
        EXPECT_EQ(out.leftIrisMovementChange.x == 0.0f, c.leftXZero);
        EXPECT_EQ(out.rightIrisMovementChange.x == 0.0f, c.rightXZero);
        EXPECT_EQ(out.leftIrisMovementChange.y == 0.0f, c.leftYZero);
    }
}

// The strips jump while the eyes stand still and the head moved: both eyes
// are invalidated for the frame.
TEST_F(FilterTest, HeadJumpInvalidatesBothEyes) {
    for (const float head : {0.0f, 1.0f}) {
        SCOPED_TRACE(testing::Message() << "head movement " << head);
        filter.reset();
        TLUpdate u = tracked();
        frame(u, iris({0.1f, 0.0f}));
        frame(u, iris({0.1f, 0.0f}));
        u.leftStrip += KVPoint_<float>(10.0f, 0.0f);  // more than a sixth of the iris size
        ILUpdate v = iris({0.1f, 0.0f});
        v.headMovement = {head, 0.0f};
        const ILUpdate out = frame(u, v);
        const float expected = head > 0.0f ? -1.0f : 3.0f;
        EXPECT_EQ(out.leftTrackingLevel, KVPoint_<float>(expected, expected));
        EXPECT_EQ(out.rightTrackingLevel, KVPoint_<float>(expected, expected));
        EXPECT_EQ(out.leftIrisMovementChange, KVPoint_<float>());
    }
}

// No eye in the frame: nothing moves, lost eyes keep their positions, held
// axes go on counting, and a blink that has just ended frees every axis.
TEST_F(FilterTest, FramesWithoutEyesHoldAndABlinkEndFreesTheAxes) {
    frame(tracked(), iris({0.0f, 0.0f}));
    frame(tracked(), iris({0.1f, 0.0f}));  // left x held
    ASSERT_TRUE(filter.blocked_cmDir_leftX);

    ILUpdate out = frame(tracked(25.0f, -1, -1), iris({0.7f, 0.7f}, -1, -1));
    EXPECT_EQ(out.leftIrisMovementCm, KVPoint_<float>(0.0f, 0.0f));  // previous (held) position
    EXPECT_EQ(out.leftIrisMovementChange, KVPoint_<float>());
    EXPECT_TRUE(filter.blocked_cmDir_leftX);
    EXPECT_EQ(filter.cmdirChange_blockedFrames_leftX, 2);

    // The blink-end frame: the tracker reports blink state 3.
    ILUpdate v = iris({0.7f, 0.7f}, -1, -1);
    v.leftTrackingLevel = v.rightTrackingLevel = {-1.0f, -1.0f};
    out = frame(tracked(25.0f, -1, -1, 3), v);
    EXPECT_FALSE(filter.blocked_cmDir_leftX);
    EXPECT_EQ(out.rightIrisMovementChange, KVPoint_<float>());
}

// An eye re-anchored to its upper lid moves vertically with the lid, and the
// lid's direction becomes the accepted direction. Without an iris size the
// movement stays.
TEST_F(FilterTest, LidAnchoredEyeFollowsTheLid) {
    for (const float irisSize : {25.0f, 0.0f}) {
        SCOPED_TRACE(testing::Message() << "iris size " << irisSize);
        filter.reset();
        TLUpdate u = tracked();
        frame(u, iris({0.0f, 0.0f}));
        frame(u, iris({0.0f, 0.0f}));
        u.leftPinnedToLid = true;
        u.leftUpperLid.y += 2.0f;
        u.irisSize = irisSize;
        const ILUpdate out = frame(u, iris({0.0f, 0.03f}));
        EXPECT_EQ(filter.cmDir_leftY, 1);
        EXPECT_FALSE(filter.blocked_cmDir_leftY);
        EXPECT_NEAR(out.leftIrisMovementChange.y, irisSize > 0 ? 0.1f : 0.03f, 1e-6f);
        EXPECT_TRUE(std::isfinite(out.leftIrisMovementChange.y));
    }
}

// --- Bad-eye check -----------------------------------------------------------------------

// An eye becomes bad after more than 15 lost frames of the last 30 (more than
// 10 while the pair is distorted) and is then reported lost until more than
// 45 of the last 60 frames had status 2 or 3.
TEST_F(FilterTest, BadEyeCheckMarksAndReleasesAnEye) {
    for (const bool distorted : {false, true}) {
        SCOPED_TRACE(distorted ? "distorted pair" : "steady pair");
        filter.initCheckingOfBadEye();
        const int framesToBad = distorted ? 11 : 16;
        for (int i = 1; i <= framesToBad; ++i) {
            TLUpdate u = tracked(10.0f, -1, 3);
            if (distorted) u.leftEye.x += (i % 2) ? 20.0f : 0.0f;  // the pair's shape jumps every frame
            const int result = filter.checkBadEyeAndUpdate(u);
            EXPECT_EQ(result, i == framesToBad ? 1 : 0) << "frame " << i;
            EXPECT_EQ(u.leftIrisStatus, -1);
        }
        // A good eye is reported lost while the check recovers.
        for (int i = 1; i <= 46; ++i) {
            TLUpdate u = tracked(10.0f, 3, 3);
            const int result = filter.checkBadEyeAndUpdate(u);
            EXPECT_EQ(u.leftIrisStatus, i < 46 ? -1 : 3) << "good frame " << i;
            EXPECT_EQ(result, i < 46 ? 1 : 0) << "good frame " << i;
            EXPECT_EQ(u.rightIrisStatus, 3);
        }
    }
}

TEST_F(FilterTest, BadEyeCheckIgnoresBlinksAndSurvivesBadPositions) {
    for (int i = 0; i < 40; ++i) {
        TLUpdate u = tracked(25.0f, -1, -1, 2);
        EXPECT_EQ(filter.checkBadEyeAndUpdate(u), 0);
    }
    EXPECT_EQ(filter.distanceSum, 0) << "the pair did not move";
    // A distortion that is not a number counts as none...
    TLUpdate u = tracked();
    u.leftEye = {kNaN, 1.0e30f};
    u.rightEye = {-1.0e30f, kNaN};
    filter.checkBadEyeAndUpdate(u);
    u.leftEye = {1.0e30f, 0.0f};
    filter.checkBadEyeAndUpdate(u);
    TLUpdate back = tracked();
    filter.checkBadEyeAndUpdate(back);
    EXPECT_EQ(filter.distanceSum, 0);
    // ...and a finite one beyond a million pixels as a million, so the window's
    // sum cannot overflow.
    TLUpdate jump = tracked();
    jump.leftEye.x = 1.0e30f;
    EXPECT_EQ(filter.checkBadEyeAndUpdate(jump), 0) << "the eyes are found: neither is bad";
    EXPECT_EQ(filter.distanceSum, 1000000);
}

// --- The pipeline's filter -------------------------------------------------------------

// Built with the pipeline, kept until QPEXreleaseFilter replaces it by a
// fresh one.
TEST(QPEXFilter, OneFilterUntilReleased) {
    KVDimensions d;
    d.device = d.display = KVSize_<int>(768, 1024);
    d.frame = KVSize_<int>(640, 480);
    ASSERT_TRUE(QPEXsetFrameSize(640, 480));
    ASSERT_TRUE(QPEXInit(d, KVPoint_<float>(42.07f, 59.96f), KVPoint_<float>(0.0f, -11.0f), 0.01923f));
    Filter* first = QPEXgetFilter();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(QPEXgetFilter(), first);
    first->filterTLUpdate(tracked());
    QPEXreleaseFilter();
    Filter* fresh = QPEXgetFilter();
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->rawHistory.empty());
    QPEXDestroy();
}

}  // namespace
