// Tracking validator: the sliding windows of bad frames and the loss rule.
#include "Validator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TLUpdate frame(int leftStatus, int rightStatus, int blinkState = 0) {
    TLUpdate u;
    u.leftIrisStatus = leftStatus;
    u.rightIrisStatus = rightStatus;
    u.blink.blinkState = blinkState;
    return u;
}

// The validator's windows are process-wide and survive VLreset; a reported
// loss empties them. Each test starts from empty windows by driving one loss.
class ValidatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        int calls = 0;
        while (VLanalyzeTrackerUpdate(frame(-1, -1), 0, TrackingBothPaired).lost == 0) {
            ASSERT_LT(++calls, VL_WINDOW) << "both eyes lost in every frame must end the track";
        }
        VLreset();
        ASSERT_EQ(VLgetBadCount(WhichEyeLeft), 0);
        ASSERT_EQ(VLgetBadCount(WhichEyeRight), 0);
    }

    // Feeds the frames; returns the 1-based index of every frame reported lost.
    static std::vector<int> run(const std::vector<TLUpdate>& frames, int badEyeState, IrisTrackingMode mode) {
        std::vector<int> losses;
        for (size_t i = 0; i < frames.size(); ++i) {
            const VLUpdate r = VLanalyzeTrackerUpdate(frames[i], badEyeState, mode);
            EXPECT_TRUE(r.lost == 0 || r.lost == 1);
            EXPECT_EQ(r.point, KVPoint_<float>());
            EXPECT_EQ(r.value, 0.0f);
            EXPECT_EQ(r.count, 0);
            if (r.lost == 1) losses.push_back(static_cast<int>(i) + 1);
        }
        return losses;
    }

    static std::vector<TLUpdate> repeat(const TLUpdate& u, int n) { return std::vector<TLUpdate>(static_cast<size_t>(n), u); }
    static std::vector<TLUpdate> concat(std::vector<TLUpdate> a, const std::vector<TLUpdate>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

// Which frames report a loss, for whole sequences of frames.
TEST_F(ValidatorTest, LossRuleOverFrameSequences) {
    struct Case {
        std::string name;
        std::vector<TLUpdate> frames;
        int badEyeState;
        IrisTrackingMode mode;
        std::vector<int> losses;
    };
    const TLUpdate bothLost = frame(-1, -1);
    const TLUpdate found = frame(3, 2);
    const std::vector<Case> cases = {
        {"both eyes lost, both tracked: 15 bad frames", repeat(bothLost, 40), 0, TrackingBothPaired, {15, 30}},
        {"both eyes lost, tracked separately", repeat(bothLost, 16), 0, TrackingBothSeparate, {15}},
        {"left eye only: 20 bad frames of both eyes", repeat(bothLost, 40), 0, TrackingLeftOnly, {20, 40}},
        {"right eye only", repeat(bothLost, 20), 0, TrackingRightOnly, {20}},
        {"bad-eye state raises the limit", repeat(bothLost, 20), 1, TrackingBothPaired, {20}},
        {"one eye lost for good never ends the track", repeat(frame(-1, 3), 100), 0, TrackingBothPaired, {}},
        {"the other eye lost for good", repeat(frame(2, -1), 100), 0, TrackingLeftOnly, {}},
        {"closed eyes are good frames", repeat(frame(0, 0), 60), 0, TrackingBothPaired, {}},
        {"lost during a blink start", repeat(frame(-1, -1, 1), 60), 0, TrackingBothPaired, {}},
        {"lost during a blink", repeat(frame(-1, -1, 2), 60), 0, TrackingBothPaired, {}},
        {"lost at a blink end", repeat(frame(-1, -1, 3), 60), 0, TrackingBothPaired, {}},
        {"lost while closed for long", repeat(frame(-1, -1, 4), 60), 0, TrackingBothPaired, {}},
        // The left window fills first; the loss comes with the right eye's 15th.
        {"the second eye's 15th bad frame ends the track",
         concat(repeat(frame(-1, 3), 15), repeat(bothLost, 15)), 0, TrackingBothPaired, {30}},
        // 14 bad then 11 good fill the window; each later bad frame first
        // pushes out an old bad one, so the 15th bad frame in the window comes
        // only once the good frames are being pushed out.
        {"bad frames leave the window after 25 frames",
         concat(concat(repeat(bothLost, 14), repeat(found, 11)), repeat(bothLost, 15)), 0, TrackingBothPaired, {40}},
        {"14 bad in any 25 frames never ends the track",
         concat(concat(concat(repeat(bothLost, 14), repeat(found, 11)), repeat(bothLost, 14)), repeat(found, 11)), 0,
         TrackingBothPaired, {}},
        // Alternating eyes: each window holds only half the bad frames.
        {"eyes lost in turn", [&] {
             std::vector<TLUpdate> v;
             for (int i = 0; i < 60; ++i) v.push_back(i % 2 ? frame(-1, 3) : frame(3, -1));
             return v;
         }(), 0, TrackingBothPaired, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.frames, c.badEyeState, c.mode), c.losses);
        SetUp();  // the next case starts from empty windows
    }
}

// VLreset restarts the call count but keeps the windows: a track that ends
// shortly after a restart ends on the bad frames of the previous track too.
TEST_F(ValidatorTest, ResetKeepsTheWindowsAndRestartsTheCount) {
    EXPECT_TRUE(run(repeat(frame(-1, -1), 10), 0, TrackingBothPaired).empty());
    EXPECT_EQ(VLgetAnalyzeCount(), 10);
    EXPECT_EQ(VLgetBadCount(WhichEyeLeft), 10);
    VLreset();
    EXPECT_EQ(VLgetAnalyzeCount(), 0);
    EXPECT_EQ(VLgetBadCount(WhichEyeLeft), 10);
    EXPECT_EQ(VLgetBadCount(WhichEyeRight), 10);
    EXPECT_EQ(run(repeat(frame(-1, -1), 5), 0, TrackingBothPaired), std::vector<int>{5});
    EXPECT_EQ(VLgetAnalyzeCount(), 5);
}

// A reported loss empties both windows, also the one of an eye that had
// more bad frames than the other.
TEST_F(ValidatorTest, LossEmptiesBothWindows) {
    run(repeat(frame(-1, 3), 10), 0, TrackingBothPaired);
    EXPECT_EQ(run(repeat(frame(-1, -1), 15), 0, TrackingBothPaired), std::vector<int>{15});
    EXPECT_EQ(VLgetBadCount(WhichEyeLeft), 0);
    EXPECT_EQ(VLgetBadCount(WhichEyeRight), 0);
    // The next loss needs 15 new bad frames of both eyes.
    EXPECT_EQ(run(repeat(frame(-1, -1), 15), 0, TrackingBothPaired), std::vector<int>{15});
}

}  // namespace
