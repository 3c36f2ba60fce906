// The result record and its filling from the three per-frame updates.
#include "QPEX.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Inputs with a distinct non-zero value in every field the filling reads, so
// that a field copied from the wrong source or not at all shows.
struct Inputs {
    // Tracker source: the filling copies its iris size, nose points and blink state whatever the
    // mask.
    TLUpdate tl;
    // Interpreter source: every gated group and most of the always-copied fields come from here.
    ILUpdate il;
    FNupdate fn;
};

// The two coordinates differ by half, so a copy that swaps x and y shows, e.g. pt(8) is (8, 8.5).
KVPoint_<float> pt(float base) { return KVPoint_<float>(base, base + 0.5f); }
// The ends are one apart, e.g. strip(12) is ((12, 12.5), (13, 13.5)); that is why the strip bases
// below step by 2, keeping every point distinct.
KVStrip strip(float base) { return KVStrip{pt(base), pt(base + 1)}; }

// Each call to pt or strip gets a base no other field uses, so a result field that matches its
// source can only have come from that source.
Inputs makeInputs() {
    Inputs in;
    in.tl.irisSize = 23.5f;
    in.tl.nose.position = pt(300);
    in.tl.nose.relativePosition = pt(301);
    in.tl.blink = BlinkRecord{3, 0.75f, 12, 9};

    ILUpdate& il = in.il;
    il.cursor = pt(1);
    il.joystick = KVPoint3D_<float>(2, 3, 4);
    il.auxVector = KVPoint3D_<float>(5, 6, 7);
    il.leftIris = pt(8);
    il.rightIris = pt(9);
    il.leftIrisPosition = pt(10);
    il.rightIrisPosition = pt(11);
    il.bothStripsOnDisplay = strip(12);
    il.leftStripOnDisplay = strip(14);
    il.rightStripOnDisplay = strip(16);
    il.leftPointOfGaze = pt(18);
    il.rightPointOfGaze = pt(19);
    il.pointOfGaze = pt(20);
    il.leftIrisMovementCm = pt(21);
    il.rightIrisMovementCm = pt(22);
    il.leftIrisMovementChange = pt(23);
    il.rightIrisMovementChange = pt(24);
    il.leftReferenceOnDisplay = pt(25);
    il.rightReferenceOnDisplay = pt(26);
    // The codes take 27 to 30, so the next base is 31.
    for (int i = 0; i < 4; ++i) il.interpreterCodes[i] = 27 + i;
    il.auxPoint = pt(31);
    il.headAngles = Vertex3D{0.1, 0.2, -0.3};
    il.interest = 32;
    il.eyeDistanceCm = 6.4f;
    il.headCentre = pt(33);
    il.headMovement = pt(34);
    il.leftUpperLidOnDisplay = pt(35);
    il.rightUpperLidOnDisplay = pt(36);
    il.leftLowerLidOnDisplay = pt(37);
    il.rightLowerLidOnDisplay = pt(38);
    il.irisMovementOnScreen = pt(39);
    // This record differs from the tracker's BlinkRecord{3, ...}, so the checks can tell which
    // source the result's blink state and blink record came from.
    il.blink = BlinkRecord{1, 88.5f, 7, 5};
    il.saccadeWindowComplete = 1;
    il.saccadicSum = 40;
    il.fixationCount = 41;
    il.saccadeGoodFrames = 42;
    // The fraction is exact in a double, so the equality checks on the saccade time hold.
    il.saccadeTime = 123456.25;
    il.saccadicMark = 43;
    il.currentMark = 44;
    il.leftIrisStatus = 3;
    // The iris-on-display check requires this status to equal QPEXIrisLost, so the right eye
    // counts as lost throughout.
    il.rightIrisStatus = -1;
    il.leftTrackingLevel = KVPoint_<float>(2, 2);
    il.rightTrackingLevel = KVPoint_<float>(1, 1);

    FNupdate& fn = in.fn;
    // Movement, level and mark, each compared on its own in expectAlwaysCopied.
    fn.gazeMovement = KVGazeMovementData{pt(45), 0.5f, true};
    fn.gazeScale = 46;
    fn.eyeMovement.type = EyeMovementSaccade;
    fn.eyeMovement.code = 47;
    fn.eyeMovement.direction = pt(48);
    fn.eyeMovement.saccadeAmplitude = 0.875;
    fn.eyeMovement.smooth = SmoothInfo{true, pt(49), 6};
    fn.eyeMovement.sameDirectionX = true;
    fn.eyeMovement.sameDirectionY = true;
    fn.pointOfGaze = KVPointOfGaze{pt(50), pt(51)};
    fn.stabilityQuality = KVLeftRight{97.5f, 88.0f};
    return in;
}

