#include "Reciever.h"

#include "RecieverSteps.h"

#include "Device.h"
#include "KveltaLog.h"
#include "ProcessExit.h"
#include "Settings.h"
#include "platform/CallbackGate.h"
#include "platform/CallbackScope.h"
#include "platform/CameraFrame.h"
#include "platform/HostClock.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <mutex>
#include <cstring>
#include <utility>

using kvelta::FrameError;

using kvelta::platform::CallbackGate;
using kvelta::platform::CallbackScope;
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

// One controller drives the core at a time: the one registered here, kept
// (weakly) until a newer one takes the core over, so that the newer one
// also finishes a close that another thread began. The lock is held while a
// controller sets up, begins its close or registers, never while anything
// is waited for. Never destroyed: a controller may go while the process's
// static objects do.
std::mutex& registryMutex() {
    static auto* const m = new std::mutex();
    return *m;
}
std::weak_ptr<Reciever::Impl>& activeReciever() {
    static auto* const active = new std::weak_ptr<Reciever::Impl>();
    return *active;
}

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


namespace {

// The delegate, its owner and whether results may still be delivered,
// shared with the tasks posted to the loop (which may run after the
// controller is gone). The delegate runs with no lock of the controller
// held, as a callback of the library. The gate counts the calls running, so
// that setDelegate and close can wait for them; it closes when the
// controller stops.
struct Delivery {
    CallbackGate calls;
    mutable std::mutex mutex;  // the delegate and its owner, swapped together
    TrackingDelegate* delegate = nullptr;
    std::shared_ptr<void> owner;
    std::atomic<bool> ended{false};  // the end of a file or folder camera was delivered

    // `call` on the delegate set now, held by its owner while it runs.
    template <typename Call>
    void toDelegate(Call call) {
        const CallbackGate::Pass pass = calls.enter();
        if (!pass) return;
        TrackingDelegate* d = nullptr;
        std::shared_ptr<void> held;
        {
            std::lock_guard<std::mutex> lock(mutex);
            d = delegate;
            held = owner;
        }
        if (d == nullptr) return;
        const CallbackScope scope;
        call(*d);
    }

    void deliver(const QPEXUpdate& update) {
        toDelegate([&update](TrackingDelegate& d) { d.qpexUpdateWith(update); });
    }

    void end() {
        const CallbackGate::Pass pass = calls.enter();
        if (!pass) return;
        ended.store(true);
        toDelegate([](TrackingDelegate& d) { d.qpexStreamEnded(); });
    }

    // Swaps the delegate in; the previous owner is let go outside the lock.
    void set(TrackingDelegate* d, std::shared_ptr<void> o) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            delegate = d;
            owner.swap(o);
        }
    }

    TrackingDelegate* current() const {
        std::lock_guard<std::mutex> lock(mutex);
        return delegate;
    }
};

// A consumer of the frames, called before each frame's turn: the function
// (swapped whole under the mutex, called outside it) and its calls running.
// The frame observer and the recorder have one each, so that neither takes
// the other's place.
template <typename Function>
struct ConsumerSlot {
    std::mutex mutex;
    std::shared_ptr<const Function> function;
    CallbackGate calls;

    // `next` from now on (empty: none); the previous one's call running on
    // another thread ends first (from a thread outside every callback), and
    // the previous one is released after it, outside the lock.
    void replace(Function next) {
        std::shared_ptr<const Function> other;
        if (next) other = std::make_shared<const Function>(std::move(next));
        {
            std::lock_guard<std::mutex> lock(mutex);
            function.swap(other);
        }
        calls.waitForOthers();
    }
    std::shared_ptr<const Function> current() {
        std::lock_guard<std::mutex> lock(mutex);
        return function;
    }
};

// The engine's way of making its controller (RecieverSteps::make): set on
// the making thread for the length of the construction. The constructor
// reads the options and, when the engine takes the wait for the previous
// controller itself, hands that controller back through `takenOver`.
struct EngineMaking {
    const RecieverSteps::EngineOptions& options;
    std::shared_ptr<Reciever::Impl> takenOver;
};
thread_local EngineMaking* tEngineMaking = nullptr;

}  // namespace

