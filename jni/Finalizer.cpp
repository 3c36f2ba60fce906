// Finalizer: stability quality, eye-movement record and typing, gaze movement,
// point of gaze and movement probability. See Finalizer.h.
#include "Finalizer.h"

#include "SharedMath.h"
#include "Settings.h"

#include <algorithm>
#include <cmath>

// When true, the long smooth-pursuit check in checkSlowSmoothPursuit sums each record's
// chosenRawMovement; when false, it sums chosenMovement. It is read relaxed on every check, so a
// change takes effect on the next frame.
std::atomic<bool> usingCleanForLongSmooth{true};
// Hysteresis counter shared by every Finalizer. setIsSmoothPursuit moves it up on pursuit frames
// and down on other frames, between frames4NotIsSmooth and frames4IsSmooth.
std::atomic<int> smoothCounter{0};
// With these defaults, four pursuit frames starting from zero set isSmoothPursuit, and only
// falling back to 0 (or a saccade) clears it.
std::atomic<int> frames4IsSmooth{4};
std::atomic<int> frames4NotIsSmooth{0};
// Minimum |x| of a pursuit's mean movement for vIfantTracking to count the frame as moving along
// or against the line; anything smaller counts as off the line.
std::atomic<float> smoothMovementThresh{0.004f};
// Along-line frames needed before vIfantTracking reports tracking. The next two are the off-line
// frames that end tracking and the untyped frames that drop the counts.
std::atomic<int> goodFramesThresh{15};
std::atomic<int> badFramesThresh{5};
std::atomic<int> undefinedFramesThresh{5};
// Plain counters owned by vIfantTracking. It clears all three whenever lineDir differs from
// prev_lineDir.
int undefinedCount = 0;
int trackingCount = 0;
int notTrackingCount = 0;
int prev_lineDir = 0;

// Limits for movementProbability, in centimetres of raw iris movement. The face-check floor is
// raised in place by movementProbability and never lowered there.
std::atomic<float> pretesting_minimal_cm_movement{0.025f};
std::atomic<float> pretesting_significant_cm_movement{0.045f};
std::atomic<float> pretesting_minimal_cm_movement_ForFaceCheck{0.025f};

