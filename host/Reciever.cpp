#include "Reciever.h"

#include "Device.h"
#include "KveltaLog.h"
#include "ProcessExit.h"
#include "Settings.h"
#include "platform/CallbackGate.h"
#include "platform/CameraFrame.h"
#include "platform/HostClock.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <utility>

using kvelta::FrameError;

using kvelta::platform::CallbackGate;
using kvelta::platform::EventLoop;
using kvelta::platform::FrameSource;
using kvelta::platform::FrameView;
using kvelta::platform::HostConfig;
using kvelta::platform::PixelFormat;

namespace {

// The frame size the core is set up with before the first frame.
constexpr int kSetupFrameWidth = 1280;
constexpr int kSetupFrameHeight = 720;
constexpr int kStartFps = 25;
constexpr int kFlickerFps = 30;
constexpr uint8_t kNeutralChroma = 128;

constexpr const char* kInheritedText =
    "the capture controller belongs to the process that forked: in this child it takes no frames";

// One controller drives the core at a time: the one registered here. Held
// while a controller sets up or goes, so a new one never overlaps the old.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
Reciever* activeReciever = nullptr;
// The close of the controller registered last, once begun, until a newer
// controller takes it (Reciever::Closing; under the registry lock). Never
// destroyed, as the registry's other records are not: a controller may go
// while the process's static objects do.
std::shared_ptr<void>& closeUnderWay() {
    static auto* const closing = new std::shared_ptr<void>();
    return *closing;
}

// The controller whose camera frame the calling thread is handling (its
// capture thread, inside the frame callback); null elsewhere.
thread_local const Reciever* tCapturingFor = nullptr;

class Capturing {
public:
    explicit Capturing(const Reciever* reciever) : previous_(tCapturingFor) { tCapturingFor = reciever; }
    ~Capturing() { tCapturingFor = previous_; }
    Capturing(const Capturing&) = delete;
    Capturing& operator=(const Capturing&) = delete;

private:
    const Reciever* previous_;
};

// The eye record of a frame of a portrait file or folder camera in the
// pixels of its pictures: the source turned each picture into the landscape
// frame the core took (platform/CameraFrame.h), and a host that handed a
// file reads positions in the file's pixels.
void eyesInPicturePixels(QPEXEyes& eyes) {
    const cv::Size picture(eyes.frameHeight, eyes.frameWidth);
    eyes.frameWidth = picture.width;
    eyes.frameHeight = picture.height;
    if (!eyes.hasEyes) return;
    const auto point = [picture](KVPoint_<double>& p) {
        const cv::Point2d q = kvelta::platform::cameraToPicture(cv::Point2d(p.x, p.y), picture);
        p = KVPoint_<double>(q.x, q.y);
    };
    for (QPEXEye* eye : {&eyes.left, &eyes.right}) {
        if (eye->hasCentre) point(eye->centre);
        point(eye->corner);
        const cv::Rect strip = kvelta::platform::cameraRectToPicture(
            cv::Rect(eye->strip.x, eye->strip.y, eye->strip.width, eye->strip.height), picture);
        eye->strip = KVRect_<int>(strip.x, strip.y, strip.width, strip.height);
    }
}

// The geometry of a camera the host did not describe. A webcam is taken as
// a laptop's (HostConfig's webcam defaults). A video file or folder of
// pictures was filmed by some camera nobody described: it is taken as
// kvelta-track takes it, seeing 70 degrees across the frames' longer side,
// above the screen as the device is held for its frames.
struct CameraGeometry {
    KVPoint_<float> fieldOfViewDegrees = HostConfig::webcamFieldOfViewDegrees();
    KVPoint_<float> locationCm = HostConfig::webcamLocationCm();
};

constexpr double kFileLongerSideFovDegrees = 70.0;

CameraGeometry undescribedCamera(const FrameSource* source, int deviceOrientation) {
    CameraGeometry camera;
    if (source == nullptr || source->live()) return camera;
    const KVSize_<int> frames = source->frameSize();
    const KVPoint_<float> fov = HostConfig::fieldOfViewForFrames(kFileLongerSideFovDegrees, frames.width, frames.height);
    if (fov.y > 0.0f) camera.fieldOfViewDegrees = fov;
    camera.locationCm = HostConfig::cameraLocationFor(deviceOrientation, HostConfig::webcamLocationCm().x);
    return camera;
}

}  // namespace

