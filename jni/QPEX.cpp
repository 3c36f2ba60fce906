// QPEX: the result filling, the per-frame driver, pipeline set-up and
// teardown, the control, configuration and query functions, and the flicker
// check.
#include "QPEX.h"
#include "QPEXDebug.h"
#include "QPEXTesting.h"

#include "3DModeler.h"
#include "AfterFork.h"
#include "Attention.h"
#include "Blinker.h"
#include "DriftGuard.h"
#include "EyesSearchAids.h"
#include "ForcedLoss.h"
#include "FramePixels.h"
#include "HeadPose.h"
#include "HeadSticker.h"
#include "HostControl.h"
#include "InterpreterLibrary.h"
#include "IrisSearch.h"
#include "NoseSeeker.h"
#include "Notification.h"
#include "OneFrame.h"
#include "QPEXDetect.h"
#include "SerialLoops.h"
#include "Serializer.h"
#include "Settings.h"
#include "Stabilizer.h"
#include "Validator.h"
#include "faceDetection.h"
#include "filter.h"
#include "tracker.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

int _typeOfInterpretation = 0;

namespace {

bool bitSet(int mask, int bit) { return (mask & bit) > 0; }

// Fields copied whatever the bits, before the gated groups.
void copyAlwaysLeading(const TLUpdate& tl, const ILUpdate& il, QPEXResult& r) {
    r.irisSize = tl.irisSize;
    r.nose = tl.nose;
    r.leftUpperLidOnDisplay = il.leftUpperLidOnDisplay;
    r.rightUpperLidOnDisplay = il.rightUpperLidOnDisplay;
    r.leftLowerLidOnDisplay = il.leftLowerLidOnDisplay;
    r.rightLowerLidOnDisplay = il.rightLowerLidOnDisplay;
    r.headAngles = il.headAngles;
    r.auxVector = il.auxVector;
    r.auxPoint = il.auxPoint;
    r.blink = il.blink;
    r.leftIrisStatus = il.leftIrisStatus;
    r.rightIrisStatus = il.rightIrisStatus;
    r.leftTrackingLevel = il.leftTrackingLevel;
    r.rightTrackingLevel = il.rightTrackingLevel;
}

// The interpretation groups, each gated by its bit.
void copyGatedGroups(const ILUpdate& il, int mask, QPEXResult& r) {
    if (bitSet(mask, InterpretJoystick)) r.joystick = il.joystick;
    if (bitSet(mask, InterpretCursor)) r.cursor = il.cursor;
    if (bitSet(mask, InterpretGaze)) {
        r.pointOfGaze = il.pointOfGaze;
        r.leftPointOfGaze = il.leftPointOfGaze;
        r.rightPointOfGaze = il.rightPointOfGaze;
    }
    if (bitSet(mask, InterpretEyePosition)) {
        // A lost eye has no position on the display, whichever of the
        // interpreter's modes placed (or did not place) it.
        const KVPoint_<float> noEye(kQPEXNoEye, kQPEXNoEye);
        r.leftIris = il.leftIrisStatus == QPEXIrisLost ? noEye : il.leftIris;
        r.rightIris = il.rightIrisStatus == QPEXIrisLost ? noEye : il.rightIris;
    }
    if (bitSet(mask, InterpretEyeStrips)) {
        r.bothStripsOnDisplay = il.bothStripsOnDisplay;
        r.leftStripOnDisplay = il.leftStripOnDisplay;
        r.rightStripOnDisplay = il.rightStripOnDisplay;
    }
    if (bitSet(mask, InterpretIrisMovement)) {
        r.leftIrisMovementCm = il.leftIrisMovementCm;
        r.rightIrisMovementCm = il.rightIrisMovementCm;
        r.headCentre = il.headCentre;
        r.leftIrisMovementChange = il.leftIrisMovementChange;
        r.rightIrisMovementChange = il.rightIrisMovementChange;
        r.irisMovementOnScreen = il.irisMovementOnScreen;
    }
    if (bitSet(mask, InterpretEyeDistance)) r.eyeDistanceCm = il.eyeDistanceCm;
    if (bitSet(mask, InterpretSaccades)) {
        r.saccadeWindowComplete = il.saccadeWindowComplete;
        r.saccadicSum = il.saccadicSum;
        r.fixationCount = il.fixationCount;
        r.saccadeGoodFrames = il.saccadeGoodFrames;
        r.currentMark = il.currentMark;
        // The saccade time only means something once the window is complete.
        if (il.saccadeWindowComplete != 0) r.saccadeTime = il.saccadeTime;
    }
    if (bitSet(mask, InterpretHeadMovement)) r.headMovement = il.headMovement;
    if (bitSet(mask, InterpretHeadCentre)) r.headCentre = il.headCentre;
}

// Fields copied whatever the bits, after the gated groups.
void copyAlwaysTrailing(const TLUpdate& tl, const ILUpdate& il, const FNupdate& fn,
                        QPEXResult& r) {
    r.blinkState = tl.blink.blinkState;
    r.leftReferenceOnDisplay = il.leftReferenceOnDisplay;
    r.rightReferenceOnDisplay = il.rightReferenceOnDisplay;
    for (int i = 0; i < 4; ++i) r.interpreterCodes[i] = il.interpreterCodes[i];
    r.leftIrisPosition = il.leftIrisPosition;
    r.rightIrisPosition = il.rightIrisPosition;
    r.eyeMovementType = fn.eyeMovement.type;
    r.eyeMovementDirection = fn.eyeMovement.direction;
    r.smooth = fn.eyeMovement.smooth;
    r.eyeMovementCode = fn.eyeMovement.code;
    r.saccadeAmplitude = fn.eyeMovement.saccadeAmplitude;
    r.sameDirectionX = fn.eyeMovement.sameDirectionX;
    r.sameDirectionY = fn.eyeMovement.sameDirectionY;
    r.stabilityQuality = fn.stabilityQuality;
    r.gazeMovement = fn.gazeMovement;
}

}  // namespace

void getInterpretationValues(TLUpdate tl, ILUpdate il, FNupdate fn, QPEXUpdate* update) {
    if (update == nullptr) return;
    QPEXResult& r = update->result;
    const int mask = _typeOfInterpretation;
    copyAlwaysLeading(tl, il, r);
    copyGatedGroups(il, mask, r);
    copyAlwaysTrailing(tl, il, fn, r);
}

// ===========================================================================
// The driver and the control surface
// ===========================================================================

namespace {

// --- The core lock -------------------------------------------------------------
// One plain mutex serialises frames with every host call that touches
// frame-thread state. It is never taken twice on one thread: nothing that
// runs inside a frame calls a function that takes it. The stages get what
// they need from below (the update filter handed to the interpreter, the
// forced-loss request, attention's hooks bound to the unlocked steps here),
// and the driver's own steps call the unlocked forms (the flicker step).
std::mutex coreMutex;

struct CoreLock {
    std::lock_guard<std::mutex> guard{coreMutex};
};

// --- Pipeline objects -----------------------------------------------------------
// Declared in construction order; destroyed in reverse, so the stages that
// borrow the frame store and the eyelid filters go before them.
struct Pipeline {
    std::unique_ptr<Serializer> serializer;
    std::unique_ptr<Blinker> blinker;
    std::unique_ptr<FaceDetection> faceDetection;
    std::unique_ptr<Tracker> tracker;
    std::unique_ptr<Filter> filter;
    std::unique_ptr<Finalizer> finalizer;
    std::unique_ptr<EyeSightModel> eyeSightModeler;
    std::unique_ptr<Attention> attention;
    std::unique_ptr<DriftGuard> driftGuard;  // borrows the frame store and the detection's cascades