// Strips and blink records are compared field by field through these helpers.
bool sameStrip(const KVStrip& a, const KVStrip& b) { return a.first == b.first && a.second == b.second; }
bool sameBlink(const BlinkRecord& a, const BlinkRecord& b) {
    return a.blinkState == b.blinkState && a.blinkMeasure == b.blinkMeasure &&
           a.blinkFrames == b.blinkFrames && a.blinkCounter == b.blinkCounter;
}

// One group of result fields: whether it holds the source's values, and
// whether it still holds the fresh record's zeros.
struct Group {
    std::string name;
    // A group is wanted when the mask shares any bit with this, e.g. the head centre's 0x800 |
    // 0x20000 is wanted under 0x800 alone or 0x20000 alone.
    int bits;  // copied when any of these bits is set
    // True when every field of the group equals its source value in the inputs.
    std::function<bool(const QPEXResult&, const Inputs&)> copied;
    // True when every field of the group still holds the default-constructed value of a fresh
    // record.
    std::function<bool(const QPEXResult&)> zero;
};

// A default-constructed point, taken as the value a fresh QPEXResult's points hold.
const KVPoint_<float> kZero;

// The table the mask test walks: each entry pairs the bits that gate a group with its copied and
// zero checks.
std::vector<Group> gatedGroups() {
    return {
        {"joystick", 0x2,
         [](const QPEXResult& r, const Inputs& in) { return r.joystick == in.il.joystick; },
         [](const QPEXResult& r) { return r.joystick == KVPoint3D_<float>(); }},
        {"cursor", 0x40,
         [](const QPEXResult& r, const Inputs& in) { return r.cursor == in.il.cursor; },
         [](const QPEXResult& r) { return r.cursor == kZero; }},
        {"points of gaze", 0x4,
         [](const QPEXResult& r, const Inputs& in) {
             return r.pointOfGaze == in.il.pointOfGaze && r.leftPointOfGaze == in.il.leftPointOfGaze &&
                    r.rightPointOfGaze == in.il.rightPointOfGaze;
         },
         [](const QPEXResult& r) {
             return r.pointOfGaze == kZero && r.leftPointOfGaze == kZero && r.rightPointOfGaze == kZero;
         }},
        {"iris on the display", 0x20,
         [](const QPEXResult& r, const Inputs& in) {
             // The inputs' right eye is lost: its point is the no-eye marker.
             const KVPoint_<float> noEye(kQPEXNoEye, kQPEXNoEye);
             // The right eye's status is lost, so its point must be the no-eye marker rather than
             // the interpreter's pt(9), while the left eye keeps pt(8).
             return r.leftIris == in.il.leftIris && in.il.rightIrisStatus == QPEXIrisLost && r.rightIris == noEye;
         },
         [](const QPEXResult& r) { return r.leftIris == kZero && r.rightIris == kZero; }},
        {"strips on the display", 0x200,
         [](const QPEXResult& r, const Inputs& in) {
             return sameStrip(r.bothStripsOnDisplay, in.il.bothStripsOnDisplay) &&
                    sameStrip(r.leftStripOnDisplay, in.il.leftStripOnDisplay) &&
                    sameStrip(r.rightStripOnDisplay, in.il.rightStripOnDisplay);
         },
         [](const QPEXResult& r) {
             // A default-constructed strip stands for the fresh record's zero.
             const KVStrip z;
             return sameStrip(r.bothStripsOnDisplay, z) && sameStrip(r.leftStripOnDisplay, z) &&
                    sameStrip(r.rightStripOnDisplay, z);
         }},
        {"iris movement", 0x800,
         [](const QPEXResult& r, const Inputs& in) {
             return r.leftIrisMovementCm == in.il.leftIrisMovementCm &&
                    r.rightIrisMovementCm == in.il.rightIrisMovementCm &&
                    r.leftIrisMovementChange == in.il.leftIrisMovementChange &&
                    r.rightIrisMovementChange == in.il.rightIrisMovementChange &&
                    r.irisMovementOnScreen == in.il.irisMovementOnScreen;
         },
         [](const QPEXResult& r) {
             return r.leftIrisMovementCm == kZero && r.rightIrisMovementCm == kZero &&
                    r.leftIrisMovementChange == kZero && r.rightIrisMovementChange == kZero &&
                    r.irisMovementOnScreen == kZero;
         }},
        {"head centre", 0x800 | 0x20000,
         [](const QPEXResult& r, const Inputs& in) { return r.headCentre == in.il.headCentre; },
         [](const QPEXResult& r) { return r.headCentre == kZero; }},
        {"eye distance", 0x2000,
         [](const QPEXResult& r, const Inputs& in) { return r.eyeDistanceCm == in.il.eyeDistanceCm; },
         [](const QPEXResult& r) { return r.eyeDistanceCm == 0.0f; }},
        {"saccades", 0x4000,
         [](const QPEXResult& r, const Inputs& in) {
             return r.saccadeWindowComplete == in.il.saccadeWindowComplete &&
                    r.saccadicSum == in.il.saccadicSum && r.fixationCount == in.il.fixationCount &&
                    r.saccadeGoodFrames == in.il.saccadeGoodFrames &&
                    r.currentMark == in.il.currentMark && r.saccadeTime == in.il.saccadeTime;
         },
         [](const QPEXResult& r) {
             return r.saccadeWindowComplete == 0 && r.saccadicSum == 0.0f && r.fixationCount == 0.0f &&
                    r.saccadeGoodFrames == 0 && r.currentMark == 0.0f && r.saccadeTime == 0.0;
         }},
        {"head movement", 0x10000,
         [](const QPEXResult& r, const Inputs& in) { return r.headMovement == in.il.headMovement; },
         [](const QPEXResult& r) { return r.headMovement == kZero; }},
    };
}

