// statCollector: the statistics collector.
//
// WHAT THIS MODULE REPRESENTS
//   Records, per detection and per tracking loss, the values its caller
//   passes, grouped into sub-sessions with start and end dates, and hands the
//   collection out as a KVStat. No stage of the core calls it: a host or a
//   debugging build feeds it from the detections and losses it sees.
//
// STATE
//   File-level: the collected KVStat, the index of the current record, the
//   detection attempts since the last detection, the start time of the
//   current track, the open / pending flags, the instability flags and the
//   two sub-session dates ("0" at load).
//
// THREAD SAFETY
//   None: call it from one thread. statStopSubSession raises the forced-loss
//   request (ForcedLoss.h), an atomic flag the driver reads.
#pragma once

#include "global.h"

#include <string>
#include <vector>

// One detection and the loss that ended its track.
struct detection {
    int subSession{};
    int attempts{};              // detection attempts counted since the previous detection
    const char* detectLabel{};   // stored as passed
    int detectInts1[5]{};        // statDetect's values 1..5
    float detectFloat1{};        // value 6
    int detectInts2[4]{};        // values 7..10
    float detectFloats2[2]{};    // values 11, 12
    int detectInts3[4]{};        // values 13..16
    const char* lossLabel{};     // stored as passed
    int trackSeconds{};
    int frameStable{};           // 0 or 1
    int deviceStable{};          // 0 or 1
    float lossValues[16]{};      // statTrackLost's values after its third argument
    int framesPerSecond{};
    int lossValue{};             // statTrackLost's third argument
};

struct KVStat {
    int outcome{};          // 1 once a loss was recorded; 0 after a sub-session ended on a detection
    int subSessionCount{};
    int lossPending{};      // the next loss is recorded even outside a sub-session
    std::string startDate;
    std::string endDate;
    std::vector<detection> detections;
    std::vector<detection> losses;
};

// Record index back to 0, instability flags cleared; the arguments are unused.
void statInit(FSize, FSize, int);
// Counts one detection attempt and returns the count.
int statCountDetect();
// Records a detection in the current record (a new one unless the current
// record is the last); starts the track's clock.
void statDetect(const char* label, int v1, int v2, int v3, int v4, int v5, float v6, int v7, int v8, int v9,
                int v10, float v11, float v12, int v13, int v14, int v15, int v16);
// Records the loss that ended the current track and moves to the next record;
// the record is also kept among the losses while a sub-session is open or a
// loss is pending.
void statTrackLost(const char* label, int frames, int value, const float values[16]);
void statStartSubSession();
// Ends the open sub-session; a track still running is ended (the forced-loss
// request) and its loss will be recorded.
void statStopSubSession();
// The collection with the dates and the sub-session count; the record index
// goes back to 0.
KVStat statEnd();
void statClearData();
void setFrameNotStable();
void setDeviceNotStable();
// Local time as "%Y-%m-%d %X".
std::string currentDateTime();
// The collector's clock, for track durations: (monotonic seconds mod 2^20) *
// 1000 + milliseconds, over 1000, in single precision. Monotonic, so a change
// of the wall clock during a track gives no negative or inflated duration.
float statCurrentTime();