    bool ready() const {
        return serializer && blinker && faceDetection && tracker && filter && finalizer && eyeSightModeler;
    }
};
Pipeline pipe;

// --- Driver state -------------------------------------------------------------------

std::atomic<int> frameProcessState{QPEXStateStopped};
std::atomic<int> irisTrackingMode{TrackingBothPaired};
std::atomic<bool> trackingStatusChanged{false};
std::atomic<int> checkFlickering{0};
std::atomic<bool> startDetectWithStrip{false};
std::atomic<int> LeftIrisTrackingStatus{0};
std::atomic<int> RightIrisTrackingStatus{0};
std::atomic<bool> driftGuardOn{true};
// Head-sticker tracking as the host asked for it (QPEXsetHeadStickerActive),
// whether the current track started with it (its detection frame searched
// the marks), and what the last analysed frame measured.
std::atomic<bool> headStickerWanted{false};
bool trackHasMarks = false;
QPEXHeadSticker lastHeadSticker;
// Attention on: QPEXInitAttention switches it on, nothing in the interface
// switches it off. Read and written under the core lock.
bool attentionOn = false;
StripsData stripsData;
float _diameter_variance = 0.3f;
int counter = 0;
Orientation _orientation = OrientationNone;
QPEXUpdate staticLastQpexUpdate;
QPEXUpdate _qpexUpdate;
TLUpdate lastFiltered_TLUpdate;
float _eyeDistance = 0.0f;
float _pointDensity = 0.0f;
QPEXTestHooks testHooks;

// Frame time: milliseconds since the first frame after QPEXInit, from the
// host's time stamps when it gives them, else from a monotonic clock.
bool frameClockStarted = false;
long firstTimeStamp = 0;
std::chrono::steady_clock::time_point firstFrameClock;
double currentFrameTime = 0.0;

double frameTimeOf(long timeStamp) {
    const auto now = std::chrono::steady_clock::now();
    if (!frameClockStarted) {
        frameClockStarted = true;
        firstTimeStamp = timeStamp;
        firstFrameClock = now;
    }
    if (timeStamp >= 0 && firstTimeStamp >= 0) return static_cast<double>(timeStamp - firstTimeStamp);
    return std::chrono::duration<double, std::milli>(now - firstFrameClock).count();
}

IrisTrackingMode trackingMode() { return static_cast<IrisTrackingMode>(irisTrackingMode.load()); }

bool validOrientation(Orientation o) { return o >= OrientationPortrait && o <= OrientationLandscapeFlipped; }

bool acceptableFrameSide(int side) { return side > 0 && side % 2 == 0 && side <= kQPEXMaxFrameSide; }

// --- Flicker check ------------------------------------------------------------------------
namespace flicker {

constexpr int kRunFrames = 30;
constexpr float kMinMean = 50.0f;
constexpr float kMaxMean = 210.0f;
constexpr float kMaxChange = 20.0f;
constexpr double kPeakThreshold = 5.8;
constexpr int kMinWindows = 3;
// No verdict: too few usable windows. The driver disarms the check; the next
// arming starts a new run.
constexpr int kUndecided = 3;

int frameCntr = 0;
std::vector<KVRect_<int>> WindowsPositions;
std::vector<std::vector<float>> WindowsMeanDiffs;

float windowMean(const Serializer& store, KVRect_<int> r) {
    float mean = 0.0f;
    store.CalcFromData(r, mean, 1);
    return mean;
}

void forget() {
    frameCntr = 0;
    WindowsPositions.clear();
    WindowsMeanDiffs.clear();
}

void addIfUsable(const Serializer& store, KVRect_<int> r) {
    const float m = windowMean(store, r);
    if (m > kMinMean && m < kMaxMean) {
        WindowsPositions.push_back(r);
        WindowsMeanDiffs.push_back({m});
    }
}

// Chooses the windows along the left and right edges (and the top one when
// the columns give fewer than five) and records their first means.
void setUp(const Serializer& store, int W, int H) {
    // Frames under 16 pixels still get one-pixel windows.
    const int s = std::max(1, std::max(W, H) / 16);
    const int rows = static_cast<int>((H / s) / 2.0 / 1.5);
    const int cols = static_cast<int>((W / s) / 2.0 - 2.0);
    for (int i = 0; i < rows; ++i) addIfUsable(store, KVRect_<int>(0, 2 * i * s, s, s));
    for (int i = 0; i < rows; ++i) addIfUsable(store, KVRect_<int>(W - s - 1, 2 * i * s, s, s));
    if (WindowsPositions.size() < 5)
        for (int j = 0; j < cols; ++j) addIfUsable(store, KVRect_<int>(2 * (j + 1) * s, 0, s, s));
}

// Frame c (1..29): series i becomes the changes so far, then this frame's mean.
void collect(const Serializer& store, int c) {
    for (std::size_t i = 0; i < WindowsPositions.size(); ++i) {
        std::vector<float>& series = WindowsMeanDiffs[i];
        const float m = windowMean(store, WindowsPositions[i]);
        if (c != kRunFrames - 1) series.push_back(m);
        const std::size_t last = static_cast<std::size_t>(c - 1);
        const float d = std::fabs(m - series[last]);
        series[last] = d < kMaxChange ? d : 0.0f;
    }
}

// Positions where every window's change is an outlier take the previous
// position's values (the second's at the start).
void smoothOutliers() {
    std::vector<float> sorted = WindowsMeanDiffs.front();
    const std::size_t n = sorted.size();
    if (n < 2) return;
    std::sort(sorted.begin(), sorted.end());
    const float M = sorted[n / 2];
    for (std::size_t k = 0; k < n; ++k) {
        bool outlier = true;
        for (const auto& series : WindowsMeanDiffs)
            if (!(std::fabs(series[k] - M) >= 3.0f * M)) outlier = false;
        if (!outlier) continue;
        for (auto& series : WindowsMeanDiffs) series[k] = k == 0 ? series[1] : series[k - 1];
    }
}

// The largest spectrum magnitude over bins 7..14 of a 29-sample series.
double peakMagnitude(const std::vector<float>& series) {
    cv::Mat samples(1, static_cast<int>(series.size()), CV_32F);
    for (std::size_t i = 0; i < series.size(); ++i) samples.at<float>(0, static_cast<int>(i)) = series[i];
    cv::Mat spectrum;
    cv::dft(samples, spectrum);
    const int n = spectrum.cols;
    double peak = 0.0;
    for (int k = 7; k <= 14 && 2 * k < n; ++k) {
        const double re = spectrum.at<float>(0, 2 * k - 1);
        const double im = spectrum.at<float>(0, 2 * k);
        peak = std::max(peak, std::sqrt(re * re + im * im));
    }
    return peak;
}

int verdict() {
    smoothOutliers();
    int count = 0;
    for (const auto& series : WindowsMeanDiffs)
        if (peakMagnitude(series) > kPeakThreshold) ++count;
    return count >= 2 ? 2 : 1;
}

int step(const Serializer& store) {
    const int W = Settings::frameDimensions.width;
    const int H = Settings::frameDimensions.height;
    if (W <= 0 || H <= 0) return 0;
    if (frameCntr >= kRunFrames) return 0;
    if (frameCntr == 0) {
        setUp(store, W, H);
        if (WindowsPositions.size() < static_cast<std::size_t>(kMinWindows)) {
            forget();
            return kUndecided;
        }
        frameCntr = 1;
        return 0;
    }
    collect(store, frameCntr);
    frameCntr += 1;
    if (frameCntr < kRunFrames) return 0;
    const int result = verdict();
    forget();
    return result;
}

}  // namespace flicker

// --- Steps of the driver --------------------------------------------------------------

// The per-eye iris status of an eye record.
int statusOf(const IrisData& eye) { return irisStatusOf(eye); }

// A brightness truncated to int; 0 for a value that is no number or far
// outside any brightness.
int truncated(float v) { return std::isfinite(v) && std::fabs(v) < 1.0e9f ? static_cast<int>(v) : 0; }

void handTrackingMode() {
    const IrisTrackingMode mode = trackingMode();
    pipe.faceDetection->setDetectingStatus(mode);
    pipe.tracker->setTrackingStatus(mode);
    pipe.filter->setTrackingStatus(mode);
    pipe.finalizer->setTrackingStatus(mode);
    ILsetTrackingStatus(mode);
}

void runFlickerCheck(QPEXUpdate& update) {
    if (checkFlickering.load() == 0) return;
    const int r = flicker::step(*pipe.serializer);
    if (r == 0) return;
    update.result.flicker = r == 2;
    checkFlickering.store(0);
}

// Empties a result a failed stage left half filled. The flicker verdict was
// given before the stages ran and the check is disarmed: it stays.
void clearResultKeepingFlicker(QPEXUpdate& update) {
    const bool flicker = update.result.flicker;
    update.result = QPEXResult();
    update.result.flicker = flicker;
}

void resetAfterLoss() {
    pipe.filter->reset();
    ILreset();
    STreset();
    VLreset();
    pipe.finalizer->reset();
}

// The detection: in the host-given strips once after QPEXStartWithStrip,
// otherwise in the whole frame. True when eyes were found. Strips no eye can
// fill are refused without a search (whose cost grows with their area: whole
// seconds for frame-wide strips of a large frame), and the update says so.
bool detect(QPEXUpdate& update) {
    if (startDetectWithStrip.exchange(false)) {
        if (!stripsAnEyeCanFill(stripsData.leftStrip, stripsData.rightStrip, stripsData.eyes.referenceIrisDiameter,
                                _diameter_variance)) {
            update.inputStatus |= QPEXInputStripsRefused;
            stripsData.leftStrip.x = -1;
            stripsData.found = false;
            return false;
        }
        pipe.faceDetection->faceDetectWithStrip(stripsData, _diameter_variance, false);
    } else {
        stripsData = pipe.faceDetection->faceDetect();
    }
    return stripsData.found;
}

// The first tracker update of a track, from the detection result.
TLUpdate firstUpdate() {
    TLUpdate tl;
    const EyesData& e = stripsData.eyes;
    tl.leftReferencePoint = e.referencePointLeft;
    tl.rightReferencePoint = e.referencePointRight;
    tl.leftEye = e.left.irisCentre;
    tl.rightEye = e.right.irisCentre;
    tl.leftIrisBrightness = truncated(pipe.tracker->detectionEyes.left.meanDarkness);
    tl.rightIrisBrightness = truncated(pipe.tracker->detectionEyes.right.meanDarkness);
    tl.leftIrisStatus = statusOf(e.left);
    tl.rightIrisStatus = statusOf(e.right);
    LeftIrisTrackingStatus.store(tl.leftIrisStatus);
    RightIrisTrackingStatus.store(tl.rightIrisStatus);
    const EyesData& detected = pipe.faceDetection->eyes;
    tl.leftUpperLid = KVPoint_<float>(tl.leftEye.x, detected.left.opening.upperLidY);
    tl.rightUpperLid = KVPoint_<float>(tl.rightEye.x, detected.right.opening.upperLidY);
    tl.leftIrisSize = 2.0f * e.left.ellipse.axes.x;
    tl.rightIrisSize = 2.0f * e.right.ellipse.axes.x;
    const KVRect_<int>& ls = stripsData.leftStrip;
    const KVRect_<int>& rs = stripsData.rightStrip;
    tl.leftStrip = KVPoint_<float>(static_cast<float>(ls.x), static_cast<float>(ls.y));
    tl.leftStripSize = KVSize_<int>(ls.width, ls.height);
    tl.rightStrip = KVPoint_<float>(static_cast<float>(rs.x), static_cast<float>(rs.y));
    tl.rightStripSize = KVSize_<int>(rs.width, rs.height);
    const double dx = static_cast<double>(tl.leftEye.x) - tl.rightEye.x;
    const double dy = static_cast<double>(tl.leftEye.y) - tl.rightEye.y;
    tl.eyeDistance = static_cast<float>(std::sqrt(std::pow(dx, 2) + std::pow(dy, 2)));
    _eyeDistance = tl.eyeDistance;
    tl.irisSize = e.referenceIrisDiameter;
    tl.dimensions = pipe.serializer->getDimensions();
    tl.frameTime = currentFrameTime;
    return tl;
}

// The switch the stages read for this frame: the host's choice, except that a
// track started without the marks does not take them up halfway (it has no
// marks to follow and no pose to turn) but waits for the next detection.
void latchHeadSticker() {
    const bool wanted = headStickerWanted.load();
    if (frameProcessState.load() == QPEXStateDetect) trackHasMarks = wanted;
    head_sticker_active = wanted && trackHasMarks;
}

// Keeps what head-sticker tracking measured on this frame for
// QPEXgetHeadSticker: the marks, and the pose when it was solved (`il` holds
// the points of gaze of a tracked frame).
void noteHeadSticker(const CirclesData& marks, bool posed, const ILUpdate* il) {
    QPEXHeadSticker h;
    h.marks = marks;
    if (posed && last_head_rotation.points.size() == 3) {
        h.poseValid = true;
        h.rotation = combine_quaternion;
        for (std::size_t i = 0; i < 3; ++i) h.markPositions[i] = last_head_rotation.points[i];
        if (il != nullptr) {
            h.leftPointOfGaze = il->leftPointOfGaze;
            h.rightPointOfGaze = il->rightPointOfGaze;
        }
    }
    lastHeadSticker = h;
}

// A successful detection: the track starts and its first frame is interpreted.
void startTrack(QPEXUpdate& update) {
    // A loss asked for before this detection belonged to the previous track.
    takeForcedLossRequest();
    pipe.tracker->detectionEyes = pipe.faceDetection->eyes;
    pipe.tracker->initStrips(stripsData);
    if (pipe.driftGuard) pipe.driftGuard->startTrack();
    TLUpdate tl = firstUpdate();
    const TLUpdate tlF = pipe.filter->filterTLUpdate(tl);
    lastFiltered_TLUpdate = tlF;
    tl.circles = stripsData.circles;
    if (EyeSightModel::model_active) {
        SpecialEyesData s = pipe.tracker->getSpecialEyesData();
        PixcelToAngle::calc(s);
        pipe.eyeSightModeler->init(s, Settings::calibration_point_at_start.second);
    }
    if (head_sticker_active) noteHeadSticker(tl.circles, ILHeadPOSEinit(tl), nullptr);
    const ILUpdate il = ILgetUpdate(tl, tlF);
    const FNupdate fn = pipe.finalizer->getUpdate(tl, tlF, il);
    getInterpretationValues(tlF, il, fn, &update);
    update.result.confirmedBlink = il.blink;
    HCreset();
    HCfill(tlF, il, update.result);
    // The track's first good result: a hold before its first tracked frame
    // repeats this, not the last frame of an earlier track.
    staticLastQpexUpdate.result = update.result;
    frameProcessState.store(QPEXStateTracking);
    update.statusChange = QPEXStatusEyesDetected;
    counter = 0;
}

void detectionFrame(QPEXUpdate& update) {
    pipe.filter->reset();
    pipe.filter->initCheckingOfBadEye();
    pipe.finalizer->reset();
    try {
        if (testHooks.detection) testHooks.detection();
        if (detect(update)) {
            startTrack(update);
        } else {
            frameProcessState.store(QPEXStateStopped);
            update.statusChange = QPEXStatusDetectionFailed;
        }
    } catch (const std::exception&) {
        // A stage failed: the attempt counts as a failed detection.
        clearResultKeepingFlicker(update);
        update.inputStatus |= QPEXInputStageError;
        frameProcessState.store(QPEXStateStopped);
        update.statusChange = QPEXStatusDetectionFailed;
    }
    ILreset();
    STreset();
    VLreset();
    update.processState = QPEXStateDetect;
}

void startUpResets() {
    pipe.filter->reset();
    ILreset();
    STreset();
    pipe.finalizer->reset();
    VLreset();
}

// The track ends: QPEXStatusTrackingLost, the stages reset, detection waits
// for a start.
void loseTrack(QPEXUpdate& update) {
    frameProcessState.store(QPEXStateStopped);
    resetAfterLoss();
    update.processState = QPEXStateStopped;
    update.statusChange = QPEXStatusTrackingLost;
}

void holdOrLose(const TLUpdate& tl, QPEXUpdate& update) {
    if (tl.rightStrip.x == -1.0f) {
        frameProcessState.store(QPEXStateHolding);
        update.processState = QPEXStateHolding;
        // The last good result, but this frame's own flicker verdict: the
        // stored one was delivered already, and one given now is not repeated.
        const bool flicker = update.result.flicker;
        update.result = staticLastQpexUpdate.result;
        update.result.flicker = flicker;
        return;
    }
    loseTrack(update);
}

// The drift guard's look at the current frame (a tracked frame the tracker
// and the validator keep): true when the track is to end here.
bool driftGuardEndsTrack(const TLUpdate& tl) {
    if (!pipe.driftGuard) return false;
    if (!driftGuardOn.load()) {
        // Switched on again later, the guard starts its schedule afresh
        // rather than finish a check begun on an old frame.
        pipe.driftGuard->startTrack();
        return false;
    }
    return pipe.driftGuard->review(tl, trackingMode()) == DriftGuard::Verdict::End;
}

// Interpretation, finalizing, the result and the attention verdict of a kept
// tracked frame.
void interpretTrackedFrame(TLUpdate& tl, QPEXUpdate& update) {
    tl.dimensions = pipe.serializer->getDimensions();
    const TLUpdate tlF = pipe.filter->filterTLUpdate(tl);
    lastFiltered_TLUpdate = tlF;
    ILUpdate il = ILgetUpdate(tl, tlF);
    if (EyeSightModel::model_active) {
        SpecialEyesData s = pipe.tracker->getSpecialEyesData();
        PixcelToAngle::calc(s);
        pipe.eyeSightModeler->update(s);
    }
    if (head_sticker_active) {
        const bool posed = ILHeadPOSEUpdate(tl, il);
        noteHeadSticker(tl.circles, posed, &il);
    }
    // The eye pair's blink state reaches the host as the frame's blink: on
    // real clips it is the more precise of the two; the interpreter's
    // confirmed blink stays beside it.
    const BlinkRecord confirmed = il.blink;
    il.blink = tl.blink;
    const FNupdate fn = pipe.finalizer->getUpdate(tl, tlF, il);
    getInterpretationValues(tlF, il, fn, &update);
    update.result.confirmedBlink = confirmed;
    HCfill(tlF, il, update.result);
    if (attentionOn && pipe.attention) update.result.attention = pipe.attention->setFrameData(update.result);
    update.processState = QPEXStateTracking;
    staticLastQpexUpdate.result = update.result;
}

// The tracker's part of a tracked frame: the tracker's next location, the
// loss requests, the validator's verdict (a loss marks the update).
TLUpdate trackerStep(Tracker& tracker, IrisTrackingMode mode) {
    if (takeForcedLossRequest()) tracker.forceLoss();
    TLUpdate tl = tracker.getNextLocation();
    // A loss the eye search asked for during this frame's scan ends this
    // frame: its positions are the ones the search gave up on.
    if (takeForcedLossRequest()) tl.lost = true;
    if (testHooks.trackerUpdate) testHooks.trackerUpdate(tl);
    tl.frameTime = currentFrameTime;
    _eyeDistance = tl.eyeDistance;
    tracker.setBadEyeState(0);
    LeftIrisTrackingStatus.store(tl.leftIrisStatus);
    RightIrisTrackingStatus.store(tl.rightIrisStatus);
    const VLUpdate v = VLanalyzeTrackerUpdate(tl, 0, mode);
    if (v.lost == 1) tl.lost = true;
    return tl;
}

void trackingFrame(QPEXUpdate& update) {
    try {
        // With the count at the end of every tracking frame, exactly the first
        // two tracking frames after a detection run the start-up resets.
        if (counter <= 2) {
            ++counter;
            startUpResets();
        }
        TLUpdate tl = trackerStep(*pipe.tracker, trackingMode());
        if (tl.lost)
            holdOrLose(tl, update);
        else if (driftGuardEndsTrack(tl))
            loseTrack(update);
        else
            interpretTrackedFrame(tl, update);
    } catch (const std::exception&) {
        // A stage failed: the track is lost.
        clearResultKeepingFlicker(update);
        update.inputStatus |= QPEXInputStageError;
        frameProcessState.store(QPEXStateStopped);
        try {
            resetAfterLoss();
        } catch (const std::exception&) {
        }
        update.processState = QPEXStateStopped;
        update.statusChange = QPEXStatusTrackingLost;
    }
    // Only the first frames of a track look at the count: it stops growing.
    if (counter < INT_MAX) ++counter;
}

// A truncated strip origin with the tracker's strip size.
KVRect_<int> stripRect(KVPoint_<float> origin) {
    const auto toInt = [](float v) { return std::isfinite(v) && std::fabs(v) < 1.0e9f ? static_cast<int>(v) : 0; };
    const KVSize_<int> size = pipe.tracker ? pipe.tracker->getStripsSize() : KVSize_<int>();
    return KVRect_<int>(toInt(origin.x), toInt(origin.y), size.width, size.height);
}

// The frame's eye record: the positions of the last update the filter
// returned and the iris statuses of this frame, in frame pixels, on the
// frames that carry eye values.
void fillEyes(QPEXUpdate& update) {
    const bool carries = update.processState == QPEXStateTracking || update.processState == QPEXStateHolding ||
                         (update.processState == QPEXStateDetect && update.statusChange == QPEXStatusEyesDetected);
    QPEXEyes& eyes = update.eyes;
    eyes = QPEXEyes();
    const int W = pipe.serializer->getFrameWidth();
    const int H = pipe.serializer->getFrameHeight();
    const int o = pipe.serializer->getFrameOrientation();
    eyes.frameWidth = W;
    eyes.frameHeight = H;
    eyes.orientation = o;
    if (!carries) return;
    eyes.hasEyes = true;
    const TLUpdate& f = lastFiltered_TLUpdate;
    const float diameter = update.result.irisSize;
    eyes.left = frameEyeOf({f.leftEye, stripRect(f.leftStrip), f.leftReferencePoint, LeftIrisTrackingStatus.load()},
                           diameter, W, H, o);
    eyes.right = frameEyeOf(
        {f.rightEye, stripRect(f.rightStrip), f.rightReferencePoint, RightIrisTrackingStatus.load()}, diameter, W, H, o);
}

void actByState(QPEXUpdate& update) {
    lastHeadSticker = QPEXHeadSticker();
    latchHeadSticker();
    switch (frameProcessState.load()) {
    case QPEXStateDetect: detectionFrame(update); break;
    case QPEXStateTracking: trackingFrame(update); break;
    default: update.processState = QPEXStateStopped; break;
    }
}

// The frame converted, stored and the stages told the mode; the state acted on.
QPEXUpdate processFrame(const unsigned char* frame, Orientation orientation, long timeStamp) {
    QPEXUpdate update;
    if (!pipe.ready()) {
        update.inputStatus = QPEXInputNoPipeline;
        _qpexUpdate = update;
        return update;
    }
    if (frame == nullptr) {
        update.inputStatus = QPEXInputNullFrame;
        update.orientation = _orientation;
        _qpexUpdate = update;
        return update;
    }
    if (!validOrientation(orientation)) update.inputStatus |= QPEXInputOrientationKept;
    currentFrameTime = frameTimeOf(timeStamp);

    handTrackingMode();
    // The frame store converts the NV12 frame to BGR as the stages first read
    // its rows (the pixels of a whole-frame conversion); a tracked frame
    // converts only the rows around its strips.
    pipe.serializer->InsertNV12Frame(frame, orientation);
    pipe.tracker->setTimeStamp(timeStamp);
    try {
        runFlickerCheck(update);
    } catch (const std::exception&) {
        checkFlickering.store(0);
        flicker::forget();
    }
    if (validOrientation(orientation) && orientation != _orientation) _orientation = orientation;
    actByState(update);
    update.orientation = _orientation;
    fillEyes(update);
    _qpexUpdate = update;
    // The frame store must not keep a pointer to the host's buffer after the call.
    pipe.serializer->InsertFrame(static_cast<const unsigned char*>(nullptr), orientation);
    return update;
}

QPEXUpdate refusedFrame(int status) {
    QPEXUpdate update;
    update.inputStatus = status;
    update.orientation = _orientation;
    _qpexUpdate = update;
    return update;
}

bool isSetFrameSize(int width, int height) {
    return width == Settings::realFrameWidth && height == Settings::realFrameHeight;
}

// --- Set-up steps ------------------------------------------------------------------------

bool finitePoint(KVPoint_<float> p) { return std::isfinite(p.x) && std::isfinite(p.y); }

bool usableInitArguments(const KVDimensions& d, KVPoint_<float> fovDegrees, KVPoint_<float> camera,
                         float pointDensity) {
    const bool fovOk = std::isfinite(fovDegrees.x) && std::isfinite(fovDegrees.y) && fovDegrees.x > 0.0f &&
                       fovDegrees.x < 180.0f && fovDegrees.y > 0.0f && fovDegrees.y < 180.0f;
    const bool sizesOk = d.device.width >= 0 && d.device.height >= 0 && d.display.width >= 0 &&
                         d.display.height >= 0 && acceptableFrameSide(d.frame.width) &&
                         acceptableFrameSide(d.frame.height);
    return fovOk && sizesOk && finitePoint(camera) && std::isfinite(pointDensity) && pointDensity > 0.0f;
}

void applyBodyDefaults() {
    if (Settings::irisDiameterCm == 0.0f) Settings::irisDiameterCm = 1.25f;
    if (Settings::eyeBallRadiusCm == 0.0f) Settings::eyeBallRadiusCm = 1.27f;
    if (Settings::distanceBetweenEyesCm == 0.0f) Settings::distanceBetweenEyesCm = 6.5f;
    if (Settings::u12_length == 0.0f) Settings::u12_length = 3.0f;
    if (Settings::u23_length == 0.0f) Settings::u23_length = 3.0f;
    if (Settings::circle_diameter == 0.0f) Settings::circle_diameter = 1.5f;
}

void rebuildObjects() {
    ILsetUpdateFilter(nullptr);
    pipe.serializer.reset();
    pipe.tracker.reset();
    pipe.faceDetection.reset();
    pipe.filter.reset();
    pipe.finalizer.reset();
    pipe.eyeSightModeler.reset();
    pipe.driftGuard.reset();
    pipe.blinker.reset();
    pipe.serializer = std::make_unique<Serializer>();
    pipe.blinker = std::make_unique<Blinker>();
    pipe.faceDetection = std::make_unique<FaceDetection>(pipe.serializer.get(), pipe.blinker.get());
    pipe.tracker = std::make_unique<Tracker>(pipe.serializer.get());
    pipe.filter = std::make_unique<Filter>();
    pipe.finalizer = std::make_unique<Finalizer>();
    pipe.eyeSightModeler =
        std::make_unique<EyeSightModel>(Settings::irisDiameterCm, Settings::eyeBallRadiusCm, StrabismusNone, true);
    pipe.driftGuard = std::make_unique<DriftGuard>(pipe.serializer.get(), pipe.faceDetection.get());
    // The interpreter's iris step gates through the pipeline's filter.
    ILsetUpdateFilter(pipe.filter.get());
}

// One interpretation bit: into the mask and, unless `passed` is 0, to the interpreter.
void enableBit(int maskBit, int passed) {
    if (passed != 0) ILsetTypeOfInterpretation(passed);
    _typeOfInterpretation |= maskBit;
}

// The host controls follow the interpreter's head movement: its measurement
// is switched on, the result's own head-movement group is not.
void measureHeadMovement() { ILsetTypeOfInterpretation(InterpretHeadMovement); }

void initIris() {
    SetExtremeMovement(true);
    enableBit(InterpretIrisMovement, InterpretIrisMovement);
    if (pipe.finalizer) pipe.finalizer->initGazeMovement();
}

void initEyePosition() { enableBit(InterpretEyePosition, InterpretEyePosition); }

void calibrateGaze(Direction d) {
    if (d == DirectionLeft) ILEvent(EventCalibrateLeft);
    if (d == DirectionRight) ILEvent(EventCalibrateRight);
}

// Attention steps inside a frame, under the core lock: its calls into the
// pipeline are the unlocked bodies of QPEXresetGazeMovementOnScreen and
// QPEXCalibrateGaze(Direction).
AttentionHooks attentionHooks() {
    AttentionHooks h;
    h.resetGazeMovementOnScreen = [] { ILresetGazeMovementOnScreen(); };
    h.calibrateGaze = [](Direction d) { calibrateGaze(d); };
    return h;
}

}  // namespace

