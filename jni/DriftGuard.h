// DriftGuard: checks, now and then, that a running track is still on the eyes.
//
// WHAT THIS OBJECT REPRESENTS
//   The tracker moves both eye strips by one common offset and searches the
//   irises only inside boxes hung from the strips; the validator ends a track
//   only when both eyes keep being lost. A strip that slid onto a brow or a
//   lid can therefore go on being reported as tracked: the eye search there
//   sees a "closed" eye, which the validator counts as good. The guard looks
//   at the face again, independently of the track: on a kept tracked frame
//   that is due (below) it runs the face search of whole-frame detection
//   (the same cascades, enhancement and eye strips), and on the next kept
//   tracked frame the detection-time iris search in those strips. When that
//   finds both irises, as a plausible pair, or one iris alone, and a tracked
//   iris lies farther than kMaxOffsetShare of the detected interocular
//   distance from its detected one, the guard's verdict ends the track. When
//   it finds no face, no iris or an implausible pair (eyes closed on purpose,
//   a turned head, a poor frame), the track goes on: only evidence ends it,
//   and the next check comes a blink's length later (so does the next one
//   after a check that could judge one eye only).
//
//   A check is due every kCheckIntervalFrames tracked frames, and early, once
//   kLongestBlinkFrames frames have passed since the last check, when an eye
//   in use has been lost or closed for more than kLongestBlinkFrames frames
//   while the eye pair's blink state said no blink (state 0).
//
// COST
//   The two halves of a check go to two consecutive tracked frames, so that
//   no tracked frame does more than a detection frame: the first converts
//   the whole frame to grey at detection size and runs the cascades (what a
//   detection frame does before its iris search), the second runs the two
//   accurate iris searches in the found strips (less than a detection frame
//   does after its cascades). Over a second of tracking that is one cascade
//   run and one iris-search pair; the other tracked frames pay nothing.
//
// STATE
//   The counts since construction, the frames since the last check, the
//   per-eye run of unexplained closed frames, and the strips of a started
//   check. Its own eyelid filters (Blinker) and edge-point lists, so that a
//   check changes nothing the track or the next detection reads. The frame
//   store and the cascades (owned by the pipeline's face detection, only
//   read) are borrowed.
//
// THREAD SAFETY
//   Frame thread only, inside a processing call; no locks.
#pragma once

#include "Blinker.h"
#include "faceDetection.h"
#include "global.h"

#include <opencv2/core.hpp>

#include <vector>

class Serializer;


class DriftGuard {
public:
    // One second of a camera at 30 frames per second, the usual rate of a
    // webcam or a phone's front camera: a track that slid off the eyes is
    // reported at most about this long before a check ends it.
    static constexpr int kCheckIntervalFrames = 30;
    // A blink closes the eye for 100 to 400 ms: 12 frames at 30 frames per
    // second. An eye lost or closed for longer while the blink state says no
    // blink is more likely a strip off its eye than a closed eye.
    static constexpr int kLongestBlinkFrames = 12;
    // About one iris radius: a human iris is about 11.7 mm across and the
    // eyes about 63 mm apart, so its radius is 0.093 of the interocular
    // distance. A tracked centre farther than this from the detected one is
    // off the iris.
    static constexpr float kMaxOffsetShare = 0.10f;

    enum class Verdict { Keep, End };

    using Counts = DriftGuardCounts;

    // The fresh detection of a completed check, in oriented-frame pixels.
    struct Detection {
        bool found{};       // at least one iris in use found (both: as a plausible pair)
        bool leftFound{};
        bool rightFound{};
        KVPoint_<float> left{-1.0f, -1.0f};
        KVPoint_<float> right{-1.0f, -1.0f};
        float eyeDistance{};  // of the found pair; with one iris, the one the face's strips were laid out for
    };

    // Borrows the frame store and the face detection's cascades (either may be
    // null: no check then finds anything).
    DriftGuard(Serializer* store, FaceDetection* detection);
    DriftGuard(const DriftGuard&) = delete;
    DriftGuard& operator=(const DriftGuard&) = delete;

    // A new track starts: the schedule and the closed-eye runs begin again; a
    // half-done check is dropped.
    void startTrack();

    // One tracked frame the driver is about to deliver (not lost), after the
    // tracker and the validator. Runs the due half of a check on the frame
    // store's current frame and says whether the track must end here.
    Verdict review(const TLUpdate& tl, IrisTrackingMode mode);

    const Counts& counts() const { return counts_; }
    // The detection of the last completed check (found false before one).
    const Detection& lastDetection() const { return last_; }

    // --- Steps, exposed for tests with plain numbers -------------------------------

    // True when an eye with this status counts as not seen: lost (-1) or
    // closed (0).
    static bool eyeNotSeen(int status) { return status <= 0; }
    // Whether the tracked irises agree with a detection: every eye in use
    // that detection found has a tracked position (x >= 0) within
    // kMaxOffsetShare of the detection's eye distance from its detected
    // centre. A detection that found nothing agrees (it is no evidence).
    static bool agrees(const Detection& d, KVPoint_<float> trackedLeft, KVPoint_<float> trackedRight,
                       IrisTrackingMode mode);

private:
    bool due(const TLUpdate& tl, IrisTrackingMode mode);
    void noEvidence();
    bool findFace();
    Detection findIrises(IrisTrackingMode mode);

    Serializer* store_ = nullptr;
    FaceDetection* detection_ = nullptr;
    Blinker blinker_;
    std::vector<cv::Point_<float>> leftEdges_;
    std::vector<cv::Point_<float>> rightEdges_;
    Counts counts_;
    Detection last_;
    int framesSinceCheck_ = 0;
    int leftNotSeen_ = 0;
    int rightNotSeen_ = 0;
    bool pending_ = false;  // the face half ran on the previous kept frame
    FaceCandidate candidate_;
};