namespace {

// Frame counters stop here instead of overflowing on a run of years.
constexpr int kCounterCap = 1 << 30;

// Saturating increment, so a counter compared against thresholds cannot wrap negative.
void countUp(int& counter) {
    if (counter < kCounterCap) ++counter;
}

// Zero counts as either sign.
bool sameSign(float a, float b) { return (a >= 0.0f && b >= 0.0f) || (a <= 0.0f && b <= 0.0f); }

// Selects one component by reference, so the per-axis loops can read and write x or y through the
// same code.
float& axis(KVPoint_<float>& p, bool horizontal) { return horizontal ? p.x : p.y; }
float axis(const KVPoint_<float>& p, bool horizontal) { return horizontal ? p.x : p.y; }

KVPoint_<float> meanOf(KVPoint_<float> a, KVPoint_<float> b) {
    return KVPoint_<float>((a.x + b.x) / 2, (a.y + b.y) / 2);
}

// --- Where the records carry what this stage reads ---------------------------
// ILUpdate: the estimated iris position (cm) in the *MovementCm fields, the
// filtered movement (cm per frame) in *MovementChange, the unfiltered movement
// in *RawChange, the on-screen steps in *GazeMovement, the steady statuses in
// *TrackingLevel. The update filter's block in filterCounts: blocked-frame
// counts of left x, right x, left y, right y, then the direction states of
// left x, left y, right x, right y (0 free, 1 / 2 held, 3 released).
// TLUpdate: the both-eyes-closed flag shares its slot with templatesUnchanged;
// the strip position after the 60-point step is the *StripEstimate.

bool bothEyesClosed(const TLUpdate& tl) { return tl.templatesUnchanged; }

// Index mapping for the held-frame counts: 0 left x, 1 right x, 2 left y, 3 right y. The direction
// states below use a different order.
int heldFrames(const ILUpdate& il, bool left, bool horizontal) {
    return il.filterCounts[left ? (horizontal ? 0 : 2) : (horizontal ? 1 : 3)];
}

// Direction states start at slot 4 in the order left x, left y, right x, right y. For example, the
// right eye's x state is slot 6.
int directionState(const ILUpdate& il, bool left, bool horizontal) {
    return il.filterCounts[4 + (left ? (horizontal ? 0 : 1) : (horizontal ? 2 : 3))];
}

// --- Frame geometry ------------------------------------------------------------

bool isLandscape() {
    const Orientation o = Settings::currentOrientation;
    return o == OrientationLandscape || o == OrientationLandscapeFlipped;
}

// Width of the distorted band at each side of the frame, pixels.
float distortedBandWidth() {
    // The product is done in float because width is cast first. For example, a 1280-pixel frame at
    // 5 percent gives a 64-pixel band at each side.
    return static_cast<float>(Settings::frameDimensions.width) * Settings::frame_distorted_percent / 100;
}

// Frame pixels per centimetre from the iris size; 0 without a usable size
// (the band of the 1.5 penalty is then empty).
float pixelsPerCm(float irisSizePx) {
    // The negated comparison also rejects NaN. The finiteness check covers a zero irisDiameterCm,
    // which would make the ratio infinite.
    if (!(irisSizePx > 0.0f)) return 0.0f;
    const float p = irisSizePx / Settings::irisDiameterCm;
    return std::isfinite(p) ? p : 0.0f;
}

// Centimetres per frame pixel from the iris size; 0 without a usable size.
float cmPerPixel(float irisSizePx) {
    // Same guards as pixelsPerCm. For example, a 12-pixel iris with irisDiameterCm 1.2 gives 0.1
    // cm per pixel.
    if (!(irisSizePx > 0.0f)) return 0.0f;
    const float k = Settings::irisDiameterCm / irisSizePx;
    return std::isfinite(k) ? k : 0.0f;
}

float clampPercent(float q) { return std::clamp(q, 0.0f, 100.0f); }

// --- Stability quality -----------------------------------------------------------

// The penalty of one eye in one frame: 1.0 when lost or closed, 0 when it was
// lost or closed in the previous frame, else 1.0 or 1.5 (movement inside the
// band [low, high]) when its movement relative to the strip reverses.
// `direction` holds the signs of the last counted movement and is updated.
float eyePenalty(int status, int previousStatus, KVPoint_<float> r, KVPoint_<float>& direction,
                 bool closedPair, float low, float high) {
    // A lost or closed eye costs a full penalty. The first frame after reacquisition costs
    // nothing, because its movement spans the gap. An unset direction is seeded from the current
    // sign so the first movement is not a reversal.
    if (status <= 0) return 1.0f;
    if (previousStatus <= 0) return 0.0f;
    if (direction.x == 0.0f) direction.x = static_cast<float>(sign(r.x));
    if (direction.y == 0.0f) direction.y = static_cast<float>(sign(r.y));
    float pen = 0.0f;
    const float ax = std::fabs(r.x);
    // An axis counts only when its movement exceeds minStepPx and reverses the stored sign;
    // closedPair forces the count. For example, with a band of 2 to 5 px, -3 px after a positive
    // direction costs 1.5 and -8 px costs 1.0.
    if (ax > Finalizer::minStepPx && (static_cast<float>(sign(r.x)) != direction.x || closedPair)) {
        pen = (low <= ax && ax <= high) ? 1.5f : 1.0f;
        direction.x = static_cast<float>(sign(r.x));
    }
    const float ay = std::fabs(r.y);
    if (ay > Finalizer::minStepPx && (static_cast<float>(sign(r.y)) != direction.y || closedPair)) {
        // y can raise the penalty to 1.5 but never lowers a 1.5 already set by x. The stored
        // direction changes only on axes that were counted.
        if (low <= ay && ay <= high) {
            pen = 1.5f;
        } else if (pen < 1.0f) {
            pen = 1.0f;
        }
        direction.y = static_cast<float>(sign(r.y));
    }
    return pen;
}

// --- Eye choice --------------------------------------------------------------

void takeLeft(eyeData& e) {
    // Copies one eye's movement, steady status and raw movement into the chosen fields.
    e.chosenMovement = e.leftMovement;
    e.chosenSteadyStatus = e.leftSteadyStatus;
    e.chosenRawMovement = e.leftRawMovement;
}

void takeRight(eyeData& e) {
    e.chosenMovement = e.rightMovement;
    e.chosenSteadyStatus = e.rightSteadyStatus;
    e.chosenRawMovement = e.rightRawMovement;
}

struct AxisChoice {
    float movement{};
    float status{};
};

// One axis of the chosen movement: L, R the direction states, m the
// movements, s the steady statuses, q the stability qualities (unclamped).
AxisChoice chooseAxis(int L, int R, float mL, float mR, float sL, float sR, float qL, float qR,
                      bool strict) {
    // An eye is preferred only when the other's quality is below qualityLimit and its own is
    // higher. State 2 on an axis hands that axis to the other eye; if both are in state 2 the
    // movement is zero with the lower status.
    const float limit = Finalizer::qualityLimit;
    const bool preferRight = qL < limit && qR > qL;
    const bool preferLeft = qR < limit && qL > qR;
    if (L == 2) {
        if (R != 2) return {mR, sR};
        return {0.0f, std::min(sL, sR)};
    }
    if (R == 2) return {mL, sL};
    // Both steady statuses at 3: take the preferred eye, or else the mean of both movements.
    if (sL == 3.0f && sR == 3.0f) {
        if (preferRight) return {mR, 3.0f};
        if (preferLeft) return {mL, 3.0f};
        return {(mL + mR) / 2, 3.0f};
    }
    // Statuses within 2 of each other: preference first, then, when strict, the smaller movement,
    // else the mean with the lower status. A gap of 2 or more goes to the higher status; for
    // example, sL 3 against sR 1 takes the left eye.
    if (std::fabs(sL - sR) < 2.0f) {
        if (preferRight) return {mR, sR};
        if (preferLeft) return {mL, sL};
        if (strict) {
            if (std::fabs(mL) < std::fabs(mR)) return {mL, sL};
            return {mR, sR};
        }
        return {(mL + mR) / 2, std::min(sL, sR)};
    }
    if (sL > sR) return {mL, sL};
    return {mR, sR};
}

// One axis of the long smooth-pursuit check's second walk: a component that
// follows the mean adds to acc; one carrying at least 70 % of the sum first
// trades with the against-sum and, if still dominant, counts only its share.
void spreadDominant(float m, float sum, float mean, float& against, float& acc, float threshold, int n) {
    // Components against the mean's sign are skipped. Example: sum 10, m 8, against -3 gives limit
    // 7, so m becomes 5 and against 0, and 5 is added. With against -1, m becomes 7, which still
    // reaches the limit and is replaced by threshold/n with m's sign.
    if (sign(m) != sign(mean)) return;
    const float limit = std::fabs(sum) * 70 / 100;
    if (std::fabs(m) >= limit) {
        if (std::fabs(m) > std::fabs(against)) {
            m += against;
            against = 0.0f;
        } else {
            against += m;
            m = 0.0f;
        }
        if (std::fabs(m) >= limit) m = threshold / static_cast<float>(n) * static_cast<float>(sign(m));
    }
    acc += m;
}

// --- Movement probability ----------------------------------------------------

struct ProbabilityLimits {
    float minimal{};
    float significant{};
    float faceCheck{};
    // Converts an eye's frame displacement in pixels to centimetres for comparison with faceCheck.
    float k{};  // cm per pixel
};

// At or above significant the answer is 1. Below minimal, or when faceCheck is at least the eye's
// frame displacement in cm, it is 0. In between, for example m 0.03 with the defaults, the answer
// is 0.5 if the strip moved this frame, its 60-point shift is zero, or that shift's sign opposes
// the eye on an axis; otherwise 0.
float oneEyeProbability(float m, KVPoint_<float> d, KVPoint_<float> strip, KVPoint_<float> strip60,
                        const ProbabilityLimits& lim) {
    if (m < lim.minimal) return 0.0f;
    if (lim.faceCheck >= d.magnitude() * lim.k) return 0.0f;
    if (m < lim.significant) {
        const KVPoint_<float> zero;
        const bool against = (sign(strip60.x) != 0 && sign(strip60.x) != sign(d.x)) ||
                             (sign(strip60.y) != 0 && sign(strip60.y) != sign(d.y));
        return (strip != zero || strip60 == zero || against) ? 0.5f : 0.0f;
    }
    return 1.0f;
}

// Both below minimal gives 0; both moving but with face displacements within faceCheck gives 0.
// One eye still and the other small gives 0.25; one still and the other significant gives 0.5.
// Both in the middle band: 0 when only the 60-point strip moved and it agrees on every axis with
// both eyes' displacements, else the angle test. Every other case gives 1.
float bothEyesProbability(KVPoint_<float> leftRaw, KVPoint_<float> rightRaw, KVPoint_<float> dL,
                          KVPoint_<float> dR, KVPoint_<float> strip, KVPoint_<float> strip60,
                          const ProbabilityLimits& lim) {
    const float mL = leftRaw.magnitude();
    const float mR = rightRaw.magnitude();
    const float mn = lim.minimal;
    const float sg = lim.significant;
    if (mL < mn && mR < mn) return 0.0f;
    if (mL >= mn && lim.faceCheck >= dL.magnitude() * lim.k && mR >= mn &&
        lim.faceCheck >= dR.magnitude() * lim.k)
        return 0.0f;
    if ((mL <= mn && mR < sg) || (mR <= mn && mL < sg)) return 0.25f;
    if ((mL < mn && mR >= sg) || (mR < mn && mL >= sg)) return 0.5f;
    if (mL >= mn && mL < sg && mR >= mn && mR < sg) {
        const KVPoint_<float> zero;
        const auto follows = [](float s60, float r, float l) {
            return sign(s60) == 0 || (sign(s60) == sign(r) && sign(s60) == sign(l));
        };
        if (strip == zero && strip60 != zero && follows(strip60.x, dR.x, dL.x) &&
            follows(strip60.y, dR.y, dL.y))
            return 0.0f;
        // Both magnitudes are at least minimal here, so the divisor is nonzero for positive
        // limits. A cosine past ±1 from rounding is treated as 0 degrees. The constant converts
        // radians to degrees, and under 90 degrees means the eyes moved broadly the same way.
        const float cosine = (leftRaw.x * rightRaw.x + leftRaw.y * rightRaw.y) / (mR * mL);
        const double angle = std::fabs(cosine) > 1.0f ? 0.0 : std::acos(cosine) * 57.29577951307855;
        return angle < 90.0 ? 1.0f : 0.5f;
    }
    return 1.0f;
}

}  // namespace

