// filter: tracker-update recording, steady statuses, the bad-eye check and
// the iris-movement direction gating.
#include "filter.h"

#include "SharedMath.h"
#include "Settings.h"

#include <algorithm>
#include <cmath>

namespace {

// Appends `value` and drops the oldest entries beyond `capacity`.
template <typename T> void pushBounded(std::vector<T>& history, const T& value, size_t capacity) {
    history.push_back(value);
    if (history.size() > capacity) history.erase(history.begin(), history.end() - static_cast<long>(capacity));
}

// Drops the oldest entry of a window, appends `value` and keeps `sum` equal to
// the window's sum.
template <int N> void pushWindow(int (&window)[N], int& sum, int value) {
    sum -= window[0];
    std::copy(window + 1, window + N, window);
    window[N - 1] = value;
    sum += value;
}

template <int N> void clearWindow(int (&window)[N], int& sum) {
    std::fill(window, window + N, 0);
    sum = 0;
}

// --- Nose smoothing ------------------------------------------------------------

// The nose follows the (left) strip: horizontally when the strip moved more
// than the nose or against it, vertically always. A step that is not finite is
// skipped so that one bad nose point cannot spoil the rest of the track.
KVPoint_<float> noseStep(const TLUpdate& raw) {
    const float stripDx = raw.leftStripMovement.x;
    const float noseDx = raw.noseMovement.x;
    const bool followStrip = std::fabs(stripDx) > std::fabs(noseDx) ||
                             (Filter::sign(stripDx) != Filter::sign(noseDx) && stripDx != 0.0f);
    KVPoint_<float> step(followStrip ? stripDx : noseDx, raw.leftStripMovement.y);
    if (!std::isfinite(step.x)) step.x = 0.0f;
    if (!std::isfinite(step.y)) step.y = 0.0f;
    return step;
}

// The nose seeker marks a nose it did not find with x = -1.
bool noseMissing(const TLUpdate& u) { return u.nose.position.x < 0.0f; }

// --- Direction gating: axes and their fields --------------------------------------

// The four gated axes, in gating order.
struct Axis {
    int index;      // 0 left x, 1 left y, 2 right x, 3 right y
    bool left;
    bool vertical;
};
constexpr Axis AXES[4] = {{0, true, false}, {1, true, true}, {2, false, false}, {3, false, true}};

// Slots of the diagnostic block, by axis index.
constexpr int HELD_MOVEMENT_SLOT[4] = {2, 3, 0, 1};  // filterValues: right x, right y, left x, left y
constexpr int BLOCKED_COUNT_SLOT[4] = {0, 2, 1, 3};  // filterCounts: left x, right x, left y, right y
constexpr int DIRECTION_STATE_SLOT = 4;              // filterCounts[4 + axis]: left x, left y, right x, right y

enum DirectionState : int { StateFree = 0, StateHeldSmall = 1, StateHeldLarge = 2, StateReleased = 3 };
enum class Release { None, Resumption, DirectionChange };

using TLPoint = KVPoint_<float> TLUpdate::*;

template <typename U, typename P> auto& coord(U& u, const Axis& a, P leftField, P rightField) {
    auto& point = u.*(a.left ? leftField : rightField);
    return a.vertical ? point.y : point.x;
}
// s: the steady-status component.
template <typename U> auto& statusValue(U& u, const Axis& a) {
    return coord(u, a, &ILUpdate::leftTrackingLevel, &ILUpdate::rightTrackingLevel);
}
// m: the iris movement.
template <typename U> auto& movement(U& u, const Axis& a) {
    return coord(u, a, &ILUpdate::leftIrisMovementChange, &ILUpdate::rightIrisMovementChange);
}
// p: the iris position.
template <typename U> auto& position(U& u, const Axis& a) {
    return coord(u, a, &ILUpdate::leftIrisMovementCm, &ILUpdate::rightIrisMovementCm);
}
// q: the position before any holding.
template <typename U> auto& unfiltered(U& u, const Axis& a) {
    return coord(u, a, &ILUpdate::leftIrisMovementRawCm, &ILUpdate::rightIrisMovementRawCm);
}
template <typename U> auto& eyeStatus(U& u, const Axis& a) { return a.left ? u.leftIrisStatus : u.rightIrisStatus; }
template <typename U> auto& tlCoord(U& u, const Axis& a, TLPoint leftField, TLPoint rightField) {
    return coord(u, a, leftField, rightField);
}
bool pinnedToLid(const TLUpdate& u, bool left) { return left ? u.leftPinnedToLid : u.rightPinnedToLid; }
float upperLidY(const TLUpdate& u, bool left) { return left ? u.leftUpperLid.y : u.rightUpperLid.y; }

// The gating state of one axis, as references into the filter.
struct Gate {
    bool& blocked;
    int& direction;
    int& blockedFrames;
    bool& notMoved;
};
Gate gateOf(Filter& f, int axis) {
    switch (axis) {
    case 0: return {f.blocked_cmDir_leftX, f.cmDir_leftX, f.cmdirChange_blockedFrames_leftX, f.notMoved_xleft};
    case 1: return {f.blocked_cmDir_leftY, f.cmDir_leftY, f.cmdirChange_blockedFrames_leftY, f.notMoved_yleft};
    case 2: return {f.blocked_cmDir_rightX, f.cmDir_rightX, f.cmdirChange_blockedFrames_rightX, f.notMoved_xright};
    default: return {f.blocked_cmDir_rightY, f.cmDir_rightY, f.cmdirChange_blockedFrames_rightY, f.notMoved_yright};
    }
}

// What the gating works on in one call.
struct GateFrame {
    ILUpdate& cur;
    const std::vector<ILUpdate>& history;  // cur's stored copy is history.back()
    const TLUpdate& rawA;                  // newest raw tracker update
    const TLUpdate& rawB;
    const TLUpdate& filtA;                 // newest filtered tracker update
    const TLUpdate& filtB;