// ===========================================================================
// Set-up and teardown
// ===========================================================================

bool QPEXInit(KVDimensions dimensions, KVPoint_<float> fieldOfViewDegrees, KVPoint_<float> cameraLocationCm,
              float pointDensity) {
    CoreLock lock;
    if (!usableInitArguments(dimensions, fieldOfViewDegrees, cameraLocationCm, pointDensity)) return false;
    const KVPoint_<float> fovRadians(static_cast<float>(fieldOfViewDegrees.x * 3.14159265359 / 180.0),
                                     static_cast<float>(fieldOfViewDegrees.y * 3.14159265359 / 180.0));
    Settings::setInitialSettings(dimensions, cameraLocationCm, fovRadians);
    Settings::setOrientation(OrientationPortraitFlipped);
    applyBodyDefaults();
    Settings::pointDensity = pointDensity;
    rebuildObjects();
    _orientation = OrientationPortrait;
    _typeOfInterpretation |= InterpretEyeStrips;
    _pointDensity = pointDensity;
    ILinitWithParameters(_pointDensity, _typeOfInterpretation);
    ILstartSession();
    if (HCsettings().anyOn()) measureHeadMovement();
    NotificationInit();
    startEyesSearchSession();
    InitIrisSearch();
    VLstartSession();
    // Attention keeps the host's set-up (its target points); its frame-built
    // state starts again.
    if (pipe.attention) pipe.attention->reset();
    pipe.finalizer->init();
    initNoseSeeker(_orientation, FSize{Settings::realFrameWidth, Settings::realFrameHeight});
    startDetectWithStrip.store(false);
    if (!trackingStatusChanged.load()) irisTrackingMode.store(TrackingBothPaired);
    // The new tracker has no strips: a track in progress starts again.
    const int state = frameProcessState.load();
    if (state == QPEXStateTracking || state == QPEXStateHolding) frameProcessState.store(QPEXStateDetect);
    flicker::forget();
    // Head-sticker tracking keeps the host's switch; what it measured belongs
    // to the old session.
    trackHasMarks = false;
    lastHeadSticker = QPEXHeadSticker();
    // The frame clock starts again at the next frame, and so do the windows
    // measured on it.
    frameClockStarted = false;
    ILrestartFrameTime();
    return true;
}