// The controller's state. Shared with its frame callback (held while the
// capture thread runs), so that a controller closed or destroyed from any
// callback, or from a host thread that did not wait, goes only once the
// last callback that uses it has returned.
struct KVELTA_LOCAL Reciever::Impl : std::enable_shared_from_this<Reciever::Impl> {
    Impl(RecieverOptions& options, const RecieverSteps::EngineOptions& engine);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Set-up.
    void setUp(std::unique_ptr<kvelta::platform::MotionSource> motion, std::string motionError);
    void checkConfig();
    void initQPEX();
    bool openCamera();
    void initCapture();
    void addSetupError(const std::string& error);

    // Closing, in two steps: under the registry, what stops at once (no frame
    // reaches the core, no motion sample, no delegate or observer call starts,
    // no start after it); then, with no lock held, the camera stopped and the
    // callbacks waited for, by the rule of CallbackScope.h. The second step
    // is taken by every close and takeover, so each waits as its thread
    // should, whichever began first.
    void beginCloseLocked();
    void finishClose();
    void close();
    bool closeBy(std::chrono::steady_clock::time_point deadline);

    // The camera.
    void startSensors();
    void stopSensors();
    void beginStream();
    void beginStreamLocked();
    void startSourceLocked();
    void setHighResFrame(bool high);
    void changeFps(int fps);
    double sourceFrameRate() const;
    bool portraitSource() const;

    // Frames.
    void noteRefusedCameraFrame(FrameError error, int width, int height);
    void endOfStream();
    void observeFrame(const FrameView& frame);
    void recordFrame(const FrameView& frame);
    FrameError handleFrame(const FrameView& frame, bool pushed);
    const uint8_t* toNv12(const FrameView& frame, bool pushed);
    bool noteFrameSize(int width, int height);
    void keepHostCopy(const uint8_t* nv12, int width, int height);
    void sendFrameToQpex(const uint8_t* nv12, int width, int height, int64_t stampMs);

    std::string error() const;
    std::string whyNoFrameCanCome() const;
    std::vector<unsigned char> getFrame();

    // True in a child of fork(): the controller is the parent's.
    bool inheritedByFork() const { return process_ != static_cast<int>(::getpid()); }

    kvelta::platform::HostConfig config;
    const bool externalFrames;
    const bool deliverOnFrameThread;
    std::string deviceType;
    int deviceCode = 0;
    std::shared_ptr<EventLoop> loop;
    const std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
    std::shared_ptr<FrameSource> source;
    ConsumerSlot<Reciever::FrameObserver> observer;
    ConsumerSlot<Reciever::FrameRecorder> recorder;
    std::unique_ptr<kvelta::Initializer> initializer;
    // The previous controller, whose close this one's takeover began, until
    // its wait is taken (by the constructor, or by the engine that made this
    // one: RecieverSteps::TakeOver).
    std::shared_ptr<Impl> takenOver;

    // Starting the source and closing (any thread, or a new controller
    // taking over); never held while the source stops, which may wait for
    // the capture thread's callback.
    std::mutex controlMutex;
    // A file or folder camera waiting for its first start (written under
    // controlMutex; read without it by cameraDelivers).
    std::atomic<bool> streamWaiting{false};

    // Frame state (frame thread, under frameMutex).
    std::mutex frameMutex;
    bool stopped = false;
    std::vector<uint8_t> yData;
    int previousWidth = 0;
    int previousHeight = 0;
    int64_t lastStampMs = -1;

    // What error() reports: set-up failures (host's thread) and camera frames
    // the core refused (capture thread).
    mutable std::mutex errorMutex;
    std::string setupError;
    long refusedFrames = 0;
    std::string firstRefusal;

    // Host copy.
    std::mutex copyMutex;
    std::atomic<bool> getFrameEnabled{false};
    std::vector<uint8_t> globalFrame;
    int copyWidth = 0;
    int copyHeight = 0;