// ---------------------------------------------------------------------------
// EyeHistory
// ---------------------------------------------------------------------------

EyeHistory::EyeHistory() : ring_(static_cast<size_t>(kCapacity)) {}

// Only the indices are reset; old slots stay in the ring but lie outside size_. pushed_ restarts,
// and appendRecord and blinkStartReference use it as an absolute record index.
void EyeHistory::clear() {
    next_ = 0;
    size_ = 0;
    pushed_ = 0;
}

// Overwrites the oldest slot once full. size_ stops at kCapacity while pushed_ keeps counting.
void EyeHistory::push(const eyeData& r) {
    ring_[static_cast<size_t>(next_)] = r;
    next_ = (next_ + 1) % kCapacity;
    if (size_ < kCapacity) ++size_;
    ++pushed_;
}

const eyeData& EyeHistory::fromNewest(int k) const {
    // k 0 is the newest. The outer modulo fixes C++'s negative remainder: with next_ 0 and k 0,
    // (-1 % C + C) % C gives C - 1. Callers must keep k below size().
    const int slot = ((next_ - 1 - k) % kCapacity + kCapacity) % kCapacity;
    return ring_[static_cast<size_t>(slot)];
}

eyeData& EyeHistory::newest() { return ring_[static_cast<size_t>((next_ - 1 + kCapacity) % kCapacity)]; }

// ---------------------------------------------------------------------------
// Construction, reset, switches
// ---------------------------------------------------------------------------

Finalizer::Finalizer() { reset(); }

Finalizer::~Finalizer() = default;

// framesSinceBlinkEnd starts high, so the post-blink branch of the typing does not fire until a
// blink is seen. Thresholds, tracking mode and the on-switches set by applyRequests are not
// touched here.
void Finalizer::reset() {
    hasPrevious = false;
    eyeHistory.clear();
    blinkReferenceIndex_ = -1;
    framesSinceBlinkEnd = 9999;
    framesSinceBlinkStart = 0;
    longClosure = false;
    fixationCount = 0;
    minFixationFrames = 4;
    maxFixationFrames = 8;
    isSmoothPursuit = false;
    leftEdgeHold = false;
    rightEdgeHold = false;
    penaltyFirst_ = 0;
    penaltyCount_ = 0;
    penaltySum = KVLeftRight{};
    lastDirectionLeft = KVPoint_<float>();
    lastDirectionRight = KVPoint_<float>();
}

void Finalizer::init() { reset(); }

// Takes effect immediately, unlike the init* calls, which wait for the next getUpdate.
// setEyeMovementVec reads it on every frame.
void Finalizer::setTrackingStatus(IrisTrackingMode mode) { trackingMode = mode; }

// Only queues the settings under the mutex. applyRequests installs them on the frame thread at the
// start of the next getUpdate, also clearing the history.
void Finalizer::initEyeMovement(bool strict, float fixation, float saccade, float acceleration,
                                float pursuitHold, float pursuit) {
    const std::lock_guard<std::mutex> lock(requestMutex_);
    requests_.eyeMovement = true;
    requests_.thresholds[0] = fixation;
    requests_.thresholds[1] = saccade;
    requests_.thresholds[2] = acceleration;
    requests_.thresholds[3] = pursuitHold;
    requests_.thresholds[4] = pursuit;
    requests_.hasStrict = true;
    requests_.strict = strict;
    requestsPending_.store(true, std::memory_order_release);
}

void Finalizer::initGazeMovement() {
    const std::lock_guard<std::mutex> lock(requestMutex_);
    requests_.gazeMovement = true;
    requestsPending_.store(true, std::memory_order_release);
}

void Finalizer::initNewPointOfGaze() {
    // The camera's place on the screen in points, from the settings in force
    // now: the screen centre (halves in integer arithmetic) moved by the
    // camera offset.
    const KVSize_<int> device = Settings::initDimensions.device;
    // Example: a 1081-point-wide device gives 540 by integer halving. A camera x of 30 at density
    // 3 adds 10, for a start x of 550.
    const KVPoint_<float> camera = Settings::cameraLocationOnDevice;
    const float density = Settings::pointDensity;
    const KVPoint_<float> start(static_cast<float>(device.width / 2) + camera.x / density,
                                static_cast<float>(device.height / 2) + camera.y / density);
    // Settings are read before taking the lock, so the start reflects the settings when the call
    // is made, not when it is applied.
    const std::lock_guard<std::mutex> lock(requestMutex_);
    requests_.newPointOfGaze = true;
    requests_.pointOfGazeStart = start;
    requestsPending_.store(true, std::memory_order_release);
}

void Finalizer::initMovementProbability() {
    const std::lock_guard<std::mutex> lock(requestMutex_);
    requests_.movementProbability = true;
    requestsPending_.store(true, std::memory_order_release);
}

void Finalizer::setStrictEyeMovement(bool strict) {
    const std::lock_guard<std::mutex> lock(requestMutex_);
    requests_.hasStrict = true;
    requests_.strict = strict;
    requestsPending_.store(true, std::memory_order_release);
}

