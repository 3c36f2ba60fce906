// KVeltaEngine: the controller, the switches, result handling on the loop and
// the display-link tick.
#include "KVeltaEngine.h"

#include "DisplayLinkFilter.h"
#include "InterpreterLibrary.h"
#include "KveltaVersion.h"
#include "ResultDelivery.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>


namespace {

// The one engine that drives the core.
std::mutex activeMutex;
KVeltaEngine* activeEngine = nullptr;

bool finiteRect(const KVRect_<float>& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// Whole pixels, as the core keeps strips; the rectangle must lie inside a
// frame of `frame` when its size is known (else inside the core's limit).
PositionsError checkRect(const KVRect_<float>& r, KVSize_<int> frame) {
    if (!finiteRect(r)) return PositionsError::NotFinite;
    if (!(r.width >= 1.0f) || !(r.height >= 1.0f)) return PositionsError::Empty;
    const float maxW = frame.width > 0 ? static_cast<float>(frame.width) : static_cast<float>(kQPEXMaxFrameSide);
    const float maxH = frame.height > 0 ? static_cast<float>(frame.height) : static_cast<float>(kQPEXMaxFrameSide);
    if (r.x < 0.0f || r.y < 0.0f || r.x + r.width > maxW || r.y + r.height > maxH) return PositionsError::OutOfFrame;
    return PositionsError::None;
}

KVRect_<int> truncatedRect(const KVRect_<float>& r) {
    return KVRect_<int>(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                        static_cast<int>(r.height));
}

// The gesture and yes/no ranges for a sensitivity: (100 / s) x base, the
// product in double precision, rounded to single.
float scaledRange(float sensitivity, double base) {
    const float quotient = 100.0f / sensitivity;
    return static_cast<float>(static_cast<double>(quotient) * base);
}

}  // namespace

const char* positionsErrorText(PositionsError error) {
    switch (error) {
    case PositionsError::None: return "the eye rectangles were taken";
    case PositionsError::NotFinite: return "an eye rectangle has a coordinate that is not a finite number";
    case PositionsError::Empty: return "an eye rectangle has no width or no height";
    case PositionsError::OutOfFrame: return "an eye rectangle reaches outside the frame";
    case PositionsError::Stopped: return "the engine was replaced by a newer one";
    }
    return "unknown error";
}

// --- Construction and teardown ---------------------------------------------------

KVeltaEngine::KVeltaEngine() : KVeltaEngine(KVeltaEngineOptions()) {}

KVeltaEngine::KVeltaEngine(KVeltaEngineOptions options) {
    {
        // The previous engine lets go of the core first: its display link
        // and controller stop before the new controller takes over.
        std::lock_guard<std::mutex> lock(activeMutex);
        if (activeEngine != nullptr) activeEngine->retire();
        activeEngine = this;
    }
    state_.pullingMethod = options.pullingMethod;
    loop_ = options.loop;
    if (!loop_) {
        loop_ = std::make_shared<kvelta::platform::EventLoop>();
        loop_->startThread();
        ownLoop_ = true;
    }
    // The display link exists, paused, before any result can arrive.
    if (!options.externalFrames) {
        auto tick = [this] { displayLinkTick(); };
        if (options.manualDisplayLink) {
            auto manual = std::make_unique<kvelta::platform::ManualDisplayLink>(*loop_, tick);
            manualLink_ = manual.get();
            displayLink_ = std::move(manual);
        } else {
            displayLink_ = std::make_unique<kvelta::platform::DisplayLink>(*loop_, tick);
        }
        displayLink_->setPaused(true);
    }
    RecieverOptions ro;
    ro.externalFrames = options.externalFrames;
    ro.bgraFormat = options.bgraFormat;
    ro.config = options.config;
    ro.loop = loop_;
    ro.source = std::move(options.source);
    ro.motion = std::move(options.motion);
    reciever_ = std::make_shared<Reciever>(std::move(ro));
    error_ = reciever_->error();
    deviceType_ = reciever_->deviceType();
    // Last: from here results arrive on the loop.
    reciever_->setDelegate(this);
}

std::unique_ptr<KVeltaEngine> KVeltaEngine::withExternalFrames(bool bgraFormat, kvelta::platform::HostConfig config,
                                                               std::shared_ptr<kvelta::platform::EventLoop> loop) {
    KVeltaEngineOptions o;
    o.externalFrames = true;
    o.bgraFormat = bgraFormat;
    o.config = std::move(config);
    o.loop = std::move(loop);
    return std::make_unique<KVeltaEngine>(std::move(o));
}

std::unique_ptr<KVeltaEngine> KVeltaEngine::withPullingMethod(kvelta::platform::HostConfig config) {
    KVeltaEngineOptions o;
    o.pullingMethod = true;
    o.config = std::move(config);
    return std::make_unique<KVeltaEngine>(std::move(o));
}

// Stops what reaches the delegate and the core: the controller (camera,
// motion, pushed frames, result delivery) and the display link. Results
// already queued find the engine closed.
void KVeltaEngine::retire() {
    std::shared_ptr<Reciever> reciever;
    {
        std::lock_guard<std::recursive_mutex> delivering(deliveryMutex_);
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        reciever = std::move(reciever_);
        if (reciever) error_ = reciever->error();  // its last report stays
    }
    if (reciever) reciever->setDelegate(nullptr);
    reciever.reset();  // joins the capture and motion threads (unless a pushing thread still holds it)
    if (displayLink_) displayLink_->setPaused(true);
}

KVeltaEngine::~KVeltaEngine() {
    {
        std::lock_guard<std::mutex> lock(activeMutex);
        if (activeEngine == this) activeEngine = nullptr;
    }
    retire();
    // The loop thread is joined before the display link goes, so no tick is
    // running while the link is destroyed; ticks still queued then do nothing.
    if (ownLoop_) loop_->stopThread();
    displayLink_.reset();
    if (ownLoop_) loop_->clear();
}

bool KVeltaEngine::ok() const { return error().empty(); }

std::string KVeltaEngine::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The controller's report grows while it runs (frames refused, pictures skipped).
    return reciever_ ? reciever_->error() : error_;
}