// The fields copied whatever the bits.
void expectAlwaysCopied(const QPEXResult& r, const Inputs& in, const std::string& why) {
    // Tracker fields first, then the interpreter's, then the eye-movement, stability and
    // gaze-movement fields from the third update.
    const ILUpdate& il = in.il;
    EXPECT_EQ(r.irisSize, in.tl.irisSize) << why;
    EXPECT_EQ(r.nose.position, in.tl.nose.position) << why;
    EXPECT_EQ(r.nose.relativePosition, in.tl.nose.relativePosition) << why;
    // The blink state is the tracker's (3) while the blink record is the interpreter's (state 1),
    // so a swap of sources fails one of the two checks.
    EXPECT_EQ(r.blinkState, in.tl.blink.blinkState) << why << ": the eye pair's blink state";
    EXPECT_TRUE(sameBlink(r.blink, il.blink)) << why << ": the blink record is the interpreter's";
    EXPECT_EQ(r.leftUpperLidOnDisplay, il.leftUpperLidOnDisplay) << why;
    EXPECT_EQ(r.rightUpperLidOnDisplay, il.rightUpperLidOnDisplay) << why;
    EXPECT_EQ(r.leftLowerLidOnDisplay, il.leftLowerLidOnDisplay) << why;
    EXPECT_EQ(r.rightLowerLidOnDisplay, il.rightLowerLidOnDisplay) << why;
    EXPECT_EQ(r.headAngles.x, il.headAngles.x) << why;
    EXPECT_EQ(r.headAngles.z, il.headAngles.z) << why;
    EXPECT_EQ(r.auxVector, il.auxVector) << why;
    EXPECT_EQ(r.auxPoint, il.auxPoint) << why;
    EXPECT_EQ(r.leftIrisStatus, il.leftIrisStatus) << why;
    EXPECT_EQ(r.rightIrisStatus, il.rightIrisStatus) << why;
    EXPECT_EQ(r.leftTrackingLevel, il.leftTrackingLevel) << why;
    EXPECT_EQ(r.rightTrackingLevel, il.rightTrackingLevel) << why;
    EXPECT_EQ(r.leftReferenceOnDisplay, il.leftReferenceOnDisplay) << why;
    EXPECT_EQ(r.rightReferenceOnDisplay, il.rightReferenceOnDisplay) << why;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.interpreterCodes[i], il.interpreterCodes[i]) << why;
    EXPECT_EQ(r.leftIrisPosition, il.leftIrisPosition) << why;
    EXPECT_EQ(r.rightIrisPosition, il.rightIrisPosition) << why;

    // The eye-movement fields are flattened into separate result fields.
    const EyeMovementTypeInfo& em = in.fn.eyeMovement;
    EXPECT_EQ(r.eyeMovementType, em.type) << why;
    EXPECT_EQ(r.eyeMovementCode, em.code) << why;
    EXPECT_EQ(r.eyeMovementDirection, em.direction) << why;
    EXPECT_EQ(r.saccadeAmplitude, em.saccadeAmplitude) << why;
    EXPECT_EQ(r.smooth.detected, em.smooth.detected) << why;
    EXPECT_EQ(r.smooth.movement, em.smooth.movement) << why;
    EXPECT_EQ(r.smooth.frames, em.smooth.frames) << why;
    EXPECT_EQ(r.sameDirectionX, em.sameDirectionX) << why;
    EXPECT_EQ(r.sameDirectionY, em.sameDirectionY) << why;
    EXPECT_EQ(r.stabilityQuality.left, in.fn.stabilityQuality.left) << why;
    EXPECT_EQ(r.stabilityQuality.right, in.fn.stabilityQuality.right) << why;
    EXPECT_EQ(r.gazeMovement.movement, in.fn.gazeMovement.movement) << why;
    EXPECT_EQ(r.gazeMovement.level, in.fn.gazeMovement.level) << why;
    EXPECT_EQ(r.gazeMovement.marked, in.fn.gazeMovement.marked) << why;
}

