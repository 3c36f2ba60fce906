/*
 * Turns each tracker update into an interpreter update and keeps the state that spans frames:
 * output smoothing, cursor and joystick placement, gaze calibration and point of gaze, head angle,
 * movement and centre, iris movement, interest, saccade marks and blinks. Set-up and host calls
 * come from other threads and leave requests in atomics or in fields guarded by settingsMutex_.
 * getUpdate takes those requests at the start of the next frame, then runs, in a fixed order, the
 * steps whose mode-table entry is on. frameEnd advances positionOnScreenCount_, whose frames 0 and
 * 1 place the cursor and take references, and publish copies a snapshot under publishedMutex_ for
 * published(). SaccadeMarker and BlinkChecks keep their own histories, fed by the saccade and
 * blink steps.
 */
#include "Interpreter.h"

#include "3Dfunctions.h"
#include "AfterFork.h"
#include "Clock.h"
#include "QPEXConventions.h"
#include "Settings.h"
#include "SharedMath.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace {

constexpr double kPi = 3.14159265359;
constexpr double kHalfPi = 1.570796326795;
constexpr double kTwoPi = 6.28318530718;
// Cap for each BlinkChecks history deque: a push past this many entries drops the oldest one.
constexpr int kHistoryLimit = 50;  // sizeOfBadResults, sizeOfEyePosition

bool finite(float v) { return std::isfinite(v); }
bool finite(double v) { return std::isfinite(v); }

// Which mode-table entry each interpretation bit switches on.
struct BitEntry {
    int bit;
    int entry;
};
// initMultipleFrameMode reads the first eight rows by position, so those rows must stay the
// cursor-x through smooth-point bits, in this order.
constexpr BitEntry kModeEntries[] = {
    {InterpretCursorX, 0},      {InterpretCursorY, 1},      {InterpretCursor, 2},
    {InterpretJoystick, 3},     {InterpretGaze, 4},         {InterpretEyePosition, 5},
    {InterpretSmoothValue, 6},  {InterpretSmoothPoint, 7},  {InterpretEyeStrips, 8},
    {InterpretUnused, 9},       {InterpretIrisMovement, 10}, {InterpretInterest, 11},
    {InterpretEyeDistance, 12}, {InterpretSaccades, 13},    {InterpretCombined, 14},
    {InterpretHeadMovement, 18}, {InterpretHeadCentre, 17}, {InterpretBlink, 19},
};
// Mode-table entries of the steps.
enum ModeEntry : int {
    // Indices into typeEnabled_ that on() tests in getUpdate. They match the entry column of
    // kModeEntries.
    kCursorX = 0, kCursorY = 1, kCursor = 2, kJoystick = 3, kGaze = 4, kEyePosition = 5,
    kSmoothValue = 6, kSmoothPoint = 7, kStrips = 8, kIris = 10, kInterest = 11, kEyeDistance = 12,
    kSaccades = 13, kCombined = 14, kHeadCentre = 17, kHeadMovement = 18, kBlink = 19,
};
// Smoothing entry and sensitivity slot of each bit (low-pass).
struct FilterSlot {
    int bit;
    int entry;
    int slot;
};
// The three cursor bits share slot 0, and one cursor value is smoothed for entries 0 to 2. Entry 5
// smooths both irises with slot 3.
constexpr FilterSlot kFilterSlots[] = {
    {InterpretJoystick, 3, 1},    {InterpretCursor, 2, 0},      {InterpretCursorX, 0, 0},
    {InterpretCursorY, 1, 0},     {InterpretGaze, 4, 2},        {InterpretEyePosition, 5, 3},
    {InterpretSmoothValue, 6, 4}, {InterpretSmoothPoint, 7, 5},
};

// Maps frame pixels to display points when r is the display-to-frame ratio r_.
KVPoint_<float> scaled(KVPoint_<float> p, KVPoint_<float> r) { return KVPoint_<float>(p.x * r.x, p.y * r.y); }

// Sum of absolute coordinate differences. The saccade marks use it for eye travel and for the
// eye-to-corner distance.
float manhattan(KVPoint_<float> a, KVPoint_<float> b) { return std::fabs(a.x - b.x) + std::fabs(a.y - b.y); }

// One exponential smoothing step: v s + p (1 - s) in double, stored as float.
// A value that is not a number is skipped (the smoothed value stays), and a
// smoothed value that is not a number starts again from the value, so one bad
// sample cannot hold the output for the rest of the run.
float smooth(float v, float p, float s) {
    if (!std::isfinite(v)) return p;
    if (!std::isfinite(p)) return v;
    const double sd = s;
    // s is the weight of the new value: v = 10, p = 20 and s = 0.25 give 2.5 + 15 = 17.5. s = 1
    // passes values through, and s = 0 holds the first one.
    return static_cast<float>(static_cast<double>(v) * sd + static_cast<double>(p) * (1.0 - sd));
}

// new * 1.0 + previous * (1 - 1.0): the new value, unless a previous value
// that is not a number would carry on through its zero weight.
double blendWhole(double now, double previous) {
    return finite(previous) ? now * 1.0 + previous * (1.0 - 1.0) : now;
}

// Applies the axis code to a pair of per-axis flags: 0 both off, 1 x on,
// 2 y on, 3 both on, 4 x off, 5 y off; other codes change nothing.
void applyAxisCode(int axis, int& x, int& y) {
    switch (axis) {
        case 0: x = 0; y = 0; break;
        case 1: x = 1; break;
        case 2: y = 1; break;
        case 3: x = 1; y = 1; break;
        case 4: x = 0; break;
        case 5: y = 0; break;
        default: break;
    }
}

// The unit vector of v; a zero vector gives (1, 0, 0).
Vertex3D unitOf(Vertex3D v) {
    Vector3DNormalize(&v);
    return v;
}

Vertex3D minus(Vertex3D a, Vertex3D b) { return Vertex3DMake(a.x - b.x, a.y - b.y, a.z - b.z); }

// Length of the vector's projection on the horizontal (x, z) plane; yzLength is the vertical
// counterpart. measureRotation uses them as the eye centre's distance per axis.
float xzLength(Vertex3D v) { return static_cast<float>(Vector3DMagnitude(Vertex3DMake(v.x, 0.0, v.z))); }
float yzLength(Vertex3D v) { return static_cast<float>(Vector3DMagnitude(Vertex3DMake(0.0, v.y, v.z))); }

}  // namespace

// ===========================================================================
// Shared geometry
// ===========================================================================

float angleBetweenVectors(KVPoint_<float> a, KVPoint_<float> b) {
    // acos of the normalised dot product, in 0..pi: (1, 0) against (0, 1) gives about 1.571. A
    // zero-length vector makes the quotient not a number, which returns 0.
    const float angle = std::acos((a.x * b.x + a.y * b.y) / (vectorMagnitude(a) * vectorMagnitude(b)));
    return std::isnan(angle) ? 0.0f : angle;
}

float headAngleAgainstReference(const TLUpdate& ref, const TLUpdate& u, float cornerDistanceCm) {
    const float refLeft = ref.leftReferencePoint.x;
    const float refRight = ref.rightReferencePoint.x;
    const float refNose = ref.nose.position.x;
    const float w0 = refRight - refLeft;
    // a0 and b0 are the nose's fractions of the corner span from each side in the reference
    // update, and they add up to 1.
    const float a0 = (refNose - refLeft) / w0;
    const float b0 = (refRight - refNose) / w0;
    const float a = (u.nose.position.x - u.leftReferencePoint.x) / (u.rightReferencePoint.x - u.leftReferencePoint.x);
    // d is the nose's shift from its reference fraction, divided by the room on the side it moved
    // toward. Reaching either corner gives 0.5 or -0.5.
    const float d = a > a0 ? static_cast<float>((a - a0) * 0.5 / b0) : static_cast<float>((a - a0) * 0.5 / a0);
    const float D = cornerDistanceCm;
    const float t = static_cast<float>(std::atan(0.5 / (1.0 / D)));
    // With t = atan(D / 2), the angle is asin(2 d sin t). With D = 0, k is infinite and the angle
    // is 0.
    const double k = 1.0 / (2.0 * std::sin(static_cast<double>(t)));
    float angle = std::asin(static_cast<float>(d / k));
    // Example: a0 = 0.5 and a = 0.75 give d = 0.25. With D = 5, t = atan 2.5 = 1.19 and
    // asin(0.464) = 0.48, which is clamped to 0.348.
    if (angle > 0.348f) angle = 0.348f;
    if (angle < -0.348f) angle = -0.348f;
    return angle;
}

int guideDirectionCode(KVPoint_<float> point, float margin, int orientation, double scale, KVSize_<int> frame) {
    // Point and frame are scaled by the same factor, so only the margin is effectively in scaled
    // units.
    KVPoint_<float> p(static_cast<float>(point.x * scale), static_cast<float>(point.y * scale));
    float W = static_cast<float>(frame.width * scale);
    float H = static_cast<float>(frame.height * scale);
    switch (orientation) {
        // Orientations 1 to 3 are quarter turns. The point turns with the frame, and width and
        // height swap for 1 and 3, so the bands below are always taken upright.
        case 1: p = KVPoint_<float>(H - p.y, p.x); std::swap(W, H); break;
        case 2: p = KVPoint_<float>(W - p.x, H - p.y); break;
        case 3: p = KVPoint_<float>(p.y, W - p.x); std::swap(W, H); break;
        default: break;
    }
    const float m = margin;
    const float third = H / 3.0f;
    const float twoThirds = 2.0f * H / 3.0f;
    // Left-edge column, split by thirds of the height: 3 top, 4 middle, 5 bottom. Example: a 640 x
    // 480 frame at scale 1, margin 50 and point (20, 100) give 3.
    if (p.x <= m) {
        if (p.y <= third) return 3;
        if (p.y < twoThirds) return 4;
        if (p.y >= twoThirds) return 5;
    }
    // Between the side margins: 2 within the top margin, 6 within the bottom margin, 9 inside.
    if (m < p.x && p.x < W - m) {
        if (p.y <= m) return 2;
        if (p.y < H - m) return 9;
        if (p.y >= H - m) return 6;
    }
    // Left-column and middle points reach this test only when their y is not a number. Anything
    // left of W - m gets 10, and the rest is the right-edge column: 1 top, 0 middle, 7 bottom
    // third.
    if (p.x < W - m) return 10;
    if (p.y <= third) return 1;
    if (p.y < twoThirds) return 0;
    if (p.y >= twoThirds) return 7;
    return 10;
}

