/*
 * Runs a per-frame state machine that checks whether the gaze turns to a requested side before a
 * deadline, settles there and then stays until a saccade pulls it away. setLookingDirection stores
 * the side and two deadlines on the clock now_ms; setFrameData sends each frame's record to the
 * step for the current state, and a step that has seen the look calls the hooks through
 * recalibrate. AttentionSlot guards one object with a mutex and swaps in a requested object only
 * at the start of a step. While its step runs, the object's hooks only record calls in deferred_;
 * the slot makes those calls with its own hooks after unlocking.
 */
#include "Attention.h"

#include "Clock.h"

#include <cmath>
#include <utility>

// ===========================================================================
// Attention
// ===========================================================================

namespace {

// Only both eyes missing counts; a frame with one eye still runs a step.
bool noEyes(const QPEXResult& r) { return r.leftIrisStatus == -1 && r.rightIrisStatus == -1; }

// Head turns are compensated at 20 cm of gaze per radian.
constexpr double kHeadAngleGain = 20.0;
// The look must keep within this vertical distance (cm).
constexpr double kLookVerticalLimit = 6.5;
// A look counts beyond this share of the (confidence-weighted) look distance.
constexpr double kLookShare = 0.7;
// A movement this large (cm, weighted) between two records is a saccade.
constexpr float kSaccadeDistance = 3.5f;
// Head movement (cm) beyond which a frame's look is less trusted.
constexpr float kHeadMovementLimit = 2.0f;
// With 3, the look-seen state swallows three frames and recalibrates on the fourth.
constexpr int kSettleFrames = 3;
// The saccade frame sets 2, the next two frames count it down to 0, and the third frame after it
// is compared with lastResult.
constexpr int kSaccadeFramesToConfirm = 2;

}  // namespace

// reset runs before calculateLookDistance; neither calls a hook, so nothing reaches the hooks
// during construction.
Attention::Attention(KVPoint_<float> from, KVPoint_<float> to, float scale, AttentionHooks h)
    : hooks(std::move(h)) {
    reset();
    calculateLookDistance(from, to, scale);
}

void Attention::reset() {
    state = StateIdle;
    lookDeadline = 0.0;
    switchDeadline = 0.0;
    directionChanged = false;
    lookedAtTarget = false;
    repeatRequested = false;
    settleFrames = 0;
    // -1 means no saccade is being confirmed; 0 and above count frames still to skip.
    saccadeDelay = -1;
}

// Example: from.x 0, to.x 100, scale 0.05 gives 5 cm, and 5 / 1.2 (in double) about 4.17 cm. Only
// x enters, so a target to the left gives a negative distance.
void Attention::calculateLookDistance(KVPoint_<float> from, KVPoint_<float> to, float scale) {
    const float product = (to.x - from.x) * scale;
    lookDistance = static_cast<float>(static_cast<double>(product) / 1.2);
}

void Attention::setLookingDirection(Direction d, int switchDelay, int lookDelay) {
    lookDeadline = now_ms() + lookDelay;
    switchDeadline = now_ms() + switchDelay;
    // From idle the side is only stored: directionChanged stays false, so stepDirectionStored
    // waits for a second call with the other side.
    if (state == StateIdle) {
        state = StateDirectionStored;
    } else if (d != direction) {
        directionChanged = true;
    } else {
        state = StateWatching;
        repeatRequested = true;
    }
    direction = d;
}

void Attention::recalibrate() {
    if (hooks.resetGazeMovementOnScreen) hooks.resetGazeMovementOnScreen();
    if (hooks.calibrateGaze) hooks.calibrateGaze(direction);
}

int Attention::setFrameData(const QPEXResult& r) {
    // No step runs, so a deadline that passes during eyeless frames is noticed only at the next
    // frame with an eye.
    if (noEyes(r)) return kNoEyes;
    switch (state) {
    case StateDirectionStored: return stepDirectionStored(r);
    case StateWaitingForLook: return stepWaitingForLook(r);
    case StateLookSeen: return stepLookSeen(r);
    case StateWatching: return stepWatching(r);
    // These states return unchanged until setLookingDirection or reset changes them.
    default: return state;  // idle, looked away, look missed
    }
}