    const ILUpdate& prev() const { return history[history.size() - 2]; }
    // The entry k places before the newest, or null when it is not held.
    const ILUpdate* before(size_t k) const {
        return k < history.size() ? &history[history.size() - 1 - k] : nullptr;
    }
};

// Mean movement of the eyes that count (steady status above 0); 0 when none does.
float meanOfCounted(float left, bool leftCounts, float right, bool rightCounts) {
    if (leftCounts && rightCounts) return (left + right) / 2.0f;
    if (leftCounts) return left;
    if (rightCounts) return right;
    return 0.0f;
}

// Step: the strips jumped while the eyes stayed still: the head moved, so
// both eyes are invalidated for this frame.
void invalidateOnHeadJump(GateFrame& g) {
    const float jump = g.rawA.leftStripMovement.magnitude();
    const ILUpdate& c = g.cur;
    const KVPoint_<float> eyeMove(
        meanOfCounted(c.leftIrisRawChange.x, c.leftTrackingLevel.x > 0.0f, c.rightIrisRawChange.x,
                      c.rightTrackingLevel.x > 0.0f),
        meanOfCounted(c.leftIrisRawChange.y, c.leftTrackingLevel.y > 0.0f, c.rightIrisRawChange.y,
                      c.rightTrackingLevel.y > 0.0f));
    const float head = c.headMovement.magnitude();
    if (jump > g.filtA.irisSize / 6.0f && eyeMove.magnitude() < 20.0f * head / 100.0f) {
        g.cur.leftTrackingLevel = KVPoint_<float>(-1.0f, -1.0f);
        g.cur.rightTrackingLevel = KVPoint_<float>(-1.0f, -1.0f);
        g.cur.leftIrisMovementChange = KVPoint_<float>();
        g.cur.rightIrisMovementChange = KVPoint_<float>();
    }
}

bool noEyeSeen(const ILUpdate& u) {
    return u.leftTrackingLevel.x == -1.0f && u.leftTrackingLevel.y == -1.0f &&
           u.rightTrackingLevel.x == -1.0f && u.rightTrackingLevel.y == -1.0f;
}

// Step: no eye in this frame: lost eyes keep their positions, nothing moves;
// a blink that has just ended frees every axis; held axes keep counting.
void holdWithoutEyes(Filter& f, GateFrame& g) {
    if (g.cur.leftIrisStatus == -1) g.cur.leftIrisMovementCm = g.prev().leftIrisMovementCm;
    if (g.cur.rightIrisStatus == -1) g.cur.rightIrisMovementCm = g.prev().rightIrisMovementCm;
    g.cur.leftIrisMovementChange = KVPoint_<float>();
    g.cur.rightIrisMovementChange = KVPoint_<float>();
    const bool blinkEnded = g.rawA.blink.blinkState == 3;
    for (const Axis& a : AXES) {
        Gate gate = gateOf(f, a.index);
        if (blinkEnded) gate.blocked = false;
        if (gate.blocked) {
            ++gate.blockedFrames;
            g.cur.filterValues[HELD_MOVEMENT_SLOT[a.index]] = 0.0f;
        }
    }
}

// Step, one eye and one component: an eye movement that merely follows its
// strip is not eye movement.
void removeStripShare(GateFrame& g, const Axis& a) {
    const float eye = tlCoord(g.rawA, a, &TLUpdate::leftEyeMovement, &TLUpdate::rightEyeMovement);
    const float strip = tlCoord(g.rawA, a, &TLUpdate::leftStripMovement, &TLUpdate::rightStripMovement);
    if (Filter::sign(eye) != Filter::sign(strip) || !(std::fabs(eye - strip) < 1.0f)) return;
    if (std::fabs(strip) > std::fabs(eye)) {
        movement(g.cur, a) = 0.0f;
    } else if (std::fabs(eye) > std::fabs(strip)) {
        const float corrected = tlCoord(g.rawA, a, &TLUpdate::leftStripEstimate, &TLUpdate::rightStripEstimate);
        const float previous = tlCoord(g.rawB, a, &TLUpdate::leftStrip, &TLUpdate::rightStrip);
        const float d = corrected - previous;
        if (Filter::sign(d) == Filter::sign(strip) && std::fabs(d) > std::fabs(strip)) movement(g.cur, a) = 0.0f;
    }
}

// Step: strip movement is not eye movement (horizontal and vertical).
void removeStripMovement(GateFrame& g) {
    if (g.rawA.leftStripMovement == KVPoint_<float>()) return;
    for (const bool vertical : {false, true}) {
        const Axis left{vertical ? 1 : 0, true, vertical};
        const Axis right{vertical ? 3 : 2, false, vertical};
        const float stripMove = tlCoord(g.rawA, left, &TLUpdate::leftStripMovement, &TLUpdate::rightStripMovement);
        if (stripMove == 0.0f) continue;
        const float leftEye = tlCoord(g.rawA, left, &TLUpdate::leftEyeMovement, &TLUpdate::rightEyeMovement);
        const float rightEye = tlCoord(g.rawA, right, &TLUpdate::leftEyeMovement, &TLUpdate::rightEyeMovement);
        if (leftEye == 0.0f && rightEye == 0.0f) {
            movement(g.cur, left) = 0.0f;
            movement(g.cur, right) = 0.0f;
        } else {
            removeStripShare(g, left);
            removeStripShare(g, right);
        }
    }
}

// Step, one axis: hold, keep holding or release the axis. Returns how a
// release happened.
Release gateAxis(Filter& f, GateFrame& g, const Axis& a) {
    Gate gate = gateOf(f, a.index);
    float& p = position(g.cur, a);
    const float m = movement(g.cur, a);
    const float q = unfiltered(g.cur, a);
    const float s = statusValue(g.cur, a);
    float& held = g.cur.filterValues[HELD_MOVEMENT_SLOT[a.index]];
    int& count = g.cur.filterCounts[BLOCKED_COUNT_SLOT[a.index]];
    int& state = g.cur.filterCounts[DIRECTION_STATE_SLOT + a.index];

    // The eye was re-anchored to (or released from) its upper lid: the lid's
    // movement gives the direction.
    if (a.vertical && pinnedToLid(g.rawA, a.left) != pinnedToLid(g.rawB, a.left)) {
        gate.blocked = false;
        gate.direction = Filter::sign(upperLidY(g.filtA, a.left) - upperLidY(g.filtB, a.left));
        return Release::None;
    }
    if (s == -1.0f) {
        p = position(g.prev(), a);
        if (gate.blocked) {
            ++gate.blockedFrames;
            held = 0.0f;
        }
        return Release::None;
    }
    if (!gate.blocked && s > 0.0f) {
        gate.notMoved = false;
        if (Filter::sign(m) != gate.direction) {
            gate.blocked = true;
            gate.blockedFrames = 0;
        } else if (g.history.size() > 4) {
            const float q1 = unfiltered(*g.before(1), a);
            const float q2 = unfiltered(*g.before(2), a);
            const float q3 = unfiltered(*g.before(3), a);
            if (std::fabs(q1 - q2) < f.noMevementThresh && std::fabs(q2 - q3) < f.noMevementThresh) {
                gate.notMoved = true;
                if (std::fabs(m) > f.minBlockJumpCm_movementThresh) {
                    gate.blocked = true;
                    gate.blockedFrames = 0;
                }
            }
        }
    }
    if (!gate.blocked) return Release::None;

    ++gate.blockedFrames;
    const float qPrev = unfiltered(g.prev(), a);
    if (Filter::sign(m) == gate.direction && !gate.notMoved) {
        gate.blocked = false;
        state = StateReleased;
        count = gate.blockedFrames;
        return Release::Resumption;
    }
    if (gate.blockedFrames >= Filter::minFramesToFreeDirCMChange && std::fabs(m) >= f.irisDirCm_movementThresh) {
        gate.blocked = false;
        state = StateReleased;
        count = gate.blockedFrames;
        held = q - qPrev;
        gate.direction = Filter::sign(m);
        return Release::DirectionChange;
    }
    state = std::fabs(m) > f.irisDirCm_movementThresh ? StateHeldLarge : StateHeldSmall;
    held = q - qPrev;
    p = position(g.prev(), a);
    return Release::None;
}

// Step: an eye re-anchored to its upper lid moves vertically with the lid.
// Without a usable iris size the movement stays as it is.
void followLidWhenAnchored(GateFrame& g) {
    if (!(g.filtA.irisSize > 0.0f)) return;
    for (const bool left : {true, false}) {
        if (pinnedToLid(g.rawA, left) == pinnedToLid(g.rawB, left)) continue;
        const float lidMove = upperLidY(g.filtA, left) - upperLidY(g.filtB, left);
        (left ? g.cur.leftIrisMovementChange : g.cur.rightIrisMovementChange).y =
            lidMove * Settings::irisDiameterCm / g.filtA.irisSize;
    }
}

// After a change of direction that waited exactly the minimum: the movement
// is re-estimated as the largest step of the unfiltered position over the
// held frames, provided all of them went the same way.
void estimateDirectionChange(GateFrame& g, const Axis& a, int n) {
    float& s = statusValue(g.cur, a);
    float& m = movement(g.cur, a);
    float best = position(g.cur, a) - unfiltered(g.prev(), a);
    bool failed = false;
    for (int i = 1; i <= n - 1; ++i) {
        const ILUpdate* newer = g.before(static_cast<size_t>(i));
        const ILUpdate* older = g.before(static_cast<size_t>(i + 1));
        if (newer == nullptr || older == nullptr) {
            failed = true;
            break;
        }
        const float d = unfiltered(*newer, a) - unfiltered(*older, a);
        if (Filter::sign(d) != Filter::sign(best)) {
            failed = true;
            break;
        }
        if (std::fabs(d) > std::fabs(best)) best = d;
    }
    if (!failed) {
        m = best;
        return;
    }
    const ILUpdate* start = g.before(static_cast<size_t>(n));
    const int startStatus = start != nullptr ? eyeStatus(*start, a) : eyeStatus(g.cur, a);
    s = static_cast<float>(std::min(startStatus, eyeStatus(g.cur, a)));
}

// Step, one axis: what holding or releasing does to the status and the
// movement.
void applyDecision(GateFrame& g, const Axis& a, Release release) {
    float& s = statusValue(g.cur, a);
    float& m = movement(g.cur, a);
    const float p = position(g.cur, a);
    const float q = unfiltered(g.cur, a);
    int& status = eyeStatus(g.cur, a);
    const int state = g.cur.filterCounts[DIRECTION_STATE_SLOT + a.index];
    const int n = g.cur.filterCounts[BLOCKED_COUNT_SLOT[a.index]];

    if (state == StateHeldLarge) {
        s = static_cast<float>(std::min(static_cast<double>(s), 1.5));
        const float d = std::fabs(q - p);
        if (d >= Filter::largeCmMovement && status >= 2) status = 1;
        else if (d >= Filter::significantCmMovement && status > 2) status = 2;
        return;
    }
    if (state != StateReleased) return;
    if (release == Release::Resumption) {
        m = m * static_cast<float>(n + 1) / static_cast<float>(n + 2);
        if (s > 1.0f) s -= 0.5f;
    } else if (release == Release::DirectionChange) {
        if (statusValue(g.prev(), a) == -1.0f) {
            m = (p - position(g.prev(), a)) / static_cast<float>(n);
            if (s > 1.0f) s -= 0.5f;
        } else if (n == Filter::minFramesToFreeDirCMChange) {
            estimateDirectionChange(g, a, n);
        } else {
            m = q - unfiltered(g.prev(), a);
        }
    }
}

// One step of the bad-eye check for one eye.
void checkOneEye(int& status, int blinkState, bool distorted, bool& bad, int (&badWindow)[Filter::BAD_WINDOW],
                 int& badCount, int (&goodWindow)[Filter::GOOD_WINDOW], int& goodCount) {
    if (!bad) {
        pushWindow(badWindow, badCount, (status == -1 && blinkState == 0) ? 1 : 0);
        if ((badCount > 10 && distorted) || badCount > 15) {
            bad = true;
            clearWindow(goodWindow, goodCount);
        }
        return;
    }
    pushWindow(goodWindow, goodCount, (status == 2 || status == 3) ? 1 : 0);
    if (goodCount > 45) {
        bad = false;
        clearWindow(badWindow, badCount);
    } else {
        status = -1;
    }
}

// A distortion of the eye pair in whole pixels (rounded half up). Not a
// number counts as none; anything beyond a million pixels as a million.
int distortionPixels(float distance) {
    const float rounded = distance + 0.5f;
    if (std::isnan(rounded)) return 0;
    return static_cast<int>(std::min(rounded, 1.0e6f));
}

}  // namespace

