#include "TrackSession.h"

#include "FedFrameSource.h"

#include <kvelta/KVeltaEngine.h>
#include <kvelta/QPEX.h>
#include <kvelta/platform/CameraFrame.h>
#include <kvelta/platform/EventLoop.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace kvtrack {

namespace {

cv::Point2d point(const KVPoint_<float>& p) { return {p.x, p.y}; }

void readEyes(FrameValues& v, const QPEXEyes& eyes, const FrameMapping& mapping);

// Whole-millisecond time stamps that never go back.
long monotonicStamp(double timeMs, long& last) {
    long stamp = std::lround(timeMs);
    if (stamp < last) stamp = last;
    last = stamp;
    return stamp;
}

// The device orientation (the platform's numbering) for a core orientation.
int deviceOrientationOf(int coreOrientation) {
    switch (coreOrientation) {
    case 2: return 3;
    case 3: return 2;
    default: return coreOrientation;
    }
}

}  // namespace

kvelta::platform::HostConfig hostConfigFor(const FrameMapping& mapping, const DeviceProfile& device) {
    const cv::Size camera = mapping.layout().cameraSize();
    kvelta::platform::HostConfig c;
    c.orientation = deviceOrientationOf(mapping.layout().orientation());
    c.fieldOfViewDegrees = kvelta::platform::HostConfig::fieldOfViewForFrames(device.longerSideFovDegrees,
                                                                             camera.width, camera.height);
    c.screenPoints = KVSize_<int>(device.screenPoints.width, device.screenPoints.height);
    c.pointDensityCmPerPoint = device.cmPerPoint;
    c.cameraLocationCm = kvelta::platform::HostConfig::cameraLocationFor(c.orientation, device.cameraAboveScreenCentreCm);
    return c;
}

// The gesture the engine sent with the frame being handled.
class TrackSession::Gestures : public kveltaDelegate {
public:
    void KVGestureUpdate(int horizontal, int vertical) override { last = cv::Point(horizontal, vertical); }
    cv::Point last;
};

TrackSession::TrackSession(const FrameMapping& mapping, const TrackOptions& options, const DeviceProfile& device)
    : mapping_(mapping), options_(options), gestures_(std::make_unique<Gestures>()) {
    const cv::Size camera = mapping_.layout().cameraSize();
    if (camera.width > kQPEXMaxFrameSide || camera.height > kQPEXMaxFrameSide || camera.width % 2 != 0 ||
        camera.height % 2 != 0)
        throw std::runtime_error("the core takes no frames of " + std::to_string(camera.width) + "x" +
                                 std::to_string(camera.height) + " pixels (at most " +
                                 std::to_string(kQPEXMaxFrameSide) + " on a side)");
    loop_ = std::make_shared<kvelta::platform::EventLoop>();
    auto source = std::make_unique<FedFrameSource>();
    source_ = source.get();
    KVeltaEngineOptions o;
    o.config = hostConfigFor(mapping_, device);
    o.loop = loop_;
    o.source = std::move(source);
    o.manualDisplayLink = true;  // one tick per frame, on this thread
    engine_ = std::make_unique<KVeltaEngine>(std::move(o));
    if (!engine_->ok()) throw std::runtime_error(engine_->error());
    engine_->setResultObserver([this](const QPEXUpdate& u) { result_ = u; });
    engine_->setDelegate(gestures_.get());
    engine_->setNonStrictMode(options_.nonStrict);
    // The outputs kvelta-track prints: eye distance (with the irises on the
    // display), head movement and position, blinks; with --eye-movement also
    // iris movement and the eye-movement type, which switch the eye search's
    // extreme-movement handling on; with --controls the control outputs.
    engine_->enableDistanceBetweenEyes(true);
    if (options_.eyeMovement) engine_->enableEyeMovementType(true);
    engine_->enableHeadMovement(true);
    engine_->enableHeadPosition(true);
    engine_->enableBlink(true);
    QPEXInitBlink();  // the interpreter's blink result (no engine switch makes this core call)
    if (options_.controls) {
        engine_->enableJoystick(true);
        engine_->enableCursor(true);
        engine_->enableDirections(true);
        engine_->enableGestures(true);
        engine_->enableAbsolutePosition(true);
    }
    QPEXsetNote(options_.alerts);
    QPEXsetDriftGuard(options_.driftGuard);
    engine_->start(options_.restart);
}

TrackSession::~TrackSession() {
    if (engine_) engine_->stop();
    engine_.reset();
    loop_.reset();
    QPEXDestroy();
}

