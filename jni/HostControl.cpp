// HostControl: the host-control block from the interpreter's head movement.
#include "HostControl.h"

#include "QPEXResult.h"
#include "Settings.h"

#include <algorithm>
#include <cmath>

namespace {

// The switches and parameters that the HCenable functions record and HCfill reads. HCclear
// replaces the whole record with its defaults, which turns every part of the block off at once.
HostControlSettings settings;
// The one gesture window, which HCfill advances by one step per frame while gestures are on.
// HCenableGestures configures it, HCreset empties it, and HCclear restores its default range,
// frames and preference.
GestureStep gestureStep;

float clampedUnit(float v) { return std::max(-100.0f, std::min(100.0f, v)); }

// A sensitivity the formulas can divide by: positive and finite, else 100.
float usableSensitivity(float s) { return std::isfinite(s) && s > 0.0f ? s : 100.0f; }

// A point with either coordinate not finite becomes (0, 0) as a whole, so one bad axis never
// leaves the other axis half-used.
KVPoint_<float> finiteOrZero(KVPoint_<float> p) {
    return std::isfinite(p.x) && std::isfinite(p.y) ? p : KVPoint_<float>();
}

// GestureStep::step asks only for the axis whose share reached the range, so the movement there is
// non-zero and the Left/Down result for 0 is not reached through it.
int gestureCodeForAxis(bool horizontal, float movement) {
    if (horizontal) return movement > 0.0f ? GestureRight : GestureLeft;
    return movement > 0.0f ? GestureUp : GestureDown;
}

}  // namespace

KVPoint_<float> hostJoystickFromHead(KVPoint_<float> headMovementCm) {
    const KVPoint_<float> m = finiteOrZero(headMovementCm);
    // Example: a head movement of (0.525, 1.0) cm gives 100 x 0.525 / 1.05 = 50 on x, and 100 x
    // 1.0 / 0.75 = 133.3 on y, clamped to 100.
    return KVPoint_<float>(clampedUnit(100.0f * m.x / (kJoystickHeadRangeXCm / 2.0f)),
                           clampedUnit(100.0f * m.y / (kJoystickHeadRangeYCm / 2.0f)));
}

KVPoint_<float> hostCursorFromHead(KVPoint_<float> headMovementCm, float sensitivity,
                                   KVPoint_<float> startPercent, KVSize_<int> display) {
    if (display.width <= 0 || display.height <= 0) return KVPoint_<float>();
    const KVPoint_<float> m = finiteOrZero(headMovementCm);
    // scale shrinks the head range as sensitivity grows. Example on a 1000 x 2000 display from the
    // 50 % start: at sensitivity 100 a 2 cm move right gives x = 500 + 1000 x 2 / 4 = 1000. At
    // sensitivity 200 the divisor is 2 cm, so x = 1500, clamped to 1000.
    const float scale = 100.0f / usableSensitivity(sensitivity);
    const float w = static_cast<float>(display.width);
    const float h = static_cast<float>(display.height);
    const KVPoint_<float> start = finiteOrZero(startPercent);
    const float x = w * start.x / 100.0f + w * m.x / (kCursorHeadRangeXCm * scale);
    // Head y points up and display y points down, hence the minus. A 3 cm move up from the 50 %
    // start on a 2000-point display gives y = 1000 - 2000 x 3 / 6 = 0.
    const float y = h * start.y / 100.0f - h * m.y / (kCursorHeadRangeYCm * scale);
    return KVPoint_<float>(std::max(0.0f, std::min(w, x)), std::max(0.0f, std::min(h, y)));
}

int hostDirectionLevel(float joystickAxis, float sensitivity, int centreZone, int levels) {
    if (levels <= 0 || centreZone >= 100 || !std::isfinite(joystickAxis)) return 0;
    // A negative centre zone counts as 0.
    const float zone = static_cast<float>(std::max(0, centreZone));
    const float a = std::min(100.0f, std::fabs(joystickAxis) * usableSensitivity(sensitivity) / 100.0f);
    if (a <= zone) return 0;
    // Example: joystick 60, sensitivity 100, zone 5 and levels 50 give a = 60 and trunc(50 x 55 /
    // 95) = 28. At a joystick of 100 the level equals levels.
    const int level = static_cast<int>(static_cast<float>(levels) * (a - zone) / (100.0f - zone));
    return joystickAxis > 0.0f ? level : -level;
}