int Filter::sign(float v) { return ::sign(v); }

Filter::Filter() {
    filteredHistory.reserve(FILTERED_HISTORY_LENGTH + 1);
    rawHistory.reserve(RAW_HISTORY_LENGTH + 1);
    ilHistory.reserve(IL_HISTORY_LENGTH + 1);
    reset();
    initCheckingOfBadEye();
}

void Filter::setTrackingStatus(IrisTrackingMode mode) { trackingMode = mode; }

void Filter::reset() {
    filteredHistory.clear();
    rawHistory.clear();
    ilHistory.clear();
    for (int axis = 0; axis < 4; ++axis) {
        Gate gate = gateOf(*this, axis);
        gate.blocked = false;
        gate.direction = 0;
        gate.blockedFrames = 0;
        gate.notMoved = false;
    }
}

void Filter::initCheckingOfBadEye() {
    clearWindow(leftBadWindow, leftBadCount);
    clearWindow(rightBadWindow, rightBadCount);
    clearWindow(distanceWindow, distanceSum);
    clearWindow(leftGoodWindow, leftGoodCount);
    clearWindow(rightGoodWindow, rightGoodCount);
    leftEyeBad = false;
    rightEyeBad = false;
    firstCheck = true;
}

// --- Tracker updates ----------------------------------------------------------------