// A queued value, not yet applied, wins over the one in force, so callers see what the next frame
// will use.
bool Finalizer::strictEyeMovementSetting() const {
    const std::lock_guard<std::mutex> lock(requestMutex_);
    return requests_.hasStrict ? requests_.strict : strictEyeMovement_;
}

void Finalizer::applyRequests() {
    // The acquire load pairs with the release stores of the init* calls, so a frame with nothing
    // queued skips the mutex. The flag is cleared inside the lock, so a request made after the
    // copy stays pending for the next frame.
    if (!requestsPending_.load(std::memory_order_acquire)) return;
    Requests r;
    {
        const std::lock_guard<std::mutex> lock(requestMutex_);
        r = requests_;
        requests_ = Requests{};
        requestsPending_.store(false, std::memory_order_relaxed);
    }
    // A new eye-movement request restarts the typing from an empty history with the new thresholds
    // and ends any pursuit state.
    if (r.eyeMovement) {
        eyeHistory.clear();
        blinkReferenceIndex_ = -1;
        eyeMovementOn_ = true;
        fixationThreshold = r.thresholds[0];
        saccadeThreshold = r.thresholds[1];
        accelerationThreshold = r.thresholds[2];
        pursuitHoldThreshold = r.thresholds[3];
        pursuitThreshold = r.thresholds[4];
        activePursuitThreshold = pursuitThreshold;
        isSmoothPursuit = false;
    }
    // After the eye-movement request: a later setStrictEyeMovement overwrote
    // the request's strict value, an earlier one was overwritten by it.
    if (r.hasStrict) strictEyeMovement_ = r.strict;
    // These switches are only ever turned on here; nothing in applyRequests turns them off.
    if (r.gazeMovement) gazeMovementOn_ = true;
    if (r.newPointOfGaze) {
        pointOfGazeStart_ = r.pointOfGazeStart;
        newPointOfGazeOn_ = true;
    }
    if (r.movementProbability) movementProbabilityOn_ = true;
}

// ---------------------------------------------------------------------------
// Per-frame step
// ---------------------------------------------------------------------------

void Finalizer::fillMovementFields(TLUpdate& raw) const {
    // Per-frame steps against the TLUpdate that getUpdate stored last frame. eyePenalty reads
    // their eye-minus-strip difference.
    raw.leftEyeMovement = raw.leftEye - previousTLUpdate.leftEye;
    raw.rightEyeMovement = raw.rightEye - previousTLUpdate.rightEye;
    raw.leftStripMovement = raw.leftStrip - previousTLUpdate.leftStrip;
    raw.rightStripMovement = raw.rightStrip - previousTLUpdate.rightStrip;
}

// Order matters: requests apply first, movement fields precede the quality, and the quality
// precedes the eye choice. The typing precedes the probability, which reads f.eyeMovement. The
// previous records are overwritten only at the end, because every step reads last frame's values.
FNupdate Finalizer::getUpdate(TLUpdate raw, TLUpdate filtered, ILUpdate il) {
    applyRequests();
    FNupdate f;
    fillMovementFields(raw);
    // The eye choice compares the signed qualities; the host gets them clamped.
    const KVLeftRight quality = stabilityQuality(raw, filtered, il);
    f.stabilityQuality.left = clampPercent(quality.left);
    f.stabilityQuality.right = clampPercent(quality.right);
    if (eyeMovementOn_ || movementProbabilityOn_) {
        f.eyeMovement = getEyeMovement(filtered, il, quality);
        if (movementProbabilityOn_) {
            // With no previous frame there is nothing to compare, so the scale is 0. Both strip
            // arguments are built from the left strip; the second is the 60-point estimate's shift
            // from last frame's strip.
            f.gazeScale = !hasPrevious
                              ? 0.0f
                              : movementProbability(
                                    raw.leftIrisStatus, raw.rightIrisStatus, previousTLUpdate.leftIrisStatus,
                                    previousTLUpdate.rightIrisStatus, raw.leftStripMovement,
                                    raw.leftStripEstimate - previousTLUpdate.leftStrip, raw.irisSize, raw.leftEye,
                                    raw.rightEye, previousTLUpdate.leftEye, previousTLUpdate.rightEye,
                                    il.leftIrisRawChange, il.rightIrisRawChange, f.eyeMovement,
                                    previousFNupdate.eyeMovement);
        }
    }
    if (gazeMovementOn_) f.gazeMovement = getGazeMovement(il);
    if (newPointOfGazeOn_) f.pointOfGaze = getNewPointOfGaze(il);
    previousTLUpdate = raw;
    previousILUpdate = il;
    previousFNupdate = f;
    hasPrevious = true;
    return f;
}

// ---------------------------------------------------------------------------
// Stability quality
// ---------------------------------------------------------------------------

void Finalizer::pushPenalty(KVLeftRight pen) {
    // Keeps a running sum over the last kQualityWindow pairs so the quality needs no re-summing.
    penaltySum.left += pen.left;
    penaltySum.right += pen.right;
    if (penaltyCount_ < kQualityWindow) {
        penalties_[(penaltyFirst_ + penaltyCount_) % kQualityWindow] = pen;
        ++penaltyCount_;
        return;
    }
    // Full: the new pair takes the oldest one's slot.
    const KVLeftRight oldest = penalties_[penaltyFirst_];
    penaltySum.left -= oldest.left;
    penaltySum.right -= oldest.right;
    penalties_[penaltyFirst_] = pen;
    penaltyFirst_ = (penaltyFirst_ + 1) % kQualityWindow;
}

// Index 0 is the oldest pair still in the window.
KVLeftRight Finalizer::penaltyAt(int i) const { return penalties_[(penaltyFirst_ + i) % kQualityWindow]; }

