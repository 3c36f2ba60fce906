// The statistics collector: records per detection and loss, sub-sessions and
// the loss a sub-session's end forces.
#include "statCollector.h"

#include "ForcedLoss.h"

#include <gtest/gtest.h>

namespace {

void detectWith(const char* label, int first) {
    statDetect(label, first, 2, 3, 4, 5, 6.5f, 7, 8, 9, 10, 11.5f, 12.5f, 13, 14, 15, 16);
}

const float kLossValues[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class StatCollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        statEnd();
        statClearData();
        statInit(FSize{}, FSize{}, 0);
        forceLossRequested = false;
    }
};

TEST_F(StatCollectorTest, TwoDetectionsWithoutALossFillOneRecord) {
    statCountDetect();
    EXPECT_EQ(statCountDetect(), 2);
    detectWith("first", 1);
    detectWith("second", 100);
    KVStat s = statEnd();
    ASSERT_EQ(s.detections.size(), 1u);
    EXPECT_STREQ(s.detections[0].detectLabel, "second");
    EXPECT_EQ(s.detections[0].detectInts1[0], 100);
    EXPECT_EQ(s.detections[0].attempts, 0) << "the second detection counted no attempts";
    EXPECT_FLOAT_EQ(s.detections[0].detectFloats2[1], 12.5f);
}

TEST_F(StatCollectorTest, ALossClosesTheRecordAndIsKeptInsideASubSession) {
    statStartSubSession();
    statCountDetect();
    const float before = statCurrentTime();
    detectWith("face", 1);
    setDeviceNotStable();
    statTrackLost("lost", 30, 7, kLossValues);
    const float after = statCurrentTime();
    detectWith("again", 2);
    KVStat s = statEnd();
    ASSERT_EQ(s.detections.size(), 2u);
    EXPECT_EQ(s.detections[0].attempts, 1);
    EXPECT_STREQ(s.detections[0].lossLabel, "lost");
    EXPECT_EQ(s.detections[0].lossValue, 7);
    EXPECT_EQ(s.detections[0].frameStable, 1);
    EXPECT_EQ(s.detections[0].deviceStable, 0);
    EXPECT_FLOAT_EQ(s.detections[0].lossValues[15], 16.0f);
    // The track lasted from nothing up to (after - before) on the collector's
    // clock: no more whole seconds than that, and its 30 frames give a rate of
    // at least 30 over that time, or none when the clock did not tick between
    // the detection and the loss (not a division by zero). Readings that
    // straddle the clock's wrap (every 2^20 s) bound nothing.
    const float longest = after - before;
    const int rate = s.detections[0].framesPerSecond;
    EXPECT_GE(s.detections[0].trackSeconds, 0);
    if (longest >= 0.0f) {
        EXPECT_LE(s.detections[0].trackSeconds, static_cast<int>(longest));
        if (longest == 0.0f) {
            EXPECT_EQ(rate, 0) << "no tick, no rate";
        } else if (rate != 0) {
            EXPECT_GE(rate, static_cast<int>(30.0f / longest)) << "30 frames in at most " << longest << " s";
        }
    }
    ASSERT_EQ(s.losses.size(), 1u);
    EXPECT_EQ(s.outcome, 1);
    EXPECT_GE(s.subSessionCount, 1);
    EXPECT_NE(s.startDate, "0");
    statStopSubSession();
}

TEST_F(StatCollectorTest, EndingASubSessionDuringATrackForcesALossThatIsRecorded) {
    statStartSubSession();
    detectWith("face", 1);
    statStopSubSession();
    EXPECT_TRUE(forceLossRequested.load()) << "the running track is ended";
    KVStat s = statEnd();
    EXPECT_EQ(s.outcome, 0);
    EXPECT_EQ(s.lossPending, 1);
    EXPECT_NE(s.endDate, "0");
    // No sub-session is open, but the pending loss is still kept.
    statTrackLost("forced", 10, 1, nullptr);
    s = statEnd();
    EXPECT_EQ(s.losses.size(), 1u);
    EXPECT_EQ(s.lossPending, 0);
    forceLossRequested = false;
}

TEST_F(StatCollectorTest, ALossWithoutADetectionStaysInsideTheRecords) {
    statTrackLost("orphan", 10, 1, kLossValues);
    statTrackLost("orphan", 10, 1, kLossValues);
    const KVStat s = statEnd();
    EXPECT_EQ(s.detections.size(), 2u);
    EXPECT_EQ(currentDateTime().size(), 19u);
}

}  // namespace
