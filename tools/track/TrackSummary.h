// kvelta-track's running figures: the progress bar and the summary line.
#pragma once

#include "TrackRecord.h"

#include <string>
#include <vector>

namespace kvtrack {

class TrackStats {
public:
    void add(const FrameValues& v);

    long frames() const { return frames_; }
    long trackedFrames() const { return tracked_; }
    double trackedShare() const { return frames_ > 0 ? static_cast<double>(tracked_) / frames_ : 0.0; }
    long detections() const { return detections_; }          // successful detections
    long failedDetections() const { return failedDetections_; }
    long losses() const { return losses_; }                  // tracks that ended (lost or holding)
    // Tracks the core's drift guard ended (counted in losses); -1: the guard was off.
    void setGuardEndings(long n) { guardEndings_ = n; }
    long guardEndings() const { return guardEndings_; }
    // Median processing time inside the core of tracked frames and of
    // detection frames (successful or not); negative when there were none.
    double medianTrackedMs() const { return median(trackedMs_); }
    double medianDetectionMs() const { return median(detectionMs_); }

    // "4800 frames, tracked 97.5 %, 3 detections (1 failed), 2 losses (1 ended by the drift guard),
    //  median core time 0.91 ms tracked, 7.80 ms detection"; "(drift guard off)" when it was off.
    std::string summaryLine() const;

    static double median(std::vector<double> values);

private:
    long frames_ = 0;
    long tracked_ = 0;
    long detections_ = 0;
    long failedDetections_ = 0;
    long losses_ = 0;
    long guardEndings_ = 0;
    std::vector<double> trackedMs_;
    std::vector<double> detectionMs_;
};

// One progress line (no newline, starting with a carriage return): a bar and
// frames done of the total when the total is known, otherwise frames done and
// the input's time done (`doneMs`, where not negative); frames per second,
// share tracked.
std::string progressLine(long done, long total, double framesPerSecond, double trackedShare, int barWidth = 30,
                         double doneMs = -1);

}  // namespace kvtrack