void QPEXDestroy() {
    CoreLock lock;
    pipe.driftGuard.reset();
    pipe.tracker.reset();
    pipe.faceDetection.reset();
    pipe.serializer.reset();
    pipe.blinker.reset();
    ILsetUpdateFilter(nullptr);
    pipe.filter.reset();
    pipe.finalizer.reset();
    pipe.attention.reset();
    pipe.eyeSightModeler.reset();
    StopIrisSearch();
    NotificationEnd();
    ILEnd();
    trackHasMarks = false;
    lastHeadSticker = QPEXHeadSticker();
}

// ===========================================================================
// Per-frame driver
// ===========================================================================

QPEXUpdate QPEXProcess(const unsigned char* frame, Orientation orientation, long timeStamp) {
    CoreLock lock;
    return kvelta::runWithSerialLoops([&] { return processFrame(frame, orientation, timeStamp); });
}

QPEXUpdate QPEXProcess(const unsigned char* frame, Orientation orientation) {
    return QPEXProcess(frame, orientation, -1);
}

QPEXUpdate QPEXProcess(const unsigned char* frame, int width, int height, [[maybe_unused]] KVRect_<int> leftEye,
                       [[maybe_unused]] KVRect_<int> rightEye) {
    return QPEXProcess(frame, width, height, OrientationPortrait, -1);
}