    std::atomic<int> frameWidth{0};
    std::atomic<int> frameHeight{0};
    std::atomic<long> frameCount{0};
    std::atomic<int> orient{0};
    std::atomic<int> frameDuration{25};
    std::atomic<bool> highResFrame{false};
    std::atomic<bool> bgraFormat{false};
    std::atomic<bool> frontCamera{true};
    std::atomic<bool> shutDown{false};

private:
    // The process the controller was made in: in a child of fork() it is
    // the parent's, whose threads are not there.
    const int process_ = static_cast<int>(::getpid());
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

// --- The engine's steps ------------------------------------------------------------------

RecieverSteps::Made RecieverSteps::make(RecieverOptions options, const EngineOptions& engine) {
    EngineMaking making{engine, nullptr};
    struct Marked {
        explicit Marked(EngineMaking& m) { tEngineMaking = &m; }
        ~Marked() { tEngineMaking = nullptr; }
        Marked(const Marked&) = delete;
        Marked& operator=(const Marked&) = delete;
    } marked(making);
    Made made;
    made.controller = std::make_shared<Reciever>(std::move(options));
    made.takeOver = TakeOver(std::move(making.takenOver));
    return made;
}

void RecieverSteps::TakeOver::finish() {
    const std::shared_ptr<Reciever::Impl> previous = std::move(previous_);
    if (previous) previous->finishClose();
}

// --- Set-up --------------------------------------------------------------------------

Reciever::Impl::Impl(RecieverOptions& options, const RecieverSteps::EngineOptions& engine)
    : config(std::move(options.config)),
      externalFrames(options.externalFrames),
      deliverOnFrameThread(engine.deliverOnFrameThread),
      loop(std::move(options.loop)),
      source(std::move(options.source)) {
    bgraFormat.store(options.bgraFormat);
}

Reciever::Reciever(RecieverOptions options) {
    kvelta::processexit::armForkedChild();
    // Taken at once: a controller made on this thread meanwhile (by a
    // host-written source) is not the engine's.
    EngineMaking* const making = std::exchange(tEngineMaking, nullptr);
    const RecieverSteps::EngineOptions engine = making != nullptr ? making->options : RecieverSteps::EngineOptions();
    impl_ = std::make_shared<Impl>(options, engine);
    std::string motionError;
    std::unique_ptr<kvelta::platform::MotionSource> motion = std::move(options.motion);
    if (!motion) motion = kvelta::platform::makeMotionSource(impl_->config.motion, motionError);
    impl_->setUp(std::move(motion), std::move(motionError));
    // The previous controller's camera is stopped, and waited for by the
    // rule of CallbackScope.h, with no lock held: its callbacks may be
    // making a controller themselves, or closing. The engine makes its
    // controller under a lock of its own and takes that step after it.
    std::shared_ptr<Impl> previous = std::move(impl_->takenOver);
    if (engine.finishTakeOverLater && making != nullptr) making->takenOver = std::move(previous);
    else RecieverSteps::TakeOver(std::move(previous)).finish();
}

// The previous controller's frames and motion stop under the registry,
// before the core is set up for this one.
void Reciever::Impl::setUp(std::unique_ptr<kvelta::platform::MotionSource> motion, std::string motionError) {
    if (!loop) {
        loop = std::make_shared<EventLoop>();
        loop->startThread();
    }
    initializer = std::make_unique<kvelta::Initializer>(std::move(motion));
    std::lock_guard<std::mutex> registry(registryMutex());
    takenOver = activeReciever().lock();
    if (takenOver) takenOver->beginCloseLocked();
    activeReciever() = shared_from_this();
    checkConfig();
    // The camera opens first: a file's frames decide the geometry the core
    // starts with.
    const bool opened = !externalFrames && openCamera();
    initQPEX();
    initializer->INinit();
    addSetupError(motionError);
    yData.resize(static_cast<std::size_t>(kSetupFrameWidth) * kSetupFrameHeight * 3 / 2);
    if (opened) initCapture();
}

Reciever::~Reciever() {
    if (impl_->inheritedByFork()) {
        // Inherited through fork(): its threads are the parent's, and what
        // they held stays as it is.
        kvelta::processexit::keepForever(std::move(impl_));
        return;
    }
    impl_->close();
    // The state goes with the last callback that still uses it (this one's
    // reference goes now).
}

void Reciever::close() { impl_->close(); }

void Reciever::Impl::close() {
    if (inheritedByFork()) return;
    {
        std::lock_guard<std::mutex> registry(registryMutex());
        beginCloseLocked();
    }
    finishClose();
}

// Under the registry lock; takes the frame lock (a frame in progress
// finishes: it takes neither lock) and joins the motion thread (which calls
// no one). Idempotent.
void Reciever::Impl::beginCloseLocked() {
    {
        std::lock_guard<std::mutex> control(controlMutex);
        if (shutDown.exchange(true)) return;
    }
    // No start comes after the flag; no frame reaches the core after the
    // frame lock, no motion sample after the retirement.
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        stopped = true;
    }
    initializer->retire();
    // No delegate, observer or recorder call starts from now on.
    delivery->calls.close();
    observer.calls.close();
    recorder.calls.close();
}