// ===========================================================================
// Saccade marks
// ===========================================================================

void SaccadeMarker::EyeTrack::follow(int status, KVPoint_<float> eye, KVPoint_<float> corner) {
    // steadyCount counts consecutive frames with tracking status 1 or more. Any other status sets
    // it to 0 and leaves every stored value, so the next tracked frame is compared with the last
    // one before the gap.
    steadyCount = status >= 1 ? steadyCount + 1 : 0;
    if (steadyCount < 1) return;  // untracked frames change nothing
    // The first tracked frame only seeds the previous eye and the eye-to-corner distance.
    // cornerChange becomes 0 and moved keeps its value.
    if (first) {
        previousCorner = corner;
        previousEye = eye;
        previousCornerDistance = manhattan(corner, eye);
        cornerChange = 0;
        first = false;
        return;
    }
    // moved is the eye's travel since the last tracked frame. cornerChange is how much its
    // distance to the reference point changed.
    moved = manhattan(previousEye, eye);
    nowCornerDistance = manhattan(corner, eye);
    cornerChange = std::fabs(nowCornerDistance - previousCornerDistance);
    previousCornerDistance = nowCornerDistance;
    previousEye = eye;
}

float SaccadeMarker::calculateSaccadicMark(const TLUpdate& u, KVPoint_<float> leftMove, KVPoint_<float> rightMove) {
    left_.follow(u.leftIrisStatus, u.leftEye, u.leftReferencePoint);
    right_.follow(u.rightIrisStatus, u.rightEye, u.rightReferencePoint);
    // Tracking status 1 of the left eye damps the right eye's changes.
    if (u.leftIrisStatus == 1) {
        // Both eyes have already followed this frame, so the damping scales only this frame's
        // changes of the right eye.
        right_.moved *= 0.7f;
        right_.cornerChange *= 0.7f;
    }
    // An eye counts as steady from its second consecutive tracked frame on.
    return markFromChanges(left_.steadyCount >= 2, right_.steadyCount >= 2, left_.moved, right_.moved,
                           left_.cornerChange, right_.cornerChange, leftMove, rightMove);
}

float SaccadeMarker::markFromChanges(bool leftSteady, bool rightSteady, float dL, float dR, float cL, float cR,
                                     KVPoint_<float> leftMove, KVPoint_<float> rightMove) {
    constexpr float minMove = 0.3f;
    constexpr float minCorner = 0.51f;
    constexpr float maxCorner = 1.0f;
    // Every comparison is spelled out both ways, so that a value that is not
    // a number falls through to -5.
    float mark = -5.0f;
    // With neither eye steady the mark is 0, and the frame does not count as good.
    if (!leftSteady && !rightSteady) return 0.0f;
    ++goodFramesCounter;
    // One eye steady: its own travel and corner change decide, using the lower corner threshold.
    // Example: d = 0.5 and c = 0.6 give 1, while d = 0.2 gives 0.
    if (leftSteady != rightSteady) {
        const float d = leftSteady ? dL : dR;
        const float c = leftSteady ? cL : cR;
        if (d < minMove) {
            mark = 0.0f;
        } else if (d >= minMove) {
            if (c < minCorner) mark = 0.0f;
            else if (c >= minCorner) mark = 1.0f;
        }
        return mark;
    }
    // Both eyes steady but only one moved: that eye's corner change must reach 1.0 for a mark of
    // 1.
    if (dL < minMove && dR < minMove) return 0.0f;
    if (dL >= minMove && dR < minMove) {
        if (cL >= maxCorner) return 1.0f;
        if (cL < maxCorner) return 0.0f;
        return mark;
    }
    if (dL < minMove && dR >= minMove) {
        if (cR >= maxCorner) return 1.0f;
        if (cR < maxCorner) return 0.0f;
        return mark;
    }
    if (!(dL >= minMove && dR >= minMove)) return mark;

    const float product = angleBetweenVectors(leftMove, rightMove) * 180.0f;
    // Radians to degrees, with 3.14 for pi. A right angle of 1.5708 rad gives 90.05 and so takes
    // the moved-apart branch.
    angleBetweenEyes = static_cast<float>(static_cast<double>(product) / 3.14);
    if (angleBetweenEyes < 90.0f) {
        // The eyes moved roughly the same way.
        dualityFix = std::fabs(cL - cR) <= 0.4f ? 0.25f : 0.0f;
        // Corner-change bands: 0 below 0.51, 1 below 1.0, 2 from 1.0 up, and -1 for a value that
        // is not a number.
        auto band = [&](float c) { return c < minCorner ? 0 : (c < maxCorner ? 1 : (c >= maxCorner ? 2 : -1)); };
        const int bl = band(cL);
        const int br = band(cR);
        if (bl < 0 || br < 0) return mark;
        if (bl == 0 && br == 0) return 0.0f;
        // One eye in band 0 and the other in band 1 gives 0.25, and any other pair gives 0.75.
        // Another 0.25 is added when the two corner changes are within 0.4 of each other. Example:
        // cL = 0.4 and cR = 0.7 give 0.5, while cL = 0.3 and cR = 1.2 give 0.75.
        const double base = (bl == 0 && br == 1) || (bl == 1 && br == 0) ? 0.25 : 0.75;
        return static_cast<float>(base + dualityFix);
    }
    if (angleBetweenEyes >= 90.0f) {
        // The eyes moved apart or together.
        if (cL >= maxCorner || cR >= maxCorner) return 1.0f;
        // Eyes moving apart or together give 1 when either corner change reaches 1.0, 0.5 when
        // both exceed 0.51, and 0 otherwise.
        if (cL > minCorner && cR > minCorner) return 0.5f;
        return 0.0f;
    }
    return mark;
}

void SaccadeMarker::processSaccadicResult(double t, float mark, Window& out) {
    // t is a frame time in milliseconds. A negative t drops the open window without reporting it,
    // and the next t starts a new window.
    if (std::isnan(t)) return;
    if (t < 0) {
        windowStart_ = -1;
        goodFramesCounter = 0;
        saccadicCounter_ = 0;
        return;
    }
    // Whole second of t, truncated toward zero (in double: no overflow).
    const double wholeSecond = std::trunc(t / 1000.0) * 1000.0;
    // windowStart_ = -1 marks that no window is open. Example: a first t of 1500 opens the window
    // at 1000. At t = 2001.5, more than 1000 ms have passed, so the window reports and reopens at
    // 2000.
    if (windowStart_ == -1) windowStart_ = wholeSecond;
    // complete is 1 only on the frame a window closes. The other fields keep what the caller
    // passed in, which is how the last window's figures persist.
    out.complete = 0;
    out.currentMark = mark;
    if (t - windowStart_ > 1000.0) {
        out.complete = 1;
        out.saccadicSum = saccadicCounter_;
        out.fixationCount = static_cast<float>(fixationCounter_);
        out.goodFrames = goodFramesCounter;
        out.endTime = t;
        windowStart_ = wholeSecond;
        fixationCounter_ = 0;
        saccadicCounter_ = 0;
        goodFramesCounter = 0;
    }
    // The window check comes first, so this frame's mark counts toward the new window. A mark of
    // -1 on two frames in a row adds one fixation. The state then stays at 2, so a longer run
    // still counts once, until a different mark clears it.
    if (mark != -1.0f) fixationState_ = 0;
    if (mark > 0.0f) {
        saccadicCounter_ += mark;
    } else if (mark == -1.0f) {
        if (fixationState_ == 0) {
            fixationState_ = 1;
        } else if (fixationState_ == 1) {
            fixationState_ = 2;
            ++fixationCounter_;
        }
    }
}

// ===========================================================================
// Blink checks
// ===========================================================================

BlinkChecks::BlinkChecks()
    : leftBrightness(0, 25, 5.0f), rightBrightness(0, 25, 5.0f), leftAperture(1, 25, 0.15f),
      rightAperture(1, 25, 0.15f) {}

// Counters, detectors and histories start over. The fast-blink rings, the threshold flag and the
// previous blink count carry on.
void BlinkChecks::reset() {
    blinkCount = 0;
    fastBlinkCount = 0;
    leftBrightness.resetAllData();
    rightBrightness.resetAllData();
    leftAperture.resetAllData();
    rightAperture.resetAllData();
    leftBadResults.clear();
    rightBadResults.clear();
    somethingWrong.clear();
    leftPositions.clear();
    rightPositions.clear();
}