TLUpdate Filter::filterTLUpdate(TLUpdate update) {
    setupTlUpdate(update);
    return filteredHistory.back();
}

void Filter::setupTlUpdate(TLUpdate u) {
    if (rawHistory.empty()) {
        pushBounded(rawHistory, u, RAW_HISTORY_LENGTH);
        pushBounded(filteredHistory, u, FILTERED_HISTORY_LENGTH);
        return;
    }
    const TLUpdate lastRaw = rawHistory.back();
    const TLUpdate lastFiltered = filteredHistory.back();

    // Thresholds in cm at this frame's iris size. Without a usable iris size
    // the previous thresholds stay.
    if (u.irisSize > 0.0f && std::isfinite(u.irisSize)) {
        const float cmPerPixel = Settings::irisDiameterCm / u.irisSize;
        noMevementThresh = static_cast<float>(0.3 * cmPerPixel);
        irisDirCm_movementThresh = static_cast<float>(1.0 * cmPerPixel);
        minBlockJumpCm_movementThresh = static_cast<float>(1.5 * cmPerPixel);
    }

    u.leftEyeMovement = u.leftEye - lastRaw.leftEye;
    u.rightEyeMovement = u.rightEye - lastRaw.rightEye;
    if (rawHistory.size() == 1) {
        u.leftStripMovement = KVPoint_<float>();
        u.rightStripMovement = KVPoint_<float>();
        u.noseMovement = KVPoint_<float>();
    } else {
        u.leftStripMovement = u.leftStrip - lastRaw.leftStrip;
        u.rightStripMovement = u.rightStrip - lastRaw.rightStrip;
        u.noseMovement = noseMissing(u) || noseMissing(lastRaw) ? KVPoint_<float>()
                                                                 : u.nose.position - lastRaw.nose.position;
    }
    u.leftReferenceMovement = u.leftReferencePoint - lastRaw.leftReferencePoint;
    u.rightReferenceMovement = u.rightReferencePoint - lastRaw.rightReferencePoint;
    pushBounded(rawHistory, u, RAW_HISTORY_LENGTH);

    TLUpdate f = u;
    // A nose the seeker did not find stays marked missing, and a nose found
    // again starts from where it was found: smoothing across the gap would
    // report a nose that does not exist and, on its return, add the jump
    // from the missing marker to the track for good.
    if (rawHistory.size() > 2 && !noseMissing(u) && !noseMissing(lastRaw) && !noseMissing(lastFiltered)) {
        const KVPoint_<float> step = noseStep(u);
        f.nose.position = lastFiltered.nose.position + step;
        f.noseMovement = step;
    }
    f.leftEyeMovement = f.leftEye - lastFiltered.leftEye;
    f.rightEyeMovement = f.rightEye - lastFiltered.rightEye;
    pushBounded(filteredHistory, f, FILTERED_HISTORY_LENGTH);
}