// Waits until a side change has been asked for and its switch deadline has passed.
int Attention::stepDirectionStored(const QPEXResult& r) {
    if (!(directionChanged && now_ms() > switchDeadline)) return state;
    directionChanged = false;
    state = StateWaitingForLook;
    recalibrate();
    // The switching frame is already judged for the look.
    return stepWaitingForLook(r);
}

int Attention::stepWaitingForLook(const QPEXResult& r) {
    // Must run first: isLookingProperPoint weights the look distance by lookConfidence.
    adjustLookingDistance(r);
    lookedAtTarget = isLookingProperPoint(r);
    // A look is checked before the deadline, so a look in the same frame as the timeout still
    // counts.
    if (lookedAtTarget) {
        state = StateLookSeen;
        settleFrames = kSettleFrames;
    } else if (now_ms() > lookDeadline) {
        state = StateLookMissed;
    }
    return state;
}

int Attention::stepLookSeen(const QPEXResult& r) {
    // After recalibrating, this frame's record becomes the steady reference for the saccade test.
    if (settleFrames > 0) {
        --settleFrames;
        return state;
    }
    recalibrate();
    state = StateWatching;
    lastResult = r;
    return state;
}

int Attention::stepWatching(const QPEXResult& r) {
    // A pending side change goes back to waiting without recalibrating; recalibration follows when
    // the look is seen.
    if (directionChanged && now_ms() > switchDeadline) {
        directionChanged = false;
        state = StateWaitingForLook;
        return state;
    }
    // lastResult follows only steady frames, so a saccade is measured from the last steady record.
    if (saccadeDelay == -1) {
        if (r.eyeMovementType == EyeMovementSaccade) {
            saccadeDelay = kSaccadeFramesToConfirm;
        } else {
            lastResult = r;
            // A repeated request for the same side goes to the look-seen state once the look
            // deadline passes. settleFrames is not refilled there, so that state recalibrates on
            // its next frame when the count is 0.
            if (repeatRequested && now_ms() > lookDeadline) {
                repeatRequested = false;
                state = StateLookSeen;
            }
        }
        return state;
    }
    if (saccadeDelay > 0) {
        --saccadeDelay;
        return state;
    }
    // A flagged saccade is confirmed only if the gaze has really moved from the steady record;
    // otherwise watching resumes.
    if (isWasSaccadic(r)) {
        state = StateLookedAway;
    } else {
        saccadeDelay = -1;
        lastResult = r;
    }
    return state;
}

void Attention::adjustLookingDistance(const QPEXResult& r) {
    float sum = 0;
    // The sum is kept in double and rounded to float at each step.
    auto add = [&sum] { sum = static_cast<float>(static_cast<double>(sum) + 0.1); };
    if (r.blink.blinkState == 1) add();
    if (r.leftIrisStatus == -1) add();
    if (r.rightIrisStatus == -1) add();
    if (r.headMovement.magnitude() > kHeadMovementLimit) add();
    // Example: a blink and one missing eye give 0.2, so confidence 0.8. The lowest value is 0.6,
    // reached when all four conditions hold.
    lookConfidence = 1.0f - sum;
}

bool Attention::isLookingProperPoint(const QPEXResult& r) {
    const double headAngle = r.headAngles.x;
    // Head yaw change since the previous test, times 20 cm per radian, is added to the iris x
    // movement. The very first test compares with 0.
    gazePoint.x = static_cast<float>(r.irisMovementOnScreen.x + (headAngle - previousHeadAngle) * kHeadAngleGain);
    gazePoint.y = r.irisMovementOnScreen.y;
    previousHeadAngle = static_cast<float>(headAngle);
    // Example: distance 4.17 and confidence 0.8 give 3.33, so T is 2.33. A left look then needs x
    // < -2.33 and |y| < 6.5.
    const float weighted = lookConfidence * lookDistance;
    const double T = kLookShare * weighted;
    const bool level = std::fabs(static_cast<double>(gazePoint.y)) < kLookVerticalLimit;
    if (direction == DirectionLeft) return gazePoint.x < -T && level;
    return gazePoint.x > T && level;
}