void BlinkChecks::recordHistories(const TLUpdate& u, KVPoint_<float> leftPositionCm, KVPoint_<float> rightPositionCm) {
    // The three validation histories grow together and are trimmed together once the left one
    // passes kHistoryLimit.
    leftBadResults.push_back(u.leftValidationCode);
    rightBadResults.push_back(u.rightValidationCode);
    somethingWrong.push_back(u.pairJump ? 1 : 0);
    if (static_cast<int>(leftBadResults.size()) > kHistoryLimit) {
        leftBadResults.pop_front();
        if (!rightBadResults.empty()) rightBadResults.pop_front();
        if (!somethingWrong.empty()) somethingWrong.pop_front();
    }
    // A frame whose search failed repeats the last good position.
    auto repeatLast = [](std::deque<KVPoint_<float>>& h) {
        // The newest entry is overwritten with the one before it, and that value is appended, so
        // the newest three entries all hold the position stored two entries back.
        h.back() = h[h.size() - 2];
        h.push_back(h.back());
    };
    // A failed left search or a pair jump repeats only the left history, when it has two entries.
    // The right history is repeated only when the left branch did not apply, so the two histories
    // can differ in length.
    if ((u.leftValidationCode == -1 || u.pairJump) && leftPositions.size() > 1) {
        repeatLast(leftPositions);
    } else if ((u.rightValidationCode == -1 || u.pairJump) && rightPositions.size() > 1) {
        repeatLast(rightPositions);
    } else {
        leftPositions.push_back(leftPositionCm);
        rightPositions.push_back(rightPositionCm);
    }
    if (static_cast<int>(leftPositions.size()) > kHistoryLimit) leftPositions.pop_front();
    if (static_cast<int>(rightPositions.size()) > kHistoryLimit) rightPositions.pop_front();
}

int BlinkChecks::checkFastBlink(const TLUpdate& u, std::array<float, 50>& data) {
    for (int i = 2; i > 0; --i) {
        leftApertures_[i] = leftApertures_[i - 1];
        rightApertures_[i] = rightApertures_[i - 1];
    }
    for (int i = 4; i > 0; --i) {
        leftStatus_[i] = leftStatus_[i - 1];
        rightStatus_[i] = rightStatus_[i - 1];
        leftBrightnessHistory_[i] = leftBrightnessHistory_[i - 1];
        rightBrightnessHistory_[i] = rightBrightnessHistory_[i - 1];
    }
    // An aperture without a measurement, or without an iris size to scale it
    // by, repeats the previous value.
    const bool sized = u.irisSize > 0.0f;
    // Apertures are fractions of the iris size. The aperture rings hold 3 values and the status
    // and brightness rings hold 5, newest at index 0.
    leftApertures_[0] = u.leftAperture > 0.0f && sized ? u.leftAperture / u.irisSize : leftApertures_[1];
    rightApertures_[0] = u.rightAperture > 0.0f && sized ? u.rightAperture / u.irisSize : rightApertures_[1];
    leftStatus_[0] = u.leftValidationCode;
    rightStatus_[0] = u.rightValidationCode;
    leftBrightnessHistory_[0] = static_cast<float>(u.leftIrisBrightness);
    rightBrightnessHistory_[0] = static_cast<float>(u.rightIrisBrightness);

    // Slots 22 to 29 of the data array carry the newest values each frame; blinkStep writes slot
    // 27.
    data[22] = leftApertures_[0];
    data[23] = rightApertures_[0];
    data[24] = u.irisSize;
    data[25] = static_cast<float>(leftStatus_[0]);
    data[26] = static_cast<float>(rightStatus_[0]);
    data[28] = leftBrightnessHistory_[0];
    data[29] = rightBrightnessHistory_[0];

    // After the counter is reset, at start or by a detection, the first four calls only fill the
    // rings.
    if (fastBlinkCount <= 3) {
        ++fastBlinkCount;
        return 0;
    }
    const float mL = findMovementInArray(leftApertures_, 3);
    const float mR = findMovementInArray(rightApertures_, 3);
    const float bL = findMovementInArray(leftBrightnessHistory_, 5);
    const float bR = findMovementInArray(rightBrightnessHistory_, 5);
    // A fast blink needs an aperture movement above 0.1 in either eye. In addition, the last five
    // frames must hold a failed search of either eye, or the brightness movement must exceed 15. A
    // detection restarts the counter, which holds off the next detection for four frames.
    if (static_cast<double>(mL) > 0.1 || static_cast<double>(mR) > 0.1) {
        const bool failed = std::any_of(std::begin(leftStatus_), std::end(leftStatus_), [](int s) { return s == -1; }) ||
                            std::any_of(std::begin(rightStatus_), std::end(rightStatus_), [](int s) { return s == -1; });
        if (failed || std::fabs(bL) > 15.0f || std::fabs(bR) > 15.0f) {
            fastBlinkCount = 0;
            return 1;
        }
    }
    ++fastBlinkCount;
    return 0;
}

BlinkStatistics BlinkChecks::checkBlink(const TLUpdate& u, std::array<float, 50>& data) {
    BlinkStatistics result;
    // Brightness is fed every frame, apertures only when an iris size can scale them.
    leftBrightness.BlinkSetData(static_cast<float>(u.leftIrisBrightness));
    rightBrightness.BlinkSetData(static_cast<float>(u.rightIrisBrightness));
    // An aperture that cannot be scaled by the iris size is no sample at all.
    if (u.irisSize > 0.0f) {
        const float l = u.leftAperture / u.irisSize;
        const float r = u.rightAperture / u.irisSize;
        if (std::isfinite(l)) leftAperture.BlinkSetData(l);
        if (std::isfinite(r)) rightAperture.BlinkSetData(r);
    }
    Blink* const detectors[4] = {&leftBrightness, &rightBrightness, &leftAperture, &rightAperture};

    amountOfCurrentBlinks_ = 0;
    for (const Blink* b : detectors) amountOfCurrentBlinks_ += b->inBlink;
    // Once two detectors are in a blink at the same time, the episode can be reported as a blink
    // when all of them leave it.
    if (amountOfCurrentBlinks_ >= 2) blinkPassedThreshold_ = 1;

    for (int i = 30; i <= 34; ++i) data[i] = 0.0f;
    for (int i = 0; i < 4; ++i) data[35 + i] = detectors[i]->average;

    // Runs on the frame all four detectors leave their blinks. Each detector ends at the age of
    // the oldest one, and the statistics are reset whether or not a blink is reported.
    if (amountOfCurrentBlinks_ == 0 && previousAmountOfCurrentBlinks_ > 0) {
        int k = 0;
        for (const Blink* b : detectors) k = std::max(k, b->blinkAge);
        for (Blink* b : detectors) b->endBlink(k);
        if (blinkPassedThreshold_) {
            blinkPassedThreshold_ = 0;
            BlinkStatistics lb = leftBrightness.endStatistics;
            BlinkStatistics rb = rightBrightness.endStatistics;
            BlinkStatistics la = leftAperture.endStatistics;
            BlinkStatistics ra = rightAperture.endStatistics;
            // Slots 30 to 34 show the measures before the failed-search bonus below. On every
            // other frame they stay 0.
            data[30] = static_cast<float>(lb.blinkFrames);
            data[31] = lb.blinkMeasure;
            data[32] = rb.blinkMeasure;
            data[33] = la.blinkMeasure;
            data[34] = ra.blinkMeasure;
            // Frames in which an eye's iris search failed count for a blink.
            for (int j = 1; j < lb.blinkFrames && j < static_cast<int>(leftBadResults.size()) &&
                            j < static_cast<int>(rightBadResults.size());
                 ++j) {
                // Counts back from the newest history entry over blinkFrames - 1 frames, and each
                // failed search adds 10 to both measures of that eye. Example: brightness measures
                // of 62 and 70 with two failed left frames give (82 + 70) / 2 = 76, above 70.
                if (leftBadResults[leftBadResults.size() - j] == -1) {
                    lb.blinkMeasure += 10.0f;
                    la.blinkMeasure += 10.0f;
                }
                if (rightBadResults[rightBadResults.size() - j] == -1) {
                    rb.blinkMeasure += 10.0f;
                    ra.blinkMeasure += 10.0f;
                }
            }
            constexpr float minPercentage = 70.0f;
            // Brightness decides first, and aperture is checked only when brightness did not pass.
            // The reported frames and counter are the chosen pair's averages.
            if ((lb.blinkMeasure + rb.blinkMeasure) / 2.0f > minPercentage) {
                result = BlinkStatistics{1, 0.0f, (lb.blinkFrames + rb.blinkFrames) / 2,
                                         (lb.blinkCounter + rb.blinkCounter) / 2};
            } else if ((la.blinkMeasure + ra.blinkMeasure) / 2.0f > minPercentage) {
                result = BlinkStatistics{1, 0.0f, (la.blinkFrames + ra.blinkFrames) / 2,
                                         (la.blinkCounter + ra.blinkCounter) / 2};
            }
            if (result.blinkState == 1) {
                // Only a reported blink notifies the detectors.
                for (Blink* b : detectors) b->globalBlinkDetected();
            }
        }
        for (Blink* b : detectors) b->resetStatistics();
    }
    previousAmountOfCurrentBlinks_ = amountOfCurrentBlinks_;
    ++blinkCount;
    return result;
}

// ===========================================================================
// Interpreter: set-up, requests and getters
// ===========================================================================

void Interpreter::remakeLocksAfterFork() {
    // Re-makes both mutexes the class locks, in the child after a fork.
    kvelta::remakeLock(settingsMutex_);
    kvelta::remakeLock(publishedMutex_);
}

Interpreter::Interpreter() {
    // Every mode and filter entry starts off, and every sensitivity slot starts at 0.
    for (auto& e : typeEnabled_) e.store(0);
    for (auto& e : filterEnabled_) e.store(0);
    for (auto& s : filterSensitivity_) s.store(0.0f);
}

void Interpreter::setTypeOfInterpretation(int modes) {
    for (const BitEntry& b : kModeEntries) {
        // Only sets entries, so modes already on stay on.
        if (modes & b.bit) typeEnabled_[b.entry].store(1);
    }
}

int Interpreter::typeEnabled(int entry) const {
    return entry >= 0 && entry < 20 ? typeEnabled_[entry].load() : 0;
}

