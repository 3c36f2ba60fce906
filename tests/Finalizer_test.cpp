// Finalizer: stability quality, eye-movement record and typing, gaze
// movement, point of gaze, movement probability and line pursuit.
#include "Finalizer.h"

#include "Settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// Process-wide settings and counters the finalizer reads, set to known values
// for every test and restored afterwards.
class FinalizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Saved{Settings::irisDiameterCm,       Settings::currentOrientation,
                       Settings::frameDimensions,      Settings::frame_distorted_percent,
                       Settings::pointDensity,         Settings::initDimensions,
                       Settings::cameraLocationOnDevice};
        Settings::irisDiameterCm = 1.25f;
        Settings::currentOrientation = OrientationPortrait;
        Settings::frameDimensions = KVSize_<int>(640, 480);
        Settings::frame_distorted_percent = 25.0f;
        Settings::pointDensity = 0.01f;
        Settings::initDimensions.device = KVSize_<int>(375, 667);
        Settings::cameraLocationOnDevice = KVPoint_<float>(0.0f, 0.0f);
        smoothCounter = 0;
        pretesting_minimal_cm_movement_ForFaceCheck = 0.025f;
        undefinedCount = trackingCount = notTrackingCount = prev_lineDir = 0;
    }
    void TearDown() override {
        Settings::irisDiameterCm = saved_.irisDiameterCm;
        Settings::currentOrientation = saved_.orientation;
        Settings::frameDimensions = saved_.frame;
        Settings::frame_distorted_percent = saved_.distorted;
        Settings::pointDensity = saved_.pointDensity;
        Settings::initDimensions = saved_.init;
        Settings::cameraLocationOnDevice = saved_.camera;
        smoothCounter = 0;
        pretesting_minimal_cm_movement_ForFaceCheck = 0.025f;
    }

private:
    struct Saved {
        float irisDiameterCm;
        Orientation orientation;
        KVSize_<int> frame;
        float distorted;
        float pointDensity;
        KVDimensions init;
        KVPoint_<float> camera;
    } saved_{};
};

// One tracked frame: both eyes found with `status`, the same iris movement
// (cm per frame) for both eyes, filtered and unfiltered, iris 40 px (32 px per
// cm with the 1.25 cm iris), strips fixed.
struct Frame {
    TLUpdate tl;
    ILUpdate il;
};

Frame trackedFrame(float leftX, KVPoint_<float> movementCm, int status = 3) {
    Frame f;
    f.tl.leftEye = KVPoint_<float>(leftX, 120.0f);
    f.tl.rightEye = KVPoint_<float>(leftX + 200.0f, 120.0f);
    f.tl.leftStrip = KVPoint_<float>(60.0f, 100.0f);
    f.tl.rightStrip = KVPoint_<float>(260.0f, 100.0f);
    f.tl.leftIrisStatus = f.tl.rightIrisStatus = status;
    f.tl.irisSize = 40.0f;
    f.il.leftIrisStatus = f.il.rightIrisStatus = status;
    f.il.leftTrackingLevel = f.il.rightTrackingLevel =
        KVPoint_<float>(static_cast<float>(status), static_cast<float>(status));
    f.il.leftIrisMovementChange = f.il.rightIrisMovementChange = movementCm;
    f.il.leftIrisRawChange = f.il.rightIrisRawChange = movementCm;
    return f;
}

FNupdate run(Finalizer& fin, const Frame& f) { return fin.getUpdate(f.tl, f.tl, f.il); }

