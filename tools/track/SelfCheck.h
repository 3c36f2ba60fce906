// kvelta-track's self-check: how often the tracked irises are where a fresh
// whole-frame detection finds them, with no reference file.
//
// While kvelta-track plays a video through the core, a second process
// (kvelta-detect, from the same folder, with the same zoom and orientation)
// detects the face, eyes and irises on every N-th frame with a pipeline of its
// own. At the end the two are compared frame by frame, in pixels of the input
// frame: a sampled frame where detection found both irises "agrees" when the
// frame is tracked and both tracked irises lie within 0.10 of the detected
// interocular distance of the detected ones.
#pragma once

#include "TrackOptions.h"
#include "TrackRecord.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kvtrack {

// Detected irises of one sampled frame, input pixels; absent when detection
// found no pair.
struct DetectedPair {
    cv::Point2d left, right;
};

// Tracked irises of one sampled frame; absent when the frame was not tracked
// or lacks a position for an eye.
struct TrackedPair {
    bool tracked = false;
    std::optional<cv::Point2d> left, right;
};

struct SelfCheckFigures {
    long sampled = 0;         // sampled frames that both runs reached
    long detected = 0;        // of them, detection found both irises
    long detectedTracked = 0; // of those, the frame was tracked with both irises
    long agreeing = 0;        // of those, both within the limit
    long notTracked = 0;      // sampled frames not tracked
    std::vector<std::pair<long, double>> disagreements;  // frame, larger error (share of interocular)
    double agreement() const { return detectedTracked > 0 ? static_cast<double>(agreeing) / detectedTracked : 0.0; }
    double notTrackedShare() const { return sampled > 0 ? static_cast<double>(notTracked) / sampled : 0.0; }
};

// The agreement limit, a share of the detected interocular distance.
constexpr double kSelfCheckLimit = 0.10;

// Compares the sampled frames present in both maps.
SelfCheckFigures compareWithDetection(const std::map<long, TrackedPair>& tracked,
                                      const std::map<long, std::optional<DetectedPair>>& detected,
                                      double limit = kSelfCheckLimit);

// One detection line of kvelta-detect: its frame and the pair (absent when
// not found). False for a line that is no such object.
bool parseDetectionLine(const std::string& line, long& frame, std::optional<DetectedPair>& pair);

// The disagreeing frames a summary names; it counts the rest.
constexpr std::size_t kSelfCheckDisagreementsShown = 10;

// The two summary lines ("self-check ..." and the disagreeing frames: the
// first kSelfCheckDisagreementsShown and how many more).
std::string selfCheckSummary(const SelfCheckFigures& f, long every);

class SelfCheck {
public:
    // Starts kvelta-detect (found next to this program) on the input, on the
    // sampled frames before `maxFrames` when it is > 0 (the video must have
    // them: kvelta-detect refuses a frame it cannot read), else on the
    // sampled frames to the video's end, or, when `stopAt` is > 0, up to
    // frame `stopAt` (for a video not known to hold that many frames:
    // kvelta-detect is stopped once it has come that far). Throws
    // std::runtime_error when it cannot be started.
    SelfCheck(const TrackOptions& options, int orientation, long maxFrames, long stopAt = -1);
    ~SelfCheck();
    SelfCheck(const SelfCheck&) = delete;
    SelfCheck& operator=(const SelfCheck&) = delete;

    // Keeps the tracked irises of a sampled frame.
    void add(const FrameValues& v);
    // Reads the detections, waits for the process and compares. Throws
    // std::runtime_error when the detection process failed (a signal ended
    // it, or it exited with an error), with what it said (its standard error
    // is kept for that, not shown: a run stopped by a signal that reached
    // both says so in one line, the tool's), and when it ended without a
    // detection of a sampled frame the run tracked ("gave no detection of
    // frame 10, which the run tracked"), whatever its exit status.
    // `inputBad`: the run found the input bad (damaged, cut short), which
    // kvelta-detect says too, with exit status 1, after the lines of the
    // frames it read: that is no failure where it detected on every sampled
    // frame the run tracked.
    SelfCheckFigures finish(bool inputBad = false);

private:
    // ": " and the first line kvelta-detect wrote to its standard error
    // ("" when none).
    std::string detectorSaid() const;
    // The first sampled frame the run tracked that kvelta-detect was to
    // reach and `detected` lacks; -1 when it holds every one.
    long firstUndetected(const std::map<long, std::optional<DetectedPair>>& detected) const;

    long every_;
    long stopAt_ = -1;  // detections from this frame on are not needed (-1: all)
    std::map<long, TrackedPair> tracked_;
    FILE* out_ = nullptr;
    struct CloseFile {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, CloseFile> errors_;  // kvelta-detect's standard error (a member: closed on every way out)
    pid_t pid_ = -1;
};

}  // namespace kvtrack