int Interpreter::filterEnabled(int entry) const {
    return entry >= 0 && entry < 20 ? filterEnabled_[entry].load() : 0;
}

void Interpreter::initWithParameters(float pointDensity, int modes) {
    // Clears filter entries 0 to 7 and 9 and mode entries 0 to 9. Mode entries 10 and up, and
    // filter entry 8, keep their values across set-ups.
    for (int i = 0; i <= 7; ++i) filterEnabled_[i].store(0);
    filterEnabled_[9].store(0);
    for (int i = 0; i <= 9; ++i) typeEnabled_[i].store(0);
    setTypeOfInterpretation(modes);
    positionOnScreenCount_.store(0);
    // A new set-up is a new session: the values earlier frames built (the
    // saccade marks' last eye positions among them, which the full reset
    // keeps on purpose) must not reach its first frames.
    requestSessionStart();
    ILsetPointDensity(pointDensity);
    std::lock_guard<std::mutex> lock(settingsMutex_);
    // Only these Config fields return to their defaults. Friction, high-pass and the anti-shake
    // and multiple-frame parameters keep their values, while the per-entry flags of the last two
    // are cleared.
    const Config defaults;
    config_.cursorEyeRange = defaults.cursorEyeRange;
    config_.lookFrames = defaults.lookFrames;
    config_.lookRangeCm = defaults.lookRangeCm;
    config_.lookPercentage = defaults.lookPercentage;
    config_.sideDependentGestures = defaults.sideDependentGestures;
    std::fill(std::begin(config_.antiShake), std::end(config_.antiShake), 0);
    std::fill(std::begin(config_.multipleFrame), std::end(config_.multipleFrame), 0);
    config_.stabilizerEnabled = defaults.stabilizerEnabled;
    config_.gyroMirror = defaults.gyroMirror;
    config_.gyroRotate = defaults.gyroRotate;
    config_.gyroSensitivity = defaults.gyroSensitivity;
    config_.gyroStep = defaults.gyroStep;
    config_.gyroMinimum = defaults.gyroMinimum;
}

void Interpreter::event(int e) {
    if (e == EventCalibrateLeft) {
        // Left calibration is a flag for the next frame, and getUpdate keeps it set until
        // calibrateGaze succeeds.
        calibrateLeft_.store(1);
    } else if (e == EventCalibrateRight) {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        config_.calibrateRight = 1;
    } else if (e == EventNextCalibrationPoint) {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        // The index advances up to the list's size and stops there. Example with three points: 0 →
        // 1 → 2 → 3, with the current point staying at the third. calibratePoints_ is set on each
        // press, but recordCalibrationPoint keeps only indexes 0 and 1.
        const int n = static_cast<int>(calibrationPoints_.size());
        if (currentCalibrationElement_ < n) {
            ++currentCalibrationElement_;
            if (currentCalibrationElement_ < n) currentCalibrationPoint_ = calibrationPoints_[currentCalibrationElement_];
        }
        calibratePoints_.store(1);
    }
}

void Interpreter::setCursorPosition(KVPoint_<float> p) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    // Applied at the start of the next frame, before smoothing, so with a cursor filter on the
    // requested position is blended with the last filtered one. A full reset requested for the
    // same frame sets the cursor back to (0, 0).
    requestedCursor_ = p;
    cursorRequested_.store(1);
}

void Interpreter::terminate() {
    // The arrays are members that live as long as the interpreter; releasing
    // them would leave the next update writing into freed memory.
}

void Interpreter::initCursorMode(KVPoint_<float> eyeRange, KVPoint_<float> start) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    config_.cursorEyeRange = eyeRange;
    // placeCursorAndJoystick multiplies start directly by the device size, so 0.5 is the middle.
    initialPositionInPercentage_ = start;
}

void Interpreter::initGazeMode(KVPoint_<float> point) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    calibrationPoint_ = point;
}

void Interpreter::initMultipleGazeCalibration(const KVPoint_<float>* points, int n) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    calibrationPoints_.clear();
    // A null list or n <= 0 leaves the list empty and the current point at (0, 0).
    for (int i = 0; points != nullptr && i < n; ++i) calibrationPoints_.emplace_back(points[i].x, points[i].y);
    currentCalibrationPoint_ = calibrationPoints_.empty() ? KVPoint_<double>() : calibrationPoints_.front();
    currentCalibrationElement_ = 0;
}

void Interpreter::initFilter(int type, int modes, float sensitivity, int axis) {
    // Low-pass turns on every entry whose bit is in modes and sets its slot; a later call
    // overwrites a shared slot. High-pass applies to the joystick only and uses the axis codes.
    if (type == FilterLowPass) {
        for (const FilterSlot& f : kFilterSlots) {
            if (!(modes & f.bit)) continue;
            filterEnabled_[f.entry].store(1);
            filterSensitivity_[f.slot].store(sensitivity);
        }
    } else if (type == FilterHighPass && (modes & InterpretJoystick)) {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        applyAxisCode(axis, config_.highPassX, config_.highPassY);
        config_.highPassSensitivity = sensitivity;
    }
}

void Interpreter::initFriction(int modes, float sensitivity, float speedSensitivity, int axis) {
    // Friction applies to the joystick only; other mode bits are ignored.
    if (!(modes & InterpretJoystick)) return;
    configure([&](Config& c) {
        c.frictionSensitivity = sensitivity;
        c.frictionSpeedSensitivity = speedSensitivity;
        applyAxisCode(axis, c.frictionX, c.frictionY);
    });
}

void Interpreter::initAntiShakeMode(int modes, int framePixels, float movement, int frames) {
    configure([&](Config& c) {
        // Anti-shake and multiple-frame exclude each other, since each clears the other's
        // per-entry flags. Anti-shake flags only entries 0 to 3.
        std::fill(std::begin(c.multipleFrame), std::end(c.multipleFrame), 0);
        c.antiShakeFramePixels = framePixels;
        c.antiShakeMovement = movement;
        c.antiShakeFrames = frames;
        const BitEntry entries[] = {
            {InterpretCursorX, 0}, {InterpretCursorY, 1}, {InterpretCursor, 2}, {InterpretJoystick, 3}};
        for (const BitEntry& b : entries) {
            if (modes & b.bit) c.antiShake[b.entry] = 1;
        }
    });
}

void Interpreter::initMultipleFrameMode(int modes, float movement, int frames) {
    configure([&](Config& c) {
        std::fill(std::begin(c.antiShake), std::end(c.antiShake), 0);
        c.multipleFrameMovement = movement;
        c.multipleFrames = frames;
        // Entry 2 is always flagged. After it come the entries of the first eight kModeEntries
        // rows whose bits are in modes.
        c.multipleFrame[2] = 1;
        for (int i = 0; i < 8; ++i) {
            if (modes & kModeEntries[i].bit) c.multipleFrame[kModeEntries[i].entry] = 1;
        }
    });
}

void Interpreter::moveLeftCorner(float delta) {
    float expected = pendingCornerMove_.load();
    // The compare-exchange loop lets concurrent calls add up without losing a delta.
    // applyHostRequests takes the sum with exchange(0) once per frame.
    while (!pendingCornerMove_.compare_exchange_weak(expected, expected + delta)) {
    }
}

void Interpreter::moveLeftIris(float delta) {
    float expected = pendingIrisMove_.load();
    while (!pendingIrisMove_.compare_exchange_weak(expected, expected + delta)) {
    }
}

Interpreter::Published Interpreter::published() const {
    std::lock_guard<std::mutex> lock(publishedMutex_);
    // Returns a copy, so the caller holds a snapshot that later frames do not change.
    return published_;
}

KVPoint_<float> Interpreter::currentCalibrationPoint() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return KVPoint_<float>(static_cast<float>(currentCalibrationPoint_.x), static_cast<float>(currentCalibrationPoint_.y));
}

int Interpreter::currentCalibrationElement() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return currentCalibrationElement_;
}

int Interpreter::guideDirection(KVPoint_<float> point, float margin, int orientation) {
    const float eyeDistance = published().eyeDistance;
    // An eye distance that cannot scale the frame keeps the last scale.
    if (eyeDistance > 0.0f) guideScale_.store(7.08 / eyeDistance);
    // Example: an eye distance of 70.8 gives scale 0.1. 10 is also the code for a point outside
    // every band.
    const double scale = guideScale_.load();
    if (scale <= 0.0) return 10;
    return guideDirectionCode(point, margin, orientation, scale, Settings::frameDimensions);
}

void Interpreter::setTrackingStatus(IrisTrackingMode mode) { irisMovementRegular_.setTrackingStatus(mode); }

// ===========================================================================
// Interpreter: the frame
// ===========================================================================

