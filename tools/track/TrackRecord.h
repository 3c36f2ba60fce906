// One frame of kvelta-track's output, in pixels of the input frame, and its
// JSON line.
#pragma once

#include <kvelta/QPEX.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <optional>
#include <string>

namespace kvtrack {

// The core's processing states and status changes of a frame.
enum FrameState : int {
    StateStopped = QPEXStateStopped,
    StateDetection = QPEXStateDetect,
    StateTracked = QPEXStateTracking,
    StateHolding = QPEXStateHolding,
};
enum FrameStatus : int {
    StatusNone = QPEXStatusNone,
    StatusLost = QPEXStatusTrackingLost,
    StatusDetected = QPEXStatusEyesDetected,
    StatusDetectionFailed = QPEXStatusDetectionFailed,
};

struct IrisValue {
    cv::Point2d centre;
    double diameter = 0;
};

// One eye as kvelta-track reports it ("left" = the library's left eye, the
// person's own left eye).
struct EyeValue {
    std::optional<IrisValue> iris;  // absent when the core has no position for this eye
    cv::Rect2d strip;
    cv::Point2d corner;  // the inner-corner anchor
    int status = -1;     // -1 lost, 0 closed, 1 found, 2 fitted, 3 fitted and placed
    // The iris search found the eye on this frame (status 1..3). False: the
    // iris position, if any, is the tracker's estimate, not a measurement.
    bool found = false;
};

struct AlertCodes {
    int detect = 0;
    int track = 0;
    int lost = 0;
};

// The engine's control outputs of a frame (--controls): the joystick,
// cursor and directions as its display link filters them (one tick per
// frame), the gesture sent with this frame (0, 0 without one) and the
// absolute position of the head (cm, y up).
struct ControlValues {
    cv::Point joystick;   // -100..100
    cv::Point cursor;     // display points
    cv::Point directions;
    cv::Point gesture;    // -1, 0 or 1: left/right, down/up
    cv::Point2d absolutePosition;
};

struct FrameValues {
    long frame = 0;
    double timeMs = 0;
    cv::Size frameSize;  // the input frame's size, which its positions are pixels of
    int state = StateStopped;
    int status = StatusNone;
    double ms = 0;  // processing time of the frame inside the core

    // Present on frames that carry eye data (a successful detection, a
    // tracked frame, the first holding frame's repeated result).
    std::optional<EyeValue> left, right;
    std::optional<cv::Point2d> nose;
    std::optional<double> eyeDistanceCm;
    std::optional<int> blink;         // the eye pair's blink state (what a host is told of)
    std::optional<int> confirmedBlink;  // the interpreter's blink check: 1 on the frame it confirms a blink
    std::optional<int> movementType;  // 1 fixation, 2 smooth pursuit, 3 saccade, 4 undetermined
    std::optional<cv::Point2d> quality;  // per-eye stability quality in percent (left, right)
    std::optional<cv::Point2d> headMovement;  // cm since the detection, along the core's view (y up)
    std::optional<cv::Point2d> headCentre;    // the middle of the eye strips, input pixels
    std::optional<AlertCodes> alerts;
    // What the core's drift guard concluded on this frame, when a check ended
    // here: "agreed", "undecided" (no face or no plausible iris pair) or
    // "ended" (the track ended as a loss).
    std::optional<std::string> driftGuard;
    std::optional<ControlValues> controls;

    // Eyes found on this frame by detection or tracking (not a repeated result).
    bool tracked() const { return state == StateTracked || (state == StateDetection && status == StatusDetected); }
    std::optional<double> eyeDistancePx() const;
};

const char* stateName(int state);
const char* statusName(int status);
const char* movementTypeName(int type);  // null for a value outside 1..4

// The frame's JSON object: frame, time_ms, state, status, left_iris and
// right_iris (x, y, diameter, found), eye_distance_px, eye_distance_cm, blink, confirmed_blink, movement_type,
// quality, head_movement, head_centre, alerts (when `withAlerts`), ms, and
// beside them tracked, state_name, status_name, frame_size, left_strip,
// right_strip, corners, nose, iris_status, drift_guard, and controls when the
// frame carries them. Values that do not exist on the frame are null.
nlohmann::ordered_json frameJson(const FrameValues& v, bool withAlerts);

// Rounds to hundredths (what the JSON prints).
double round2(double v);
// A number as every tool's JSON writes it: rounded to hundredths, null when
// it is not finite.
nlohmann::ordered_json jsonNumber(double v);

}  // namespace kvtrack