// The delegate and whether results may still be delivered, shared with the
// tasks posted to the loop (which may run after the controller is gone). The
// delegate runs with no lock of the controller held: it may close the
// controller or destroy its engine while other threads push frames. The gate
// counts the calls running, so that setDelegate and close can wait for them;
// it closes when the controller stops.
struct Reciever::Delivery {
    CallbackGate calls;
    std::atomic<TrackingDelegate*> delegate{nullptr};
    std::atomic<bool> ended{false};  // the end of a file or folder camera was delivered

    void deliver(const QPEXUpdate& update) {
        const CallbackGate::Pass pass = calls.enter();
        if (!pass) return;
        if (TrackingDelegate* d = delegate.load()) d->qpexUpdateWith(update);
    }

    void end() {
        const CallbackGate::Pass pass = calls.enter();
        if (!pass) return;
        ended.store(true);
        if (TrackingDelegate* d = delegate.load()) d->qpexStreamEnded();
    }
};

// The frame observer, called before each frame's turn: the function (swapped
// whole under the mutex, called outside it) and its calls running. Shared
// with the call in progress, which finds here whether the observer destroyed
// the controller.
struct Reciever::ObserverSlot {
    std::mutex mutex;
    std::shared_ptr<const FrameObserver> observer;
    CallbackGate calls;
    std::atomic<bool> ownerGone{false};
};

// Shared by the controller and the frame callback it gave its source.
struct Reciever::SourceKeeper {
    std::shared_ptr<FrameSource> source;
};

// Whether the close under way has ended: the camera stopped and joined.
// Shared with the thread that ends it and with a newer controller's
// takeover, which may outlive the controller; with the controller's
// callbacks, which such a wait must not wait for.
struct Reciever::Closing {
    Closing(const Reciever* o, const std::shared_ptr<Delivery>& d, const std::shared_ptr<ObserverSlot>& s)
        : owner(o), delivery(d), observer(s) {}
    const Reciever* const owner;  // compared with tCapturingFor only
    // Held weakly: what the host gave them (its observer) goes with the
    // controller; once they are gone no call of theirs runs.
    const std::weak_ptr<Delivery> delivery;
    const std::weak_ptr<ObserverSlot> observer;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;

    // True on a thread inside one of the controller's callbacks.
    bool calledBackHere() const {
        if (tCapturingFor == owner) return true;
        const std::shared_ptr<Delivery> d = delivery.lock();
        const std::shared_ptr<ObserverSlot> o = observer.lock();
        return (d && d->calls.insideOnThisThread()) || (o && o->calls.insideOnThisThread());
    }
    // Waits until the close has ended (false at once, without waiting, from
    // one of the controller's own callbacks, which that close may be
    // waiting for).
    bool waitUnlessCalledBack() {
        if (calledBackHere()) return false;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done; });
        return true;
    }
};

const char* kvelta::frameErrorText(FrameError error) {
    switch (error) {
    case FrameError::None: return "frame handed to the core";
    case FrameError::NullFrame: return "no frame data";
    case FrameError::BadSize: return "frame sides must be positive and even, rows no longer than their stride";
    case FrameError::TooLarge: return "frame side over the core's limit of 4096 pixels";
    case FrameError::Overflow: return "frame byte count out of range";
    case FrameError::SizeRefused: return "frame size refused by the core (a landscape frame is expected)";
    case FrameError::Stopped: return "the capture controller is stopped";
    }
    return "unknown frame error";
}

// --- Set-up --------------------------------------------------------------------------