ILUpdate Interpreter::getUpdate(TLUpdate current, const TLUpdate& filtered) {
    // Copy taken before the preamble rewrites the nose, so publish reports the update as it was
    // received.
    const TLUpdate received = current;
    // Order matters: a session start clears il_ before the host requests, so a cursor request
    // survives it, while a full reset after the requests sets the cursor back to (0, 0).
    if (startSession_.exchange(0) != 0) startSession();
    applyHostRequests();
    if (resetPressed_.exchange(0) != 0) fullReset();
    // Frame times of the earlier clock mean nothing on the new one: a window
    // started on it would not end until the new clock passed its start, and
    // its counts would land in the new clock's first window.
    if (restartFrameTime_.exchange(0) != 0) saccades_ = SaccadeMarker();
    if (resetHeadMovement_.exchange(0) != 0) {
        // With the stored centres zeroed, the next head-movement frame outputs (0, 0), and
        // counting restarts from the frame after.
        headMovement_[0] = headMovement_[1] = KVPoint_<float>();
        totalHeadMovementCm_ = KVPoint_<float>();
    }
    // The count as this frame sees it: a set-up call from another thread that
    // restarts it during the frame is not undone by the frame's own step.
    frameCount_ = positionOnScreenCount_.load();
    // Later steps read what earlier ones left: interestStep's iris movements feed saccadeStep and
    // combinedStep, and the preamble's strip feeds frameEnd.
    framePreamble(current, filtered);
    filterInterpretationValues();
    if (on(kEyeDistance)) il_.eyeDistanceCm = -1.0f;
    eyeDistanceArray_[0] = current.eyeDistance;
    // Frame 0 after a set-up or reset only places the cursor and joystick; calibration waits for a
    // later frame.
    if (frameCount_ == 0) {
        placeCursorAndJoystick();
    } else if (calibrateLeft_.load() != 0) {
        if (calibrateGaze(current)) calibrateLeft_.store(0);
    }
    // Gaze needs a finished calibration (state 1) and no lost iris in the current update. After a
    // successful calibration it already runs in the same frame.
    if (on(kGaze) && gazeModeState_ == 1 && current.leftIrisStatus != -1 && current.rightIrisStatus != -1) {
        gazeStep(current, filtered);
    }
    if (on(kStrips)) stripsStep(current);
    headAngleSteps(current);
    if (on(kHeadMovement)) headMovementStep(current);
    // Iris mode and eye-position mode are exclusive per frame, and iris mode wins.
    if (on(kIris)) {
        irisStep(current, filtered);
    } else if (on(kEyePosition)) {
        eyePositionStep(filtered);
    }
    if (on(kInterest)) interestStep(current);
    if (on(kSaccades)) saccadeStep(current);
    if (on(kCombined)) combinedStep();
    if (on(kHeadCentre)) headCentreStep(current);
    if (on(kBlink)) blinkStep(current);
    // frameEnd advances the count before publish. il_ is returned by value, and its members carry
    // over into the next frame.
    frameEnd(current);
    publish(received);
    return il_;
}

void Interpreter::applyHostRequests() {
    if (cursorRequested_.exchange(0) != 0) {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        il_.cursor = requestedCursor_;
    }
    if (resetGazeOnScreen_.exchange(0) != 0) {
        irisMovementFilteredCorner_.resetMovementOnScreen();
        irisMovementRegular_.resetMovementOnScreen();
    }
    // Pending corner and iris moves shift only the left eye's calibrated corner and pupil, and
    // only vertically.
    const float cornerMove = pendingCornerMove_.exchange(0.0f);
    const float irisMove = pendingIrisMove_.exchange(0.0f);
    if (cornerMove != 0.0f || irisMove != 0.0f) {
        leftGaze_.initialCorner.y += cornerMove;
        leftGaze_.initialPupil.y += irisMove;
    }
}

void Interpreter::fullReset() {
    // Keeps the calibration points, the configuration and the saccade marks. resetFilter_ makes
    // the next smoothing start from the current values, and resetAngle_ makes the head angle take
    // a new reference.
    positionOnScreenCount_.store(0);
    resetFilter_ = 1;
    interestCount_ = 0;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        currentCalibrationElement_ = 0;
    }
    didCalibrate_.store(0);
    noseEnabled_ = 0;
    gazeModeState_ = 0;
    totalHeadMovementCm_ = KVPoint_<float>();
    headMovement_[0] = headMovement_[1] = KVPoint_<float>();
    blinks_.reset();
    irisMovementFilteredCorner_.reset();
    irisMovementRegular_.reset();
    resetAngle_.store(1);
    il_.cursor = KVPoint_<float>();
    il_.joystick.x = 0.0f;
    il_.joystick.y = 0.0f;
    il_.auxVector.x = 0.0f;
}

void Interpreter::startSession() {
    positionOnScreenCount_.store(0);
    didCalibrate_.store(0);
    il_ = ILUpdate();
    // With resetFilter_ at 0 and the filter values zeroed, the first smoothed output is v x s: an
    // input of 80 at s = 0.5 gives 40.
    resetFilter_ = 0;
    frameCount_ = 0;
    filterValues_ = FilterValues();
    r_ = middleFix_ = KVPoint_<float>();
    tlupdate_ = TLUpdate();
    leftIrisPoint_ = rightIrisPoint_ = KVPoint_<float>();
    stripArray_[0] = stripArray_[1] = KVPoint_<float>();
    stripMovement_ = KVPoint_<float>();
    eyeDistanceArray_[0] = eyeDistanceArray_[1] = 0.0f;
    nose_ = KVPoint_<float>();
    sendDataArray_.fill(0.0f);
    deltaLeftEyeMovementArrayCm_.fill(KVPoint_<float>());

    gazeModeState_ = 0;
    noseEnabled_ = 0;
    leftGaze_ = rightGaze_ = EyeGaze();
    calibratedVectorBetweenCorners_ = Vertex3D();
    headRotationGazeFix_[0] = headRotationGazeFix_[1] = KVPoint_<float>();
    filteredPointOfGaze_ = calibrationLineX_ = calibrationLineY_ = KVPoint_<float>();

    calibratedTlupdate_ = TLUpdate();
    lastHeadAngle_ = 0.0f;
    eyesAngleFilter_ = KVLowPassFilter(0.6f);
    headMovement_[0] = headMovement_[1] = KVPoint_<float>();
    totalHeadMovementCm_ = KVPoint_<float>();
    irisSize_ = leftIrisSize_ = rightIrisSize_ = 0.0f;
    circlesData_ = CirclesData();

    irisMovementRegular_ = IrisMovement(true, false);
    irisMovementFilteredCorner_ = IrisMovement(true, true);

    interestCount_ = interestMovementCount_ = 0;
    interestRatio_ = 0.0f;
    previousLeftEye_ = previousRightEye_ = KVPoint_<float>();
    interestWindowStart_ = 0.0;
    leftIrisMovement_[0] = leftIrisMovement_[1] = KVPoint_<float>();
    rightIrisMovement_[0] = rightIrisMovement_[1] = KVPoint_<float>();
    leftIrisMovementMagnitude_ = rightIrisMovementMagnitude_ = 0.0f;
    leftSaccadicAngle_ = rightSaccadicAngle_ = 0.0f;

    saccades_ = SaccadeMarker();
    blinks_ = BlinkChecks();
    // Cleared under its lock, because published() may read it from another thread.
    std::lock_guard<std::mutex> lock(publishedMutex_);
    published_ = Published();
}

void Interpreter::framePreamble(TLUpdate& current, const TLUpdate& filtered) {
    const KVSize_<int>& display = Settings::displayWindowDimensions;
    const KVSize_<int>& frame = Settings::frameDimensions;
    // Display-to-frame ratio. Example: a 1280 x 720 display over a 640 x 360 frame gives (2, 2).
    r_ = KVPoint_<float>(static_cast<float>(display.width) / static_cast<float>(frame.width),
                         static_cast<float>(display.height) / static_cast<float>(frame.height));
    il_.leftIrisStatus = filtered.leftIrisStatus;
    il_.rightIrisStatus = filtered.rightIrisStatus;
    const KVPoint_<float> m = (current.leftReferencePoint + current.rightReferencePoint) / 2.0f;
    // At frame 1 the nose's offset from the midpoint of the reference points is taken. Every frame
    // subtracts it, so from then on the nose x is measured from where it sat on that frame.
    if (frameCount_ == 1) middleFix_.x = current.nose.position.x - m.x;
    current.nose.position.x -= middleFix_.x;
    il_.leftReferenceOnDisplay = scaled(filtered.leftReferencePoint, r_);
    il_.rightReferenceOnDisplay = scaled(filtered.rightReferencePoint, r_);
    nose_ = scaled(current.nose.position, r_);
    leftIrisPoint_ = current.leftEye;
    rightIrisPoint_ = current.rightEye;
    stripArray_[0] = current.leftStrip;
    tlupdate_ = current;
}

void Interpreter::filterInterpretationValues() {
    // seed is read once. Every enabled filter starts from its current value, and then the flag is
    // cleared for the next frame.
    const bool seed = resetFilter_ != 0;
    auto step = [&](KVPoint_<float>& value, KVPoint_<float>& last, int slot) {
        const float s = filterSensitivity_[slot].load(std::memory_order_relaxed);
        if (seed) last = value;
        last = KVPoint_<float>(smooth(value.x, last.x, s), smooth(value.y, last.y, s));
        value = last;
    };
    // One cursor value serves the cursor, cursor-x and cursor-y entries.
    if (filterEnabled_[0].load() || filterEnabled_[1].load() || filterEnabled_[2].load()) {
        step(il_.cursor, filterValues_.cursor, 0);
    }
    if (filterEnabled_[3].load()) {
        // The joystick is copied into a point and back, because the lambda works on
        // KVPoint_<float>.
        KVPoint_<float> joystick(il_.joystick.x, il_.joystick.y);
        KVPoint_<float> last(filterValues_.joystick.x, filterValues_.joystick.y);
        step(joystick, last, 1);
        il_.joystick.x = joystick.x;
        il_.joystick.y = joystick.y;
        filterValues_.joystick.x = last.x;
        filterValues_.joystick.y = last.y;
    }
    if (filterEnabled_[4].load()) step(il_.leftPointOfGaze, filterValues_.leftGaze, 2);
    if (filterEnabled_[5].load()) {
        step(il_.leftIris, filterValues_.leftIris, 3);
        step(il_.rightIris, filterValues_.rightIris, 3);
    }
    if (filterEnabled_[6].load()) {
        const float s = filterSensitivity_[4].load(std::memory_order_relaxed);
        if (seed) filterValues_.extraValue = il_.smoothedValue;
        filterValues_.extraValue = smooth(il_.smoothedValue, filterValues_.extraValue, s);
        il_.smoothedValue = filterValues_.extraValue;
    }
    if (filterEnabled_[7].load()) step(il_.smoothedPoint, filterValues_.extraPoint, 5);
    resetFilter_ = 0;
}