// With no lock held: the camera stops, and from a thread outside every
// callback its thread is joined and the callbacks still running on other
// threads are waited for (CallbackScope.h); from inside a callback nothing
// is waited for. Every close and takeover takes this step, so a host
// thread's waits even when another thread began the close.
void Reciever::Impl::finishClose() {
    if (inheritedByFork()) return;
    if (source) source->stop();
    delivery->calls.waitForOthers();
    observer.calls.waitForOthers();
    recorder.calls.waitForOthers();
}

bool Reciever::closeBy(std::chrono::steady_clock::time_point deadline) { return impl_->closeBy(deadline); }

bool Reciever::Impl::closeBy(std::chrono::steady_clock::time_point deadline) {
    if (inheritedByFork()) return false;
    // No call starts from now on; one running on another thread may be
    // what holds the camera's thread.
    delivery->calls.close();
    observer.calls.close();
    recorder.calls.close();
    if (delivery->calls.waitForOthersUntil(deadline) && observer.calls.waitForOthersUntil(deadline) &&
        recorder.calls.waitForOthersUntil(deadline)) {
        close();
        return true;
    }
    // A frame past its observer finishes; none reaches the core after.
    std::lock_guard<std::mutex> lock(frameMutex);
    stopped = true;
    return false;
}

bool Reciever::closed() const { return impl_->shutDown.load(); }

// In a child of fork(): the parent's controllers are no one's to stop there
// (their threads stayed with the parent); the child's first controller takes
// the core over from none.
void kvelta::processexit::controllersAfterFork() {
    remakeLock(registryMutex());
    // Forgotten without being let go: the parent's controller is kept as it
    // is (its last reference may be a thread that is not here).
    ::new (static_cast<void*>(&activeReciever())) std::weak_ptr<Reciever::Impl>();
}

// A configuration value out of its range is refused: reported, and its
// default used instead.
void Reciever::Impl::checkConfig() {
    if (!kvelta::platform::HostConfig::validOrientation(config.orientation)) {
        addSetupError("the orientation " + std::to_string(config.orientation) +
                      " is none of 0 (by the frame's shape) and 1 to 4; the frame's shape decides");
        config.orientation = 0;
    }
}

void Reciever::Impl::addSetupError(const std::string& error) {
    if (error.empty()) return;
    std::lock_guard<std::mutex> lock(errorMutex);
    setupError += (setupError.empty() ? "" : "; ") + error;
}

std::string Reciever::error() const { return impl_->error(); }

std::string Reciever::Impl::error() const {
    // Inherited through fork(): the parent's threads may have held the lock.
    if (inheritedByFork()) return kInheritedText;
    std::lock_guard<std::mutex> lock(errorMutex);
    std::string text = setupError;
    const auto add = [&text](const std::string& part) {
        if (!part.empty()) text += (text.empty() ? "" : "; ") + part;
    };
    if (shutDown.load())
        add("the capture controller is stopped (its engine is gone or a newer controller took the core over): "
            "it takes no more frames");
    // The source is made in the constructor and kept: safe to read here.
    if (source) add(source->error());
    if (refusedFrames == 1) add("a camera frame was refused: " + firstRefusal);
    if (refusedFrames > 1)
        add(std::to_string(refusedFrames) + " camera frames were refused; the first: " + firstRefusal);
    return text;
}

// A camera frame that reached no one: counted and reported (a pushed one
// returns its error to the caller instead).
void Reciever::Impl::noteRefusedCameraFrame(FrameError error, int width, int height) {
    const std::string text =
        std::string(frameErrorText(error)) + " (" + std::to_string(width) + " x " + std::to_string(height) + ")";
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (refusedFrames++ != 0) return;
        firstRefusal = text;
    }
    // The first one only (a camera refuses its frames one after the other),
    // logged outside the lock.
    KVLogf(KVLogWarning, "camera frames refused: %s", text.c_str());
}