QPEXUpdate QPEXProcess(const unsigned char* frame, int width, int height, Orientation orientation, long timeStamp) {
    CoreLock lock;
    if (pipe.ready() && !isSetFrameSize(width, height)) return refusedFrame(QPEXInputSizeMismatch);
    return kvelta::runWithSerialLoops([&] { return processFrame(frame, orientation, timeStamp); });
}

// ===========================================================================
// Head-sticker tracking
// ===========================================================================

void QPEXsetHeadStickerActive(bool on) { headStickerWanted.store(on); }

bool QPEXgetHeadStickerActive() { return headStickerWanted.load(); }

QPEXHeadSticker QPEXgetHeadSticker() {
    CoreLock lock;
    return lastHeadSticker;
}

// ===========================================================================
// Control
// ===========================================================================

void QPEXStart() {
    CoreLock lock;
    frameProcessState.store(QPEXStateDetect);
}

void QPEXStartWithStrip(StripsData strips, float variance) {
    CoreLock lock;
    frameProcessState.store(QPEXStateDetect);
    startDetectWithStrip.store(true);
    InitIrisSearch();
    if (pipe.finalizer) pipe.finalizer->init();
    const bool given = (strips.leftStrip.width > 0 || strips.rightStrip.width > 0) &&
                       strips.eyes.referenceIrisDiameter > 0.0f;
    if (!given) return;
    stripsData = strips;
    // The variance is a relative tolerance of the iris diameter: beyond 1 it
    // allows any size, and a huge one overflows the template arithmetic.
    if (std::isfinite(variance)) _diameter_variance = std::clamp(variance, 0.0f, 1.0f);
}