void Interpreter::placeCursorAndJoystick() {
    KVPoint_<float> start;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        start = initialPositionInPercentage_;
    }
    const float w = static_cast<float>(Settings::deviceDimensions.width);
    const float h = static_cast<float>(Settings::deviceDimensions.height);
    // Later lines win: with cursor and cursor-y both on, x is 0. Example: start (0.5, 0.25) on a
    // 1080 x 1920 device puts the cursor at (540, 480).
    if (on(kCursor)) il_.cursor = KVPoint_<float>(start.x * w, start.y * h);
    if (on(kCursorX)) il_.cursor = KVPoint_<float>(start.x * w, 0.0f);
    if (on(kCursorY)) il_.cursor = KVPoint_<float>(0.0f, start.y * h);
    if (on(kJoystick)) {
        il_.joystick.x = 0.0f;
        il_.joystick.y = 0.0f;
    }
    deltaLeftEyeMovementArrayCm_.fill(KVPoint_<float>());
}

// --- Gaze calibration and point of gaze --------------------------------------

bool Interpreter::calibrateGaze(const TLUpdate& u) {
    const float s = u.irisSize;
    // Without an iris size there is no camera distance: wait for a frame that has one.
    if (!(s > 0.0f)) return false;
    noseEnabled_ = 0;
    calibratedTlupdate_ = u;
    // Distance to the camera from the iris size. Example: frame width 640, a 1 rad field of view
    // (tan 0.5 = 0.546), a 1.2 cm iris diameter and a 20 px iris size give 768 / 21.85 = 35.2 cm.
    const float d = static_cast<float>(Settings::frameDimensions.width) * Settings::irisDiameterCm /
                    (2.0f * std::tan(Settings::fieldOfView.x / 2.0f) * s);
    leftGaze_.distanceFromCamera = rightGaze_.distanceFromCamera = d;
    auto pupil = [d](KVPoint_<float> p) {
        const KVPoint_<double> a = calculateAngleOfPointInFrame(p);
        return Vertex3DMake(std::tan(a.x) * d, std::tan(a.y) * d, d);
    };
    auto corner = [d](KVPoint_<float> p) {
        const KVPoint_<double> b = calculateAngleOfPointInFrame(p);
        const double depth = d + 0.36;
        // Corners sit 0.36 cm deeper than the pupils, on the same lines of sight.
        return Vertex3DMake(std::tan(b.x) * depth, std::tan(b.y) * depth, depth);
    };
    leftGaze_.initialPupil = pupil(u.leftEye);
    rightGaze_.initialPupil = pupil(u.rightEye);
    leftGaze_.initialCorner = corner(u.leftReferencePoint);
    rightGaze_.initialCorner = corner(u.rightReferencePoint);
    leftGaze_.newCorner = leftGaze_.initialCorner;
    rightGaze_.newCorner = rightGaze_.initialCorner;
    calibratedVectorBetweenCorners_ = minus(leftGaze_.initialCorner, rightGaze_.initialCorner);

    KVPoint_<float> point;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        point = calibrationPoint_;
    }
    const KVSize_<int>& D = Settings::deviceDimensions;
    const float pd = ILgetPointDensity();
    const KVPoint_<float>& K = Settings::cameraLocationOnDevice;
    // Calibration point on the device plane at z = 0, relative to the camera. point is taken as a
    // fraction of the device, so 0.5 is its centre.
    const Vertex3D S = Vertex3DMake((D.width * pd) * (point.x - 0.5) - K.x, (D.height * pd) * (point.y - 0.5) - K.y, 0.0);
    const double R = Settings::eyeBallRadiusCm;
    for (EyeGaze* eye : {&leftGaze_, &rightGaze_}) {
        // Each eye centre lies R beyond the pupil, on the line from the calibration point through
        // the pupil. The corner-to-centre vector found here is what later frames add to the
        // corner.
        const Vertex3D g = unitOf(minus(eye->initialPupil, S));
        eye->centre = Vector3DAdd(eye->initialPupil, Vector3DMultiplyWithConst(g, R));
        eye->calibratedCornerToCentre = minus(eye->centre, eye->initialCorner);
        eye->cornerToCentre = eye->calibratedCornerToCentre;
    }

    // The two calibration lines through the calibration point and the left pupil.
    KVPoint_<float> p1(static_cast<float>(S.x), 0.0f);
    // Lines in the (x, z) and (y, z) planes through the calibration point at z = 0 and the left
    // pupil. Data slots 0 to 11 carry their points and results.
    KVPoint_<float> p2(static_cast<float>(leftGaze_.initialPupil.x), static_cast<float>(leftGaze_.initialPupil.z));
    calibrationLineX_ = lineFromTwoPoints(p1, p2);
    const float xs[6] = {p1.x, p1.y, p2.x, p2.y, calibrationLineX_.x, calibrationLineX_.y};
    std::copy(std::begin(xs), std::end(xs), sendDataArray_.begin());
    p1.x = static_cast<float>(S.y);
    p2.x = static_cast<float>(leftGaze_.initialPupil.y);
    calibrationLineY_ = lineFromTwoPoints(p1, p2);
    const float ys[6] = {p1.x, p1.y, p2.x, p2.y, calibrationLineY_.x, calibrationLineY_.y};
    std::copy(std::begin(ys), std::end(ys), sendDataArray_.begin() + 6);

    gazeModeState_ = 1;
    didCalibrate_.store(1);
    return true;
}

void Interpreter::noseCorrection(const TLUpdate& u, KVPoint_<double> aL, KVPoint_<double> aR) {
    const double nx = calculateAngleOfPointInFrame(u.nose.position).x;
    const double phiL = nx - aL.x;
    const double phiR = aR.x - nx;
    const double W = xzLength(calibratedVectorBetweenCorners_);
    const double h = 1.5;
    // apex = 2 atan(W / 2 / h), with h = 1.5 and W the calibrated corner span in (x, z). phiL and
    // phiR are the sight angles between nose and each corner.
    const double apex = 2.0 * std::atan((W / 2.0) / h);
    const double k = std::sin(phiR) / std::sin(phiL);
    const double B = std::acos((k * std::cos(kPi - phiL) + std::cos(apex - phiR - kPi)) /
                               std::sqrt(k * k + 2.0 * k * std::cos(apex - phiR - phiL) + 1.0));
    headRotationGazeFix_[0].x = static_cast<float>((-apex / 2.0 - aL.x) + ((kPi - B) - phiL));
    const double side = std::sqrt((W / 2.0) * (W / 2.0) + h * h);
    // The law of sines gives the corner distances dl and dr, which place both corners along their
    // sight lines.
    const double dl = side * std::sin(B) / std::sin(phiL);
    const double dr = side * std::sin(kTwoPi - B - apex) / std::sin(phiR);
    leftGaze_.newCorner = Vertex3DMake(dl * std::sin(aL.x), std::tan(aL.y) * dl * std::cos(aL.x), dl * std::cos(aL.x));
    rightGaze_.newCorner = Vertex3DMake(dr * std::sin(aR.x), std::tan(aR.y) * dr * std::cos(aR.x), dr * std::cos(aR.x));
    // From the second call on, both corner-to-centre vectors turn about the vertical axis by the
    // change in head rotation since the last call.
    if (noseEnabled_ == 1) {
        const double turn = -(static_cast<double>(headRotationGazeFix_[0].x) - headRotationGazeFix_[1].x);
        Vector3DRotateAroundVector(&leftGaze_.cornerToCentre, turn, Vertex3DMake(0.0, 1.0, 0.0));
        Vector3DRotateAroundVector(&rightGaze_.cornerToCentre, turn, Vertex3DMake(0.0, 1.0, 0.0));
    }
    headRotationGazeFix_[1] = headRotationGazeFix_[0];
    noseEnabled_ = 1;
}

Interpreter::GazeMeasure Interpreter::measureRotation(const EyeGaze& eye, KVPoint_<float> eyePosition) const {
    GazeMeasure m;
    m.e = calculateAngleOfVector(eye.centre);
    const KVPoint_<double> q = calculateAngleOfPointInFrame(eyePosition);
    m.delta = KVPoint_<double>(q.x - m.e.x, q.y - m.e.y);
    m.mx = xzLength(eye.centre);
    m.my = yzLength(eye.centre);
    const double R = Settings::eyeBallRadiusCm;
    // getObtuseAngle of the angle whose sine is m sin(delta) / R. theta is what remains of pi
    // after |delta| and that angle, per axis.
    const double wx = getObtuseAngle(std::asin(m.mx * std::sin(m.delta.x) / R));
    const double wy = getObtuseAngle(std::asin(m.my * std::sin(m.delta.y) / R));
    m.theta = KVPoint_<double>(kPi - std::fabs(m.delta.x) - std::fabs(wx), kPi - std::fabs(m.delta.y) - std::fabs(wy));
    return m;
}