bool Reciever::streamEnded() const { return impl_->delivery->ended.load(); }

// On the capture thread, after the last frame: the end follows that frame's
// result on the loop.
void Reciever::Impl::endOfStream() {
    std::lock_guard<std::mutex> lock(frameMutex);
    if (stopped) return;
    loop->post([d = delivery] { d->end(); });
}

void Reciever::Impl::initQPEX() {
    deviceType = DeviceInfo::platformString();
    deviceCode = deviceCodeForModel(deviceType);
    // A model the table names gets its row; any other device (every webcam)
    // the configured webcam geometry: the table's fallback row describes a
    // phone, and its "other" row a zero field of view the core refuses.
    DeviceGeometry g;
    if (isKnownModel(deviceType)) {
        g = deviceGeometry(deviceCode);
    } else {
        g.screenPoints = config.screenPoints;
        g.pointDensityCmPerPoint = config.pointDensityCmPerPoint;
        const CameraGeometry camera = undescribedCamera(externalFrames ? nullptr : source.get(),
                                                        Reciever::deviceOrientationFor(config.orientation, portraitSource()));
        g.fieldOfViewDegrees = config.fieldOfViewDegrees.value_or(camera.fieldOfViewDegrees);
        g.cameraLocationCm = config.cameraLocationCm.value_or(camera.locationCm);
    }
    KVDimensions dims;
    dims.device = g.screenPoints;
    dims.frame = KVSize_<int>(kSetupFrameWidth, kSetupFrameHeight);
    dims.display = g.screenPoints;
    if (!QPEXInit(dims, g.fieldOfViewDegrees, g.cameraLocationCm, static_cast<float>(g.pointDensityCmPerPoint)))
        addSetupError("the core refused the device geometry of '" + deviceType + "'");
}

bool Reciever::Impl::openCamera() {
    if (!source)
        source = std::make_shared<kvelta::platform::VideoCaptureSource>(config.camera, config.processEveryFrame);
    std::string openError;
    if (!source->open(openError)) {
        addSetupError(openError);
        if (!source->live()) {
            // A file or folder that gives no frame has ended before it began
            // (a host waiting for the end must not wait forever); the
            // delegate hears it when the stream is started.
            delivery->ended.store(true);
            std::lock_guard<std::mutex> control(controlMutex);
            streamWaiting.store(true);
        }
        source.reset();  // no camera: no frames, as with a missing device
        return false;
    }
    return true;
}

void Reciever::Impl::initCapture() {
    source->setFormat(bgraFormat.load() ? PixelFormat::BGRA : PixelFormat::NV12);
    setHighResFrame(true);
    changeFps(kStartFps);
    if (source->live()) {
        startSensors();
        return;
    }
    // A file or folder plays from its first start: frames that flowed
    // before would be lost to a host still setting up.
    std::lock_guard<std::mutex> control(controlMutex);
    streamWaiting.store(true);
}


// --- Host calls -------------------------------------------------------------------------

void Reciever::setDelegate(TrackingDelegate* delegate) { setDelegate(delegate, nullptr); }

void Reciever::setDelegate(TrackingDelegate* delegate, std::shared_ptr<void> owner) {
    const std::shared_ptr<Impl> in = impl_;
    in->delivery->set(delegate, std::move(owner));
    // Inherited through fork(): no call runs in this process, and one the
    // parent's threads were in never ends here.
    if (in->inheritedByFork()) return;
    // The previous delegate's call running on another thread ends first
    // (from a thread outside every callback).
    in->delivery->calls.waitForOthers();
}

TrackingDelegate* Reciever::delegate() const { return impl_->delivery->current(); }

void Reciever::startSensors() { impl_->startSensors(); }

void Reciever::Impl::startSensors() {
    if (inheritedByFork()) return;
    std::lock_guard<std::mutex> control(controlMutex);
    if (shutDown.load()) return;
    if (streamWaiting.load()) {
        beginStreamLocked();
        return;
    }
    startSourceLocked();
}

void Reciever::beginStream() { impl_->beginStream(); }

void Reciever::Impl::beginStream() {
    if (inheritedByFork()) return;
    std::lock_guard<std::mutex> control(controlMutex);
    if (shutDown.load() || !streamWaiting.load()) return;
    beginStreamLocked();
}