void QPEXStop() {
    CoreLock lock;
    frameProcessState.store(QPEXStateStopped);
}

void QPEXReset() {
    CoreLock lock;
    if (pipe.filter) pipe.filter->reset();
    if (pipe.finalizer) pipe.finalizer->reset();
    ILreset();
    STreset();
    VLreset();
}

void QPEXresetInterpretation() { ILreset(); }

void QPEXstartFlickeringCheck() { checkFlickering.store(1); }

void QPEXforceLoss() { requestForcedLoss(); }

void QPEXresetGazeMovementOnScreen() {
    CoreLock lock;
    ILresetGazeMovementOnScreen();
}

void QPEXCalibrateGaze(Direction d) {
    CoreLock lock;
    calibrateGaze(d);
}

void QPEXCalibrateGaze(KVPoint3D_<float> p) {
    CoreLock lock;
    ILEvent(EventCalibrateLeft);
    ILEvent(EventCalibrateRight);
    Settings::calibration_point_at_start = std::make_pair(true, p);
}

// ===========================================================================
// Interpretation outputs and features
// ===========================================================================

void QPEXInitJoystick(float nonActiveRangeCm, float maxRange, float scrollSensitivity, float smoothing) {
    CoreLock lock;
    enableBit(InterpretJoystick, InterpretJoystick);
    ILinitJoystickMode(nonActiveRangeCm, maxRange, scrollSensitivity);
    ILinitFilter(FilterLowPass, InterpretJoystick, smoothing, AxisBoth);
}

void QPEXInitCursor(KVPoint_<float> eyeRangeCm, KVPoint_<float> initialPositionPercent, float smoothing) {
    CoreLock lock;
    enableBit(InterpretCursor, InterpretCursor);
    ILinitCursorMode(eyeRangeCm, initialPositionPercent);
    ILinitFilter(FilterLowPass, InterpretCursor, smoothing, AxisBoth);
}

void QPEXInitDirectionLevels(float sensitivity, int centreZone, int levels) {
    CoreLock lock;
    enableBit(InterpretJoystick, 0);
    HCenableDirections(sensitivity, centreZone, levels);
    measureHeadMovement();
}

void QPEXInitGestures(KVPoint_<float> rangeCm, int frames, float percentage, bool allowConsecutive) {
    CoreLock lock;
    ILinitGestures(GesturesLook);
    ILinitLookGestures(rangeCm, frames, percentage, 0);
    HCenableGestures(rangeCm, frames, percentage, allowConsecutive);
    measureHeadMovement();
}

void QPEXInitYesNo(KVPoint_<float> rangeCm, int frames, float percentage, int movements) {
    CoreLock lock;
    ILinitGestures(GesturesLook);
    ILinitLookGestures(rangeCm, frames, percentage, 0);
    HCenableYesNo(rangeCm, frames, percentage, movements);
}

void QPEXInitGaze() {
    CoreLock lock;
    enableBit(InterpretGaze, InterpretGaze);
    ILinitGazeMode(KVPoint_<float>(0.5f, 0.5f));
    const KVPoint_<float> points[2] = {KVPoint_<float>(0.0f, 0.5f), KVPoint_<float>(1.0f, 0.5f)};
    ILinitMultipleGazeCalibration(points, 2);
}

void QPEXInitEyePosition() {
    CoreLock lock;
    initEyePosition();
}

void QPEXInitIris() {
    CoreLock lock;
    initIris();
}

void QPEXInitEyeDistance() {
    CoreLock lock;
    SetAcuuracyIrisSearch(true);
    enableBit(InterpretEyeDistance, InterpretEyeDistance);
    ILinitEyeDistance();
    initEyePosition();
}

void QPEXInitSaccadic() {
    CoreLock lock;
    enableBit(InterpretSaccades, InterpretSaccades | InterpretInterest);
}

void QPEXInitHeadMovement() {
    CoreLock lock;
    enableBit(InterpretHeadMovement, InterpretHeadMovement);
}

void QPEXInitHeadCenter() {
    CoreLock lock;
    enableBit(InterpretHeadCentre, InterpretHeadCentre);
}

void QPEXInitBlink() {
    CoreLock lock;
    enableBit(InterpretBlink, InterpretBlink);
}

void QPEXInitEyeMovement(bool strict, float fixationThreshold, float saccadeThreshold, float accelerationThreshold,
                         float pursuitHoldThreshold, float pursuitThreshold) {
    CoreLock lock;
    if (pipe.finalizer)
        pipe.finalizer->initEyeMovement(strict, fixationThreshold, saccadeThreshold, accelerationThreshold,
                                        pursuitHoldThreshold, pursuitThreshold);
    initIris();
}

void QPEXInitGazeMovement() {
    CoreLock lock;
    if (pipe.finalizer) pipe.finalizer->initGazeMovement();
}

void QPEXInitNewPointOfGaze(KVPoint3D_<float> p) {
    CoreLock lock;
    if (pipe.finalizer) pipe.finalizer->initNewPointOfGaze();
    EyeSightModel::model_active = true;
    Settings::calibration_point_at_start = std::make_pair(true, p);
}

void QPEXInitAttention(KVPoint_<float> from, KVPoint_<float> to) {
    CoreLock lock;
    attentionOn = true;
    pipe.attention.reset();
    pipe.attention = std::make_unique<Attention>(from, to, _pointDensity, attentionHooks());
}

void QPEXResetAttention() {
    CoreLock lock;
    if (pipe.attention && attentionOn) pipe.attention->reset();
}

void QPEXsetLookingDirection(Direction d, int switchDelay, int lookDelay) {
    CoreLock lock;
    if (attentionOn && pipe.attention) pipe.attention->setLookingDirection(d, switchDelay, lookDelay);
}