KVLeftRight Finalizer::stabilityQuality(const TLUpdate& raw, const TLUpdate& /*filtered*/,
                                        const ILUpdate& /*il*/) {
    // The saccade threshold and stabilityBandHigh, both in cm, become a pixel band. Without an
    // iris size, pixelsPerCm gives 0, both ends are 0 and the 1.5 band is empty.
    const float pxPerCm = pixelsPerCm(raw.irisSize);
    const float low = saccadeThreshold * pxPerCm;
    const float high = stabilityBandHigh * pxPerCm;

    KVLeftRight pen;
    // During any blink state the pair stays at its default and nothing is charged.
    if (raw.blink.blinkState == 0) {
        const bool closedPair = bothEyesClosed(raw);
        pen.left = eyePenalty(raw.leftIrisStatus, previousTLUpdate.leftIrisStatus,
                              raw.leftEyeMovement - raw.leftStripMovement, lastDirectionLeft, closedPair, low,
                              high);
        pen.right = eyePenalty(raw.rightIrisStatus, previousTLUpdate.rightIrisStatus,
                               raw.rightEyeMovement - raw.rightStripMovement, lastDirectionRight, closedPair,
                               low, high);
    }
    pushPenalty(pen);

    KVLeftRight q{100.0f, 100.0f};
    // Quality stays at 100 until the window has filled. Example: with qualityWindow 30 and
    // penalties summing 6, the quality is (1 - 0.2) * 100 = 80. A sum above the window, possible
    // with 1.5 penalties, goes negative, which is why getUpdate clamps.
    if (penaltyCount_ >= kQualityWindow) {
        q.left = (1.0f - penaltySum.left / qualityWindow) * 100;
        q.right = (1.0f - penaltySum.right / qualityWindow) * 100;
    }

    // An eye alone in the distorted band at a side of a landscape frame is
    // not trusted, in this frame and the next.
    if (isLandscape()) {
        const float w = distortedBandWidth();
        const float width = static_cast<float>(Settings::frameDimensions.width);
        const bool nearLeft = w >= raw.leftEye.x;
        const bool nearRight = raw.rightEye.x >= width - w;
        const bool leftAlone = nearLeft && !nearRight;
        const bool rightAlone = nearRight && !nearLeft;
        // The edge flag carries one extra frame, so an eye that leaves the band is still zeroed
        // once.
        if (leftAlone || leftEdgeZero) q.left = 0.0f;
        leftEdgeZero = leftAlone;
        if (rightAlone || rightEdgeZero) q.right = 0.0f;
        rightEdgeZero = rightAlone;
    }
    return q;
}

// ---------------------------------------------------------------------------
// Eye-movement record
// ---------------------------------------------------------------------------

void Finalizer::appendRecord(const eyeData& r) {
    // When full, the push below overwrites the oldest record, whose absolute index is pushed -
    // kCapacity. The post-blink reference has index pushed - 1 - framesSinceBlinkStart. Example:
    // 100 pushed with a capacity of 64 drops index 36, which is kept if framesSinceBlinkStart is
    // 63.
    if (eyeHistory.size() == EyeHistory::kCapacity) {
        // The record about to drop off the ring may be the one a post-blink
        // look-back reaches (a fixed record between two restarts of the
        // blink count): keep a copy of it.
        const int64_t dropped = eyeHistory.pushedSinceClear() - EyeHistory::kCapacity;
        const int64_t target = eyeHistory.pushedSinceClear() - 1 - framesSinceBlinkStart;
        if (dropped == target) {
            blinkReference_ = eyeHistory.oldest();
            blinkReferenceIndex_ = target;
        }
    }
    eyeHistory.push(r);
}

// Runs only for axes in direction state 3. For example, with m 0.5 and s 0.2, m becomes 0.3. With
// s 0.7, d is -0.2, so m becomes 0. With s -0.1, d is 0.6, so m stays 0.5 because it is already
// the smaller.
void Finalizer::correctReleasedMovements(eyeData& e, const ILUpdate& il) const {
    // Left x, right x, left y, right y.
    static constexpr bool kLeft[4] = {true, false, true, false};
    static constexpr bool kHorizontal[4] = {true, true, false, false};
    for (int i = 0; i < 4; ++i) {
        const bool left = kLeft[i];
        const bool horizontal = kHorizontal[i];
        if (directionState(il, left, horizontal) != 3) continue;
        // The filter held this change back for n frames and releases it now:
        // what the chosen movement already carried of it in those frames is
        // taken off.
        const int n = heldFrames(il, left, horizontal);
        // At most the records the history holds; n of 0 or 1 subtracts nothing.
        const int count = std::clamp(n - 1, 0, eyeHistory.size());
        float s = 0.0f;
        for (int k = 0; k < count; ++k) s += axis(eyeHistory.fromNewest(k).chosenMovement, horizontal);
        float& m = axis(left ? e.leftMovement : e.rightMovement, horizontal);
        const float d = m - s;
        if (sameSign(m, d)) {
            if (std::fabs(m) > std::fabs(d)) m = d;
        } else {
            m = 0.0f;
        }
    }
}

void Finalizer::chooseMovement(eyeData& e, const ILUpdate& il, KVLeftRight quality) const {
    for (const bool horizontal : {true, false}) {
        const AxisChoice c = chooseAxis(
            directionState(il, true, horizontal), directionState(il, false, horizontal),
            axis(e.leftMovement, horizontal), axis(e.rightMovement, horizontal),
            axis(e.leftSteadyStatus, horizontal), axis(e.rightSteadyStatus, horizontal), quality.left,
            quality.right, strictEyeMovement_);
        axis(e.chosenMovement, horizontal) = c.movement;
        axis(e.chosenSteadyStatus, horizontal) = c.status;
    }
}

// Each eye is rated by the worse of its status in this frame and in the previous record. Both at 3
// give the mean. A gap of 0 or 1 gives the per-axis smaller value when strict, else the mean. A
// larger gap takes the better eye.
void Finalizer::chooseRawMovement(eyeData& e, const eyeData& p) const {
    const int cR = std::min(e.rightStatus, p.rightStatus);
    const int cL = std::min(e.leftStatus, p.leftStatus);
    const KVPoint_<float> l = e.leftRawMovement;
    const KVPoint_<float> r = e.rightRawMovement;
    if (cR == 3 && cL == 3) {
        e.chosenRawMovement = meanOf(l, r);
    } else if (std::abs(cL - cR) < 2) {
        if (strictEyeMovement_) {
            e.chosenRawMovement.x = std::fabs(l.x) < std::fabs(r.x) ? l.x : r.x;
            e.chosenRawMovement.y = std::fabs(l.y) < std::fabs(r.y) ? l.y : r.y;
        } else {
            e.chosenRawMovement = meanOf(l, r);
        }
    } else {
        e.chosenRawMovement = cR > cL ? r : l;
    }
}

// The hold flags repeat a decision for one frame after the eye leaves the band. If both conditions
// hold in one frame, takeLeft runs last and its values stay. A true result skips the release
// correction and both choices.
bool Finalizer::chooseByEdgeBand(eyeData& e) {
    if (!isLandscape()) return false;
    const float w = distortedBandWidth();
    const float width = static_cast<float>(Settings::frameDimensions.width);
    const bool nearLeft = w >= e.leftEye.x;
    const bool nearRight = e.rightEye.x >= width - w;
    const bool leftAlone = nearLeft && !nearRight;
    const bool rightAlone = nearRight && !nearLeft;
    bool decided = false;
    if (leftAlone || leftEdgeHold) {
        takeRight(e);
        decided = true;
    }
    leftEdgeHold = leftAlone;
    if (rightAlone || rightEdgeHold) {
        takeLeft(e);
        decided = true;
    }
    rightEdgeHold = rightAlone;
    return decided;
}