void Interpreter::recordCalibrationPoint(const GazeMeasure& left, const GazeMeasure& right) {
    KVPoint_<double> point;
    int i = -1;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        // i is element - 1, the index of the point that was current before the last press.
        i = currentCalibrationElement_ - 1;
        // Only points that exist and that a ratio slot can hold are recorded.
        if (i < 0 || i >= static_cast<int>(calibrationPoints_.size()) || i >= 2) return;
        point = calibrationPoints_[i];
    }
    const KVPoint_<double> V = calculateVectorFromPercentageOnScreen(point);
    const KVPoint_<double> EL = calculateAnglesInFrontOfEdge(V, leftGaze_.beta, leftGaze_.centre);
    const KVPoint_<double> ER = calculateAnglesInFrontOfEdge(V, rightGaze_.beta, rightGaze_.centre);
    // Ratio of the angle the point needs to the measured rotation; gazeStep later multiplies
    // rotations by it.
    leftGaze_.ratioFix[i] = KVPoint_<float>(static_cast<float>(EL.x / left.theta.x), static_cast<float>(EL.y / left.theta.y));
    rightGaze_.ratioFix[i] =
        KVPoint_<float>(static_cast<float>(ER.x / right.theta.x), static_cast<float>(ER.y / right.theta.y));
}

KVPoint_<float> Interpreter::pointOfGazeOnDisplay(EyeGaze& eye, const GazeMeasure& m) {
    // beta is pi/2 minus or plus the centre's angle e, chosen by the sign of delta. alpha is theta
    // carrying delta's sign, or 0 when not a number.
    auto beta = [](double delta, double e) { return delta >= 0.0 ? kHalfPi - e : kHalfPi + e; };
    eye.beta = KVPoint_<double>(beta(m.delta.x, m.e.x), beta(m.delta.y, m.e.y));
    auto alpha = [](double delta, double theta) {
        const double a = sign(static_cast<float>(delta)) * theta;
        return std::isnan(a) ? 0.0 : a;
    };
    eye.alpha = KVPoint_<double>(alpha(m.delta.x, m.theta.x), alpha(m.delta.y, m.theta.y));
    // The law of sines with the centre's distance mx (my) gives the offset in cm. That offset is
    // shifted by the camera location, converted to points and moved to the device's centre,
    // halving the size with integer division.
    const float x = static_cast<float>(std::sin(eye.alpha.x) * m.mx / std::sin(kPi - eye.beta.x - eye.alpha.x));
    const float y = static_cast<float>(std::sin(eye.alpha.y) * m.my / std::sin(kPi - eye.beta.y - eye.alpha.y));
    const KVPoint_<float>& K = Settings::cameraLocationOnDevice;
    const KVSize_<int>& D = Settings::deviceDimensions;
    return KVPoint_<float>(cmOnDeviceToPointsOnDevice(x + K.x) + static_cast<float>(D.width / 2),
                           cmOnDeviceToPointsOnDevice(y + K.y) + static_cast<float>(D.height / 2));
}

void Interpreter::gazeStep(const TLUpdate& u, const TLUpdate& filtered) {
    const int count = frameCount_;
    const KVPoint_<double> aL = calculateAngleOfPointInFrame(u.leftReferencePoint);
    const KVPoint_<double> aR = calculateAngleOfPointInFrame(u.rightReferencePoint);
    // At frame 1 the previous head rotation is zeroed, so the nose correction measures turns from
    // there.
    if (count == 1) headRotationGazeFix_[1].x = 0.0f;
    if (noseExternalyEnabled_.load() == 1) noseCorrection(u, aL, aR);

    for (EyeGaze* eye : {&leftGaze_, &rightGaze_}) {
        const Vertex3D c = Vector3DAdd(eye->newCorner, eye->cornerToCentre);
        // Each frame the centre is the corrected corner plus the corner-to-centre vector.
        // blendWhole takes the new x and y unless the old ones are not numbers, and z stays as
        // calibrated.
        eye->centre.x = blendWhole(c.x, eye->centre.x);
        eye->centre.y = blendWhole(c.y, eye->centre.y);
    }
    GazeMeasure left = measureRotation(leftGaze_, filtered.leftEye);
    GazeMeasure right = measureRotation(rightGaze_, filtered.rightEye);
    if (count == 1) {
        // Frame 1's rotations become the reference that chooses between the two calibration
        // ratios.
        leftGaze_.calibratedAngle = left.theta;
        rightGaze_.calibratedAngle = right.theta;
    }
    // A point press is recorded on the next gaze frame, with that frame's measurements.
    if (calibratePoints_.exchange(0) != 0) recordCalibrationPoint(left, right);
    if (currentCalibrationElement() > 1) {
        // Two-point rescaling; the vertical rotation enters squared.
        const int fx = leftGaze_.calibratedAngle.x <= left.theta.x ? 1 : 0;
        // The ratio index is 1 when the rotation is at least the reference and 0 otherwise. Both
        // eyes use the left eye's choice.
        left.theta.x = leftGaze_.ratioFix[fx].x * left.theta.x;
        right.theta.x = rightGaze_.ratioFix[fx].x * right.theta.x;
        const int fy = leftGaze_.calibratedAngle.y <= left.theta.y ? 1 : 0;
        left.theta.y = leftGaze_.ratioFix[fy].y * left.theta.y * left.theta.y;
        right.theta.y = rightGaze_.ratioFix[fy].y * right.theta.y * right.theta.y;
    }
    il_.leftPointOfGaze = pointOfGazeOnDisplay(leftGaze_, left);
    il_.rightPointOfGaze = pointOfGazeOnDisplay(rightGaze_, right);

    const KVPoint_<float> m = (il_.leftPointOfGaze + il_.rightPointOfGaze) / 2.0f;
    filteredPointOfGaze_ = KVPoint_<float>(static_cast<float>(blendWhole(m.x, filteredPointOfGaze_.x)),
                                           static_cast<float>(blendWhole(m.y, filteredPointOfGaze_.y)));
    // A point of gaze that is not a number is reported as 0 on that axis, while
    // filteredPointOfGaze_ keeps the value.
    il_.pointOfGaze = KVPoint_<float>(finite(filteredPointOfGaze_.x) ? filteredPointOfGaze_.x : 0.0f,
                                      finite(filteredPointOfGaze_.y) ? filteredPointOfGaze_.y : 0.0f);
}

// --- Display geometry and head values ----------------------------------------

void Interpreter::stripsStep(const TLUpdate& u) {
    const KVPoint_<float> L = u.leftStrip;
    const KVPoint_<float> R = u.rightStrip;
    const float slw = static_cast<float>(u.leftStripSize.width);
    const float slh = static_cast<float>(u.leftStripSize.height);
    const KVPoint_<float> leftSize(slw * r_.x, slh * r_.y);
    // Centre of the span from the left strip's corner to the right strip's corner plus the left
    // strip's size. Sizes are scaled to the display.
    il_.bothStripsOnDisplay.first = KVPoint_<float>((L.x + R.x + slw) * r_.x / 2.0f, (L.y + R.y + slh) * r_.y / 2.0f);
    il_.bothStripsOnDisplay.second = leftSize;
    il_.leftStripOnDisplay.first = scaled(L, r_);
    il_.leftStripOnDisplay.second = leftSize;
    il_.rightStripOnDisplay.first = scaled(R, r_);
    il_.rightStripOnDisplay.second = KVPoint_<float>(static_cast<float>(u.rightStripSize.width) * r_.x,
                                                     static_cast<float>(u.rightStripSize.height) * r_.y);
}

float Interpreter::headAngle(const TLUpdate& u) {
    const float D = static_cast<float>(Vector3DMagnitude(calibratedVectorBetweenCorners_));
    const float angle = headAngleAgainstReference(calibratedTlupdate_, u, D);
    // A result that is not a number repeats the last good angle, which is 0 after a session start.
    if (!std::isnan(angle)) lastHeadAngle_ = angle;
    return lastHeadAngle_;
}

void Interpreter::headAngleSteps(const TLUpdate& u) {
    // The reference is re-taken at frame 1 and after a full reset. calibrateGaze also takes its
    // own update as the reference.
    if (frameCount_ == 1 || resetAngle_.load() != 0) {
        calibratedTlupdate_ = u;
        resetAngle_.store(0);
    }
    il_.headAngles.x = headAngle(u);
    // Angle of the eye line, within -pi/2..pi/2, smoothed and negated. A vertical eye line gives
    // ±pi/2.
    const float e = std::atan((u.rightEye.y - u.leftEye.y) / (u.rightEye.x - u.leftEye.x));
    // Coinciding eyes give no eye line; the filter must not carry that on.
    if (std::isfinite(e)) il_.headAngles.z = -eyesAngleFilter_.filterValue(e);
}

void Interpreter::headMovementStep(const TLUpdate& u) {
    headMovement_[0] = KVPoint_<float>((u.leftStrip.x + u.rightStrip.x + static_cast<float>(u.leftStripSize.width)) / 2.0f,
                                       (u.leftStrip.y + u.rightStrip.y + static_cast<float>(u.leftStripSize.height)) / 2.0f);
    const KVPoint_<float> now = headMovement_[0];
    const KVPoint_<float> before = headMovement_[1];
    // A zero coordinate in this centre or the last one means no measurement: the output is (0, 0)
    // and the total keeps its value. The previous centre is stored below regardless, so the frame
    // after a zero frame also gives (0, 0).
    if (now.x == 0.0f || now.y == 0.0f || before.x == 0.0f || before.y == 0.0f) {
        il_.headMovement = KVPoint_<float>();
    } else {
        // Without an iris size there is no scale: the total stays as it was.
        if (u.irisSize > 0.0f) {
            // Uses the same 1.18 cm scale as kHeadScaleIrisCm. Example: an 11.8 px iris with the
            // centre moved 10 px right and 5 px down adds (1.0, -0.5) cm, y turned upward.
            const double q = 1.18 / u.irisSize;
            totalHeadMovementCm_.x = static_cast<float>(totalHeadMovementCm_.x + (now.x - before.x) * q);
            totalHeadMovementCm_.y = static_cast<float>(totalHeadMovementCm_.y - (now.y - before.y) * q);
        }
        il_.headMovement = totalHeadMovementCm_;
    }
    headMovement_[1] = headMovement_[0];
}