bool KVeltaEngine::streamEnded() const {
    auto r = controller();
    return r && r->streamEnded();
}

std::shared_ptr<Reciever> KVeltaEngine::controller() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reciever_;
}

void KVeltaEngine::setDelegate(kveltaDelegate* delegate) {
    // Waits for a delivery in progress, so the old delegate gets nothing
    // after this returns (from a callback it is the same thread: no wait).
    std::lock_guard<std::recursive_mutex> delivering(deliveryMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
}

kveltaDelegate* KVeltaEngine::delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_;
}

// --- Results and ticks (loop thread) --------------------------------------------------

void KVeltaEngine::send(const std::vector<DelegateCall>& calls) {
    kveltaDelegate* d = delegate();
    if (d == nullptr) return;
    for (const DelegateCall& c : calls) sendDelegateCall(*d, c);
}

void KVeltaEngine::applyLinkPause() {
    if (displayLink_) displayLink_->setPaused(state_.linkPaused);
}

void KVeltaEngine::qpexUpdateWith(const QPEXUpdate& update) {
    std::lock_guard<std::recursive_mutex> delivering(deliveryMutex_);
    DeliveryEffects fx;
    std::function<void(const QPEXUpdate&)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        observer = resultObserver_;
        fx = deliverResult(state_, update,
                           [] { return KVPoint_<float>(ILgetLeftIrisSize(), ILgetRightIrisSize()); });
        applyLinkPause();
        // Under the engine mutex: a stop() from the host cannot slip between
        // the decision and the restart.
        if (fx.restartDetection && !state_.stopPressed) QPEXStart();
    }
    if (observer) observer(update);
    send(fx.calls);
}

// After the last frame's result (the controller posts the end behind it).
void KVeltaEngine::qpexStreamEnded() {
    std::lock_guard<std::recursive_mutex> delivering(deliveryMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
    }
    if (kveltaDelegate* d = delegate()) d->KVStreamEnded();
}