Reciever::Reciever(RecieverOptions options)
    : config_(std::move(options.config)),
      externalFrames_(options.externalFrames),
      deliverOnFrameThread_(options.deliverOnFrameThread),
      loop_(std::move(options.loop)),
      delivery_(std::make_shared<Delivery>()),
      source_(std::move(options.source)),
      sourceKeeper_(std::make_shared<SourceKeeper>()),
      observer_(std::make_shared<ObserverSlot>()),
      closing_(std::make_shared<Closing>(this, delivery_, observer_)),
      process_(static_cast<int>(::getpid())) {
    kvelta::processexit::armForkedChild();
    bgraFormat_.store(options.bgraFormat);
    if (!loop_) {
        loop_ = std::make_shared<EventLoop>();
        loop_->startThread();
    }
    std::string motionError;
    std::unique_ptr<kvelta::platform::MotionSource> motion = std::move(options.motion);
    if (!motion) motion = kvelta::platform::makeMotionSource(config_.motion, motionError);
    initializer_ = std::make_unique<kvelta::Initializer>(std::move(motion));

    // The previous controller's frames and motion stop under the registry,
    // before the core is set up for this one; its camera is stopped and
    // joined once the registry is let go (its capture thread may be in a
    // callback that closes it, which takes the registry), before this
    // returns, or by finishTakeOver().
    const bool joinPreviousLater = options.joinPreviousLater;
    const struct FinishPrevious {
        Reciever& self;
        bool later;
        ~FinishPrevious() {
            if (!later) self.finishTakeOver();
        }
    } finishPrevious{*this, joinPreviousLater};
    std::lock_guard<std::mutex> registry(registryMutex());
    if (activeReciever != nullptr && activeReciever != this) takenOver_ = activeReciever->beginClose();
    else  // closed by another thread, perhaps still stopping
        takenOver_.closing = std::static_pointer_cast<Closing>(std::move(closeUnderWay()));
    closeUnderWay().reset();
    activeReciever = this;
    checkConfig();
    // The camera opens first: a file's frames decide the geometry the core
    // starts with.
    const bool opened = !externalFrames_ && openCamera();
    initQPEX();
    initializer_->INinit();
    addSetupError(motionError);
    yData_.resize(static_cast<std::size_t>(kSetupFrameWidth) * kSetupFrameHeight * 3 / 2);
    if (opened) initCapture();
}

bool Reciever::inheritedByFork() const { return process_ != static_cast<int>(::getpid()); }

Reciever::~Reciever() {
    observer_->ownerGone.store(true);
    if (inheritedByFork()) {
        // Inherited through fork(): its threads are the parent's, and what
        // they held stays as it is.
        kvelta::processexit::keepForever(std::shared_ptr<kvelta::platform::FrameSource>(std::move(source_)));
        kvelta::processexit::keepForever(std::shared_ptr<kvelta::Initializer>(std::move(initializer_)));
        kvelta::processexit::keepForever(loop_);
        kvelta::processexit::keepForever(delivery_);
        kvelta::processexit::keepForever(observer_);
        return;
    }
    close();
    // Closed from its own capture thread (or let go by it while another
    // thread stopped the camera), the source still has that thread return
    // through it: it goes with the frame callback.
    if (captureLetGo_.load()) sourceKeeper_->source = std::move(source_);
    // Members go after this: the source (stopped, and joined unless its
    // capture thread was let go), the Initializer (its motion source
    // joined), then the frame buffers.
}

void Reciever::close() {
    if (inheritedByFork()) return;
    CloseWork work;
    {
        std::lock_guard<std::mutex> registry(registryMutex());
        work = beginClose();
        if (activeReciever == this) {
            activeReciever = nullptr;
            closeUnderWay() = closing_;
        }
    }
    if (!endClose(work)) return;
    // A delegate or observer call still running on another thread ends
    // before this returns (none starts any more); a call on this thread is
    // the one this was called from. Waited for with no lock held. The
    // capture thread's call that closed or destroyed this controller as
    // well is not: it let go of the camera's stops, and may be waiting for
    // this thread (a destruction waits for the delegate's call).
    const std::thread::id letGo = letGoThread_.load();
    delivery_->calls.waitForOthers(letGo);
    observer_->calls.waitForOthers(letGo);
}

// Ends the previous controller's close this one began, or waits for the one
// another thread began (not from that controller's own callbacks).
void Reciever::finishTakeOver() {
    const CloseWork work = std::move(takenOver_);
    takenOver_ = CloseWork();
    if (work.began) finishClose(work);
    else if (work.closing) (void)work.closing->waitUnlessCalledBack();
}

// Under the registry lock; takes the frame lock (a frame in progress
// finishes: it takes neither lock) and joins the motion thread (which calls
// no one).
Reciever::CloseWork Reciever::beginClose() {
    CloseWork work;
    work.closing = closing_;
    {
        std::lock_guard<std::mutex> control(controlMutex_);
        if (shutDown_.exchange(true)) return work;
    }
    // No start comes after the flag; no frame reaches the core after the
    // frame lock, no motion sample after the retirement.
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        stopped_ = true;
    }
    initializer_->retire();
    // No delegate or observer call starts from now on. A newer controller
    // taking the core over does not wait for one running (close() does):
    // that call may be what closes this controller.
    delivery_->calls.close();
    observer_->calls.close();
    work.source = source_;
    work.began = true;
    return work;
}