// Fields nothing in the core fills: the host-control block, the spares and
// the finalizer's point of gaze.
void expectNeverFilled(const QPEXUpdate& u, const std::string& why) {
    // These checks only hold on a freshly constructed update, since
    // UngatedFieldsKeepWhatTheRecordHeld shows the filling leaves such fields as they were.
    const QPEXResult& r = u.result;
    EXPECT_EQ(r.absolutePosition, kZero) << why;
    EXPECT_EQ(r.controlPoint, kZero) << why;
    EXPECT_EQ(r.hostJoystick, kZero) << why;
    EXPECT_EQ(r.hostCursor, kZero) << why;
    for (int v : r.directions) EXPECT_EQ(v, 0) << why;
    for (int v : r.gestureCodes) EXPECT_EQ(v, 0) << why;
    for (int v : r.controlCodes) EXPECT_EQ(v, 0) << why;
    EXPECT_EQ(r.controlCode, 0) << why;
    EXPECT_EQ(r.spareValue, 0.0f) << why;
    EXPECT_EQ(r.spareFloat, 0.0f) << why;
    EXPECT_EQ(r.newPointOfGaze.left, kZero) << why;
    EXPECT_EQ(r.newPointOfGaze.right, kZero) << why;
    EXPECT_FALSE(r.flicker) << why;
    EXPECT_EQ(r.attention, 0) << why;
    // The update's own header and state fields are also left at a fresh update's values.
    EXPECT_EQ(u.header, 0) << why;
    EXPECT_EQ(u.processState, QPEXStateStopped) << why;
    EXPECT_EQ(u.statusChange, QPEXStatusNone) << why;
    EXPECT_EQ(u.orientation, 0) << why;
}

// The filling reads the global mask _typeOfInterpretation; the fixture saves and restores it so
// one test's mask does not carry into later tests.
class ResultFillingTest : public ::testing::Test {
protected:
    void SetUp() override { savedMask_ = _typeOfInterpretation; }
    void TearDown() override { _typeOfInterpretation = savedMask_; }

    // The mask must be set before the call because the filling reads it; each call fills a fresh
    // update, so every unset field starts at its default.
    static QPEXUpdate fill(int mask, const Inputs& in) {
        _typeOfInterpretation = mask;
        QPEXUpdate u;
        getInterpretationValues(in.tl, in.il, in.fn, &u);
        return u;
    }

private:
    int savedMask_ = 0;
};

// For every mask, the always-copied fields must be copied, the never-filled fields must stay at
// their fresh values, and each gated group must be copied or stay zero according to its bits.
TEST_F(ResultFillingTest, EachGroupIsCopiedExactlyWhenItsBitIsSet) {
    const Inputs in = makeInputs();
    // Each mask carries a label that is added to every failure message, so a failure names the
    // case.
    const struct {
        const char* why;
        int mask;
    } masks[] = {
        {"no bits", 0},
        {"only the bit set at start-up", 0x200},
        {"joystick", 0x2},
        {"cursor", 0x40},
        {"gaze", 0x4},
        {"eye position", 0x20},
        {"iris movement (also the head centre)", 0x800},
        {"eye distance", 0x2000},
        {"saccades", 0x4000},
        {"head movement", 0x10000},
        {"head centre alone", 0x20000},
        {"interest gates nothing here", 0x1000},
        {"blink gates nothing here", 0x40000},
        {"a typical host", 0x200 | 0x800 | 0x2000 | 0x20000},
        {"every bit", -1},
    };
    const std::vector<Group> groups = gatedGroups();
    for (const auto& m : masks) {
        // Each mask gets its own fresh update, so a group copied under an earlier mask cannot make
        // a later zero check pass.
        const QPEXUpdate u = fill(m.mask, in);
        expectAlwaysCopied(u.result, in, m.why);
        expectNeverFilled(u, m.why);
        for (const Group& g : groups) {
            // E.g. mask 0x800 & 0x20800 is nonzero, so the head centre is wanted; 0x1000 and
            // 0x40000 share no bit with any group, so every group must stay zero; -1 sets all
            // bits, so every group must be copied.
            const bool wanted = (m.mask & g.bits) != 0;
            if (wanted) {
                EXPECT_TRUE(g.copied(u.result, in)) << m.why << ": " << g.name << " not copied";
            } else {
                EXPECT_TRUE(g.zero(u.result)) << m.why << ": " << g.name << " copied without its bit";
            }
        }
    }
}