float Attention::calcGazeDeltaMovement(const QPEXResult& a, const QPEXResult& b) const {
    // A status of 0 counts as invalid here, like -1.
    const bool leftValid = a.leftIrisStatus > 0 && b.leftIrisStatus > 0;
    const bool rightValid = a.rightIrisStatus > 0 && b.rightIrisStatus > 0;
    if (!leftValid && !rightValid) return 0;
    const float dx = a.irisMovementOnScreen.x - b.irisMovementOnScreen.x;
    // Vertical movement weighs 0.75. Example: dx 3 and dy 4 give sqrt(9 + 9) = 4.24, which is
    // above 3.5, so it is a saccade.
    const float dy = 0.75f * (a.irisMovementOnScreen.y - b.irisMovementOnScreen.y);
    return std::sqrt(dx * dx + dy * dy);
}

bool Attention::isWasSaccadic(const QPEXResult& r) const {
    return calcGazeDeltaMovement(r, lastResult) > kSaccadeDistance;
}

// ===========================================================================
// AttentionSlot
// ===========================================================================

AttentionSlot::AttentionSlot() = default;

void AttentionSlot::requestCreate(KVPoint_<float> from, KVPoint_<float> to, float scale) {
    // The object's own hooks only record what a step asks for; the slot runs
    // the calls once it is unlocked.
    AttentionHooks recording;
    recording.resetGazeMovementOnScreen = [this] { deferred_.push_back({false, DirectionLeft}); };
    recording.calibrateGaze = [this](Direction d) { deferred_.push_back({true, d}); };
    // Built before locking, so construction never holds the lock. An earlier pending object is
    // destroyed by the assignment while the lock is held.
    auto created = std::make_unique<Attention>(from, to, scale, std::move(recording));
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_ = std::move(created);
}

// Caller must hold mutex_.
bool AttentionSlot::installPending() {
    if (!pending_) return false;
    current_ = std::move(pending_);
    return true;
}

bool AttentionSlot::applyAtFrameBoundary() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return installPending();
}

int AttentionSlot::setFrameData(const QPEXResult& r) {
    std::vector<PipelineCall> calls;
    AttentionHooks hooks;
    int code = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Installing here means a request is applied before the next step even without
        // applyAtFrameBoundary.
        installPending();
        if (!current_) return 0;
        // Cleared so only calls asked for by this step get replayed.
        deferred_.clear();
        code = current_->setFrameData(r);
        calls.swap(deferred_);
        // Copied so that a setHooks made during the replay affects the next frame, not this one.
        hooks = hooks_;
    }
    // Replayed in the order the step asked for them, with no lock held, so a hook may call back
    // into the slot.
    for (const PipelineCall& c : calls) {
        if (c.calibrate) {
            if (hooks.calibrateGaze) hooks.calibrateGaze(c.direction);
        } else if (hooks.resetGazeMovementOnScreen) {
            hooks.resetGazeMovementOnScreen();
        }
    }
    return code;
}

// Caller must hold mutex_. Preferring pending_ lets configuration reach the object about to be
// installed.
Attention* AttentionSlot::newest() { return pending_ ? pending_.get() : current_.get(); }

void AttentionSlot::setLookingDirection(Direction d, int switchDelay, int lookDelay) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (Attention* a = newest()) a->setLookingDirection(d, switchDelay, lookDelay);
}

void AttentionSlot::reset() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (Attention* a = newest()) a->reset();
}

void AttentionSlot::destroy() {
    const std::lock_guard<std::mutex> lock(mutex_);
    current_.reset();
    pending_.reset();
}

bool AttentionSlot::exists() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return current_ != nullptr || pending_ != nullptr;
}

// Used by the next step's replay; a step already replaying keeps its copy.
void AttentionSlot::setHooks(AttentionHooks h) {
    const std::lock_guard<std::mutex> lock(mutex_);
    hooks_ = std::move(h);
}