// With no lock held: the camera stops and its capture thread is joined
// (from that thread, a frame observer, the source lets it go instead),
// since the callback it waits for may start, stop or close. Touches shared
// records only.
void Reciever::finishClose(const CloseWork& work) {
    if (!work.began) return;
    if (work.source) work.source->stop();
    std::lock_guard<std::mutex> lock(work.closing->mutex);
    work.closing->done = true;
    work.closing->changed.notify_all();
}

// Ends the close begun (true), or waits for the one another thread began
// (true once it has ended); false without waiting when this thread runs
// inside one of this controller's callbacks, which that close may be
// waiting for: the caller then waits for nothing more.
bool Reciever::endClose(const CloseWork& work) {
    if (tCapturingFor == this) {
        finishClose(work);
        letGoOfCaptureThread();
        return work.began;
    }
    if (work.began) {
        finishClose(work);
        return true;
    }
    return work.closing->waitUnlessCalledBack();
}

// In the frame callback: the source goes with that callback (see the
// destructor), and a stop on another thread (a delegate's, a newer
// controller's) waits for it no longer, since the caller may be about to
// wait for that thread.
void Reciever::letGoOfCaptureThread() {
    if (tCapturingFor != this || !shutDown_.load() || inheritedByFork()) return;
    letGoThread_.store(std::this_thread::get_id());
    captureLetGo_.store(true);
    if (source_) source_->releaseWaitingStops();
}


bool Reciever::closeBy(std::chrono::steady_clock::time_point deadline) {
    if (inheritedByFork()) return false;
    // No call starts from now on; one running on another thread may be
    // what holds the camera's thread.
    delivery_->calls.close();
    observer_->calls.close();
    if (delivery_->calls.waitForOthersUntil(deadline) && observer_->calls.waitForOthersUntil(deadline)) {
        close();
        return true;
    }
    // A frame past its observer finishes; none reaches the core after.
    std::lock_guard<std::mutex> lock(frameMutex_);
    stopped_ = true;
    return false;
}

// In a child of fork(): the parent's controllers are no one's to stop there
// (their threads stayed with the parent); the child's first controller takes
// the core over from none.
void kvelta::processexit::controllersAfterFork() {
    remakeLock(registryMutex());
    activeReciever = nullptr;
    // The parent's close, whose threads are not here, is waited for by no one.
    keepForever(std::move(closeUnderWay()));
}

// A configuration value out of its range is refused: reported, and its
// default used instead.
void Reciever::checkConfig() {
    if (!kvelta::platform::HostConfig::validOrientation(config_.orientation)) {
        addSetupError("the orientation " + std::to_string(config_.orientation) +
                      " is none of 0 (by the frame's shape) and 1 to 4; the frame's shape decides");
        config_.orientation = 0;
    }
}

void Reciever::addSetupError(const std::string& error) {
    if (error.empty()) return;
    std::lock_guard<std::mutex> lock(errorMutex_);
    setupError_ += (setupError_.empty() ? "" : "; ") + error;
}

std::string Reciever::error() const {
    // Inherited through fork(): the parent's threads may have held the lock.
    if (inheritedByFork()) return kInheritedText;
    std::lock_guard<std::mutex> lock(errorMutex_);
    std::string text = setupError_;
    const auto add = [&text](const std::string& part) {
        if (!part.empty()) text += (text.empty() ? "" : "; ") + part;
    };
    if (shutDown_.load())
        add("the capture controller is stopped (its engine is gone or a newer controller took the core over): "
            "it takes no more frames");
    // The source is made in the constructor and kept: safe to read here.
    if (source_) add(source_->error());
    if (refusedFrames_ == 1) add("a camera frame was refused: " + firstRefusal_);
    if (refusedFrames_ > 1)
        add(std::to_string(refusedFrames_) + " camera frames were refused; the first: " + firstRefusal_);
    return text;
}

// A camera frame that reached no one: counted and reported (a pushed one
// returns its error to the caller instead).
void Reciever::noteRefusedCameraFrame(FrameError error, int width, int height) {
    const std::string text =
        std::string(frameErrorText(error)) + " (" + std::to_string(width) + " x " + std::to_string(height) + ")";
    {
        std::lock_guard<std::mutex> lock(errorMutex_);
        if (refusedFrames_++ != 0) return;
        firstRefusal_ = text;
    }
    // The first one only (a camera refuses its frames one after the other),
    // logged outside the lock.
    KVLogf(KVLogWarning, "camera frames refused: %s", text.c_str());
}