void Finalizer::setEyeMovementVec(const TLUpdate& filtered, const ILUpdate& il, KVLeftRight quality) {
    eyeData e;
    e.rightStatus = il.rightIrisStatus;
    e.leftStatus = il.leftIrisStatus;
    e.leftSteadyStatus = il.leftTrackingLevel;
    e.rightSteadyStatus = il.rightTrackingLevel;
    e.blinkState = filtered.blink.blinkState;
    e.irisSizePx = filtered.irisSize;
    e.rightIrisCm = il.rightIrisMovementCm;
    e.leftIrisCm = il.leftIrisMovementCm;
    e.rightEye = filtered.rightEye;
    e.leftEye = filtered.leftEye;
    e.rightMovement = il.rightIrisMovementChange;
    e.leftMovement = il.leftIrisMovementChange;
    e.rightRawMovement = il.rightIrisRawChange;
    e.leftRawMovement = il.leftIrisRawChange;

    // p is the record pushed last frame, or a default record on the first frame after a clear.
    const eyeData p = eyeHistory.empty() ? eyeData{} : eyeHistory.fromNewest(0);
    if (!eyeHistory.empty()) {
        // State 4 marks a long closure. The first usable frame afterwards, including the closure
        // frame itself if already usable, replaces the filtered movement with the cm change since
        // p.
        if (e.blinkState == 4) longClosure = true;
        const bool usable = e.leftSteadyStatus.x > 0.0f || e.leftSteadyStatus.y > 0.0f ||
                            e.rightSteadyStatus.x > 0.0f || e.rightSteadyStatus.y > 0.0f;
        if (longClosure && usable) {
            // First usable frame after a long closure: the movement since the
            // last record.
            e.leftMovement = e.leftIrisCm - p.leftIrisCm;
            e.rightMovement = e.rightIrisCm - p.rightIrisCm;
            longClosure = false;
        }
    }

    // Any other mode leaves the chosen fields at their defaults.
    switch (trackingMode) {
    case TrackingLeftOnly:
        takeLeft(e);
        break;
    case TrackingRightOnly:
        takeRight(e);
        break;
    case TrackingBothPaired:
    case TrackingBothSeparate:
        if (!chooseByEdgeBand(e)) {
            correctReleasedMovements(e, il);
            chooseMovement(e, il, quality);
            chooseRawMovement(e, p);
        }
        break;
    default:
        break;
    }

    const float sq = e.chosenMovement.x * e.chosenMovement.x + e.chosenMovement.y * e.chosenMovement.y;
    e.speed = std::sqrt(static_cast<double>(sq));

    // Shifts the three-record window used by the typing. previousRecord is taken from history, so
    // it carries whatever type getEyeMovement wrote back last frame.
    appendRecord(e);
    olderRecord = previousRecord;
    previousRecord = p;
    currentRecord = e;
}

// ---------------------------------------------------------------------------
// Eye-movement typing
// ---------------------------------------------------------------------------

EyeMovementTypeInfo Finalizer::getEyeMovement(const TLUpdate& filtered, const ILUpdate& il,
                                              KVLeftRight quality) {
    setEyeMovementVec(filtered, il, quality);
    // framesSinceBlinkStart counts every frame and restarts at 1 when the state goes from 0 to 1.
    // framesSinceBlinkEnd is set to 1 on state 3 and counts up otherwise.
    countUp(framesSinceBlinkStart);
    if (currentRecord.blinkState == 3) {
        framesSinceBlinkEnd = 1;
    } else {
        if (currentRecord.blinkState == 1 && previousRecord.blinkState == 0) framesSinceBlinkStart = 1;
        countUp(framesSinceBlinkEnd);
    }
    const bool usable = currentRecord.chosenSteadyStatus.x >= 1.0f || currentRecord.chosenSteadyStatus.y >= 1.0f;
    const bool noBlink = currentRecord.blinkState == 0 || currentRecord.blinkState == 4;
    // Typing needs a previous record, a chosen steady status of at least 1 on some axis, and no
    // blink in progress; state 4 counts as no blink. The typed record is written back into the
    // history slot so later look-backs see its type and direction.
    if (eyeHistory.size() > 1 && usable && noBlink) {
        getEyeMovementType();
        currentRecord.movementType.direction = currentRecord.chosenMovement;
        eyeHistory.newest() = currentRecord;
        return currentRecord.movementType;
    }
    currentRecord.movementType = EyeMovementTypeInfo{};
    return currentRecord.movementType;
}

// Clamped to the oldest record held; an empty history falls back to the current record.
const eyeData& Finalizer::recordBeforeNewest(int k) const {
    if (eyeHistory.empty()) return currentRecord;
    return eyeHistory.fromNewest(std::clamp(k, 0, eyeHistory.size() - 1));
}

// A count reaching before the first record since the clear is reset to 0 here, which changes
// framesSinceBlinkStart itself. A record that has left the ring is served from the copy
// appendRecord kept if the indices match, else from the oldest record.
const eyeData& Finalizer::blinkStartReference() {
    if (eyeHistory.empty()) return currentRecord;
    const int64_t pushed = eyeHistory.pushedSinceClear();
    if (framesSinceBlinkStart > pushed - 1) framesSinceBlinkStart = 0;
    const int k = framesSinceBlinkStart;
    if (k < eyeHistory.size()) return eyeHistory.fromNewest(k);
    // Dropped off the ring: the copy taken when it dropped.
    if (blinkReferenceIndex_ == pushed - 1 - k) return blinkReference_;
    return eyeHistory.oldest();
}

// Uses the eye seen in both frames. If both are seen, it uses the one with the higher summed
// status, with ties going to the left eye. If the right is lost, the left is used even when the
// left is lost too.
KVPoint_<float> Finalizer::eyeDisplacement(const eyeData& ref) const {
    const eyeData& cur = currentRecord;
    const KVPoint_<float> dL = cur.leftEye - ref.leftEye;
    const KVPoint_<float> dR = cur.rightEye - ref.rightEye;
    if (cur.rightStatus < 1 || ref.rightStatus < 1) return dL;
    if (cur.leftStatus < 1 || ref.leftStatus < 1) return dR;
    if (cur.leftStatus + ref.leftStatus >= cur.rightStatus + ref.rightStatus) return dL;
    return dR;
}