void Interpreter::headCentreStep(const TLUpdate& u) {
    il_.headCentre = KVPoint_<float>((u.leftStrip.x + u.rightStrip.x + static_cast<float>(u.leftStripSize.width)) / 2.0f,
                                     (u.leftStrip.y + u.rightStrip.y + static_cast<float>(u.leftStripSize.height)) / 2.0f);
}

// --- Eye-movement and blink steps --------------------------------------------

void Interpreter::irisStep(const TLUpdate& current, const TLUpdate& filtered) {
    irisMovementRegular_.getIrisMovementCm(current, filtered, &il_, updateFilter_.load());
    il_.leftGazeMovement = irisMovementRegular_.leftOnScreenStep;
    il_.rightGazeMovement = irisMovementRegular_.rightOnScreenStep;
    // A lost eye has no position: it gets the no-eye marker, on the display
    // too, where scaling it would turn it into a plausible-looking point.
    const KVPoint_<float> lost(kQPEXNoEye, kQPEXNoEye);
    const bool leftLost = il_.leftIrisStatus == QPEXIrisLost;
    const bool rightLost = il_.rightIrisStatus == QPEXIrisLost;
    il_.leftIrisPosition = leftLost ? lost : irisMovementRegular_.leftIrisFramePx;
    il_.rightIrisPosition = rightLost ? lost : irisMovementRegular_.rightIrisFramePx;
    il_.leftIris = leftLost ? lost : scaled(il_.leftIrisPosition, r_);
    il_.rightIris = rightLost ? lost : scaled(il_.rightIrisPosition, r_);
    il_.irisMovementOnScreen = irisMovementRegular_.totalOnScreenMovement;
}

// Eye-position mode without iris mode: the iris step, which places the iris
// values on the display, does not run, and the result would carry (0, 0) for
// both irises on every frame. Here they are the tracked eye positions scaled
// to the display (where the iris step starts from on a detection frame); a
// lost eye gets the no-eye marker.
void Interpreter::eyePositionStep(const TLUpdate& filtered) {
    const KVPoint_<float> lost(kQPEXNoEye, kQPEXNoEye);
    il_.leftIris = il_.leftIrisStatus == QPEXIrisLost ? lost : scaled(filtered.leftEye, r_);
    il_.rightIris = il_.rightIrisStatus == QPEXIrisLost ? lost : scaled(filtered.rightEye, r_);
}

void Interpreter::interestStep(const TLUpdate& u) {
    // Seconds of the monotonic clock: a window never wraps.
    const double now = now_ms() / static_cast<double>(CLOCKS_PER_SEC);
    sendDataArray_[12] = u.leftEye.x;
    sendDataArray_[13] = u.leftEye.y;
    // Count 0 opens a one-second window. The current eyes become the previous positions, and the
    // start is the whole second.
    if (interestCount_ == 0) {
        previousLeftEye_ = u.leftEye;
        previousRightEye_ = u.rightEye;
        interestWindowStart_ = std::floor(now);
        leftIrisMovement_[0] = leftIrisMovement_[1] = KVPoint_<float>();
        rightIrisMovement_[0] = rightIrisMovement_[1] = KVPoint_<float>();
    } else {
        leftIrisMovement_[0] = u.leftEye - previousLeftEye_;
        rightIrisMovement_[0] = u.rightEye - previousRightEye_;
        leftIrisMovementMagnitude_ = leftIrisMovement_[0].magnitude();
        rightIrisMovementMagnitude_ = rightIrisMovement_[0].magnitude();
        leftSaccadicAngle_ = angleBetweenVectors(leftIrisMovement_[0], leftIrisMovement_[1]);
        rightSaccadicAngle_ = angleBetweenVectors(rightIrisMovement_[0], rightIrisMovement_[1]);
        leftIrisMovement_[1] = leftIrisMovement_[0];
        rightIrisMovement_[1] = rightIrisMovement_[0];
        // Only the left eye's turns count: a movement whose direction turned by more than 2.1 rad
        // from the last movement.
        if (leftSaccadicAngle_ > 2.1f) ++interestMovementCount_;
        if (now - interestWindowStart_ > 1.0) {
            // Ratio of turns to frames in the window; 6 turns over 30 frames give 0.2. The count
            // of -1 plus the increment below makes the next frame open a new window.
            interestRatio_ = static_cast<float>(interestMovementCount_) / static_cast<float>(interestCount_);
            il_.interest = interestRatio_;
            interestMovementCount_ = 0;
            interestCount_ = -1;
        } else {
            il_.interest = 0.0f;
        }
        previousLeftEye_ = u.leftEye;
        previousRightEye_ = u.rightEye;
    }
    ++interestCount_;
}

void Interpreter::saccadeStep(const TLUpdate& u) {
    // The movements come from interestStep. With interest off, they keep their last values.
    const float mark = saccades_.calculateSaccadicMark(u, leftIrisMovement_[0], rightIrisMovement_[0]);
    SaccadeMarker::Window w;
    // The window's outputs go out through il_ and come back, so a closed window's figures stay in
    // il_ on frames where only the current mark changes.
    w.complete = il_.saccadeWindowComplete;
    w.saccadicSum = il_.saccadicSum;
    w.fixationCount = il_.fixationCount;
    w.goodFrames = il_.saccadeGoodFrames;
    w.endTime = il_.saccadeTime;
    w.currentMark = il_.currentMark;
    saccades_.processSaccadicResult(u.frameTime, mark, w);
    il_.saccadeWindowComplete = w.complete;
    il_.saccadicSum = w.saccadicSum;
    il_.fixationCount = w.fixationCount;
    il_.saccadeGoodFrames = w.goodFrames;
    il_.saccadeTime = w.endTime;
    il_.currentMark = w.currentMark;
    il_.saccadicMark = mark;
}

void Interpreter::combinedStep() {
    // Mean of both eyes' last movements, stored in data slots 20 and 21.
    const KVPoint_<float> c = (leftIrisMovement_[0] + rightIrisMovement_[0]) / 2.0f;
    sendDataArray_[20] = c.x;
    sendDataArray_[21] = c.y;
}

void Interpreter::blinkStep(const TLUpdate& u) {
    // Position histories take the iris movement in cm as il_ holds it. The fast-blink check runs
    // before the main check, and both write the data array.
    blinks_.recordHistories(u, il_.leftIrisMovementCm, il_.rightIrisMovementCm);
    il_.fastBlink = blinks_.checkFastBlink(u, sendDataArray_);
    il_.blink = blinks_.checkBlink(u, sendDataArray_);
    sendDataArray_[27] = static_cast<float>(il_.fastBlink);
}

void Interpreter::frameEnd(const TLUpdate& u) {
    eyeDistanceArray_[1] = eyeDistanceArray_[0];
    irisSize_ = u.irisSize * r_.x;
    leftIrisSize_ = u.leftIrisSize * r_.y;  // the vertical ratio, unlike the other two
    rightIrisSize_ = u.rightIrisSize * r_.x;
    il_.leftUpperLidOnDisplay = scaled(u.leftUpperLid, r_);
    il_.rightUpperLidOnDisplay = scaled(u.rightUpperLid, r_);
    il_.leftLowerLidOnDisplay = scaled(u.leftLowerLid, r_);
    il_.rightLowerLidOnDisplay = scaled(u.rightLowerLid, r_);
    for (int i = 0; i < 3; ++i) il_.circlesOnDisplay.circles[i].centre = scaled(u.circles.circles[i].centre, r_);
    circlesData_ = il_.circlesOnDisplay;
    // Strip movement compares this frame's left strip with the last frame's, and then [1] is
    // updated for the next frame.
    stripMovement_ = stripArray_[0] - stripArray_[1];
    stripArray_[1] = u.leftStrip;
    // Only 0 and 1 mean something: the count stops instead of wrapping round
    // to a placement frame.
    int expected = frameCount_;
    const int next = frameCount_ < std::numeric_limits<int>::max() ? frameCount_ + 1 : frameCount_;
    positionOnScreenCount_.compare_exchange_strong(expected, next);
}

void Interpreter::publish(const TLUpdate& received) {
    std::lock_guard<std::mutex> lock(publishedMutex_);
    Published& p = published_;
    p.irisSize = irisSize_;
    p.leftIrisSize = leftIrisSize_;
    p.rightIrisSize = rightIrisSize_;
    p.interestRatio = interestRatio_;
    p.leftEye = leftIrisPoint_;
    p.rightEye = rightIrisPoint_;
    p.leftMovement = leftIrisMovement_[0];
    p.rightMovement = rightIrisMovement_[0];
    p.leftMagnitude = leftIrisMovementMagnitude_;
    p.rightMagnitude = rightIrisMovementMagnitude_;
    p.leftSaccadicAngle = leftSaccadicAngle_;
    p.rightSaccadicAngle = rightSaccadicAngle_;
    p.stripMovement = stripMovement_;
    // The nose is rebuilt with only its position, which the preamble corrected and scaled to the
    // display.
    p.nose = Nose();
    p.nose.position = nose_;
    p.circles = circlesData_;
    p.received = received;
    // lastIrisSize is the raw iris size of the update the preamble stored, while irisSize is
    // scaled to the display.
    p.lastIrisSize = tlupdate_.irisSize;
    p.eyeDistance = eyeDistanceArray_[0];
}

// ===========================================================================
// The process-wide instance, behind the IL functions (InterpreterLibrary.cpp)
// ===========================================================================

// Made by a session's set-up and never destroyed: a set-up or a frame may
// still use it while the process's static objects go (an exit from a thread
// other than the main one ends the sessions in an exit handler that runs
// after the destruction of what was made later).
Interpreter& processInterpreter() {
    static Interpreter* interpreter = new Interpreter();
    return *interpreter;
}
