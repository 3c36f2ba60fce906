/*
 * Turns one frame's FrameValues into an ordered JSON object and gives names to the numeric state,
 * status and movement-type codes. Every number goes through jsonNumber, so it is rounded to
 * hundredths and becomes null when not finite. Every optional value goes through optionalJson, so
 * an absent value becomes null. As a result each key except alerts and controls appears on every
 * frame. Because the object is ordered_json, keys keep the order frameJson inserts them.
 */
#include "TrackRecord.h"

#include <cmath>

namespace kvtrack {

using json = nlohmann::ordered_json;

// Multiplies, rounds and divides back: 1.236 becomes 123.6, then 124, then 1.24. NaN and
// infinities are returned as they are.
double round2(double v) { return std::isfinite(v) ? std::round(v * 100.0) / 100.0 : v; }

// Non-finite values become JSON null instead of a number.
json jsonNumber(double v) { return std::isfinite(v) ? json(round2(v)) : json(nullptr); }

// Empty unless both eyes are present and both carry an iris. Otherwise it returns the Euclidean
// distance between the centres in input pixels: centres (100, 200) and (160, 280) are 60 and 80
// apart, giving 100.
std::optional<double> FrameValues::eyeDistancePx() const {
    if (!left || !right || !left->iris || !right->iris) return std::nullopt;
    return cv::norm(right->iris->centre - left->iris->centre);
}

// Any code outside the four states gives "unknown", never null.
const char* stateName(int state) {
    switch (state) {
    case StateStopped: return "stopped";
    case StateDetection: return "detection";
    case StateTracked: return "tracked";
    case StateHolding: return "holding";
    default: return "unknown";
    }
}

const char* statusName(int status) {
    switch (status) {
    case StatusNone: return "none";
    case StatusLost: return "lost";
    case StatusDetected: return "detected";
    case StatusDetectionFailed: return "detection_failed";
    default: return "unknown";
    }
}

// Unlike the other two name functions, this returns null for a value outside 1..4, and frameJson
// writes that as JSON null.
const char* movementTypeName(int type) {
    switch (type) {
    case 1: return "fixation";
    case 2: return "smooth_pursuit";
    case 3: return "saccade";
    case 4: return "undetermined";
    default: return nullptr;
    }
}

namespace {

json pointJson(const cv::Point2d& p) { return {{"x", jsonNumber(p.x)}, {"y", jsonNumber(p.y)}}; }

// Calls `convert` only when a value is present. A plain function such as jsonNumber works as well
// as a lambda.
template <typename T, typename F> json optionalJson(const std::optional<T>& v, F convert) {
    return v ? convert(*v) : json(nullptr);
}

// Null both for a missing eye and for an eye without an iris position. `found` separates a
// measured position from the tracker's estimate.
json irisJson(const std::optional<EyeValue>& e) {
    if (!e || !e->iris) return nullptr;
    const IrisValue& i = *e->iris;
    return {{"x", jsonNumber(i.centre.x)},
            {"y", jsonNumber(i.centre.y)},
            {"diameter", jsonNumber(i.diameter)},
            {"found", e->found}};
}

// The strip is written as [x, y, width, height] whenever the eye is present, even if it has no
// iris.
json stripJson(const std::optional<EyeValue>& e) {
    if (!e) return nullptr;
    return json::array({jsonNumber(e->strip.x), jsonNumber(e->strip.y), jsonNumber(e->strip.width),
                        jsonNumber(e->strip.height)});
}

}  // namespace

json frameJson(const FrameValues& v, bool withAlerts) {
    json j;
    j["frame"] = v.frame;
    j["time_ms"] = jsonNumber(v.timeMs);
    j["state"] = v.state;
    j["status"] = v.status;
    j["left_iris"] = irisJson(v.left);
    j["right_iris"] = irisJson(v.right);
    j["eye_distance_px"] = optionalJson(v.eyeDistancePx(), jsonNumber);
    j["eye_distance_cm"] = optionalJson(v.eyeDistanceCm, jsonNumber);
    j["blink"] = optionalJson(v.blink, [](int b) { return json(b); });
    j["confirmed_blink"] = optionalJson(v.confirmedBlink, [](int b) { return json(b); });
    j["movement_type"] = optionalJson(v.movementType, [](int t) {
        const char* name = movementTypeName(t);
        return name ? json(name) : json(nullptr);
    });
    j["quality"] = optionalJson(v.quality, [](const cv::Point2d& q) {
        return json{{"left", jsonNumber(q.x)}, {"right", jsonNumber(q.y)}};
    });
    j["head_movement"] = optionalJson(v.headMovement, pointJson);
    j["head_centre"] = optionalJson(v.headCentre, pointJson);
    // Without `withAlerts` the key is left out entirely instead of being written as null.
    if (withAlerts) {
        j["alerts"] = optionalJson(v.alerts, [](const AlertCodes& a) {
            return json{{"detect", a.detect}, {"track", a.track}, {"lost", a.lost}};
        });
    }
    j["ms"] = jsonNumber(v.ms);
    // Beside the values above.
    j["tracked"] = v.tracked();
    j["state_name"] = stateName(v.state);
    j["status_name"] = statusName(v.status);
    // The frame its positions are pixels of: a video may change size part way.
    j["frame_size"] = json{{"width", v.frameSize.width}, {"height", v.frameSize.height}};
    j["left_strip"] = stripJson(v.left);
    j["right_strip"] = stripJson(v.right);
    // Corners need both eyes; a frame with only one eye gets null.
    j["corners"] = (v.left && v.right) ? json{{"left", pointJson(v.left->corner)}, {"right", pointJson(v.right->corner)}}
                                       : json(nullptr);
    j["nose"] = optionalJson(v.nose, pointJson);
    j["iris_status"] = (v.left && v.right) ? json{{"left", v.left->status}, {"right", v.right->status}} : json(nullptr);
    j["drift_guard"] = optionalJson(v.driftGuard, [](const std::string& s) { return json(s); });
    // The controls key is left out, not set to null, on frames that carry no controls.
    if (v.controls) {
        const ControlValues& c = *v.controls;
        // A point is {"x", "y"} in every value of every tool.
        auto pair = [](const cv::Point& p) { return json{{"x", p.x}, {"y", p.y}}; };
        j["controls"] = json{{"joystick", pair(c.joystick)},
                             {"cursor", pair(c.cursor)},
                             {"directions", pair(c.directions)},
                             {"gesture", pair(c.gesture)},
                             {"absolute_position", pointJson(c.absolutePosition)}};
    }
    return j;
}

}  // namespace kvtrack