KVPoint_<float> hostAbsolutePosition(KVPoint_<float> headCentrePx, KVSize_<int> frame, float irisSizePx) {
    if (!(irisSizePx > 0.0f) || !std::isfinite(irisSizePx) || frame.width <= 0 || frame.height <= 0) {
        return KVPoint_<float>();
    }
    // q is centimetres per frame pixel. Example: an 11.8 px iris gives q = 0.1, and a head centre
    // at (340, 200) in a 640 x 480 frame gives (2, 4) cm, y positive because the centre lies above
    // the frame's middle.
    const float q = kHeadScaleIrisCm / irisSizePx;
    const KVPoint_<float> c = finiteOrZero(headCentrePx);
    return KVPoint_<float>((c.x - static_cast<float>(frame.width) / 2.0f) * q,
                           -(c.y - static_cast<float>(frame.height) / 2.0f) * q);
}

KVPoint_<float> hostHeadCentre(const TLUpdate& u) {
    return KVPoint_<float>((u.leftStrip.x + u.rightStrip.x + static_cast<float>(u.leftStripSize.width)) / 2.0f,
                           (u.leftStrip.y + u.rightStrip.y + static_cast<float>(u.leftStripSize.height)) / 2.0f);
}

// --- Gesture step ----------------------------------------------------------------

void GestureStep::configure(KVPoint_<float> rangeCm, int frames, float preference, bool consecutive) {
    // Ranges must be positive and finite to be reached; others keep the last.
    if (std::isfinite(rangeCm.x) && std::isfinite(rangeCm.y) && rangeCm.x > 0.0f && rangeCm.y > 0.0f) {
        // An unusable range keeps the previous range rather than the default, so a bad call after
        // a good one leaves the range as it was.
        range_ = rangeCm;
    }
    // Frames are clamped to 1..kMaxGestureFrames, so the window holds at most 121 samples.
    frames_ = std::max(1, std::min(kMaxGestureFrames, frames));
    preference_ = std::isfinite(preference) && preference > 0.0f ? preference : 1.0f;
    consecutive_ = consecutive;
    // The window and the last code are cleared, so samples and repeat suppression from the old
    // parameters do not carry over.
    reset();
}

void GestureStep::reset() {
    window_.clear();
    last_ = {0, 0};
}

std::pair<int, int> GestureStep::step(KVPoint_<float> headMovementCm) {
    // The window restarts but last_ stays. Without consecutive gestures, a code repeated across a
    // gap of unmeasured frames is therefore still suppressed.
    if (!std::isfinite(headMovementCm.x) || !std::isfinite(headMovementCm.y) ||
        (headMovementCm.x == 0.0f && headMovementCm.y == 0.0f)) {
        window_.clear();
        return {0, 0};
    }
    window_.push_back(headMovementCm);
    // The window spans `frames` frame steps: frames + 1 samples.
    while (static_cast<int>(window_.size()) > frames_ + 1) window_.pop_front();
    // Compares the newest sample with the oldest one kept, not with its neighbour. Example with
    // range (2.1, 1.5): oldest (1, 0.2) and newest (3.5, 0.5) give d = (2.5, 0.3) and shares 1.19
    // and 0.2, so Right (3) on the horizontal axis.
    const KVPoint_<float> d = headMovementCm - window_.front();
    const float sx = std::fabs(d.x) / range_.x;
    const float sy = std::fabs(d.y) / range_.y;
    if (std::max(sx, sy) < 1.0f) return {0, 0};
    // With preference 1, equal shares go to horizontal. Preference 2 needs twice the vertical
    // share.
    const bool horizontal = sx >= preference_ * sy;
    const std::pair<int, int> codes = horizontal ? std::make_pair(gestureCodeForAxis(true, d.x), 0)
                                                 : std::make_pair(0, gestureCodeForAxis(false, d.y));
    window_.clear();
    // The window restarts from the sample that completed the gesture, so the next gesture must
    // travel the full range again from here.
    window_.push_back(headMovementCm);
    // last_ changes only when a code is reported. A repeated move therefore keeps being suppressed
    // until a different code comes out on either axis.
    if (!consecutive_ && codes == last_) return {0, 0};
    last_ = codes;
    return codes;
}

