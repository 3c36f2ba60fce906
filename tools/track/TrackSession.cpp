#include "TrackSession.h"

#include "QPEX.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace kvtrack {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Where the camera sits relative to the screen centre, given to the core in
// its portrait coordinates so that, in the orientation frames arrive in, the
// camera is above the screen (negative y is up). The core rotates the
// position for orientation s = the exchange of the host's orientation.
KVPoint_<float> cameraLocationFor(int orientation, double aboveCm) {
    const auto a = static_cast<float>(aboveCm);
    switch (orientation) {
    case 1: return {0.0f, a};    // s = 3: (-cx, -cy)
    case 2: return {-a, 0.0f};   // s = 4: (-cy, cx)
    case 3: return {0.0f, -a};   // s = 1: (cx, cy)
    default: return {a, 0.0f};   // s = 2: (cy, -cx)
    }
}

cv::Point2d point(const KVPoint_<float>& p) { return {p.x, p.y}; }

}  // namespace

TrackSession::TrackSession(const FrameMapping& mapping, const TrackOptions& options, const DeviceProfile& device)
    : mapping_(mapping), options_(options) {
    const cv::Size camera = mapping_.layout().cameraSize();
    KVDimensions dims;
    dims.device = KVSize_<int>(device.screenPoints.width, device.screenPoints.height);
    dims.frame = KVSize_<int>(camera.width, camera.height);
    dims.display = dims.device;
    const double longer = device.longerSideFovDegrees;
    const double shorter = 2.0 * std::atan(std::tan(longer / 2.0 * kPi / 180.0) * camera.height / camera.width) * 180.0 / kPi;
    // Portrait: across is the camera's shorter side.
    const KVPoint_<float> fov(static_cast<float>(shorter), static_cast<float>(longer));
    const std::string refused = "the core takes no frames of " + std::to_string(camera.width) + "x" +
                                std::to_string(camera.height) + " pixels (at most " +
                                std::to_string(kQPEXMaxFrameSide) + " on a side, even sides)";
    if (!QPEXInit(dims, fov, cameraLocationFor(mapping_.layout().orientation(), device.cameraAboveScreenCentreCm),
                  static_cast<float>(device.cmPerPoint)))
        throw std::runtime_error(refused);
    if (!QPEXsetFrameSize(camera.width, camera.height)) throw std::runtime_error(refused);
    QPEXSetNonStrictMode(options_.nonStrict);
    // The outputs kvelta-track prints: eye distance (with the irises on the
    // display), head movement and position, blinks; with --eye-movement also
    // iris movement and the eye-movement type, which switch the eye search's
    // extreme-movement handling on.
    QPEXInitEyeDistance();
    if (options_.eyeMovement) QPEXInitEyeMovement(false, 0.03f, 0.045f, 0.03f, 0.05f, 0.03f);
    QPEXInitHeadMovement();
    QPEXInitHeadCenter();
    QPEXInitBlink();
    QPEXsetNote(options_.alerts);
    QPEXsetDriftGuard(options_.driftGuard);
    QPEXStart();
}

TrackSession::~TrackSession() {
    QPEXStop();
    QPEXDestroy();
}