bool Reciever::streamEnded() const { return delivery_->ended.load(); }

// On the capture thread, after the last frame: the end follows that frame's
// result on the loop.
void Reciever::endOfStream() {
    std::lock_guard<std::mutex> lock(frameMutex_);
    if (stopped_) return;
    std::shared_ptr<Delivery> delivery = delivery_;
    loop_->post([delivery] { delivery->end(); });
}

void Reciever::initQPEX() {
    deviceType_ = DeviceInfo::platformString();
    deviceCode_ = deviceCodeForModel(deviceType_);
    // A model the table names gets its row; any other device (every webcam)
    // the configured webcam geometry: the table's fallback row describes a
    // phone, and its "other" row a zero field of view the core refuses.
    DeviceGeometry g;
    if (isKnownModel(deviceType_)) {
        g = deviceGeometry(deviceCode_);
    } else {
        g.screenPoints = config_.screenPoints;
        g.pointDensityCmPerPoint = config_.pointDensityCmPerPoint;
        const CameraGeometry camera = undescribedCamera(externalFrames_ ? nullptr : source_.get(),
                                                        deviceOrientationFor(config_.orientation, portraitSource()));
        g.fieldOfViewDegrees = config_.fieldOfViewDegrees.value_or(camera.fieldOfViewDegrees);
        g.cameraLocationCm = config_.cameraLocationCm.value_or(camera.locationCm);
    }
    KVDimensions dims;
    dims.device = g.screenPoints;
    dims.frame = KVSize_<int>(kSetupFrameWidth, kSetupFrameHeight);
    dims.display = g.screenPoints;
    if (!QPEXInit(dims, g.fieldOfViewDegrees, g.cameraLocationCm, static_cast<float>(g.pointDensityCmPerPoint)))
        addSetupError("the core refused the device geometry of '" + deviceType_ + "'");
}

bool Reciever::openCamera() {
    if (!source_)
        source_ = std::make_shared<kvelta::platform::VideoCaptureSource>(config_.camera, config_.processEveryFrame);
    std::string openError;
    if (!source_->open(openError)) {
        addSetupError(openError);
        if (!source_->live()) {
            // A file or folder that gives no frame has ended before it began
            // (a host waiting for the end must not wait forever); the
            // delegate hears it when the stream is started.
            delivery_->ended.store(true);
            std::lock_guard<std::mutex> control(controlMutex_);
            streamWaiting_.store(true);
        }
        source_.reset();  // no camera: no frames, as with a missing device
        return false;
    }
    return true;
}

void Reciever::initCapture() {
    source_->setFormat(bgraFormat_.load() ? PixelFormat::BGRA : PixelFormat::NV12);
    setHighResFrame(true);
    changeFps(kStartFps);
    if (source_->live()) {
        startSensors();
        return;
    }
    // A file or folder plays from its first start: frames that flowed
    // before would be lost to a host still setting up.
    std::lock_guard<std::mutex> control(controlMutex_);
    streamWaiting_.store(true);
}

// --- Host calls -------------------------------------------------------------------------

void Reciever::setDelegate(TrackingDelegate* delegate) {
    delivery_->delegate.store(delegate);
    // Inherited through fork(): no call runs in this process, and one the
    // parent's threads were in never ends here.
    if (inheritedByFork()) return;
    // The previous delegate's call running on another thread ends first.
    delivery_->calls.waitForOthers();
}

TrackingDelegate* Reciever::delegate() const { return delivery_->delegate.load(); }

void Reciever::startSensors() {
    if (inheritedByFork()) return;
    std::lock_guard<std::mutex> control(controlMutex_);
    if (shutDown_.load()) return;
    if (streamWaiting_.load()) {
        beginStreamLocked();
        return;
    }
    startSourceLocked();
}

void Reciever::beginStream() {
    if (inheritedByFork()) return;
    std::lock_guard<std::mutex> control(controlMutex_);
    if (shutDown_.load() || !streamWaiting_.load()) return;
    beginStreamLocked();
}

// Under controlMutex_, not closed: the first start of a file or folder
// camera; one that could not be opened ends here.
void Reciever::beginStreamLocked() {
    streamWaiting_.store(false);
    if (source_) {
        startSourceLocked();
        return;
    }
    std::shared_ptr<Delivery> delivery = delivery_;
    loop_->post([delivery] { delivery->end(); });
}