// Under controlMutex, not closed: the first start of a file or folder
// camera; one that could not be opened ends here.
void Reciever::Impl::beginStreamLocked() {
    streamWaiting.store(false);
    if (source) {
        startSourceLocked();
        return;
    }
    loop->post([d = delivery] { d->end(); });
}

// Under controlMutex, not closed. The frame callback holds the state: a
// controller closed or destroyed meanwhile goes once that callback has let
// go of it (the source lets go of the callback when its run's thread ends).
// The end handler, which the source keeps, holds it weakly.
void Reciever::Impl::startSourceLocked() {
    if (!source || source->running()) return;
    delivery->ended.store(false);
    const std::weak_ptr<Impl> weak = weak_from_this();
    source->setEndHandler([weak] {
        if (const std::shared_ptr<Impl> self = weak.lock()) {
            const CallbackScope scope;
            self->endOfStream();
        }
    });
    source->start([self = shared_from_this()](const FrameView& frame) {
        const CallbackScope scope;
        const FrameError error = self->handleFrame(frame, false);
        if (error != FrameError::None && error != FrameError::Stopped)
            self->noteRefusedCameraFrame(error, frame.width, frame.height);
    });
}

// Any thread. The stop runs outside the lock, since from a thread outside
// every callback it waits for a frame callback running on the capture
// thread, which may itself start or stop the camera (a frame observer).
void Reciever::stopSensors() {
    const std::shared_ptr<Impl> in = impl_;
    in->stopSensors();
}

void Reciever::Impl::stopSensors() {
    if (inheritedByFork() || !source) return;
    source->stop();
}

bool Reciever::cameraRunning() const {
    const Impl& in = *impl_;
    return in.source && !in.inheritedByFork() && in.source->running();
}

bool Reciever::cameraDelivers() const {
    const Impl& in = *impl_;
    if (in.shutDown.load() || !in.source || in.inheritedByFork()) return false;
    return in.streamWaiting.load() || in.source->running();
}

std::string Reciever::whyNoFrameCanCome() const { return impl_->whyNoFrameCanCome(); }

std::string Reciever::Impl::whyNoFrameCanCome() const {
    if (inheritedByFork()) return kInheritedText;
    if (shutDown.load()) return "the capture controller is stopped: it takes no more frames";
    if (externalFrames) return {};
    if (!source) {
        std::lock_guard<std::mutex> lock(errorMutex);
        return "no camera could be opened" + (setupError.empty() ? std::string() : ": " + setupError);
    }
    // A file or folder plays once: after its last frame none comes again,
    // whether or not the camera is started anew.
    if (!source->live() && (source->finished() || delivery->ended.load()))
        return "the video file or picture folder has ended: it plays once";
    return {};
}

void Reciever::setHighResFrame(bool high) { impl_->setHighResFrame(high); }

void Reciever::Impl::setHighResFrame(bool high) {
    if (shutDown.load() || inheritedByFork()) return;
    highResFrame.store(high);
    if (!source) return;
    if (high) {
        source->setResolution(1280, 720);
    } else {
        const bool oldest = deviceType == "iPad 1G" || deviceType == "iPad 2G" || deviceType == "iPhone 4" ||
                            deviceType == "iPhone 4S";
        if (oldest) source->setResolution(352, 288);
        else source->setResolution(640, 480);
    }
}

bool Reciever::highResFrame() const { return impl_->highResFrame.load(); }

void Reciever::setRGBformat(bool bgra) {
    Impl& in = *impl_;
    if (in.shutDown.load() || in.inheritedByFork()) return;
    in.bgraFormat.store(bgra);
    if (in.source) in.source->setFormat(bgra ? PixelFormat::BGRA : PixelFormat::NV12);
}

bool Reciever::rgbFormat() const { return impl_->bgraFormat.load(); }

bool Reciever::setFrontCamera(bool front) {
    Impl& in = *impl_;
    if (in.shutDown.load() || in.inheritedByFork()) return false;
    in.frontCamera.store(front);
    return in.source != nullptr;
}

void Reciever::changeFps(int fps) { impl_->changeFps(fps); }