// With the window incomplete, only the saccade time is held back, and the rest of the saccade
// group is still copied under 0x4000.
TEST_F(ResultFillingTest, SaccadeTimeWaitsForACompleteWindow) {
    Inputs in = makeInputs();
    in.il.saccadeWindowComplete = 0;
    // 0x4000 is the saccade bit, the only group this case checks.
    const QPEXUpdate u = fill(0x4000, in);
    EXPECT_EQ(u.result.saccadeTime, 0.0);
    EXPECT_EQ(u.result.saccadicSum, in.il.saccadicSum) << "the rest of the group is copied";
    EXPECT_EQ(u.result.currentMark, in.il.currentMark);
}

// A lost eye's display point is the no-eye marker whatever the interpreter
// left there (without its iris mode it places no eye at all).
TEST_F(ResultFillingTest, ALostEyeIsTheNoEyeMarkerOnTheDisplay) {
    Inputs in = makeInputs();
    in.il.rightIrisStatus = QPEXIrisLost;
    const QPEXUpdate u = fill(0x20, in);
    EXPECT_EQ(u.result.rightIris, KVPoint_<float>(kQPEXNoEye, kQPEXNoEye));
    EXPECT_EQ(u.result.leftIris, in.il.leftIris) << "the eye not lost keeps its point";
    // 0x200 is the strips' bit, not the iris bit 0x20, so the right iris keeps the fresh zero
    // instead of the marker.
    EXPECT_EQ(fill(0x200, in).result.rightIris, kZero) << "without its bit the group stays zero";
}

TEST_F(ResultFillingTest, DetectionFrameCarriesNoEyePairBlinkState) {
    // The detection frame's tracker update has no blink block; the blink
    // record still comes from the interpreter's blink check.
    Inputs in = makeInputs();
    // A default BlinkRecord stands for a detection frame's tracker update, which carries no blink
    // block.
    in.tl.blink = BlinkRecord();
    const QPEXUpdate u = fill(0x200, in);
    EXPECT_EQ(u.result.blinkState, 0);
    EXPECT_TRUE(sameBlink(u.result.blink, in.il.blink));
}

// The record is preset with nonzero values; the filling must keep them, which shows that a missing
// bit means the field is not written, not that it is cleared.
TEST_F(ResultFillingTest, UngatedFieldsKeepWhatTheRecordHeld) {
    const Inputs in = makeInputs();
    _typeOfInterpretation = 0x200;
    QPEXUpdate u;
    // 0x200 does not include the cursor bit 0x40, so the cursor is not written and keeps this
    // preset value.
    u.result.cursor = KVPoint_<float>(-5, -5);
    u.result.flicker = true;
    u.result.attention = 2;
    // The process state is preset to show that the filling leaves the update's state fields alone
    // as well.
    u.processState = QPEXStateTracking;
    getInterpretationValues(in.tl, in.il, in.fn, &u);
    EXPECT_EQ(u.result.cursor, KVPoint_<float>(-5, -5));
    EXPECT_TRUE(u.result.flicker) << "the driver's own fields are left alone";
    EXPECT_EQ(u.result.attention, 2);
    EXPECT_EQ(u.processState, QPEXStateTracking);
}

TEST_F(ResultFillingTest, NullUpdateIsIgnored) {
    // Run apart, so that a crash fails this test instead of ending the run:
    // the call returns and the process goes on to exit normally.
    const Inputs in = makeInputs();
    // With every bit set, each gated group would be written if the call ignored the null pointer.
    _typeOfInterpretation = -1;
    // EXPECT_EXIT runs the statement in a child process; the explicit exit(0) gives the expected
    // exit code, and a crash or any other code fails the test.
    EXPECT_EXIT(
        {
            getInterpretationValues(in.tl, in.il, in.fn, nullptr);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