// Under controlMutex_, not closed.
void Reciever::startSourceLocked() {
    if (!source_ || source_->running()) return;
    delivery_->ended.store(false);
    // The observer's slot tells both whether the controller is gone: a
    // source stopped after that (by a newer controller taking the core over,
    // once the capture thread destroyed this one) hands a frame or its end
    // to no one. (The source holds the end handler: that one holds nothing
    // that holds the source.)
    source_->setEndHandler([this, slot = observer_] {
        if (!slot->ownerGone.load()) endOfStream();
    });
    // The keeper is held by the callback: the source that holds it outlives
    // a controller destroyed from inside it.
    source_->start([this, keeper = sourceKeeper_, slot = observer_](const FrameView& frame) {
        if (slot->ownerGone.load()) return;
        const Capturing capturing(this);
        const FrameError error = handleFrame(frame, false);
        // Stopped: the controller may be gone (destroyed by the observer).
        if (error != FrameError::None && error != FrameError::Stopped)
            noteRefusedCameraFrame(error, frame.width, frame.height);
    });
}

// Any thread. The stop runs outside the lock, since it waits for a frame
// callback running on the capture thread, which may itself start or stop
// the camera (a frame observer); from the capture thread the source lets
// that thread go instead of joining it.
void Reciever::stopSensors() {
    if (inheritedByFork() || !source_) return;
    source_->stop();
}

bool Reciever::cameraRunning() const { return source_ && !inheritedByFork() && source_->running(); }

bool Reciever::cameraDelivers() const {
    if (shutDown_.load() || !source_ || inheritedByFork()) return false;
    return streamWaiting_.load() || source_->running();
}

std::string Reciever::whyNoFrameCanCome() const {
    if (inheritedByFork()) return kInheritedText;
    if (shutDown_.load()) return "the capture controller is stopped: it takes no more frames";
    if (externalFrames_) return {};
    if (!source_) {
        std::lock_guard<std::mutex> lock(errorMutex_);
        return "no camera could be opened" + (setupError_.empty() ? std::string() : ": " + setupError_);
    }
    // A file or folder plays once: after its last frame none comes again,
    // whether or not the camera is started anew.
    if (!source_->live() && (source_->finished() || streamEnded()))
        return "the video file or picture folder has ended: it plays once";
    return {};
}

void Reciever::setHighResFrame(bool high) {
    if (shutDown_.load() || inheritedByFork()) return;
    highResFrame_.store(high);
    if (!source_) return;
    if (high) {
        source_->setResolution(1280, 720);
    } else {
        const bool oldest = deviceType_ == "iPad 1G" || deviceType_ == "iPad 2G" || deviceType_ == "iPhone 4" ||
                            deviceType_ == "iPhone 4S";
        if (oldest) source_->setResolution(352, 288);
        else source_->setResolution(640, 480);
    }
}

void Reciever::setRGBformat(bool bgra) {
    if (shutDown_.load() || inheritedByFork()) return;
    bgraFormat_.store(bgra);
    if (source_) source_->setFormat(bgra ? PixelFormat::BGRA : PixelFormat::NV12);
}

bool Reciever::setFrontCamera(bool front) {
    if (shutDown_.load() || inheritedByFork()) return false;
    frontCamera_.store(front);
    return source_ != nullptr;
}

// A closed controller leaves the rate, and the core's record of it (which a
// newer controller may own), alone.
void Reciever::changeFps(int fps) {
    if (shutDown_.load() || inheritedByFork()) return;
    frameDuration_.store(fps);
    if (source_) source_->setFrameRate(fps);
    QPEXsetCameraFps(fps);
}

double Reciever::sourceFrameRate() const {
    const double own = source_ && !externalFrames_ ? source_->frameRate() : 0.0;
    return own > 0.0 ? own : static_cast<double>(frameRate());
}

bool Reciever::portraitSource() const { return source_ && !externalFrames_ && source_->portrait(); }

void Reciever::setFrameObserver(FrameObserver observer) {
    // Inherited through fork(): no frame comes in this process, and the
    // parent's threads may have held the slot's lock or been in a call.
    if (inheritedByFork()) return;
    std::shared_ptr<const FrameObserver> other;
    if (observer) other = std::make_shared<const FrameObserver>(std::move(observer));
    {
        std::lock_guard<std::mutex> lock(observer_->mutex);
        observer_->observer.swap(other);
    }
    // The previous observer's call running on another thread ends first; it
    // is released here, outside the lock.
    observer_->calls.waitForOthers();
}

