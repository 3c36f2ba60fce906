// statCollector: detections, losses and sub-sessions.
#include "statCollector.h"

#include "ForcedLoss.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace {

// Collects detection and loss records across sessions. statEnd returns a copy, and only
// statClearData empties the record lists.
KVStat statInf;
// Index of the detection record being filled. Each loss moves it to the next index; statInit and
// statEnd set it back to 0.
std::size_t _counter = 0;
// Counts statCountDetect calls since the last detection; statDetect moves the count into the
// record and zeroes it.
int amount_of_detection_attempts = 0;
float trackTimeStart = 0.0f;
bool wasDetection = false;
bool subSectionIsOpen = false;
bool _isFrameUnStable = false;
bool _isGyroUnStable = false;
int subSessionCount = 0;
std::string _sub_session_start_date = "0";
std::string _sub_session_end_date = "0";

// The record at _counter, created (with any missing before it) when absent.
detection& currentRecord() {
    // Example: _counter 3 with one record grows the list to four, with records 1 to 3
    // default-constructed.
    if (statInf.detections.size() <= _counter) statInf.detections.resize(_counter + 1);
    return statInf.detections[_counter];
}

}  // namespace

// Seconds wrap modulo 2^20. Just below the wrap a float resolves only steps of 1/16 s.
float statCurrentTime() {
    using namespace std::chrono;
    const auto now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    const long long seconds = (now / 1000) % (1LL << 20);
    const long long millis = now % 1000;
    return static_cast<float>(seconds * 1000 + millis) / 1000.0f;
}

// The arguments are ignored. Detections, losses and the attempt count are kept.
void statInit(FSize, FSize, int) {
    _counter = 0;
    _isFrameUnStable = false;
    _isGyroUnStable = false;
}

int statCountDetect() { return ++amount_of_detection_attempts; }

void statDetect(const char* label, int v1, int v2, int v3, int v4, int v5, float v6, int v7, int v8, int v9,
                int v10, float v11, float v12, int v13, int v14, int v15, int v16) {
    // A record whose detection is still open is filled again. Example: an empty list appends
    // record 0; after its loss _counter is 1, so the next detection appends record 1.
    const bool isLast = !statInf.detections.empty() && _counter == statInf.detections.size() - 1;
    if (!isLast) statInf.detections.emplace_back();
    detection& r = currentRecord();
    r.attempts = amount_of_detection_attempts;
    amount_of_detection_attempts = 0;
    r.detectLabel = label;
    const int ints1[5] = {v1, v2, v3, v4, v5};
    for (int i = 0; i < 5; ++i) r.detectInts1[i] = ints1[i];
    r.detectFloat1 = v6;
    const int ints2[4] = {v7, v8, v9, v10};
    for (int i = 0; i < 4; ++i) r.detectInts2[i] = ints2[i];
    r.detectFloats2[0] = v11;
    r.detectFloats2[1] = v12;
    const int ints3[4] = {v13, v14, v15, v16};
    for (int i = 0; i < 4; ++i) r.detectInts3[i] = ints3[i];
    r.subSession = subSessionCount;
    // Starts the tracking duration that statTrackLost measures.
    trackTimeStart = statCurrentTime();
    wasDetection = true;
}

void statTrackLost(const char* label, int frames, int value, const float values[16]) {
    detection& r = currentRecord();
    r.lossLabel = label;
    const float d = statCurrentTime() - trackTimeStart;
    // The clock wraps every 2^20 s and a loss can follow its detection within
    // a millisecond: no duration, no rate (rather than a division by zero).
    r.trackSeconds = (std::isfinite(d) && d > 0.0f) ? static_cast<int>(d) : 0;
    // Example: 300 frames over 10 s give 30.
    const float fps = d > 0.0f ? static_cast<float>(frames) / d : 0.0f;
    r.framesPerSecond = (std::isfinite(fps) && std::fabs(fps) < 2.0e9f) ? static_cast<int>(fps) : 0;
    r.lossValue = value;
    r.frameStable = _isFrameUnStable ? 0 : 1;
    r.deviceStable = _isGyroUnStable ? 0 : 1;
    for (int i = 0; i < 16; ++i) r.lossValues[i] = values != nullptr ? values[i] : 0.0f;
    // A loss is added to the list only while a sub-session is open, or when a sub-session stop
    // left one pending.
    if (subSectionIsOpen || statInf.lossPending != 0) {
        statInf.losses.push_back(r);
        statInf.outcome = 1;
        statInf.lossPending = 0;
    }
    wasDetection = false;
    // The next detection therefore gets a fresh record.
    _counter += 1;
}

// A repeated start is ignored, so each opening raises the count once; statDetect stamps records
// with this count.
void statStartSubSession() {
    if (subSectionIsOpen) return;
    subSectionIsOpen = true;
    subSessionCount += 1;
    _sub_session_start_date = currentDateTime();
}

void statStopSubSession() {
    if (!subSectionIsOpen) return;
    subSectionIsOpen = false;
    // Tracking is still running: a loss is requested through requestForcedLoss and marked pending,
    // so that the next statTrackLost is recorded even though the sub-session is closed.
    if (wasDetection) {
        requestForcedLoss();
        statInf.outcome = 0;
        statInf.lossPending = 1;
    } else if (!statInf.losses.empty()) {
        statInf.outcome = 1;
    }
    _sub_session_end_date = currentDateTime();
}

// Records are kept; only the index restarts.
KVStat statEnd() {
    _counter = 0;
    statInf.startDate = _sub_session_start_date;
    statInf.endDate = _sub_session_end_date;
    statInf.subSessionCount = subSessionCount;
    return statInf;
}

// The sub-session count, dates, attempt counter and _counter are left as they are.
void statClearData() {
    statInf.detections.clear();
    statInf.losses.clear();
    statInf.lossPending = 0;
    statInf.outcome = 0;
    _isFrameUnStable = false;
    _isGyroUnStable = false;
}

void setFrameNotStable() { _isFrameUnStable = true; }
void setDeviceNotStable() { _isGyroUnStable = true; }

std::string currentDateTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[80];
    // The format is year-month-day and the locale's time. If the result does not fit, strftime
    // returns 0 and the string is empty.
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %X", &local);
    return std::string(buffer, n);
}