eyeData recordWithChosen(KVPoint_<float> chosen) {
    eyeData r;
    r.chosenMovement = chosen;
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stability quality
// ---------------------------------------------------------------------------

// The penalty of one frame for the left eye, iris 40 px at 1.25 cm: the band of
// the 1.5 penalty is [0.045, 0.07] cm = [1.44, 2.24] px.
TEST_F(FinalizerTest, PenaltyTable) {
    struct Case {
        const char* why;
        KVPoint_<float> lastDirection;
        KVPoint_<float> relative;  // eye movement minus strip movement, px
        int status;
        int previousStatus;
        bool bothClosed;
        int blinkState;
        float irisSize;
        float penalty;
        KVPoint_<float> directionAfter;
        float strip = 0.0f;  // horizontal strip movement, px
    };
    const float low = 0.045f * 32.0f;
    const Case cases[] = {
        {"keeps its sign", {1, 0}, {2, 0}, 3, 3, false, 0, 40, 0.0f, {1, 0}},
        {"reversal +2 to -2 inside the band", {1, 0}, {-2, 0}, 3, 3, false, 0, 40, 1.5f, {-1, 0}},
        {"reversal at the band's lower end", {1, 0}, {-low, 0}, 3, 3, false, 0, 40, 1.5f, {-1, 0}},
        {"reversal of 3 px, beyond the band", {1, 0}, {-3, 0}, 3, 3, false, 0, 40, 1.0f, {-1, 0}},
        {"reversal of exactly 1 px does not count", {1, 0}, {-1, 0}, 3, 3, false, 0, 40, 0.0f, {1, 0}},
        {"vertical beyond the band after horizontal inside keeps 1.5", {1, 1}, {-2, -3}, 3, 3, false, 0, 40,
         1.5f, {-1, -1}},
        {"vertical inside the band raises 1.0 to 1.5", {1, 1}, {-3, -2}, 3, 3, false, 0, 40, 1.5f, {-1, -1}},
        {"no direction yet: the first movement sets it", {0, 0}, {-2, 2}, 3, 3, false, 0, 40, 0.0f, {-1, 1}},
        {"both eyes closed counts without a change of sign", {1, 0}, {2, 0}, 3, 3, true, 0, 40, 1.5f, {1, 0}},
        {"lost eye", {1, 0}, {0, 0}, -1, 3, false, 0, 40, 1.0f, {1, 0}},
        {"closed eye", {1, 0}, {0, 0}, 0, 3, false, 0, 40, 1.0f, {1, 0}},
        {"lost in the previous frame: not judged", {1, 0}, {-2, 0}, 3, 0, false, 0, 40, 0.0f, {1, 0}},
        {"blink under way: no penalty", {1, 0}, {-2, 0}, -1, 3, false, 2, 40, 0.0f, {1, 0}},
        {"no iris size: no band, a reversal costs 1.0", {1, 0}, {-2, 0}, 3, 3, false, 0, 0, 1.0f, {-1, 0}},
        {"the strip moved with the eye: no reversal", {1, 0}, {0.5f, 0}, 3, 3, false, 0, 40, 0.0f, {1, 0}, -4.0f},
        {"the eye stood while its strip moved on", {1, 0}, {-2, 0}, 3, 3, false, 0, 40, 1.5f, {-1, 0}, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Finalizer fin;
        fin.previousTLUpdate.leftIrisStatus = c.previousStatus;
        fin.previousTLUpdate.rightIrisStatus = 3;
        fin.lastDirectionLeft = c.lastDirection;
        TLUpdate raw;
        raw.leftIrisStatus = c.status;
        raw.rightIrisStatus = 3;
        // The relative movement is the eye's movement minus its strip's.
        raw.leftEyeMovement = c.relative + KVPoint_<float>(c.strip, 0.0f);
        raw.leftStripMovement = KVPoint_<float>(c.strip, 0.0f);
        raw.templatesUnchanged = c.bothClosed;
        raw.blink.blinkState = c.blinkState;
        raw.irisSize = c.irisSize;
        const KVLeftRight q = fin.stabilityQuality(raw, raw, ILUpdate{});
        ASSERT_EQ(fin.penaltyCount(), 1);
        EXPECT_FLOAT_EQ(fin.penaltyAt(0).left, c.penalty);
        EXPECT_FLOAT_EQ(fin.penaltyAt(0).right, 0.0f);
        EXPECT_EQ(fin.lastDirectionLeft, c.directionAfter);
        EXPECT_EQ(q.left, 100.0f);  // fewer than 90 frames analysed
        EXPECT_TRUE(std::isfinite(fin.penaltySum.left));
    }
}

// 90 frames with a lost right eye and a steady left one: 0 and 100. A window
// full of 1.5 penalties computes -50; the host receives 0.
TEST_F(FinalizerTest, QualityWindowAndClamp) {
    Finalizer fin;
    FNupdate last;
    for (int i = 0; i < 90; ++i) {
        Frame f = trackedFrame(100.0f, {});
        f.tl.rightIrisStatus = -1;
        last = run(fin, f);
        if (i < 89) {
            ASSERT_EQ(last.stabilityQuality.right, 100.0f) << "frame " << i;
        }
    }
    EXPECT_EQ(last.stabilityQuality.left, 100.0f);
    EXPECT_EQ(last.stabilityQuality.right, 0.0f);

    // Jitter of 2 px back and forth: a 1.5 penalty in every frame.
    Finalizer jitter;
    for (int i = 0; i < 200; ++i) last = run(jitter, trackedFrame(i % 2 == 0 ? 100.0f : 102.0f, {}));
    EXPECT_FLOAT_EQ(jitter.penaltySum.left, 135.0f);
    EXPECT_EQ(jitter.penaltyCount(), 90);
    const KVLeftRight internal = jitter.stabilityQuality(jitter.previousTLUpdate, jitter.previousTLUpdate, {});
    EXPECT_LT(internal.left, 0.0f);
    EXPECT_EQ(last.stabilityQuality.left, 0.0f);
    EXPECT_EQ(last.stabilityQuality.right, 0.0f);
}

// Landscape: a left eye alone inside the left 25 % of the width is not trusted
// in this frame and the next; portrait leaves it alone.
TEST_F(FinalizerTest, DistortedEdgeBandZeroesTheQuality) {
    Finalizer fin;
    for (int i = 0; i < 95; ++i) run(fin, trackedFrame(300.0f, {}));
    Settings::currentOrientation = OrientationLandscape;
    Frame edge = trackedFrame(150.0f, {});  // 150 <= 160; right eye at 350 < 480
    FNupdate f = run(fin, edge);
    EXPECT_EQ(f.stabilityQuality.left, 0.0f);
    EXPECT_EQ(f.stabilityQuality.right, 100.0f);
    f = run(fin, trackedFrame(300.0f, {}));
    EXPECT_EQ(f.stabilityQuality.left, 0.0f) << "the frame after";
    f = run(fin, trackedFrame(300.0f, {}));
    EXPECT_GT(f.stabilityQuality.left, 95.0f) << "trusted again (one reversal in the window)";
}

// Movement fields against the update saved before a reset; everything off:
// only the stability quality.
TEST_F(FinalizerTest, FirstFrameAfterResetAndSwitchesOff) {
    Finalizer fin;
    run(fin, trackedFrame(100.0f, {}));
    fin.reset();
    const FNupdate f = run(fin, trackedFrame(103.0f, {0.05f, 0.0f}));
    EXPECT_EQ(fin.previousTLUpdate.leftEyeMovement, KVPoint_<float>(3.0f, 0.0f));
    EXPECT_EQ(f.stabilityQuality.left, 100.0f);
    EXPECT_EQ(f.stabilityQuality.right, 100.0f);
    EXPECT_EQ(f.eyeMovement.type, 0);
    EXPECT_EQ(f.gazeScale, 0.0f);
    EXPECT_EQ(f.gazeMovement.movement, KVPoint_<float>());
    EXPECT_EQ(f.pointOfGaze.left, KVPoint_<float>());
    EXPECT_EQ(fin.eyeHistory.size(), 0) << "nothing analysed while typing is off";
}

// ---------------------------------------------------------------------------
// Eye-movement record
// ---------------------------------------------------------------------------

// The per-axis eye choice (both eyes tracked, portrait).
TEST_F(FinalizerTest, EyeChoiceTable) {
    struct Case {
        const char* why;
        int leftState, rightState;  // horizontal direction states
        float sL, sR;               // steady statuses
        KVLeftRight quality;
        bool strict;
        float chosen;
        float chosenStatus;
    };
    const float mL = 0.02f;
    const float mR = 0.06f;
    const Case cases[] = {
        {"left held large, right free: the right eye", 2, 0, 3, 3, {100, 100}, false, mR, 3},
        {"both held large: no movement", 2, 2, 3, 2, {100, 100}, false, 0.0f, 2},
        {"right held large: the left eye", 0, 2, 1, 3, {100, 100}, false, mL, 1},
        {"both 3, qualities 60 / 90: the right eye", 0, 0, 3, 3, {60, 90}, false, mR, 3},
        {"both 3, qualities 80 / 90: the mean", 0, 0, 3, 3, {80, 90}, false, (mL + mR) / 2, 3},
        {"both 3, signed qualities -50 / -20: the right eye", 0, 0, 3, 3, {-50, -20}, false, mR, 3},
        {"statuses 3 and 1: the left eye", 0, 0, 3, 1, {100, 100}, false, mL, 3},
        {"statuses 2 and 3, not strict: the mean, the lower status", 0, 0, 2, 3, {100, 100}, false,
         (mL + mR) / 2, 2},
        {"statuses 2 and 3, strict: the smaller movement", 0, 0, 2, 3, {100, 100}, true, mL, 2},
        {"statuses 2 and 3, left quality low: the right eye", 0, 0, 2, 3, {50, 100}, false, mR, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Finalizer fin;
        if (c.strict) {
            fin.setStrictEyeMovement(true);
            fin.getUpdate(TLUpdate{}, TLUpdate{}, ILUpdate{});  // applies the request
            fin.reset();
        }
        ILUpdate il;
        il.leftIrisStatus = il.rightIrisStatus = 3;
        il.leftTrackingLevel = KVPoint_<float>(c.sL, 3.0f);
        il.rightTrackingLevel = KVPoint_<float>(c.sR, 3.0f);
        il.leftIrisMovementChange = KVPoint_<float>(mL, 0.0f);
        il.rightIrisMovementChange = KVPoint_<float>(mR, 0.0f);
        il.filterCounts[4] = c.leftState;
        il.filterCounts[6] = c.rightState;
        fin.setEyeMovementVec(TLUpdate{}, il, c.quality);
        EXPECT_FLOAT_EQ(fin.currentRecord.chosenMovement.x, c.chosen);
        EXPECT_FLOAT_EQ(fin.currentRecord.chosenSteadyStatus.x, c.chosenStatus);
    }
}

// A change the filter held for n = 4 frames and releases now: the chosen
// movement of the newest 3 records is taken off the released movement.
TEST_F(FinalizerTest, ReleasedMovementCorrection) {
    struct Case {
        float perRecord;
        float expected;
    };
    for (const Case c : {Case{0.02f, 0.04f}, Case{0.14f / 3, 0.0f}, Case{-0.02f, 0.10f}}) {
        SCOPED_TRACE(c.perRecord);
        Finalizer fin;
        fin.eyeHistory.push(recordWithChosen({1.0f, 0.0f}));  // older than n - 1: not summed
        for (int i = 0; i < 3; ++i) fin.eyeHistory.push(recordWithChosen({c.perRecord, 0.0f}));
        ILUpdate il;
        il.leftIrisStatus = il.rightIrisStatus = 3;
        il.leftTrackingLevel = il.rightTrackingLevel = KVPoint_<float>(3.0f, 3.0f);
        il.leftIrisMovementChange = KVPoint_<float>(0.10f, 0.0f);
        il.filterCounts[0] = 4;  // left x held 4 frames
        il.filterCounts[4] = 3;  // left x released
        fin.setEyeMovementVec(TLUpdate{}, il, KVLeftRight{100, 100});
        EXPECT_NEAR(fin.currentRecord.leftMovement.x, c.expected, 1e-6);
    }
}

// Landscape, the left eye in the left band: the right eye stands for both in
// this frame and the next, without corrections. Left-only tracking takes the
// left eye even when it is lost.
TEST_F(FinalizerTest, EdgeBandAndSingleEyeModes) {
    Finalizer fin;
    Settings::currentOrientation = OrientationLandscapeFlipped;
    ILUpdate il;
    il.leftIrisStatus = il.rightIrisStatus = 3;
    il.leftTrackingLevel = il.rightTrackingLevel = KVPoint_<float>(3.0f, 3.0f);
    il.leftIrisMovementChange = KVPoint_<float>(0.01f, 0.0f);
    il.rightIrisMovementChange = KVPoint_<float>(0.05f, 0.0f);
    il.filterCounts[2 + 4] = 3;  // right x released: corrected when not decided by the band
    il.filterCounts[1] = 2;
    fin.eyeHistory.push(recordWithChosen({0.03f, 0.0f}));
    TLUpdate tl;
    tl.leftEye = KVPoint_<float>(100.0f, 100.0f);
    tl.rightEye = KVPoint_<float>(300.0f, 100.0f);
    fin.setEyeMovementVec(tl, il, KVLeftRight{100, 100});
    EXPECT_FLOAT_EQ(fin.currentRecord.chosenMovement.x, 0.05f);
    EXPECT_FLOAT_EQ(fin.currentRecord.rightMovement.x, 0.05f) << "no correction";
    tl.leftEye.x = 250.0f;
    fin.setEyeMovementVec(tl, il, KVLeftRight{100, 100});
    EXPECT_FLOAT_EQ(fin.currentRecord.chosenMovement.x, 0.05f) << "the frame after";
    fin.setEyeMovementVec(tl, il, KVLeftRight{100, 100});
    EXPECT_NEAR(fin.currentRecord.chosenMovement.x, (0.01f + 0.05f - 0.05f) / 2, 1e-6)
        << "both eyes again, the right one corrected by the last record";

    Finalizer single;
    single.setTrackingStatus(TrackingLeftOnly);
    ILUpdate lost = il;
    lost.leftIrisStatus = -1;
    lost.leftTrackingLevel = KVPoint_<float>(-1.0f, -1.0f);
    single.setEyeMovementVec(tl, lost, KVLeftRight{100, 100});
    EXPECT_FLOAT_EQ(single.currentRecord.chosenMovement.x, 0.01f);
    EXPECT_FLOAT_EQ(single.currentRecord.chosenSteadyStatus.x, -1.0f);
}

// ---------------------------------------------------------------------------
// Eye-movement typing
// ---------------------------------------------------------------------------

// Moving frames: saccade above max(saccade threshold, one pixel in cm), raised
// by half for an eye of status 1; exactly the fixation threshold is slow.
TEST_F(FinalizerTest, SaccadeThresholds) {
    struct Case {
        const char* why;
        double speed;
        float irisSize;
        KVPoint_<float> chosenStatus;
        int type;
    };
    const Case cases[] = {
        {"t = 0.045: saccade", 0.05, 40, {3, 3}, EyeMovementSaccade},
        {"status 1 on one axis, t = 0.0675: undetermined", 0.05, 40, {3, 1}, EyeMovementUndetermined},
        {"status 1, above 0.0675", 0.068, 40, {1, 3}, EyeMovementSaccade},
        {"iris 20 px, t = 0.0625", 0.06, 20, {3, 3}, EyeMovementUndetermined},
        {"iris 20 px, above 0.0625", 0.063, 20, {3, 3}, EyeMovementSaccade},
        {"no iris size: the base threshold", 0.05, 0, {3, 3}, EyeMovementSaccade},
        {"negative iris size: the base threshold", 0.04, -5, {3, 3}, EyeMovementUndetermined},
        {"exactly the fixation threshold: slow", static_cast<double>(0.03f), 40, {3, 3}, EyeMovementFixation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Finalizer fin;
        fin.eyeHistory.push(eyeData{});
        fin.currentRecord.speed = c.speed;
        fin.currentRecord.irisSizePx = c.irisSize;
        fin.currentRecord.chosenSteadyStatus = c.chosenStatus;
        const EyeMovementTypeInfo info = fin.getEyeMovementType();
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.saccadeAmplitude, c.type == EyeMovementSaccade ? c.speed : 0.0);
    }
}

// Speeds 0.05, 0.06, 0.07: a low-acceleration pursuit over the three records.
TEST_F(FinalizerTest, LowAccelerationPursuit) {
    Finalizer fin;
    fin.eyeHistory.push(eyeData{});
    fin.fixationCount = 3;
    fin.olderRecord.speed = 0.05;
    fin.olderRecord.chosenMovement = KVPoint_<float>(0.05f, 0.0f);
    fin.previousRecord.speed = 0.06;
    fin.previousRecord.chosenMovement = KVPoint_<float>(0.06f, 0.0f);
    fin.currentRecord.speed = 0.07;
    fin.currentRecord.chosenMovement = KVPoint_<float>(0.07f, 0.0f);
    const EyeMovementTypeInfo info = fin.getEyeMovementType();
    EXPECT_EQ(info.type, EyeMovementSmoothPursuit);
    EXPECT_TRUE(info.smooth.detected);
    EXPECT_NEAR(info.smooth.movement.x, 0.06f, 1e-6);
    EXPECT_EQ(info.smooth.frames, 4);
    EXPECT_EQ(fin.fixationCount, 3);
}

// The long pursuit check over the slow run, with the active threshold 0.05.
TEST_F(FinalizerTest, LongSmoothPursuitCheck) {
    struct Case {
        const char* why;
        std::vector<float> raw;  // unfiltered chosen movement per frame, oldest first
        std::vector<int> types;  // expected types from the second frame on
        KVPoint_<float> mean;
    };
    const Case cases[] = {
        {"four slow frames of 0.02 cm: pursuit from the fourth",
         {0.02f, 0.02f, 0.02f, 0.02f, 0.02f},
         {1, 1, 1, 2},
         {0.02f, 0.0f}},
        {"one record carrying the whole sum is cut to its share",
         {0.0f, 0.0f, 0.0f, 0.0f, 0.06f},
         {1, 1, 1, 1},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Finalizer fin;
        fin.initEyeMovement(false, 0.03f, 0.045f, 0.03f, 0.03f, 0.05f);
        EyeMovementTypeInfo info;
        for (size_t i = 0; i < c.raw.size(); ++i) {
            Frame f = trackedFrame(100.0f, {0.0f, 0.0f});
            f.il.leftIrisRawChange = f.il.rightIrisRawChange = KVPoint_<float>(c.raw[i], 0.0f);
            info = run(fin, f).eyeMovement;
            if (i == 0) {
                EXPECT_EQ(info.type, 0) << "a single record is not typed";
                continue;
            }
            EXPECT_EQ(info.type, c.types[i - 1]) << "frame " << i;
        }
        if (info.type == EyeMovementSmoothPursuit) {
            EXPECT_NEAR(info.smooth.movement.x, c.mean.x, 1e-6);
            EXPECT_EQ(info.smooth.frames, 5);
        }
    }
}

// Four pursuit frames establish the pursuit and switch the active threshold;
// a saccade ends it at once; other types count down and end it at 0.
TEST_F(FinalizerTest, SmoothPursuitHysteresis) {
    Finalizer fin;
    fin.pursuitThreshold = 0.05f;
    fin.pursuitHoldThreshold = 0.03f;
    const EyeMovementType pursuit = EyeMovementSmoothPursuit;
    struct Step {
        EyeMovementType type;
        int counter;
        bool smooth;
    };
    const std::vector<Step> establishThenSaccade = {
        {pursuit, 1, false}, {pursuit, 2, false}, {pursuit, 3, false}, {pursuit, 4, true},
        {pursuit, 4, true},  {EyeMovementSaccade, 3, false}, {pursuit, 4, true},
        {EyeMovementFixation, 3, true}, {EyeMovementUndetermined, 2, true}, {EyeMovementFixation, 1, true},
        {EyeMovementFixation, 0, false}, {EyeMovementFixation, 0, false}};
    for (size_t i = 0; i < establishThenSaccade.size(); ++i) {
        const Step s = establishThenSaccade[i];
        fin.setIsSmoothPursuit(s.type);
        EXPECT_EQ(smoothCounter.load(), s.counter) << "step " << i;
        EXPECT_EQ(fin.isSmoothPursuit, s.smooth) << "step " << i;
        EXPECT_EQ(fin.activePursuitThreshold, s.smooth ? 0.03f : 0.05f) << "step " << i;
    }
}

// A synthetic trace: a fixation, a ramp (pursuit) and a jump (saccade), then a
// fixation again, typed frame by frame with the engine's thresholds.
TEST_F(FinalizerTest, FixationPursuitSaccadeSequence) {
    Finalizer fin;
    fin.initEyeMovement(false, 0.03f, 0.045f, 0.03f, 0.05f, 0.03f);
    fin.initGazeMovement();
    struct Step {
        float movement;  // cm per frame, both eyes, horizontal
        int type;
    };
    // The ramp's first frame accelerates from rest and its second still
    // differs from the rest before it: low acceleration holds from the third.
    const std::vector<Step> trace = {
        {0.0f, 0}, {0.0f, 1}, {0.0f, 1}, {0.0f, 1}, {0.0f, 1},        // fixation
        {0.04f, 4}, {0.04f, 4}, {0.04f, 2}, {0.04f, 2}, {0.04f, 2},   // ramp
        {0.04f, 2}, {0.04f, 2},                                       //
        {0.30f, 3},                                                   // jump
        {0.0f, 1}, {0.0f, 1}, {0.0f, 1}, {0.0f, 1}, {0.0f, 1},        // fixation
    };
    float x = 100.0f;
    std::vector<int> types;
    for (const Step& s : trace) {
        x += s.movement * 32.0f;  // the eye moves in the image as the iris does
        const FNupdate f = run(fin, trackedFrame(x, {s.movement, 0.0f}));
        types.push_back(f.eyeMovement.type);
        if (f.eyeMovement.type >= EyeMovementSmoothPursuit && s.movement > 0.0f) {
            EXPECT_TRUE(f.eyeMovement.sameDirectionX) << "frame " << types.size() - 1;
            EXPECT_FLOAT_EQ(f.eyeMovement.direction.x, s.movement);
        }
        if (f.eyeMovement.type == EyeMovementSaccade) {
            EXPECT_NEAR(f.eyeMovement.saccadeAmplitude, 0.30, 1e-6);
            EXPECT_FALSE(fin.isSmoothPursuit) << "a saccade ends the pursuit";
        }
        EXPECT_EQ(f.stabilityQuality.left, 100.0f);
    }
    std::vector<int> expected;
    for (const Step& s : trace) expected.push_back(s.type);
    EXPECT_EQ(types, expected);
}

// A blink: no typing while it lasts; afterwards moving frames are
// undetermined for up to three frames and compare with the record before the
// blink started, even when the blink outlasted the ring of records. A long
// run keeps the history bounded.
TEST_F(FinalizerTest, LongRunAndLookBackAcrossALongBlink) {
    Finalizer fin;
    fin.initEyeMovement(false, 0.03f, 0.045f, 0.03f, 0.05f, 0.03f);
    int frame = 0;
    auto feed = [&](float x, float movement, int blinkState) {
        Frame f = trackedFrame(x, {movement, 0.0f});
        f.tl.blink.blinkState = blinkState;
        ++frame;
        return run(fin, f).eyeMovement;
    };
    for (int i = 0; i < 3000; ++i) feed(50.0f, 0.0f, 0);  // still, eyes at x = 50
    ASSERT_EQ(fin.eyeHistory.size(), EyeHistory::kCapacity);
    EXPECT_EQ(feed(300.0f, 0.0f, 1).type, 0);  // blink starts
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(feed(300.0f, 0.0f, 2).type, 0);
    EXPECT_EQ(feed(300.0f, 0.0f, 3).type, 0);  // blink ends
    // Moving to the right at x = 250: to the right of the pre-blink eye at 50
    // (same direction), to the left of the in-blink eye at 300.
    const EyeMovementTypeInfo after = feed(250.0f, 0.1f, 0);
    EXPECT_EQ(after.type, EyeMovementUndetermined);
    EXPECT_TRUE(after.sameDirectionX) << "compared with the record before the blink";
    EXPECT_EQ(feed(250.0f, 0.1f, 0).type, EyeMovementUndetermined);
    EXPECT_EQ(feed(250.0f, 0.3f, 0).type, EyeMovementSaccade) << "more than three frames after the blink";

    for (int i = 0; i < 10000; ++i) feed(50.0f + static_cast<float>(i % 3), (i % 7) * 0.01f, i % 97 == 0 ? 1 : 0);
    EXPECT_EQ(fin.eyeHistory.size(), EyeHistory::kCapacity);
    EXPECT_EQ(fin.eyeHistory.pushedSinceClear(), frame);
}

// initEyeMovement takes effect at the next frame: the history is emptied
// then, the thresholds land in order; a later setStrictEyeMovement wins.
TEST_F(FinalizerTest, SwitchRequestsApplyAtTheNextFrame) {
    Finalizer fin;
    fin.initMovementProbability();
    for (int i = 0; i < 5; ++i) run(fin, trackedFrame(100.0f, {}));
    ASSERT_EQ(fin.eyeHistory.size(), 5);
    fin.initEyeMovement(true, 0.01f, 0.02f, 0.03f, 0.04f, 0.05f);
    fin.setStrictEyeMovement(false);
    EXPECT_EQ(fin.eyeHistory.size(), 5) << "not before the frame";
    EXPECT_FALSE(fin.eyeMovementOn());
    run(fin, trackedFrame(100.0f, {}));
    EXPECT_TRUE(fin.eyeMovementOn());
    EXPECT_EQ(fin.eyeHistory.size(), 1);
    EXPECT_FALSE(fin.strictEyeMovement());
    EXPECT_EQ(fin.fixationThreshold, 0.01f);
    EXPECT_EQ(fin.saccadeThreshold, 0.02f);
    EXPECT_EQ(fin.accelerationThreshold, 0.03f);
    EXPECT_EQ(fin.pursuitHoldThreshold, 0.04f);
    EXPECT_EQ(fin.pursuitThreshold, 0.05f);
    EXPECT_EQ(fin.activePursuitThreshold, 0.05f);
}

// The switches from another thread while frames run: the history stays
// bounded and every request lands. Under the thread sanitizer this case is
// clean (an initEyeMovement that emptied the history directly is reported):
//   cmake -S . -B build-tsan -G Ninja -DCMAKE_CXX_FLAGS=-fsanitize=thread
//     -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
//     -DKVELTA_BUILD_BENCH=OFF -DKVELTA_BUILD_TOOLS=OFF   (one command)
//   cmake --build build-tsan --target Finalizer_test && build-tsan/tests/Finalizer_test
TEST_F(FinalizerTest, SwitchesFromAnotherThread) {
    Finalizer fin;
    std::atomic<bool> hostDone{false};
    std::thread host([&] {
        for (int i = 0; i < 500; ++i) {
            fin.initEyeMovement(i % 2 == 0, 0.03f, 0.045f, 0.03f, 0.05f, 0.03f);
            fin.setStrictEyeMovement(true);
            fin.initGazeMovement();
            fin.initMovementProbability();
            fin.initNewPointOfGaze();
            std::this_thread::yield();
        }
        hostDone = true;
    });
    // Frames run for as long as the host thread calls, and at least 2000.
    int frames = 0;
    int largestHistory = 0;
    while (!hostDone.load() || frames < 2000) {
        run(fin, trackedFrame(100.0f + static_cast<float>(frames % 5), {(frames % 5) * 0.01f, 0.0f}));
        largestHistory = std::max(largestHistory, fin.eyeHistory.size());
        ++frames;
    }
    host.join();
    EXPECT_LE(largestHistory, EyeHistory::kCapacity);
    run(fin, trackedFrame(100.0f, {}));
    EXPECT_TRUE(fin.eyeMovementOn());
    EXPECT_TRUE(fin.gazeMovementOn());
    EXPECT_TRUE(fin.movementProbabilityOn());
    EXPECT_TRUE(fin.newPointOfGazeOn());
    EXPECT_TRUE(fin.strictEyeMovement());
}

// ---------------------------------------------------------------------------
// Gaze movement, point of gaze, movement probability
// ---------------------------------------------------------------------------

TEST_F(FinalizerTest, GazeMovementAndPointOfGaze) {
    Finalizer fin;
    fin.initGazeMovement();
    Settings::cameraLocationOnDevice = KVPoint_<float>(0.5f, -1.0f);  // cm
    fin.initNewPointOfGaze();
    Settings::cameraLocationOnDevice = KVPoint_<float>(0.0f, 0.0f);  // later changes do not move it
    Frame f = trackedFrame(100.0f, {});
    f.il.leftGazeMovement = KVPoint_<float>(1.0f, 2.0f);
    f.il.rightGazeMovement = KVPoint_<float>(3.0f, 4.0f);
    f.il.leftPointOfGaze = KVPoint_<float>(1.0f, 0.0f);   // cm from the camera
    f.il.rightPointOfGaze = KVPoint_<float>(0.0f, -2.0f);
    const FNupdate u = run(fin, f);
    EXPECT_EQ(u.gazeMovement.movement, KVPoint_<float>(2.0f, 3.0f));
    EXPECT_EQ(u.gazeMovement.level, 0.0f);
    EXPECT_FALSE(u.gazeMovement.marked);
    // 375 x 667 points: halves 187 and 333, plus the camera offset in points.
    EXPECT_FLOAT_EQ(fin.pointOfGazeStart().x, 187.0f + 50.0f);
    EXPECT_FLOAT_EQ(fin.pointOfGazeStart().y, 333.0f - 100.0f);
    EXPECT_FLOAT_EQ(u.pointOfGaze.left.x, 237.0f + 100.0f);
    EXPECT_FLOAT_EQ(u.pointOfGaze.left.y, 233.0f);
    EXPECT_FLOAT_EQ(u.pointOfGaze.right.y, 233.0f - 200.0f);
}

// Both eyes found, eye displacements of 5 px (beyond the 1-pixel floor of
// 0.03125 cm), strips moving.
TEST_F(FinalizerTest, MovementProbabilityTable) {
    struct Case {
        const char* why;
        KVPoint_<float> left, right;  // unfiltered iris movements, cm
        int leftStatus, rightStatus;
        KVPoint_<float> displacement;
        float p;
        float pInPursuit;
    };
    const KVPoint_<float> moved(5.0f, 0.0f);
    const Case cases[] = {
        {"0.01 and 0.03", {0.01f, 0}, {0.03f, 0}, 3, 3, moved, 0.25f, 0.5f},
        {"0.01 and 0.05", {0.01f, 0}, {0.05f, 0}, 3, 3, moved, 0.5f, 0.75f},
        {"both 0.05", {0.05f, 0}, {0.05f, 0}, 3, 3, moved, 1.0f, 1.0f},
        {"both 0.03, opposite", {0.03f, 0}, {-0.03f, 0}, 3, 3, moved, 0.5f, 0.75f},
        {"both 0.03, together", {0.03f, 0}, {0.03f, 0}, 3, 3, moved, 1.0f, 1.0f},
        {"both still", {0.01f, 0}, {0.0f, 0}, 3, 3, moved, 0.0f, 0.25f},
        {"irises move, eyes keep their image positions", {0.05f, 0}, {0.05f, 0}, 3, 3, {}, 0.0f, 0.25f},
        {"left lost: the right alone, significant", {0.0f, 0}, {0.05f, 0}, -1, 3, moved, 1.0f, 1.0f},
        {"left lost: the right alone, small, strips moving", {0.0f, 0}, {0.03f, 0}, 0, 3, moved, 0.5f, 0.75f},
        {"both lost: 0, even during a pursuit", {0.05f, 0}, {0.05f, 0}, 0, -1, moved, 0.0f, 0.0f},
    };
    EyeMovementTypeInfo pursuit;
    pursuit.type = EyeMovementSmoothPursuit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Finalizer fin;
        const KVPoint_<float> prevL(100.0f, 100.0f);
        const KVPoint_<float> prevR(300.0f, 100.0f);
        const auto p = [&](const EyeMovementTypeInfo& current, const EyeMovementTypeInfo& previous) {
            return fin.movementProbability(c.leftStatus, c.rightStatus, 3, 3, {1.0f, 0.0f}, {1.0f, 0.0f}, 40.0f,
                                           prevL + c.displacement, prevR + c.displacement, prevL, prevR, c.left,
                                           c.right, current, previous);
        };
        EXPECT_FLOAT_EQ(p({}, {}), c.p);
        EXPECT_FLOAT_EQ(p(pursuit, pursuit), c.pInPursuit);
        EXPECT_FLOAT_EQ(p(pursuit, {}), c.p) << "both frames must be pursuit";
    }
    EXPECT_FLOAT_EQ(pretesting_minimal_cm_movement_ForFaceCheck.load(), 1.25f / 40.0f);
}

// Landscape: an eye near a side of the frame (now or in the previous frame)
// is judged alone; when that eye is lost there is nothing to judge.
TEST_F(FinalizerTest, MovementProbabilityEdgeBand) {
    Settings::currentOrientation = OrientationLandscape;  // band 160 px of 640
    const Finalizer fin;
    EyeMovementTypeInfo pursuit;
    pursuit.type = EyeMovementSmoothPursuit;
    const KVPoint_<float> d(5.0f, 0.0f);
    const KVPoint_<float> prevL(155.0f, 100.0f);  // inside the left band before moving out
    const KVPoint_<float> prevR(400.0f, 100.0f);
    const auto p = [&](int leftStatus, KVPoint_<float> left, KVPoint_<float> right) {
        return fin.movementProbability(leftStatus, 3, 3, 3, {1, 0}, {1, 0}, 40.0f, prevL + d, prevR + d, prevL,
                                       prevR, left, right, pursuit, pursuit);
    };
    EXPECT_FLOAT_EQ(p(3, {0.05f, 0}, {0.0f, 0}), 1.0f) << "the left eye alone: its movement counts";
    EXPECT_FLOAT_EQ(p(3, {0.0f, 0}, {0.05f, 0}), 0.25f) << "the right eye's movement is not judged";
    EXPECT_FLOAT_EQ(p(0, {0.05f, 0}, {0.05f, 0}), 0.0f) << "the judged eye is lost";
}

// A frame without an iris size must not raise the head-movement floor to
// infinity (which would silence the probability for the rest of the process).
TEST_F(FinalizerTest, MovementProbabilityFloorStaysFinite) {
    const Finalizer fin;
    const KVPoint_<float> a(100.0f, 100.0f);
    const KVPoint_<float> b(300.0f, 100.0f);
    const KVPoint_<float> d(5.0f, 0.0f);
    const KVPoint_<float> m(0.05f, 0.0f);
    for (const float size : {0.0f, -3.0f, std::nanf("")}) {
        EXPECT_EQ(fin.movementProbability(3, 3, 3, 3, {1, 0}, {1, 0}, size, a + d, b + d, a, b, m, m, {}, {}), 0.0f);
        EXPECT_TRUE(std::isfinite(pretesting_minimal_cm_movement_ForFaceCheck.load()));
    }
    EXPECT_EQ(fin.movementProbability(3, 3, 3, 3, {1, 0}, {1, 0}, 40.0f, a + d, b + d, a, b, m, m, {}, {}), 1.0f);
}

// Through getUpdate: 0 on the first frame after a reset, then the table.
TEST_F(FinalizerTest, MovementProbabilityThroughTheFrame) {
    Finalizer fin;
    fin.initMovementProbability();
    Frame f = trackedFrame(100.0f, {0.05f, 0.0f});
    EXPECT_EQ(run(fin, f).gazeScale, 0.0f);
    f = trackedFrame(105.0f, {0.05f, 0.0f});
    f.tl.leftStrip.x += 1.0f;
    EXPECT_EQ(run(fin, f).gazeScale, 1.0f);
    fin.reset();
    EXPECT_EQ(run(fin, f).gazeScale, 0.0f);
}

// ---------------------------------------------------------------------------
// Line pursuit
// ---------------------------------------------------------------------------

TEST_F(FinalizerTest, LinePursuit) {
    const SmoothInfo along{true, {0.01f, 0.0f}, 5};
    for (int i = 1; i <= 15; ++i)
        EXPECT_EQ(vIfantTracking(1, EyeMovementSmoothPursuit, along), i == 15) << "call " << i;

    // A saccade restarts the count.
    for (int i = 1; i <= 10; ++i) vIfantTracking(1, EyeMovementSmoothPursuit, along);
    EXPECT_FALSE(vIfantTracking(1, EyeMovementSaccade, along));
    for (int i = 1; i <= 14; ++i) EXPECT_FALSE(vIfantTracking(1, EyeMovementSmoothPursuit, along));
    EXPECT_TRUE(vIfantTracking(1, EyeMovementSmoothPursuit, along));

    // Five frames off the line after tracking began clear it.
    vIfantTracking(-1, EyeMovementNone, along);  // new direction: counts restart
    for (int i = 1; i <= 10; ++i) vIfantTracking(-1, EyeMovementSmoothPursuit, {true, {-0.01f, 0.0f}, 5});
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(vIfantTracking(-1, EyeMovementFixation, along));
    EXPECT_EQ(trackingCount, 0);
    // Too slow along the line counts as off the line; the wrong way breaks it.
    EXPECT_FALSE(vIfantTracking(-1, EyeMovementSmoothPursuit, {true, {-0.001f, 0.0f}, 5}));
    EXPECT_EQ(trackingCount, 0);
    vIfantTracking(-1, EyeMovementSmoothPursuit, {true, {-0.01f, 0.0f}, 5});
    EXPECT_EQ(trackingCount, 1);
    vIfantTracking(-1, EyeMovementSmoothPursuit, along);
    EXPECT_EQ(trackingCount, 0);
}