// Before the frame's turn, with no lock of the controller held: what the
// observer calls (a recording's blocks) may push frames, close the
// controller or destroy its engine. The slot, and with it the gate the pass
// returns to, is held here: it outlives a controller destroyed meanwhile.
bool Reciever::observeFrame(const FrameView& frame) {
    const std::shared_ptr<ObserverSlot> slot = observer_;
    {
        const CallbackGate::Pass pass = slot->calls.enter();
        if (!pass) return true;
        std::shared_ptr<const FrameObserver> observer;
        {
            std::lock_guard<std::mutex> lock(slot->mutex);
            observer = slot->observer;
        }
        if (observer) (*observer)(frame);
    }
    return !slot->ownerGone.load();
}

std::vector<unsigned char> Reciever::getFrame() {
    // Inherited through fork(): the copy is the parent's, whose capture
    // thread may have held its lock (or been half-way through it).
    if (inheritedByFork()) return {};
    getFrameEnabled_.store(true);
    std::lock_guard<std::mutex> lock(copyMutex_);
    if (!globalFrame_.empty()) return globalFrame_;
    const std::size_t w = static_cast<std::size_t>(std::max(0, frameWidth()));
    const std::size_t h = static_cast<std::size_t>(std::max(0, frameHeight()));
    return std::vector<unsigned char>(w * h * 3 / 2);
}

// --- Orientation ---------------------------------------------------------------------------

int Reciever::coreOrientation(int deviceOrientation) {
    switch (deviceOrientation) {
    case 1: return 1;
    case 2: return 3;
    case 3: return 2;
    case 4: return 4;
    default: return 1;  // unknown, face up, face down
    }
}

int Reciever::deviceOrientationFor(int setting, bool portraitFrame) {
    if (setting != 0) return setting;
    return portraitFrame ? 1 : 4;
}

// --- Frames ------------------------------------------------------------------------------------

FrameError Reciever::validateFrame(const FrameView& f) {
    const bool nv12 = f.format == PixelFormat::NV12;
    if (f.plane[0] == nullptr) return FrameError::NullFrame;
    if (f.width <= 0 || f.height <= 0) return FrameError::BadSize;
    if (nv12 && f.plane[1] == nullptr) return FrameError::NullFrame;
    // Byte counts in 64 bits; the buffers' sizes must fit an int as the core
    // and the hosts count them.
    const int64_t bytesPerPixel = nv12 ? 1 : 4;
    const int64_t rowBytes = static_cast<int64_t>(f.width) * bytesPerPixel;
    // Each product of two ints fits 64 bits; a third factor is compared by
    // division, so nothing here can overflow.
    const int64_t pixels = static_cast<int64_t>(f.width) * f.height;
    if (pixels > INT_MAX / 4 || static_cast<int64_t>(f.stride[0]) * f.height > INT_MAX ||
        static_cast<int64_t>(f.stride[1]) * f.height > INT_MAX)
        return FrameError::Overflow;
    if (f.width > kQPEXMaxFrameSide || f.height > kQPEXMaxFrameSide) return FrameError::TooLarge;
    if (f.width % 2 != 0 || f.height % 2 != 0) return FrameError::BadSize;
    if (f.stride[0] < rowBytes || (nv12 && f.stride[1] < f.width)) return FrameError::BadSize;
    // The core takes landscape buffers (the longer side across).
    if (f.height > f.width) return FrameError::SizeRefused;
    return FrameError::None;
}

FrameError Reciever::processFrame(const unsigned char* frame, int width, int height) {
    const FrameView view = bgraFormat_.load() ? kvelta::platform::bgraView(frame, width, height)
                                              : kvelta::platform::nv12View(frame, width, height);
    return handleFrame(view, true);
}

FrameError Reciever::processFrame(const FrameView& frame) { return handleFrame(frame, true); }