// --- Switches and filling ----------------------------------------------------------

const HostControlSettings& HCsettings() { return settings; }

void HCenableJoystick() { settings.joystick = true; }

void HCenableCursor(float sensitivity, float horizontalStartPercent, float verticalStartPercent) {
    settings.cursor = true;
    // Parameters are sanitised when recorded: a bad sensitivity becomes 100, start percentages are
    // clamped to 0..100, and a non-finite start becomes 50.
    settings.cursorSensitivity = usableSensitivity(sensitivity);
    settings.cursorStartPercent = KVPoint_<float>(
        std::isfinite(horizontalStartPercent) ? std::max(0.0f, std::min(100.0f, horizontalStartPercent)) : 50.0f,
        std::isfinite(verticalStartPercent) ? std::max(0.0f, std::min(100.0f, verticalStartPercent)) : 50.0f);
}

void HCenableDirections(float sensitivity, int centreZone, int levels) {
    settings.directions = true;
    settings.directionsSensitivity = usableSensitivity(sensitivity);
    // Zone and levels are stored as given. hostDirectionLevel gives 0 for levels <= 0 or a zone >=
    // 100.
    settings.directionsCentreZone = centreZone;
    settings.directionsLevels = levels;
}

void HCenableGestures(KVPoint_<float> rangeCm, int frames, float preference, bool consecutive) {
    settings.gestures = true;
    // The step gets sanitised values, while the record below keeps the raw arguments, so
    // HCsettings can show values the step does not use.
    gestureStep.configure(rangeCm, frames, preference, consecutive);
    settings.gestureRangeCm = rangeCm;
    settings.gestureFrames = frames;
    settings.gesturePreference = preference;
    settings.gesturesConsecutive = consecutive;
}

void HCenableYesNo(KVPoint_<float> rangeCm, int frames, float percentage, int movements) {
    // anyOn leaves yesNo out, and HCfill reads none of these fields.
    settings.yesNo = true;
    settings.yesNoRangeCm = rangeCm;
    settings.yesNoFrames = frames;
    settings.yesNoPercentage = percentage;
    settings.yesNoMovements = movements;
}

void HCenableAbsolutePosition() { settings.absolutePosition = true; }

void HCclear() {
    settings = HostControlSettings();
    gestureStep = GestureStep();
}

void HCreset() { gestureStep.reset(); }

void HCfill(const TLUpdate& filtered, const ILUpdate& il, QPEXResult& r) {
    // With every part off, r is left untouched and the gesture window does not advance.
    if (!settings.anyOn()) return;
    // Computed even when only directions are on, because the levels come from this joystick value.
    const KVPoint_<float> joystick = hostJoystickFromHead(il.headMovement);
    if (settings.joystick) r.hostJoystick = joystick;
    if (settings.cursor) {
        r.hostCursor = hostCursorFromHead(il.headMovement, settings.cursorSensitivity, settings.cursorStartPercent,
                                          Settings::deviceDimensions);
    }
    if (settings.directions) {
        r.directions[0] = hostDirectionLevel(joystick.x, settings.directionsSensitivity,
                                             settings.directionsCentreZone, settings.directionsLevels);
        r.directions[1] = hostDirectionLevel(joystick.y, settings.directionsSensitivity,
                                             settings.directionsCentreZone, settings.directionsLevels);
    }
    if (settings.gestures) {
        // The window advances only on frames filled while gestures are on.
        const std::pair<int, int> codes = gestureStep.step(il.headMovement);
        r.gestureCodes[0] = codes.first;
        r.gestureCodes[1] = codes.second;
    }
    if (settings.absolutePosition) {
        // Uses the filtered tracker update, not the interpreter's head centre.
        r.absolutePosition = hostAbsolutePosition(hostHeadCentre(filtered), Settings::frameDimensions, filtered.irisSize);
    }
}