FrameValues TrackSession::process(const cv::Mat& picture, long index, double timeMs) {
    FrameValues v;
    v.frame = index;
    v.timeMs = timeMs;
    v.frameSize = picture.size();
    if (picture.size() != mapping_.layout().pictureSize())
        mapping_ = FrameMapping(picture.size(), mapping_.layout().orientation(), mapping_.zoom().zoom());
    const cv::Mat camera = mapping_.cameraFrame(picture, cameraWork_);
    if (!kvelta::platform::bgrToNv12(camera, nv12_, i420_))
        throw std::runtime_error("frame " + std::to_string(index) + " of " + std::to_string(picture.cols) + "x" +
                                 std::to_string(picture.rows) + " pixels gives no camera frame");
    const long stamp = monotonicStamp(timeMs, lastStampMs_);
    result_.reset();
    gestures_->last = cv::Point();

    const kvelta::DriftGuardCounts guardBefore = QPEXgetDriftGuardCounts();
    const auto start = std::chrono::steady_clock::now();
    source_->feed(kvelta::platform::nv12View(nv12_.data(), camera.cols, camera.rows, stamp));
    v.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    v.driftGuard = driftGuardVerdict(guardBefore, QPEXgetDriftGuardCounts());
    // The result, the automatic restart and the callbacks, then one tick.
    loop_->runPending();
    loop_->post([this] { engine_->tickDisplayLink(); });
    loop_->runPending();
    if (!result_) return v;  // the engine took no frame (it says so on standard error)
    readFrameValues(*result_, mapping_, options_.alerts, v);
    if (options_.controls && v.state == StateTracked) {
        ControlValues c;
        c.joystick = cv::Point(engine_->getJoystickX(), engine_->getJoystickY());
        c.cursor = cv::Point(engine_->getCursorX(), engine_->getCursorY());
        c.directions = cv::Point(engine_->getDirectionsX(), engine_->getDirectionsY());
        c.gesture = gestures_->last;
        c.absolutePosition = cv::Point2d(engine_->getAbsolutePositionX(), engine_->getAbsolutePositionY());
        v.controls = c;
    }
    return v;
}

std::optional<std::string> driftGuardVerdict(const kvelta::DriftGuardCounts& before,
                                             const kvelta::DriftGuardCounts& after) {
    if (after.ended != before.ended) return "ended";
    if (after.agreed != before.agreed) return "agreed";
    if (after.undecided != before.undecided) return "undecided";
    return std::nullopt;
}

void readFrameValues(const QPEXUpdate& update, const FrameMapping& mapping, bool alerts, FrameValues& v) {
    v.frameSize = mapping.layout().pictureSize();
    v.state = update.processState;
    v.status = update.statusChange;
    const bool hasValues = v.tracked() || v.state == StateHolding;
    if (hasValues) {
        const QPEXResult& r = update.result;
        readEyes(v, update.eyes, mapping);
        if (r.nose.position.x > 0 && r.nose.position.y > 0) v.nose = mapping.toOriginal(point(r.nose.position));
        // The interpreter marks an eye distance it has not measured with -1.
        if (r.eyeDistanceCm >= 0 && std::isfinite(r.eyeDistanceCm)) v.eyeDistanceCm = r.eyeDistanceCm;
        v.blink = r.blinkState;
        v.confirmedBlink = r.confirmedBlink.blinkState;
        if (r.eyeMovementType >= 1 && r.eyeMovementType <= 4) v.movementType = r.eyeMovementType;
        v.quality = cv::Point2d(r.stabilityQuality.left, r.stabilityQuality.right);
        v.headMovement = point(r.headMovement);  // cm, x and y of the core's view (y up)
        // The head position: the middle of the two eye strips, in pixels.
        v.headCentre = mapping.toOriginal(point(r.headCentre));
    }
    if (alerts) v.alerts = AlertCodes{QPEXgetDetectType(), QPEXgetTrackType(), QPEXgetLostType()};
}

namespace {

void readEyes(FrameValues& v, const QPEXEyes& eyes, const FrameMapping& mapping) {
    // The eye record of the frame, in the pixels of the camera frame the core
    // received: the frame's own eyes on a detection or tracked frame, the last
    // tracked ones on a held frame.
    auto toInput = [&mapping](const QPEXEye& c) {
        EyeValue e;
        e.status = c.status;
        e.found = c.found;
        // An eye whose status says it was not found this frame may still carry
        // the tracker's position, which is reported marked as not found.
        if (c.hasCentre)
            e.iris = IrisValue{mapping.cameraToOriginal({c.centre.x, c.centre.y}), mapping.lengthToOriginal(c.diameter)};
        e.strip = mapping.cameraRectToOriginal(cv::Rect2d(c.strip.x, c.strip.y, c.strip.width, c.strip.height));
        e.corner = mapping.cameraToOriginal({c.corner.x, c.corner.y});
        return e;
    };
    // "Left" is the library's left eye (the person's own left eye, seen by a
    // camera facing them): in the default orientation of an upright input,
    // landscape or portrait, the eye with the larger x.
    v.left = toInput(eyes.left);
    v.right = toInput(eyes.right);
}

}  // namespace

}  // namespace kvtrack