// A closed controller leaves the rate, and the core's record of it (which a
// newer controller may own), alone.
void Reciever::Impl::changeFps(int fps) {
    if (shutDown.load() || inheritedByFork()) return;
    frameDuration.store(fps);
    if (source) source->setFrameRate(fps);
    QPEXsetCameraFps(fps);
}

int Reciever::frameRate() const { return impl_->frameDuration.load(); }

double Reciever::sourceFrameRate() const { return impl_->sourceFrameRate(); }

double Reciever::Impl::sourceFrameRate() const {
    const double own = source && !externalFrames ? source->frameRate() : 0.0;
    return own > 0.0 ? own : static_cast<double>(frameDuration.load());
}

bool Reciever::portraitSource() const { return impl_->portraitSource(); }

bool Reciever::Impl::portraitSource() const { return source && !externalFrames && source->portrait(); }

const HostConfig& Reciever::config() const { return impl_->config; }
kvelta::Initializer& Reciever::initializer() { return *impl_->initializer; }
int Reciever::gyroAvailable() const { return impl_->initializer->gyroAvailable(); }
std::string Reciever::deviceType() const { return impl_->deviceType; }
int Reciever::deviceCode() const { return impl_->deviceCode; }
EventLoop& Reciever::loop() { return *impl_->loop; }
bool Reciever::externalFrames() const { return impl_->externalFrames; }
int Reciever::orientation() const { return impl_->orient.load(); }
int Reciever::frameWidth() const { return impl_->frameWidth.load(); }
int Reciever::frameHeight() const { return impl_->frameHeight.load(); }
long Reciever::frameCount() const { return impl_->frameCount.load(); }

void Reciever::setFrameObserver(FrameObserver observer) {
    const std::shared_ptr<Impl> in = impl_;
    // Inherited through fork(): no frame comes in this process, and the
    // parent's threads may have held the slot's lock or been in a call.
    if (in->inheritedByFork()) return;
    in->observer.replace(std::move(observer));
}

void Reciever::setFrameRecorder(FrameRecorder recorder) {
    const std::shared_ptr<Impl> in = impl_;
    // As setFrameObserver.
    if (in->inheritedByFork()) return;
    in->recorder.replace(std::move(recorder));
}

// Before the frame's turn, with no lock of the controller held, as
// callbacks: the frame observer, then the recorder. What they call (a
// recording's blocks) may push frames, close the controller or destroy its
// engine; a close in the observer's call stops the recorder's for the same
// frame (its gate is closed by then).
void Reciever::Impl::observeFrame(const FrameView& frame) {
    {
        const CallbackGate::Pass pass = observer.calls.enter();
        const std::shared_ptr<const FrameObserver> current = pass ? observer.current() : nullptr;
        if (current) {
            const CallbackScope scope;
            (*current)(frame);
        }
    }
    recordFrame(frame);
}

void Reciever::Impl::recordFrame(const FrameView& frame) {
    const CallbackGate::Pass pass = recorder.calls.enter();
    if (!pass) return;
    const std::shared_ptr<const FrameRecorder> current = recorder.current();
    if (!current) return;
    Reciever::SourceFacts facts;
    facts.frameRate = sourceFrameRate();
    facts.portrait = portraitSource();
    const CallbackScope scope;
    (*current)(frame, facts);
}

std::vector<unsigned char> Reciever::getFrame() { return impl_->getFrame(); }