EyeMovementTypeInfo Finalizer::getEyeMovementType() {
    eyeData& cur = currentRecord;
    EyeMovementTypeInfo& info = cur.movementType;
    SmoothInfo s;
    // Copied: the reference may be a history slot that later steps keep using.
    eyeData reference;
    // Fast frames are a pursuit when the acceleration is low, and are compared with the record two
    // frames back. Otherwise the fixation run ends. More than 3 frames after a blink's end they
    // are judged against the saccade threshold; nearer the blink they stay undetermined.
    if (cur.speed > static_cast<double>(fixationThreshold)) {
        s = checkLowAccelleration();
        info.smooth = s;
        if (s.detected) {
            info.type = EyeMovementSmoothPursuit;
            reference = olderRecord;
        } else {
            fixationCount = 0;
            if (framesSinceBlinkEnd > 3) {
                reference = previousRecord;
                // Never below one pixel's worth of movement; higher for a
                // less reliable eye.
                float t = saccadeThreshold;
                const float onePixel = cmPerPixel(cur.irisSizePx);
                if (onePixel > t) t = onePixel;
                // Example: saccadeThreshold 0.02 with 0.1 cm per pixel raises t to 0.1. An axis
                // status of 1 or less makes it 0.15, so a speed of 0.12 stays undetermined.
                if (cur.chosenSteadyStatus.x <= 1.0f || cur.chosenSteadyStatus.y <= 1.0f) t = t * 1.5f;
                if (cur.speed > static_cast<double>(t)) {
                    info.type = EyeMovementSaccade;
                    info.saccadeAmplitude = cur.speed;
                } else {
                    info.type = EyeMovementUndetermined;
                }
            } else {
                // Right after a blink: compared with the record of the blink's start.
                info.type = EyeMovementUndetermined;
                reference = blinkStartReference();
            }
        }
    } else {
        // Slow frames lengthen the fixation run up to maxFixationFrames. The reference reaches
        // back that many records, so the displacement covers the whole run.
        if (fixationCount < maxFixationFrames) ++fixationCount;
        s = checkSlowSmoothPursuit();
        info.smooth = s;
        info.type = s.detected ? EyeMovementSmoothPursuit : EyeMovementFixation;
        reference = recordBeforeNewest(fixationCount);
    }

    const KVPoint_<float> d = eyeDisplacement(reference);
    // A pursuit compares its averaged movement with the displacement; other types compare the
    // frame's chosen movement.
    const KVPoint_<float> m = info.type == EyeMovementSmoothPursuit ? s.movement : cur.chosenMovement;
    info.sameDirectionX = sign(m.x) == sign(d.x);
    info.sameDirectionY = sign(m.y) == sign(d.y);
    setIsSmoothPursuit(static_cast<EyeMovementType>(info.type));
    return info;
}

SmoothInfo Finalizer::checkLowAccelleration() const {
    // Two successive speed changes must both stay under the threshold. Example: speeds 0.10, 0.12,
    // 0.13 with threshold 0.05 give changes 0.02 and 0.01, so this is a pursuit with the mean of
    // the three movements and 4 as its third value.
    const float a1 = static_cast<float>(currentRecord.speed - previousRecord.speed);
    const float a2 = static_cast<float>(previousRecord.speed - olderRecord.speed);
    if (std::fabs(a1) < accelerationThreshold && std::fabs(a2) < accelerationThreshold) {
        const KVPoint_<float> sum = currentRecord.chosenMovement + previousRecord.chosenMovement + olderRecord.chosenMovement;
        return SmoothInfo{true, KVPoint_<float>(sum.x / 3, sum.y / 3), 4};
    }
    return SmoothInfo{};
}

SmoothInfo Finalizer::checkSlowSmoothPursuit() const {
    // Needs a fixation run of at least minFixationFrames. The mean divides by the run length even
    // when the history holds fewer records.
    if (fixationCount < minFixationFrames) return SmoothInfo{};
    const int n = fixationCount;
    const int walk = std::min(n, eyeHistory.size());
    const bool raw = usingCleanForLongSmooth.load(std::memory_order_relaxed);
    const auto movementOf = [&](int k) {
        const eyeData& r = eyeHistory.fromNewest(k);
        return raw ? r.chosenRawMovement : r.chosenMovement;
    };

    KVPoint_<float> sum;
    KVPoint_<float> neg;
    KVPoint_<float> pos;
    for (int k = 0; k < walk; ++k) {
        const KVPoint_<float> m = movementOf(k);
        sum += m;
        (m.x < 0.0f ? neg.x : pos.x) += m.x;
        (m.y < 0.0f ? neg.y : pos.y) += m.y;
    }
    if (sum.magnitude() < activePursuitThreshold) return SmoothInfo{};

    const KVPoint_<float> mean(sum.x / static_cast<float>(n), sum.y / static_cast<float>(n));
    // What moved against the mean's direction.
    KVPoint_<float> against(mean.x < 0.0f ? pos.x : neg.x, mean.y < 0.0f ? pos.y : neg.y);
    KVPoint_<float> acc;
    for (int k = 0; k < walk; ++k) {
        const KVPoint_<float> m = movementOf(k);
        spreadDominant(m.x, sum.x, mean.x, against.x, acc.x, activePursuitThreshold, n);
        spreadDominant(m.y, sum.y, mean.y, against.y, acc.y, activePursuitThreshold, n);
    }
    // What remains of the opposing movement after the trades is added back before the final test
    // against the active threshold.
    acc += against;
    if (acc.magnitude() >= activePursuitThreshold) return SmoothInfo{true, mean, n + 1};
    return SmoothInfo{};
}

// Example with the defaults: from 3, a pursuit frame reaches 4 and sets the flag. A fixation then
// drops to 3 but keeps it, while a saccade clears it at once. While pursuing, the hold threshold
// replaces the normal one in the next slow check.
void Finalizer::setIsSmoothPursuit(EyeMovementType type) {
    int counter = smoothCounter.load(std::memory_order_relaxed);
    if (type == EyeMovementSmoothPursuit) {
        if (counter < frames4IsSmooth.load(std::memory_order_relaxed)) smoothCounter.store(++counter);
        if (counter == frames4IsSmooth.load(std::memory_order_relaxed)) isSmoothPursuit = true;
    } else {
        if (counter > frames4NotIsSmooth.load(std::memory_order_relaxed)) smoothCounter.store(--counter);
        if (counter == frames4NotIsSmooth.load(std::memory_order_relaxed) || type == EyeMovementSaccade)
            isSmoothPursuit = false;
    }
    activePursuitThreshold = isSmoothPursuit ? pursuitHoldThreshold : pursuitThreshold;
}

// ---------------------------------------------------------------------------
// Gaze movement, point of gaze, movement probability
// ---------------------------------------------------------------------------

KVGazeMovementData Finalizer::getGazeMovement(const ILUpdate& il) const {
    KVGazeMovementData g;
    // The mean of both eyes' on-screen steps, with no weighting by status.
    g.movement = meanOf(il.leftGazeMovement, il.rightGazeMovement);
    return g;
}