FrameError Reciever::handleFrame(const FrameView& frame, bool pushed) {
    const FrameError invalid = validateFrame(frame);
    if (invalid != FrameError::None) return invalid;
    if (shutDown_.load() || inheritedByFork()) return FrameError::Stopped;
    if (!observeFrame(frame)) return FrameError::Stopped;
    std::lock_guard<std::mutex> lock(frameMutex_);
    if (stopped_) return FrameError::Stopped;
    if (!noteFrameSize(frame.width, frame.height)) return FrameError::SizeRefused;
    const uint8_t* nv12 = toNv12(frame, pushed);
    frameWidth_.store(frame.width);
    frameHeight_.store(frame.height);
    keepHostCopy(nv12, frame.width, frame.height);
    // A camera frame carries its capture time; a pushed one is stamped now.
    const int64_t stamp = pushed ? kvelta::platform::monotonicMs() : frame.timeMs;
    sendFrameToQpex(nv12, frame.width, frame.height, stamp);
    frameCount_.fetch_add(1);
    return FrameError::None;
}

// Tells the core a new frame size (the first frame's, then every change).
bool Reciever::noteFrameSize(int width, int height) {
    if (frameCount_.load() != 0 && width == previousWidth_ && height == previousHeight_) return true;
    if (!QPEXsetFrameSize(width, height)) return false;
    previousWidth_ = width;
    previousHeight_ = height;
    if (getFrameEnabled_.load()) {
        std::lock_guard<std::mutex> lock(copyMutex_);
        globalFrame_.assign(static_cast<std::size_t>(width) * height * 3 / 2, 0);
        copyWidth_ = width;
        copyHeight_ = height;
    }
    return true;
}

// The frame as one packed NV12 buffer: a pushed packed NV12 frame as it
// lies, every other frame copied into yData_ (grown to fit).
const uint8_t* Reciever::toNv12(const FrameView& f, bool pushed) {
    const std::size_t w = static_cast<std::size_t>(f.width);
    const std::size_t h = static_cast<std::size_t>(f.height);
    const std::size_t luma = w * h;
    if (f.format == PixelFormat::NV12 && pushed && f.stride[0] == f.width && f.stride[1] == f.width &&
        f.plane[1] == f.plane[0] + luma)
        return f.plane[0];
    if (yData_.size() < luma * 3 / 2) yData_.resize(luma * 3 / 2);
    uint8_t* y = yData_.data();
    uint8_t* uv = y + luma;
    if (f.format == PixelFormat::NV12) {
        for (std::size_t r = 0; r < h; ++r)
            std::memcpy(y + r * w, f.plane[0] + r * static_cast<std::size_t>(f.stride[0]), w);
        for (std::size_t r = 0; r < h / 2; ++r)
            std::memcpy(uv + r * w, f.plane[1] + r * static_cast<std::size_t>(f.stride[1]), w);
        return y;
    }
    // BGRA: grey luma, neutral chroma (nothing else writes it).
    for (std::size_t r = 0; r < h; ++r) {
        const uint8_t* px = f.plane[0] + r * static_cast<std::size_t>(f.stride[0]);
        uint8_t* out = y + r * w;
        for (std::size_t c = 0; c < w; ++c, px += 4) out[c] = greyOf(px[0], px[1], px[2]);
    }
    std::memset(uv, kNeutralChroma, luma / 2);
    return y;
}

void Reciever::keepHostCopy(const uint8_t* nv12, int width, int height) {
    if (!getFrameEnabled_.load()) return;
    std::lock_guard<std::mutex> lock(copyMutex_);
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 3 / 2;
    if (copyWidth_ != width || copyHeight_ != height || globalFrame_.size() != bytes) {
        globalFrame_.resize(bytes);
        copyWidth_ = width;
        copyHeight_ = height;
    }
    std::memcpy(globalFrame_.data(), nv12, bytes);
}

void Reciever::sendFrameToQpex(const uint8_t* nv12, int width, int height, int64_t stampMs) {
    const bool portrait = portraitSource();
    const int orient = coreOrientation(deviceOrientationFor(config_.orientation, portrait));
    orient_.store(orient);
    // Time stamps never go back (a file restarted, a clock source change).
    if (stampMs < lastStampMs_) stampMs = lastStampMs_;
    lastStampMs_ = stampMs;
    QPEXUpdate update =
        QPEXProcess(nv12, width, height, static_cast<Orientation>(orient), static_cast<long>(stampMs));
    if (portrait) eyesInPicturePixels(update.eyes);
    if (update.result.flicker) changeFps(frameDuration_.load() == kStartFps ? kFlickerFps : kStartFps);
    if (deliverOnFrameThread_) {
        delivery_->deliver(update);
        return;
    }
    std::shared_ptr<Delivery> delivery = delivery_;
    loop_->post([delivery, update] { delivery->deliver(update); });
}