std::vector<unsigned char> Reciever::Impl::getFrame() {
    // Inherited through fork(): the copy is the parent's, whose capture
    // thread may have held its lock (or been half-way through it).
    if (inheritedByFork()) return {};
    getFrameEnabled.store(true);
    std::lock_guard<std::mutex> lock(copyMutex);
    if (!globalFrame.empty()) return globalFrame;
    const std::size_t w = static_cast<std::size_t>(std::max(0, frameWidth.load()));
    const std::size_t h = static_cast<std::size_t>(std::max(0, frameHeight.load()));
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

// A pushed frame holds the state for its length, as a camera frame's
// callback does: the host may destroy the controller from the observer.
FrameError Reciever::processFrame(const unsigned char* frame, int width, int height) {
    const std::shared_ptr<Impl> in = impl_;
    const FrameView view = in->bgraFormat.load() ? kvelta::platform::bgraView(frame, width, height)
                                                 : kvelta::platform::nv12View(frame, width, height);
    return in->handleFrame(view, true);
}

FrameError Reciever::processFrame(const FrameView& frame) {
    const std::shared_ptr<Impl> in = impl_;
    return in->handleFrame(frame, true);
}

FrameError Reciever::Impl::handleFrame(const FrameView& frame, bool pushed) {
    const FrameError invalid = Reciever::validateFrame(frame);
    if (invalid != FrameError::None) return invalid;
    if (shutDown.load() || inheritedByFork()) return FrameError::Stopped;
    observeFrame(frame);
    std::lock_guard<std::mutex> lock(frameMutex);
    if (stopped) return FrameError::Stopped;
    if (!noteFrameSize(frame.width, frame.height)) return FrameError::SizeRefused;
    const uint8_t* nv12 = toNv12(frame, pushed);
    frameWidth.store(frame.width);
    frameHeight.store(frame.height);
    keepHostCopy(nv12, frame.width, frame.height);
    // A camera frame carries its capture time; a pushed one is stamped now.
    const int64_t stamp = pushed ? kvelta::platform::monotonicMs() : frame.timeMs;
    sendFrameToQpex(nv12, frame.width, frame.height, stamp);
    frameCount.fetch_add(1);
    return FrameError::None;
}

// Tells the core a new frame size (the first frame's, then every change).
bool Reciever::Impl::noteFrameSize(int width, int height) {
    if (frameCount.load() != 0 && width == previousWidth && height == previousHeight) return true;
    if (!QPEXsetFrameSize(width, height)) return false;
    previousWidth = width;
    previousHeight = height;
    if (getFrameEnabled.load()) {
        std::lock_guard<std::mutex> lock(copyMutex);
        globalFrame.assign(static_cast<std::size_t>(width) * height * 3 / 2, 0);
        copyWidth = width;
        copyHeight = height;
    }
    return true;
}

// The frame as one packed NV12 buffer: a pushed packed NV12 frame as it
// lies, every other frame copied into yData (grown to fit).
const uint8_t* Reciever::Impl::toNv12(const FrameView& f, bool pushed) {
    const std::size_t w = static_cast<std::size_t>(f.width);
    const std::size_t h = static_cast<std::size_t>(f.height);
    const std::size_t luma = w * h;
    if (f.format == PixelFormat::NV12 && pushed && f.stride[0] == f.width && f.stride[1] == f.width &&
        f.plane[1] == f.plane[0] + luma)
        return f.plane[0];
    if (yData.size() < luma * 3 / 2) yData.resize(luma * 3 / 2);
    uint8_t* y = yData.data();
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
        for (std::size_t c = 0; c < w; ++c, px += 4) out[c] = Reciever::greyOf(px[0], px[1], px[2]);
    }
    std::memset(uv, kNeutralChroma, luma / 2);
    return y;
}

void Reciever::Impl::keepHostCopy(const uint8_t* nv12, int width, int height) {
    if (!getFrameEnabled.load()) return;
    std::lock_guard<std::mutex> lock(copyMutex);
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 3 / 2;
    if (copyWidth != width || copyHeight != height || globalFrame.size() != bytes) {
        globalFrame.resize(bytes);
        copyWidth = width;
        copyHeight = height;
    }
    std::memcpy(globalFrame.data(), nv12, bytes);
}

void Reciever::Impl::sendFrameToQpex(const uint8_t* nv12, int width, int height, int64_t stampMs) {
    const bool portrait = portraitSource();
    const int core = Reciever::coreOrientation(Reciever::deviceOrientationFor(config.orientation, portrait));
    orient.store(core);
    // Time stamps never go back (a file restarted, a clock source change).
    if (stampMs < lastStampMs) stampMs = lastStampMs;
    lastStampMs = stampMs;
    QPEXUpdate update =
        QPEXProcess(nv12, width, height, static_cast<Orientation>(core), static_cast<long>(stampMs));
    if (portrait) eyesInPicturePixels(update.eyes);
    if (update.result.flicker) changeFps(frameDuration.load() == kStartFps ? kFlickerFps : kStartFps);
    if (deliverOnFrameThread) {
        delivery->deliver(update);
        return;
    }
    loop->post([d = delivery, update] { d->deliver(update); });
}