void QPEXInitStabilizer(KVVector3DDouble gyroFix, AxisEnum mirror, int rotate) {
    CoreLock lock;
    ILinitStabilizer(1, mirror, rotate);
    STinit(gyroFix);
}

void QPEXEnableStabilizer(int on) {
    CoreLock lock;
    ILsetStabilizerEnabled(on);
}

void QPEXSetStabilizerData(KVVector3DDouble rotationRate, [[maybe_unused]] KVVector3DDouble userAcceleration,
                           double timeStamp) {
    CoreLock lock;
    STsetData(rotationRate, KVVector3DDouble{}, timeStamp, _eyeDistance);
}

void QPEXInitSDKJoystick() {
    CoreLock lock;
    HCenableJoystick();
    measureHeadMovement();
}

void QPEXInitSDKCursor(float sensitivity, float horizontalStartPercent, float verticalStartPercent) {
    CoreLock lock;
    HCenableCursor(sensitivity, horizontalStartPercent, verticalStartPercent);
    measureHeadMovement();
}

void QPEXInitSpeed() {}

void QPEXInitAbsolutePosition() {
    CoreLock lock;
    HCenableAbsolutePosition();
}

void QPEXClearHostControls() {
    CoreLock lock;
    HCclear();
}
void QPEXSetStableStart([[maybe_unused]] bool on) {}
void QPEXsetFramesStability([[maybe_unused]] int frames) {}
void QPEXsetOrientationChanged([[maybe_unused]] bool changed) {}
void QPEXsetDoesAutoRotate([[maybe_unused]] int autoRotate) {}
void QPEXSetOrientParams([[maybe_unused]] AxisEnum mirror, [[maybe_unused]] int rotate) {}

// ===========================================================================
// Configuration of stages and Settings
// ===========================================================================

void QPEXSetTrackingStatus(IrisTrackingMode mode) {
    if (mode < TrackingBothPaired || mode > TrackingRightOnly) return;
    irisTrackingMode.store(mode);
    trackingStatusChanged.store(true);
}

bool QPEXsetFrameSize(int width, int height) {
    CoreLock lock;
    if (!acceptableFrameSide(width) || !acceptableFrameSide(height)) return false;
    const int longer = std::max(width, height);
    const int shorter = std::min(width, height);
    const bool changed = longer != Settings::realFrameWidth || shorter != Settings::realFrameHeight;
    if (!Settings::setFrameSize(width, height)) return false;
    // Strips followed in the old frame mean nothing in the new one.
    const int state = frameProcessState.load();
    if (changed && (state == QPEXStateTracking || state == QPEXStateHolding)) frameProcessState.store(QPEXStateDetect);
    return true;
}

void QPEXSetNonStrictMode(bool on) {
    CoreLock lock;
    Settings::setNonStrictMode(on);
}

void QPEXSetDisplay(KVSize_<int> size) {
    CoreLock lock;
    Settings::setDisplayWindow(size);
}

void QPEXsetIrisRadiusCm(float r) {
    CoreLock lock;
    Settings::irisDiameterCm = 2.0f * r;
}

void QPEXsetEyeBallRadiusCm(float r) {
    CoreLock lock;
    Settings::eyeBallRadiusCm = r;
}

void QPEXsetDistanceBetweenEyesCm(float d) {
    CoreLock lock;
    Settings::distanceBetweenEyesCm = d;
}

void QPEXsetStickValues(float u12Length, float u23Length, float circle) {
    CoreLock lock;
    Settings::u12_length = u12Length;
    Settings::u23_length = u23Length;
    Settings::circle_diameter = circle;
}

void QPEXsetStrictEyeMovement(bool strict) {
    CoreLock lock;
    if (pipe.finalizer) pipe.finalizer->setStrictEyeMovement(strict);
}

void QPEXSetDeflicker(bool on, int a, int b) {
    CoreLock lock;
    if (pipe.tracker) pipe.tracker->setDeflicker(on, a, b);
}

void QPEXsetDriftGuard(bool on) { driftGuardOn.store(on); }

bool QPEXgetDriftGuard() { return driftGuardOn.load(); }

DriftGuardCounts QPEXgetDriftGuardCounts() {
    CoreLock lock;
    return pipe.driftGuard ? pipe.driftGuard->counts() : DriftGuardCounts();
}

void QPEXsetNote(bool on) {
    CoreLock lock;
    ActivateNotification = on;
}