FrameValues TrackSession::process(const cv::Mat& picture, long index, double timeMs) {
    FrameValues v;
    v.frame = index;
    v.timeMs = timeMs;
    const cv::Mat camera = mapping_.cameraFrame(picture);
    bgrToNv12(camera, nv12_);
    // The core's time stamps are whole milliseconds and never go back.
    long stamp = std::lround(timeMs);
    if (stamp < lastStampMs_) stamp = lastStampMs_;
    lastStampMs_ = stamp;

    const DriftGuardCounts guardBefore = QPEXgetDriftGuardCounts();
    const auto start = std::chrono::steady_clock::now();
    const QPEXUpdate update =
        QPEXProcess(nv12_.data(), static_cast<Orientation>(mapping_.layout().orientation()), stamp);
    v.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const DriftGuardCounts guardAfter = QPEXgetDriftGuardCounts();
    if (guardAfter.ended != guardBefore.ended) v.driftGuard = "ended";
    else if (guardAfter.agreed != guardBefore.agreed) v.driftGuard = "agreed";
    else if (guardAfter.undecided != guardBefore.undecided) v.driftGuard = "undecided";
    v.state = update.processState;
    v.status = update.statusChange;

    const bool hasValues = v.tracked() || v.state == StateHolding;
    if (hasValues) {
        const QPEXResult& r = update.result;
        readEyes(v, r);
        if (r.nose.position.x > 0 && r.nose.position.y > 0) v.nose = mapping_.toOriginal(point(r.nose.position));
        // The interpreter marks an eye distance it has not measured with -1.
        if (r.eyeDistanceCm >= 0 && std::isfinite(r.eyeDistanceCm)) v.eyeDistanceCm = r.eyeDistanceCm;
        v.blink = r.blinkState;
        v.confirmedBlink = r.confirmedBlink.blinkState;
        if (r.eyeMovementType >= 1 && r.eyeMovementType <= 4) v.movementType = r.eyeMovementType;
        v.quality = cv::Point2d(r.stabilityQuality.left, r.stabilityQuality.right);
        v.headMovement = point(r.headMovement);  // cm, x and y of the core's view (y up)
        // The head position: the middle of the two eye strips, in pixels.
        v.headCentre = mapping_.toOriginal(point(r.headCentre));
    }
    if (options_.alerts) v.alerts = AlertCodes{QPEXgetDetectType(), QPEXgetTrackType(), QPEXgetLostType()};

    // A host's automatic start: detect again after a lost track (also one the
    // core holds, which it would otherwise keep until told) or a failed
    // detection.
    const bool ended = v.status == StatusLost || v.status == StatusDetectionFailed || v.state == StateHolding;
    if (ended && options_.restart) QPEXStart();
    return v;
}

void TrackSession::readEyes(FrameValues& v, const QPEXResult& r) const {
    struct CoreEye {
        KVPoint_<float> iris;
        KVRect_<int> strip;
        KVPoint_<float> corner;
        int status;
    };
    // The last update the core's update filter returned, through its debug
    // getters: the frame's own on a detection or tracked frame, the last
    // tracked one on a held frame.
    const CoreEye coreLeft{getFilteredLeftIris(), getFilteredLeftStrip(), getFilteredLeftCorner(),
                           QPEXgetLeftIrisTrackingStatus()};
    const CoreEye coreRight{getFilteredRightIris(), getFilteredRightStrip(), getFilteredRightCorner(),
                            QPEXgetRightIrisTrackingStatus()};
    const double diameter = mapping_.lengthToOriginal(r.irisSize);
    auto toInput = [this, diameter](const CoreEye& c) {
        EyeValue e;
        e.status = c.status;
        // The records mark a missing position with x = -1; an eye whose status
        // says it was not found this frame may still carry the tracker's
        // position, which is reported with that status.
        if (c.iris.x >= 0 && std::isfinite(c.iris.x) && std::isfinite(c.iris.y))
            e.iris = IrisValue{mapping_.toOriginal(point(c.iris)), diameter};
        e.strip = mapping_.rectToOriginal(cv::Rect2d(c.strip.x, c.strip.y, c.strip.width, c.strip.height));
        e.corner = mapping_.toOriginal(point(c.corner));
        return e;
    };
    EyeValue left = toInput(coreLeft);
    EyeValue right = toInput(coreRight);
    // "Left" is the eye with the smaller x in the input frame; with one eye
    // missing, the way the orientation turns the core's x axis decides.
    bool swap = false;
    if (left.iris && right.iris) swap = left.iris->centre.x > right.iris->centre.x;
    else swap = mapping_.toOriginal({1, 0}).x < mapping_.toOriginal({0, 0}).x;
    if (swap) std::swap(left, right);
    v.left = left;
    v.right = right;
}

}  // namespace kvtrack