void KVeltaEngine::setResultObserver(std::function<void(const QPEXUpdate&)> observer) {
    std::lock_guard<std::recursive_mutex> delivering(deliveryMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    resultObserver_ = std::move(observer);
}

void KVeltaEngine::displayLinkTick() {
    std::lock_guard<std::recursive_mutex> delivering(deliveryMutex_);
    std::vector<DelegateCall> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        calls = DisplayLinkFilter().tick(state_);
    }
    send(calls);
}

bool KVeltaEngine::tickDisplayLink() { return manualLink_ != nullptr && manualLink_->tick(); }

bool KVeltaEngine::displayLinkPaused() const { return !displayLink_ || displayLink_->paused(); }

// --- Lifecycle ---------------------------------------------------------------------------

void KVeltaEngine::start(bool autoStart) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    if (state_.paused && state_.current.processState == QPEXStateTracking) {
        state_.paused = false;
        return;
    }
    QPEXstartFlickeringCheck();
    QPEXStart();
    state_.stopPressed = false;
    state_.autoStartEnabled = autoStart;
    state_.paused = false;
}

PositionsError KVeltaEngine::startWithPositions(KVRect_<float> leftEye, KVRect_<float> rightEye, float variance) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return PositionsError::Stopped;
    if (state_.paused && state_.current.processState == QPEXStateTracking) {
        state_.paused = false;
        return PositionsError::None;
    }
    // The oriented frame of the last frame (portrait orientations turn it);
    // none yet: the core's largest.
    KVSize_<int> frame;
    if (reciever_) {
        frame = reciever_->lastFrameSize();
        const int o = reciever_->orientation();
        if (o == 1 || o == 3) frame = KVSize_<int>(frame.height, frame.width);
    }
    for (const KVRect_<float>& r : {leftEye, rightEye}) {
        const PositionsError e = checkRect(r, frame);
        if (e != PositionsError::None) return e;
    }
    StripsData strips;
    strips.leftStrip = truncatedRect(leftEye);
    strips.rightStrip = truncatedRect(rightEye);
    strips.eyes.referenceIrisDiameter = 0.38f * (state_.mode == 3 ? rightEye.width : leftEye.width);
    QPEXStartWithStrip(strips, variance);
    state_.paused = false;
    return PositionsError::None;
}

void KVeltaEngine::pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.paused = true;
}

void KVeltaEngine::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    QPEXStop();
    state_.linkPaused = true;
    applyLinkPause();
    state_.stopPressed = true;
}

void KVeltaEngine::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.joystickX = state_.joystickY = 0;
    state_.cursorX = state_.cursorY = 0.0f;
    state_.directionsX = state_.directionsY = 0;
    QPEXResult& f = state_.filtered.result;
    f.hostJoystick = KVPoint_<float>();
    f.hostCursor = KVPoint_<float>();
    f.directions[0] = f.directions[1] = 0;
    if (!closed_) ILreset();
}

void KVeltaEngine::terminate() {
    if (auto r = controller()) r->terminate();
}

void KVeltaEngine::startSensors() {
    if (auto r = controller()) r->startSensors();
}

void KVeltaEngine::stopSensors() {
    if (auto r = controller()) r->stopSensors();
}

void KVeltaEngine::setAutoStart(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.autoStartEnabled = on;
}

// --- Switches ------------------------------------------------------------------------------

void KVeltaEngine::setOutput(EngineOutput output, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.typeEnabled[output] = on;
}

bool KVeltaEngine::outputEnabled(EngineOutput output) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.typeEnabled[output];
}

namespace {
// The switches that also start the motion sensors.
void startMotion(const std::shared_ptr<Reciever>& r) {
    if (r) r->initializer().startSensors();
}
}  // namespace

void KVeltaEngine::enableJoystick(bool on) {
    setOutput(OutputJoystick, on);
    QPEXInitSDKJoystick();
    startMotion(controller());
}

void KVeltaEngine::enableCursor(bool on) {
    setOutput(OutputCursor, on);
    QPEXInitSDKCursor(100.0f, 50.0f, 50.0f);
    startMotion(controller());
}

void KVeltaEngine::enableGestures(bool on) {
    setOutput(OutputGestures, on);
    QPEXInitGestures(KVPoint_<float>(2.1f, 1.5f), 6, 1.0f, false);
    startMotion(controller());
}