// Each eye's point is converted by pointDensity and shifted by the start set in
// initNewPointOfGaze.
KVPointOfGaze Finalizer::getNewPointOfGaze(const ILUpdate& il) const {
    const float density = Settings::pointDensity;
    KVPointOfGaze p;
    p.left = KVPoint_<float>(il.leftPointOfGaze.x / density, il.leftPointOfGaze.y / density) + pointOfGazeStart_;
    p.right = KVPoint_<float>(il.rightPointOfGaze.x / density, il.rightPointOfGaze.y / density) + pointOfGazeStart_;
    return p;
}

float Finalizer::movementProbability(int leftStatus, int rightStatus, int /*previousLeftStatus*/,
                                     int /*previousRightStatus*/, KVPoint_<float> stripMovement,
                                     KVPoint_<float> stripMovement60, float irisSizePx,
                                     KVPoint_<float> leftEye, KVPoint_<float> rightEye,
                                     KVPoint_<float> previousLeftEye, KVPoint_<float> previousRightEye,
                                     KVPoint_<float> leftRawMovement, KVPoint_<float> rightRawMovement,
                                     const EyeMovementTypeInfo& current,
                                     const EyeMovementTypeInfo& previous) const {
    ProbabilityLimits lim;
    lim.minimal = pretesting_minimal_cm_movement.load(std::memory_order_relaxed);
    lim.significant = pretesting_significant_cm_movement.load(std::memory_order_relaxed);
    lim.k = cmPerPixel(irisSizePx);
    // The floor only grows: to one pixel's worth of the largest scale seen.
    lim.faceCheck = std::max(pretesting_minimal_cm_movement_ForFaceCheck.load(std::memory_order_relaxed), lim.k);
    pretesting_minimal_cm_movement_ForFaceCheck.store(lim.faceCheck, std::memory_order_relaxed);

    const KVPoint_<float> dL = leftEye - previousLeftEye;
    const KVPoint_<float> dR = rightEye - previousRightEye;
    const float mL = leftRawMovement.magnitude();
    const float mR = rightRawMovement.magnitude();

    // 1 the left alone, 2 the right alone, 3 both.
    int judged = 3;
    // In a landscape frame, an eye in its band now or last frame decides which eye is judged. Left
    // only judges the left eye alone; right only judges the right eye alone.
    if (isLandscape()) {
        const float w = distortedBandWidth();
        const float width = static_cast<float>(Settings::frameDimensions.width);
        const bool nearL = w >= leftEye.x || w >= previousLeftEye.x;
        const bool nearR = rightEye.x >= width - w || previousRightEye.x >= width - w;
        if (nearL && !nearR) judged = 1;
        if (nearR && !nearL) judged = 2;
    }
    // Without an eye to judge the answer is 0, also during a pursuit: nothing
    // was seen to move.
    if (leftStatus < 1 && rightStatus < 1) return 0.0f;
    // If the eye to be judged is lost the answer is 0. With both judged and one lost, the other
    // eye is used alone.
    if ((judged == 1 && leftStatus < 1) || (judged == 2 && rightStatus < 1)) return 0.0f;
    if (judged == 3 && (leftStatus < 1 || rightStatus < 1)) judged = leftStatus >= 1 ? 1 : 2;

    float p = 0.0f;
    if (judged == 1) {
        p = oneEyeProbability(mL, dL, stripMovement, stripMovement60, lim);
    } else if (judged == 2) {
        p = oneEyeProbability(mR, dR, stripMovement, stripMovement60, lim);
    } else {
        p = bothEyesProbability(leftRawMovement, rightRawMovement, dL, dR, stripMovement, stripMovement60, lim);
    }
    // Two pursuit frames in a row raise the answer by 0.25, up to 1, so 0.75 becomes 1.
    if (current.type == EyeMovementSmoothPursuit && previous.type == EyeMovementSmoothPursuit)
        p = std::min(p + 0.25f, 1.0f);
    return p;
}

// ---------------------------------------------------------------------------
// Line pursuit
// ---------------------------------------------------------------------------

bool vIfantTracking(int lineDir, EyeMovementType type, SmoothInfo info) {
    // A change of line direction starts a new count, so tracking built along one direction never
    // carries over.
    if (lineDir != prev_lineDir) {
        undefinedCount = 0;
        trackingCount = 0;
        notTrackingCount = 0;
        prev_lineDir = lineDir;
    }
    enum class Frame { Untyped, OffLine, Broken, Along };
    Frame frame = Frame::Untyped;
    // No type is untyped; fixation and undetermined are off the line; a saccade breaks tracking. A
    // pursuit is off the line when too small, along when the sign of x matches lineDir, else
    // broken. Unknown types return false and change no count.
    switch (type) {
    case EyeMovementNone:
        frame = Frame::Untyped;
        break;
    case EyeMovementFixation:
    case EyeMovementUndetermined:
        frame = Frame::OffLine;
        break;
    case EyeMovementSaccade:
        frame = Frame::Broken;
        break;
    case EyeMovementSmoothPursuit:
        if (std::fabs(info.movement.x) < smoothMovementThresh.load(std::memory_order_relaxed)) {
            frame = Frame::OffLine;
        } else {
            frame = sign(info.movement.x) == lineDir ? Frame::Along : Frame::Broken;
        }
        break;
    default:
        return false;
    }
    switch (frame) {
    case Frame::Untyped:
        countUp(undefinedCount);
        // undefinedCount keeps counting past the threshold, so each further untyped frame clears
        // the tracking counts again.
        if (undefinedCount >= undefinedFramesThresh.load(std::memory_order_relaxed)) {
            trackingCount = 0;
            notTrackingCount = 0;
        }
        return false;
    case Frame::Broken:
        undefinedCount = 0;
        trackingCount = 0;
        notTrackingCount = 0;
        return false;
    case Frame::Along:
        undefinedCount = 0;
        notTrackingCount = 0;
        countUp(trackingCount);
        // Reports true from the goodFramesThresh-th along frame on, with no break; with the
        // default, on the 15th.
        return trackingCount >= goodFramesThresh.load(std::memory_order_relaxed);
    case Frame::OffLine:
        undefinedCount = 0;
        // Off-line frames count only once tracking has begun. Exactly badFramesThresh of them
        // without an intervening along frame drops tracking; an along frame resets this count.
        if (trackingCount > 0) ++notTrackingCount;
        if (notTrackingCount == badFramesThresh.load(std::memory_order_relaxed)) {
            trackingCount = 0;
            notTrackingCount = 0;
        }
        return false;
    }
    return false;
}