// --- Iris-movement updates ------------------------------------------------------------

ILUpdate Filter::filterILUpdate(ILUpdate update) {
    setupIlUpdate(update);
    filterIrisCm();
    return ilHistory.back();
}

void Filter::setupIlUpdate(ILUpdate v) {
    v.leftIrisMovementRawCm = v.leftIrisMovementCm;
    v.rightIrisMovementRawCm = v.rightIrisMovementCm;
    std::fill(std::begin(v.filterValues), std::end(v.filterValues), 0.0f);
    std::fill(std::begin(v.filterCounts), std::end(v.filterCounts), 0);
    if (ilHistory.empty()) {
        pushBounded(ilHistory, v, IL_HISTORY_LENGTH);
        return;
    }
    const ILUpdate& p = ilHistory.back();
    v.leftIrisMovementChange = v.leftIrisMovementCm - p.leftIrisMovementCm;
    v.rightIrisMovementChange = v.rightIrisMovementCm - p.rightIrisMovementCm;
    v.leftIrisRawChange = v.leftIrisMovementRawCm - p.leftIrisMovementRawCm;
    v.rightIrisRawChange = v.rightIrisMovementRawCm - p.rightIrisMovementRawCm;

    // Steady statuses: each eye's status, carried over a blink as the status
    // it had when the blink started. Needs two tracker updates.
    if (rawHistory.size() >= 2) {
        const TLUpdate& a = rawHistory[rawHistory.size() - 1];
        const TLUpdate& b = rawHistory[rawHistory.size() - 2];
        const bool blinkNow = a.blink.blinkState != 0;
        const bool blinkBefore = b.blink.blinkState != 0;
        auto level = [](int s) { return KVPoint_<float>(static_cast<float>(s), static_cast<float>(s)); };
        if (blinkNow && !blinkBefore) {
            beforeBlink_leftIrisTrackingStatus = a.leftIrisStatus;
            beforeBlink_rightIrisTrackingStatus = a.rightIrisStatus;
        } else if (!blinkNow && blinkBefore) {
            v.leftTrackingLevel = level(std::min(a.leftIrisStatus, beforeBlink_leftIrisTrackingStatus));
            v.rightTrackingLevel = level(std::min(a.rightIrisStatus, beforeBlink_rightIrisTrackingStatus));
        } else {
            v.leftTrackingLevel = level(std::min(a.leftIrisStatus, b.leftIrisStatus));
            v.rightTrackingLevel = level(std::min(a.rightIrisStatus, b.rightIrisStatus));
        }
    }
    pushBounded(ilHistory, v, IL_HISTORY_LENGTH);
}