namespace {
// Settings::cameraFps is the host's value, written from its threads apart
// from the frames (no stage reads it): a lock of its own, not the core's.
std::mutex& cameraFpsMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void QPEXsetCameraFps(int fps) {
    std::lock_guard<std::mutex> lock(cameraFpsMutex());
    Settings::cameraFps = fps;
}

int QPEXgetCameraFps() {
    std::lock_guard<std::mutex> lock(cameraFpsMutex());
    return Settings::cameraFps;
}

void QPEXAfterFork() {
    kvelta::remakeLock(coreMutex);
    kvelta::remakeLock(cameraFpsMutex());
    kvelta::afterfork::logSink();
    kvelta::afterfork::interpreter();
    // The parent's frame may have been half-way through these objects: they
    // are kept as they are (a thread may hold no pointer into them any more)
    // and the next QPEXInit builds the pipeline anew.
    static auto* abandoned = new std::vector<Pipeline>();
    abandoned->push_back(std::move(pipe));
    pipe = Pipeline();
}

// ===========================================================================
// Queries
// ===========================================================================

QPEXUpdate QPEXgetUpdate() {
    CoreLock lock;
    return _qpexUpdate;
}

int QPEXgetLeftIrisTrackingStatus() { return LeftIrisTrackingStatus.load(); }
int QPEXgetRightIrisTrackingStatus() { return RightIrisTrackingStatus.load(); }

float QPEXgetDevicePointDensity() {
    CoreLock lock;
    return _pointDensity;
}

KVPoint_<float> QPEXgetFieldOfView() {
    CoreLock lock;
    return Settings::fieldOfView;
}

float QPEXgetLeftIrisSize() { return ILgetLeftIrisSize(); }
float QPEXgetRightIrisSize() { return ILgetRightIrisSize(); }

Filter* QPEXgetFilter() {
    // Under the core lock: QPEXInit, QPEXDestroy and QPEXreleaseFilter replace
    // the filter from a host's thread.
    CoreLock lock;
    return pipe.filter.get();
}

int QPEXgetTypeOfInterpretation() {
    CoreLock lock;
    return _typeOfInterpretation;
}

void QPEXsetTestHooks(QPEXTestHooks hooks) {
    CoreLock lock;
    testHooks = std::move(hooks);
}

TLUpdate QPEXtrackerStep(Tracker& tracker, IrisTrackingMode mode) {
    CoreLock lock;
    return trackerStep(tracker, mode);
}

bool QPEXgetAttentionOn() {
    CoreLock lock;
    return attentionOn;
}

void QPEXsetAttentionOn(bool on) {
    CoreLock lock;
    attentionOn = on;
}

IrisTrackingMode QPEXgetIrisTrackingMode() { return trackingMode(); }

bool QPEXgetStrictEyeMovement() {
    CoreLock lock;
    return pipe.finalizer && pipe.finalizer->strictEyeMovementSetting();
}

void QPEXreleaseFilter() {
    CoreLock lock;
    if (!pipe.filter) return;
    pipe.filter = std::make_unique<Filter>();
    ILsetUpdateFilter(pipe.filter.get());
}

KVPoint_<float> QPEXgetRealFramePointFrom(KVPoint_<float> p) {
    CoreLock lock;
    const auto representable = [](float v) { return std::isfinite(v) && std::fabs(v) < 1.0e9f; };
    if (!pipe.serializer || !representable(p.x) || !representable(p.y)) return KVPoint_<float>(-1.0f, -1.0f);
    const KVRect_<int> r(static_cast<int>(p.x), static_cast<int>(p.y), 0, 0);
    const KVRect_<int> t = pipe.serializer->translatePosition(r);
    return KVPoint_<float>(static_cast<float>(t.x), static_cast<float>(t.y));
}

int QPEXgetDetectType() {
    CoreLock lock;
    return NotificationGetDetectType();
}

int QPEXgetTrackType() {
    CoreLock lock;
    return NotificationGetTrackType();
}

int QPEXgetLostType() {
    CoreLock lock;
    return NotificationGetLostType();
}

int QPEXgetProcessState() { return frameProcessState.load(); }

// ===========================================================================
// One-frame functions
// ===========================================================================

namespace {

bool usableFieldOfView(KVPoint_<float> degrees) {
    return std::isfinite(degrees.x) && std::isfinite(degrees.y) && degrees.x > 0.0f && degrees.x < 180.0f &&
           degrees.y > 0.0f && degrees.y < 180.0f;
}

}  // namespace

QPEXDetection QPEXDetectFrame(const unsigned char* frame, int width, int height, Orientation orientation,
                              KVPoint_<float> fieldOfViewDegrees) {
    QPEXDetection refused;
    if (frame == nullptr || !acceptableFrameSide(width) || !acceptableFrameSide(height) || width < height) {
        refused.status = QPEXOneFrameBadFrame;
        return refused;
    }
    if (!validOrientation(orientation) || !usableFieldOfView(fieldOfViewDegrees)) {
        refused.status = QPEXOneFrameBadArgument;
        return refused;
    }
    CoreLock lock;
    if (pipe.ready()) {
        refused.status = QPEXOneFramePipelineBuilt;
        return refused;
    }
    const KVPoint_<float> fovRadians(static_cast<float>(fieldOfViewDegrees.x * 3.14159265359 / 180.0),
                                     static_cast<float>(fieldOfViewDegrees.y * 3.14159265359 / 180.0));
    return kvelta::runWithSerialLoops(
        [&] { return detectOnOneFrame(frame, width, height, orientation, fovRadians); });
}

QPEXIrisSearch QPEXSearchIris(const unsigned char* picture, int width, int height, KVRect_<int> region, int diameter,
                              bool leftEye) {
    QPEXIrisSearch refused;
    if (picture == nullptr || !acceptableFrameSide(width) || !acceptableFrameSide(height)) {
        refused.status = QPEXOneFrameBadFrame;
        return refused;
    }
    const bool regionInside = region.width > 0 && region.height > 0 && region.x >= 0 && region.y >= 0 &&
                              static_cast<long long>(region.x) + region.width <= width &&
                              static_cast<long long>(region.y) + region.height <= height;
    if (!regionInside || diameter < 1 || diameter > std::max(width, height)) {
        refused.status = QPEXOneFrameBadArgument;
        return refused;
    }
    CoreLock lock;
    if (pipe.ready()) {
        refused.status = QPEXOneFramePipelineBuilt;
        return refused;
    }
    return kvelta::runWithSerialLoops(
        [&] { return searchIrisOnOnePicture(picture, width, height, region, diameter, leftEye); });
}

// ===========================================================================
// Flicker check
// ===========================================================================

int QPEXcheckFlickering([[maybe_unused]] KVRect_<int> region) {
    CoreLock lock;
    if (!pipe.serializer) return 0;
    return flicker::step(*pipe.serializer);
}

void QPEXresetFlickeringCheck() {
    CoreLock lock;
    flicker::forget();
}

// ===========================================================================
// Debug getters
// ===========================================================================

namespace {

KVRect_<float> stripRectF(KVPoint_<float> origin) {
    const KVSize_<int> size = pipe.tracker ? pipe.tracker->getStripsSize() : KVSize_<int>();
    return KVRect_<float>(origin.x, origin.y, static_cast<float>(size.width), static_cast<float>(size.height));
}

// A tracker read, or the default without a tracker.
template <typename F> auto trackerRead(F read) -> decltype(read(std::declval<const Tracker&>())) {
    CoreLock lock;
    if (!pipe.tracker) return {};
    return read(*pipe.tracker);
}

}  // namespace

namespace kvelta {

KVRect_<int> getFilteredLeftStrip() {
    CoreLock lock;
    return stripRect(lastFiltered_TLUpdate.leftStrip);
}
KVRect_<int> getFilteredRightStrip() {
    CoreLock lock;
    return stripRect(lastFiltered_TLUpdate.rightStrip);
}
KVRect_<int> getLeftStrip() {
    CoreLock lock;
    return pipe.tracker ? stripRect(pipe.tracker->getStrips().leftEye) : KVRect_<int>();
}
KVRect_<int> getRightStrip() {
    CoreLock lock;
    return pipe.tracker ? stripRect(pipe.tracker->getStrips().rightEye) : KVRect_<int>();
}
KVRect_<float> getLeftStripF() {
    CoreLock lock;
    return pipe.tracker ? stripRectF(pipe.tracker->getStrips().leftEye) : KVRect_<float>();
}
KVRect_<float> getRightStripF() {
    CoreLock lock;
    return pipe.tracker ? stripRectF(pipe.tracker->getStrips().rightEye) : KVRect_<float>();
}
KVPoint_<float> getFilteredLeftIris() {
    CoreLock lock;
    return lastFiltered_TLUpdate.leftEye;
}
KVPoint_<float> getFilteredRightIris() {
    CoreLock lock;
    return lastFiltered_TLUpdate.rightEye;
}
KVPoint_<float> getLeftIris() { return trackerRead([](const Tracker& t) { return t.getEyes().leftEye; }); }
KVPoint_<float> getRightIris() { return trackerRead([](const Tracker& t) { return t.getEyes().rightEye; }); }
float getIrisSize() { return trackerRead([](const Tracker& t) { return t.getEyesSize(); }); }
KVPoint_<float> getFilteredLeftCorner() {
    CoreLock lock;
    return lastFiltered_TLUpdate.leftReferencePoint;
}
KVPoint_<float> getFilteredRightCorner() {
    CoreLock lock;
    return lastFiltered_TLUpdate.rightReferencePoint;
}
KVPoint_<float> getLeftCorner() { return trackerRead([](const Tracker& t) { return t.getCornerLeft(); }); }
KVPoint_<float> getRightCorner() { return trackerRead([](const Tracker& t) { return t.getCornerRight(); }); }
KVRect_<int> getLeftCornerTemplate() {
    return trackerRead([](const Tracker& t) { return t.getCornerTemplateLeft(); });
}
KVRect_<int> getRightCornerTemplate() {
    return trackerRead([](const Tracker& t) { return t.getCornerTemplateRight(); });
}
std::vector<PointWithVal> get60Point_X() { return trackerRead([](const Tracker& t) { return t.get60Points_x(); }); }
std::vector<PointWithVal> get60Point_Y() { return trackerRead([](const Tracker& t) { return t.get60Points_y(); }); }
std::vector<PointWithVal> get60Point_Xafter() {
    return trackerRead([](const Tracker& t) { return t.get60Points_xAfter(); });
}
std::vector<PointWithVal> get60Point_Yafter() {
    return trackerRead([](const Tracker& t) { return t.get60Points_yAfter(); });
}
std::vector<KVRect_<int>> get60rects() {
    return trackerRead([](const Tracker& t) {
        std::vector<KVRect_<int>> out;
        for (const CvRect& r : t.get60rects()) out.emplace_back(r.x, r.y, r.width, r.height);
        return out;
    });
}
KVPoint_<float> getNoseBetweenEyes() { return trackerRead([](const Tracker& t) { return t.getNosePos(); }); }
KVPoint_<float> getTemplateOnlyLeft() { return trackerRead([](const Tracker& t) { return t.getTemplateOnlyLeft(); }); }
KVPoint_<float> getTemplateOnlyRight() {
    return trackerRead([](const Tracker& t) { return t.getTemplateOnlyRight(); });
}

}  // namespace kvelta