void KVeltaEngine::enableYesNo(bool on) {
    setOutput(OutputYesNo, on);
    QPEXInitYesNo(KVPoint_<float>(0.7f, 0.5f), 4, 100.0f, 2);
    startMotion(controller());
}

void KVeltaEngine::enableDirections(bool on) {
    setOutput(OutputDirections, on);
    QPEXInitDirectionLevels(100.0f, 5, 50);
    startMotion(controller());
}

void KVeltaEngine::enableLinearSpeed(bool on) {
    setOutput(OutputLinearSpeed, on);
    QPEXInitSpeed();
    startMotion(controller());
}

void KVeltaEngine::enableEstimatedIrisPosition(bool on) {
    setOutput(OutputIrisPosition, on);
    QPEXInitIris();
}

void KVeltaEngine::enableAbsolutePosition(bool on) {
    setOutput(OutputAbsolutePosition, on);
    QPEXInitAbsolutePosition();
}

void KVeltaEngine::enableDistanceBetweenEyes(bool on) {
    setOutput(OutputEyeDistance, on);
    if (on) QPEXInitEyeDistance();
}

void KVeltaEngine::enableHeadMovement(bool on) {
    setOutput(OutputHeadMovement, on);
    if (on) QPEXInitHeadMovement();
}

void KVeltaEngine::enableHeadPosition(bool on) {
    setOutput(OutputHeadPosition, on);
    if (on) QPEXInitHeadCenter();
}

void KVeltaEngine::enableBlink(bool on) { setOutput(OutputBlink, on); }

void KVeltaEngine::enableIrisMovement(bool on) {
    setOutput(OutputIrisMovement, on);
    QPEXInitIris();
}

void KVeltaEngine::enableHeadAngle(bool on) { setOutput(OutputHeadAngle, on); }

void KVeltaEngine::enableEyeMovementType(bool on) {
    setOutput(OutputEyeMovementType, on);
    if (on) QPEXInitEyeMovement(false, 0.03f, 0.045f, 0.03f, 0.05f, 0.03f);
}

// --- Sensitivities ---------------------------------------------------------------------------

void KVeltaEngine::setCursorSensitivity(float sensitivity, float h, float v) { QPEXInitSDKCursor(sensitivity, h, v); }

void KVeltaEngine::setGestureSensitivity(float sensitivity, float preferenceRatio, bool allowConsecutive) {
    const KVPoint_<float> range(scaledRange(sensitivity, 2.0999999999999996), scaledRange(sensitivity, 1.5));
    QPEXInitGestures(range, 6, preferenceRatio / 100.0f, allowConsecutive);
}

void KVeltaEngine::setYesNoSensitivity(float sensitivity, int amountOfMovements) {
    const KVPoint_<float> range(scaledRange(sensitivity, 0.7), 100.0f / sensitivity * 0.5f);
    QPEXInitYesNo(range, 4, 100.0f, amountOfMovements);
}

void KVeltaEngine::setDirectionsSensitivity(float sensitivity, float centerZone, int levels) {
    // A zone that is no finite int-sized number is taken as no zone.
    const bool usable = std::isfinite(centerZone) && std::fabs(centerZone) < 1e9f;
    QPEXInitDirectionLevels(sensitivity, usable ? static_cast<int>(centerZone) : 0, levels);
}

// --- Options --------------------------------------------------------------------------------------

void KVeltaEngine::setStableStart(bool on) { QPEXSetStableStart(on); }
void KVeltaEngine::setStrictEyeMovement(bool on) { QPEXsetStrictEyeMovement(on); }
void KVeltaEngine::setNonStrictMode(bool on) { QPEXSetNonStrictMode(on); }

void KVeltaEngine::setIrisTrackingMode(int mode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_.mode = mode;
    }
    if (mode >= 0 && mode <= 3) QPEXSetTrackingStatus(static_cast<IrisTrackingMode>(mode));
}

void KVeltaEngine::setIrisRadius(float cm) { QPEXsetIrisRadiusCm(cm); }
void KVeltaEngine::setEyeBallRadius(float cm) { QPEXsetEyeBallRadiusCm(cm); }
void KVeltaEngine::setDistanceBetweenEyes(float cm) { QPEXsetDistanceBetweenEyesCm(cm); }
void KVeltaEngine::calibratePointOfGaze() { QPEXCalibrateGaze(KVPoint3D_<float>(0.0f, 0.0f, 0.0f)); }