void Filter::filterIrisCm() {
    if (ilHistory.size() < 2) return;
    // The gating compares the two newest tracker updates; before there are
    // two there is nothing to compare and the movement passes unchanged.
    if (rawHistory.size() < 2 || filteredHistory.size() < 2) return;

    ILUpdate cur = ilHistory.back();
    GateFrame g{cur,
                ilHistory,
                rawHistory[rawHistory.size() - 1],
                rawHistory[rawHistory.size() - 2],
                filteredHistory[filteredHistory.size() - 1],
                filteredHistory[filteredHistory.size() - 2]};

    invalidateOnHeadJump(g);
    if (noEyeSeen(cur)) {
        holdWithoutEyes(*this, g);
        ilHistory.back() = cur;
        return;
    }
    removeStripMovement(g);
    Release releases[4]{};
    for (const Axis& a : AXES) releases[a.index] = gateAxis(*this, g, a);
    followLidWhenAnchored(g);
    for (const Axis& a : AXES) applyDecision(g, a, releases[a.index]);
    ilHistory.back() = cur;
}

// --- Bad-eye check --------------------------------------------------------------------

int Filter::checkBadEyeAndUpdate(TLUpdate& u) {
    int newest = 0;
    if (!firstCheck) {
        const KVPoint_<float> d = (u.leftEye - lastLeftEye) - (u.rightEye - lastRightEye);
        newest = distortionPixels(d.magnitude());
    }
    pushWindow(distanceWindow, distanceSum, newest);
    lastLeftEye = u.leftEye;
    lastRightEye = u.rightEye;
    firstCheck = false;
    const bool distorted = static_cast<double>(distanceSum) > 1.5 * static_cast<double>(u.irisSize);

    const int blinkState = u.blink.blinkState;
    checkOneEye(u.leftIrisStatus, blinkState, distorted, leftEyeBad, leftBadWindow, leftBadCount, leftGoodWindow,
                leftGoodCount);
    checkOneEye(u.rightIrisStatus, blinkState, distorted, rightEyeBad, rightBadWindow, rightBadCount,
                rightGoodWindow, rightGoodCount);
    return (leftEyeBad ? 1 : 0) + (rightEyeBad ? 2 : 0);
}

void Filter::filterIris() {}

void Filter::filterIrisOld() {}