void KVeltaEngine::setHighResFrame(bool on) {
    if (auto r = controller()) r->setHighResFrame(on);
}

void KVeltaEngine::setRGBformat(bool on) {
    if (auto r = controller()) r->setRGBformat(on);
}

void KVeltaEngine::setFrontCamera(bool on) {
    if (auto r = controller()) r->setFrontCamera(on);
}

// --- Getters ------------------------------------------------------------------------------------------

int KVeltaEngine::getState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.current.processState;
}

bool KVeltaEngine::getStateFlag() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.stateFlag;
}

void KVeltaEngine::resetStateFlag() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.stateFlag = false;
}

int KVeltaEngine::getAlert() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.alert;
}

void KVeltaEngine::resetAlerts() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.alert = 0;
}

int KVeltaEngine::getJoystickX() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(state_.filtered.result.hostJoystick.x);
}

int KVeltaEngine::getJoystickY() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(state_.filtered.result.hostJoystick.y);
}

int KVeltaEngine::getCursorX() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(state_.cursorX);
}

int KVeltaEngine::getCursorY() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(state_.cursorY);
}

int KVeltaEngine::getDirectionsX() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.filtered.result.directions[0];
}

int KVeltaEngine::getDirectionsY() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.filtered.result.directions[1];
}

float KVeltaEngine::getYflight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return yFlightOf(state_.directionsY);
}

float KVeltaEngine::getAbsolutePositionX() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.current.result.absolutePosition.x;
}

float KVeltaEngine::getAbsolutePositionY() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.current.result.absolutePosition.y;
}

int KVeltaEngine::getHorizontalGesture() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.gestureX;
}

int KVeltaEngine::getVerticalGesture() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.gestureY;
}

float KVeltaEngine::getDistance() const {
    float irisSize = 0.0f;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        irisSize = state_.current.result.irisSize;
    }
    if (!(irisSize > 0.0f) || !std::isfinite(irisSize)) return 0.0f;
    const float w = static_cast<float>(getFrameWidth());
    const float h = static_cast<float>(getFrameHeight());
    const KVPoint_<float> fov = QPEXgetFieldOfView();
    const float f = std::max(w, h) / (2.0f * std::tan(std::max(fov.x, fov.y) / 2.0f));
    return static_cast<float>(static_cast<double>(f) * (1.2 / static_cast<double>(irisSize)));
}

std::string KVeltaEngine::getVersion() { return std::string("v") + kveltaVersion(); }

int KVeltaEngine::getFrameWidth() const {
    auto r = controller();
    return r ? r->frameWidth() : 0;
}

int KVeltaEngine::getFrameHeight() const {
    auto r = controller();
    return r ? r->frameHeight() : 0;
}

std::vector<unsigned char> KVeltaEngine::getFrame() {
    int w = 0, h = 0;
    return getFrame(w, h);
}

std::vector<unsigned char> KVeltaEngine::getFrame(int& width, int& height) {
    width = height = 0;
    auto r = controller();
    if (!r) return {};
    // The copy and its size are one frame's: a frame of another size between
    // reading the sizes and copying shows in the copy's length.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int w = r->frameWidth();
        const int h = r->frameHeight();
        std::vector<unsigned char> frame = r->getFrame();
        if (frame.size() == static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3 / 2 &&
            w == r->frameWidth() && h == r->frameHeight()) {
            width = w;
            height = h;
            return frame;
        }
    }
    return {};
}

QPEXUpdate KVeltaEngine::currentUpdate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.current;
}

std::string KVeltaEngine::deviceType() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceType_;
}

FrameError KVeltaEngine::processFrame(const unsigned char* frame, int width, int height) {
    auto r = controller();
    return r ? r->processFrame(frame, width, height) : FrameError::Stopped;
}

FrameError KVeltaEngine::processFrame(const kvelta::platform::FrameView& frame) {
    auto r = controller();
    return r ? r->processFrame(frame) : FrameError::Stopped;
}
