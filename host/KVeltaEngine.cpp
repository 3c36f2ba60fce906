// KVeltaEngine: the controller, the switches, result handling on the loop and
// the display-link tick, behind the public class's pointer (KVeltaEngine::Impl).
#include "KVeltaEngine.h"

#include "DisplayLinkFilter.h"
#include "EngineState.h"
#include "InterpreterLibrary.h"
#include "KveltaVersion.h"
#include "ProcessExit.h"
#include "QPEX.h"
#include "Reciever.h"
#include "RecieverSteps.h"
#include "ResultDelivery.h"
#include "platform/CallbackGate.h"
#include "platform/CallbackScope.h"
#include "platform/DisplayLink.h"
#include "platform/EventLoop.h"
#include "platform/FrameSource.h"
#include "platform/ManualDisplayLink.h"
#include "platform/MotionSource.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

using kvelta::FrameError;
using kvelta::PositionsError;

namespace {

constexpr const char* kRetired = "the engine was replaced by a newer one: it answers getters only";
constexpr const char* kExiting = "the process is exiting: the engine answers getters only";
constexpr const char* kInherited =
    "the engine belongs to the process that forked: in this child it answers getters only";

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

// Why a sensitivity argument is refused ("" when it is usable).
std::string positiveFinite(float value, const char* what) {
    if (std::isfinite(value) && value > 0.0f) return {};
    return std::string(what) + " must be a positive finite number";
}

std::string finiteArgument(float value, const char* what) {
    if (std::isfinite(value)) return {};
    return std::string(what) + " must be a finite number";
}

std::string usableRange(KVPoint_<float> range, const char* what) {
    if (std::isfinite(range.x) && std::isfinite(range.y) && range.x > 0.0f && range.y > 0.0f) return {};
    return std::string(what) + " gives a range that is no positive finite number of centimetres";
}

// The first reason of several ("" when none).
std::string firstOf(std::initializer_list<std::string> reasons) {
    for (const std::string& r : reasons) {
        if (!r.empty()) return r;
    }
    return {};
}

}  // namespace

const char* kvelta::positionsErrorText(PositionsError error) {
    switch (error) {
    case PositionsError::None: return "the eye rectangles were taken";
    case PositionsError::NotFinite: return "an eye rectangle has a coordinate that is not a finite number";
    case PositionsError::Empty: return "an eye rectangle has no width or no height";
    case PositionsError::OutOfFrame: return "an eye rectangle reaches outside the frame";
    case PositionsError::Stopped: return "the engine was replaced by a newer one";
    case PositionsError::NoFrames: return "no frame can come after this start";
    }
    return "unknown error";
}

KVeltaEngineOptions::KVeltaEngineOptions() = default;
KVeltaEngineOptions::~KVeltaEngineOptions() = default;
KVeltaEngineOptions::KVeltaEngineOptions(KVeltaEngineOptions&&) noexcept = default;
KVeltaEngineOptions& KVeltaEngineOptions::operator=(KVeltaEngineOptions&&) noexcept = default;

// --- The implementation ----------------------------------------------------------------------
//
// Shared with the tasks it posts (they hold it weakly and keep it while they
// run), so that the public object may go from inside a callback: the
// handling in progress finishes on a closed engine and the last reference
// frees it when that task returns.
struct KVELTA_LOCAL KVeltaEngine::Impl : public TrackingDelegate, public std::enable_shared_from_this<KVeltaEngine::Impl> {
    void open(KVeltaEngineOptions options);
    // An engine made once the process is exiting: retired from the start,
    // with a loop of its own that never runs and no controller.
    void openRetired(std::shared_ptr<kvelta::platform::EventLoop> loop);
    void close() { end(std::nullopt); }
    // Ends the engine as its destructor does. With a deadline (the end of
    // the process), a callback of the host on another thread is waited for
    // until then only: one still running then leaves the engine as it is
    // (false, leftAtExit_), its threads let go.
    bool end(std::optional<std::chrono::steady_clock::time_point> deadline);
    // The end of the process: no frame reaches the core through this
    // engine's controller any more (its camera and motion source stopped
    // and joined), unless a callback of the host on another thread still
    // runs at the deadline.
    void stopFrameWork(std::chrono::steady_clock::time_point deadline);
    // In a child of fork(): retired, with locks made anew; its threads
    // stayed with the parent, and it is never ended here.
    void inheritedByFork();
    // Stops what the engine does to the core (a newer engine takes it over);
    // waits for nothing.
    void retire();
    // Stops the camera of the controller its own took over from, and waits
    // for that controller's callbacks (by the rule of CallbackScope.h).
    void finishTakeOver();
    // Returns once no callback of this engine is running on another thread
    // (at once from inside a callback: CallbackScope.h).
    void waitForDelivery() { deliveries_.waitForOthers(); }

    // Results: queued on the frame thread, handled on the loop.
    void qpexUpdateWith(const QPEXUpdate& update) override;
    void qpexStreamEnded() override;
    void drain();
    void handleResult(const QPEXUpdate& update);
    void displayLinkTick();
    void send(const std::vector<DelegateCall>& calls);
    void noteDelegateFailure(const std::string& what);
    void applyLinkPause();

    // A refused call: its reason for lastError() on the calling thread;
    // false. Takes no lock (the reasons are the calling thread's own), so
    // it may be called with the engine mutex held or not.
    bool refuse(const std::string& why);
    // A call that finds the engine retired (replaced by a newer one, or
    // ending): refused, and from a thread outside every callback it returns
    // only once no callback of the engine or of its controller runs on
    // another thread (waitForRetirement). With no lock of the library held.
    bool refuseRetired();
    // Stops the retired engine's controller for good (its successor's
    // takeover or the engine's end stops it all the same) and waits for the
    // callbacks of both, by the rule of CallbackScope.h: from inside a
    // callback, in a child of fork() or for an engine left at the end of
    // the process, at once.
    void waitForRetirement();
    // Runs `f` under the engine mutex unless the engine is retired (then
    // refused): the core calls of a retired engine cannot slip in after its
    // successor took the core over.
    template <typename F>
    bool mutate(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!closed_.load()) {
                f();
                return true;
            }
        }
        return refuseRetired();
    }
    // The controller for a call that works on it (null and refused when
    // retired, see refuseRetired).
    std::shared_ptr<Reciever> liveController();
    // After a start the core took: a file or folder camera starts playing
    // (its first frame meets the started core; later starts change nothing).
    void beginStream(bool started);
    // The rule of every start (start(), startWithPositions(), startSensors()):
    // one after which no frame can come through `reciever` is refused, the
    // reason in lastError(), the core and the camera left as they were; a
    // file or folder that could not give a frame has ended all the same, and
    // its end reaches the delegate as it would after frames. True when
    // refused.
    bool refuseStartWithoutFrames(const std::shared_ptr<Reciever>& reciever);
    bool setFeature(EngineOutput output, bool on, void (*coreInit)(), bool startsMotion);

    mutable std::mutex mutex_;  // state_, delegate_, observer, reciever_, error_
    EngineState state_;
    int frameProcessState_ = 0;  // of the newest result on the frame thread
    kveltaDelegate* delegate_ = nullptr;
    std::function<void(const QPEXUpdate&)> resultObserver_;
    std::atomic<bool> closed_{false};
    // Why a closed engine refuses: a newer engine took over, or the process
    // is exiting.
    std::atomic<const char*> retiredWhy_{kRetired};
    bool linkGone_ = false;  // the display link is being destroyed: not to be touched
    // Left as it is: at the end of the process a callback of the host on
    // another thread did not return in time, or (in a child of fork()) its
    // threads are the parent's. Never ended nor destroyed: the destructor
    // keeps it for the rest of the process.
    std::atomic<bool> leftAtExit_{false};
    std::atomic<bool> inherited_{false};
    std::string error_;  // the engine's own failures (the controller keeps its report)
    bool delegateFailed_ = false;
    // The deliveries running (results or ticks handled and sent, each with a
    // pass): closing and the setters wait for those of other threads. No lock
    // is held while the delegate or the result observer runs, so a callback
    // may destroy the engine while other threads push frames or read.
    kvelta::platform::CallbackGate deliveries_;

    // Results waiting for the loop (frame thread -> loop). Taken after
    // mutex_ where both are held, never before it.
    std::mutex pendingMutex_;
    PendingResults pending_;

    std::shared_ptr<kvelta::platform::EventLoop> loop_;
    bool ownLoop_ = false;
    std::shared_ptr<Reciever> reciever_;
    // The wait for the controller that reciever_ took over from (finishTakeOver).
    RecieverSteps::TakeOver takeOver_;
    std::unique_ptr<kvelta::platform::DisplayLinkBase> displayLink_;
    kvelta::platform::ManualDisplayLink* manualLink_ = nullptr;
    std::string deviceType_;
};

namespace {

// The one engine that drives the core, and the lock that makes creating one
// a single step: the previous engine retires, the new one is built and only
// then registered. The records are never destroyed: a set-up under way when
// another thread exits writes them until the exit hook has waited for it,
// and the static destructors run before that hook (ProcessExit.h).
std::mutex& constructionMutex() {
    static std::mutex m;
    return m;
}
std::mutex& activeMutex() {
    static std::mutex m;
    return m;
}
std::weak_ptr<KVeltaEngine::Impl>& activeEngine() {
    static auto* active = new std::weak_ptr<KVeltaEngine::Impl>();
    return *active;
}
// Every engine made and not yet gone (under activeMutex), for the exit hook.
std::vector<std::weak_ptr<KVeltaEngine::Impl>>& liveEngines() {
    static auto* live = new std::vector<std::weak_ptr<KVeltaEngine::Impl>>();
    return *live;
}
// Set once by the exit hook: every engine made from then on is retired from
// the start.
std::atomic<bool> enginesExiting{false};

// Per thread, trivially destructible: whether the thread is inside an
// engine's construction (the exit hook does not wait for one of its own
// thread: exit() from a log handler called inside it never returns to it).
thread_local bool tConstructing = false;

class Constructing {
public:
    Constructing() { tConstructing = true; }
    ~Constructing() { tConstructing = false; }
    Constructing(const Constructing&) = delete;
    Constructing& operator=(const Constructing&) = delete;
};

}  // namespace

// --- Construction and teardown ---------------------------------------------------

KVeltaEngine::KVeltaEngine() : KVeltaEngine(KVeltaEngineOptions()) {}

KVeltaEngine::KVeltaEngine(KVeltaEngineOptions options) : impl_(std::make_shared<Impl>()) {
    kvelta::processexit::arm();
    std::shared_ptr<Impl> previous;
    {
        std::lock_guard<std::mutex> constructing(constructionMutex());
        const Constructing mark;
        if (enginesExiting.load()) {
            impl_->openRetired(std::move(options.loop));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(activeMutex());
            previous = activeEngine().lock();
        }
        // The previous engine lets go of the core first (its controller
        // stops as the new one takes over).
        if (previous) previous->retire();
        impl_->open(std::move(options));
        std::lock_guard<std::mutex> lock(activeMutex());
        activeEngine() = impl_;
        std::vector<std::weak_ptr<Impl>>& live = liveEngines();
        live.erase(std::remove_if(live.begin(), live.end(), [](const std::weak_ptr<Impl>& e) { return e.expired(); }),
                   live.end());
        live.push_back(impl_);
    }
    // The previous controller's camera is stopped with no lock held: its
    // frame observer may be making an engine itself, or closing. From a
    // thread outside every callback it is joined, and a callback of the
    // previous engine still running on another thread finishes before this
    // returns (none starts after its retirement); from inside a callback
    // nothing is waited for (CallbackScope.h).
    impl_->finishTakeOver();
    if (previous) previous->waitForDelivery();
}

void KVeltaEngine::Impl::open(KVeltaEngineOptions options) {
    state_.pullingMethod = options.pullingMethod;
    loop_ = options.loop;
    if (!loop_) {
        loop_ = std::make_shared<kvelta::platform::EventLoop>();
        loop_->startThread();
        ownLoop_ = true;
    }
    // The display link exists, paused, before any result can arrive.
    if (!options.externalFrames) {
        std::weak_ptr<Impl> weak = weak_from_this();
        auto tick = [weak] {
            if (std::shared_ptr<Impl> self = weak.lock()) self->displayLinkTick();
        };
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
    RecieverSteps::EngineOptions steps;
    steps.deliverOnFrameThread = true;  // queued here, bounded (PendingResults)
    steps.finishTakeOverLater = true;   // outside the construction lock (finishTakeOver)
    RecieverSteps::Made made = RecieverSteps::make(std::move(ro), steps);
    const std::shared_ptr<Reciever> reciever = std::move(made.controller);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reciever_ = reciever;
        takeOver_ = std::move(made.takeOver);
        deviceType_ = reciever_->deviceType();
    }
    // Last: from here results arrive. Outside the engine mutex, which a
    // result takes on the frame thread inside the controller's delivery lock.
    // The controller holds the engine while a result reaches it: an engine
    // destroyed from a callback on another thread goes after that result.
    reciever->setDelegate(this, shared_from_this());
}

void KVeltaEngine::Impl::finishTakeOver() {
    RecieverSteps::TakeOver takeOver;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        takeOver = std::move(takeOver_);
    }
    takeOver.finish();
}

void KVeltaEngine::Impl::openRetired(std::shared_ptr<kvelta::platform::EventLoop> loop) {
    retiredWhy_.store(kExiting);
    closed_.store(true);
    loop_ = std::move(loop);
    if (!loop_) {
        loop_ = std::make_shared<kvelta::platform::EventLoop>();
        ownLoop_ = true;
    }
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

void KVeltaEngine::Impl::retire() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.store(true);
    state_.linkPaused = true;
    applyLinkPause();
}

// Stops what reaches the delegate and the core: the controller (camera,
// motion, pushed frames, result delivery) and the display link; joins their
// threads (from a callback on the engine's own loop, the loop thread ends
// when the callback returns). Results still queued find the engine closed.
bool KVeltaEngine::Impl::end(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (leftAtExit_.load() || inherited_.load()) return false;
    {
        std::lock_guard<std::mutex> lock(activeMutex());
        if (activeEngine().lock().get() == this) activeEngine().reset();
    }
    retire();
    // At the end of the process a callback in progress on another thread
    // finishes first (until the deadline); none starts after closed_ was
    // set. Otherwise it is waited for once the controller is closed, by the
    // rule of CallbackScope.h: from a thread outside every callback always,
    // from inside one never (it finishes on the engine that its task holds).
    if (deadline && !deliveries_.waitForOthersUntil(*deadline)) {
        leftAtExit_.store(true);
        return false;
    }
    std::shared_ptr<Reciever> reciever;
    std::unique_ptr<kvelta::platform::DisplayLinkBase> link;
    {
        // Taken out under the mutex: the exit hook and the destructor may
        // close the engine at the same time.
        std::lock_guard<std::mutex> lock(mutex_);
        reciever = std::move(reciever_);
        delegate_ = nullptr;
        resultObserver_ = nullptr;
        linkGone_ = true;  // a successor retiring this engine leaves the link alone
        link = std::move(displayLink_);
        manualLink_ = nullptr;
    }
    if (reciever) {
        // Stops the camera, the motion source and pushed frames now, and joins
        // their threads, even when the host keeps the controller; a result
        // being queued is waited for.
        if (deadline && !reciever->closeBy(*deadline)) {
            leftAtExit_.store(true);
            kvelta::processexit::keepForever(std::move(reciever));
            kvelta::processexit::keepForever(std::move(link));
            return false;
        }
        reciever->setDelegate(nullptr);
        reciever->close();
    }
    if (!deadline) deliveries_.waitForOthers();
    reciever.reset();
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        (void)pending_.take();
    }
    // The loop thread stops before the display link goes, so no tick is
    // running on another thread while the link is destroyed (closed from a
    // tick, that tick is this thread's own); ticks still queued then do
    // nothing. At the end of the process a task of the host still running
    // on it at the deadline leaves the engine as it is.
    if (ownLoop_) {
        if (!deadline) {
            loop_->stopThread();
        } else if (!loop_->stopThreadBy(*deadline)) {
            leftAtExit_.store(true);
            kvelta::processexit::keepForever(std::move(link));
            return false;
        }
    }
    link.reset();
    if (ownLoop_) loop_->clear();
    return true;
}

void KVeltaEngine::Impl::stopFrameWork(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Reciever> reciever;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reciever = reciever_;
    }
    if (reciever && !reciever->closeBy(deadline)) leftAtExit_.store(true);
}

void KVeltaEngine::Impl::inheritedByFork() {
    using kvelta::remakeLock;
    remakeLock(mutex_);
    remakeLock(pendingMutex_);
    deliveries_.forgetOtherThreads();
    deliveries_.close();
    inherited_.store(true);
    retiredWhy_.store(kInherited);
    closed_.store(true);
    linkGone_ = true;  // its timer thread is the parent's: the link is not touched
}

// An engine left as it is (see end()) is kept, never destroyed: its members'
// destructors would join threads that are stuck or not there.
KVeltaEngine::~KVeltaEngine() {
    impl_->close();
    if (impl_->leftAtExit_.load() || impl_->inherited_.load()) kvelta::processexit::keepForever(std::move(impl_));
}

// The engines' part of the exit hook (ProcessExit.h). Every engine retires
// and stops its frame work before any is ended further, so that no frame of
// one runs on while another is being ended; then each is ended as its
// destructor ends it (the destructor the host may still run later finds it
// ended); from a callback on an engine's own loop thread that thread is left
// to the exit() it is in.
void kvelta::processexit::endEveryEngine(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::shared_ptr<KVeltaEngine::Impl>> engines;
    {
        // A construction under way on this thread (exit() from a log handler
        // inside it) holds what ending the engines needs: they are left to
        // the end of the process.
        std::unique_lock<std::mutex> constructing(constructionMutex(), std::defer_lock);
        if (!tConstructing) constructing.lock();
        enginesExiting.store(true);
        if (tConstructing) return;
        std::lock_guard<std::mutex> lock(activeMutex());
        for (const std::weak_ptr<KVeltaEngine::Impl>& e : liveEngines()) {
            if (std::shared_ptr<KVeltaEngine::Impl> engine = e.lock()) engines.push_back(std::move(engine));
        }
        liveEngines().clear();
    }
    for (const std::shared_ptr<KVeltaEngine::Impl>& engine : engines) {
        engine->retiredWhy_.store(kExiting);
        engine->retire();
    }
    for (const std::shared_ptr<KVeltaEngine::Impl>& engine : engines) engine->stopFrameWork(deadline);
    for (const std::shared_ptr<KVeltaEngine::Impl>& engine : engines) (void)engine->end(deadline);
}

// In a child of fork(): the parent's engines are retired there and kept as
// they are; the child's first engine finds no previous one to retire.
void kvelta::processexit::enginesAfterFork() {
    remakeLock(constructionMutex());
    remakeLock(activeMutex());
    for (const std::weak_ptr<KVeltaEngine::Impl>& e : liveEngines()) {
        if (std::shared_ptr<KVeltaEngine::Impl> engine = e.lock()) engine->inheritedByFork();
    }
    liveEngines().clear();
    activeEngine().reset();
}

namespace {

// The refusals of the calling thread: one entry per engine that refused it a
// call, with the reason of the latest (entries of engines that are gone
// leave at the thread's next refusal). Per thread, so that a reason is read
// by the thread whose call was refused, whatever other threads are refused
// meanwhile.
struct ThreadRefusal {
    std::weak_ptr<const KVeltaEngine::Impl> engine;
    std::string why;
};

// Trivially destructible: valid while the thread lives, also after its
// thread-local objects were destroyed (exit() runs the exiting thread's).
thread_local bool tRefusalsGone = false;

struct ThreadRefusals {
    ThreadRefusals() = default;
    ThreadRefusals(const ThreadRefusals&) = delete;
    ThreadRefusals& operator=(const ThreadRefusals&) = delete;
    ~ThreadRefusals() { tRefusalsGone = true; }
    std::vector<ThreadRefusal> entries;
};

ThreadRefusals& threadRefusals() {
    thread_local ThreadRefusals refusals;
    return refusals;
}

constexpr const char* kRefusalsGone = "the calling thread is ending: its refusals are no longer kept";

bool sameEngine(const std::weak_ptr<const KVeltaEngine::Impl>& a, const std::weak_ptr<const KVeltaEngine::Impl>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

bool KVeltaEngine::Impl::refuse(const std::string& why) {
    if (tRefusalsGone) return false;
    std::vector<ThreadRefusal>& entries = threadRefusals().entries;
    const std::weak_ptr<const Impl> self = weak_from_this();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&self](const ThreadRefusal& r) { return r.engine.expired() || sameEngine(r.engine, self); }),
                  entries.end());
    entries.push_back({self, why});
    return false;
}

bool KVeltaEngine::Impl::refuseRetired() {
    refuse(retiredWhy_.load());
    waitForRetirement();
    return false;
}

void KVeltaEngine::Impl::waitForRetirement() {
    if (kvelta::platform::insideCallback() || inherited_.load() || leftAtExit_.load()) return;
    std::shared_ptr<Reciever> reciever;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reciever = reciever_;
    }
    // From a thread outside every callback the close returns once the
    // camera's and the motion source's threads are joined and no frame
    // observer or result of the controller runs on another thread, also
    // when the successor's takeover began it; then the delegate, the result
    // observer and the ticks of this engine, none of which starts after its
    // retirement.
    if (reciever) reciever->close();
    deliveries_.waitForOthers();
}

std::shared_ptr<Reciever> KVeltaEngine::Impl::liveController() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_.load()) {
            if (!reciever_) refuse("the engine has no capture controller");
            return reciever_;
        }
    }
    refuseRetired();
    return nullptr;
}

bool KVeltaEngine::Impl::refuseStartWithoutFrames(const std::shared_ptr<Reciever>& reciever) {
    const std::string noFrames = reciever ? reciever->whyNoFrameCanCome() : std::string();
    if (noFrames.empty()) return false;
    beginStream(true);
    refuse(std::string(positionsErrorText(PositionsError::NoFrames)) + ": " + noFrames);
    return true;
}

void KVeltaEngine::Impl::beginStream(bool started) {
    if (!started) return;
    std::shared_ptr<Reciever> reciever;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reciever = reciever_;
    }
    // Outside the engine mutex: starting the camera takes the controller's.
    if (reciever) reciever->beginStream();
}

bool KVeltaEngine::ok() const { return error().empty(); }

std::string KVeltaEngine::error() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    // The controller's report grows while it runs (frames refused, pictures
    // skipped); the engine's own failures follow it.
    std::string report = impl_->reciever_ ? impl_->reciever_->error() : std::string();
    if (!impl_->error_.empty()) report += (report.empty() ? "" : "; ") + impl_->error_;
    return report;
}

std::string KVeltaEngine::lastError() const {
    if (tRefusalsGone) return kRefusalsGone;
    const std::weak_ptr<const Impl> self = impl_;
    for (const ThreadRefusal& r : threadRefusals().entries) {
        if (sameEngine(r.engine, self)) return r.why;
    }
    return {};
}

bool KVeltaEngine::streamEnded() const {
    auto r = controller();
    return r && r->streamEnded();
}

std::shared_ptr<Reciever> KVeltaEngine::controller() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->reciever_;
}

void KVeltaEngine::setDelegate(kveltaDelegate* delegate) {
    bool retired = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        impl_->delegate_ = delegate;
        retired = impl_->closed_.load();
    }
    // Waits for a delivery in progress on another thread, so the old
    // delegate gets nothing after this returns (from a callback it is this
    // thread's own: no wait); on a retired engine for every callback of it
    // and of its controller.
    if (retired) impl_->waitForRetirement();
    else impl_->waitForDelivery();
}

kveltaDelegate* KVeltaEngine::delegate() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->delegate_;
}

// --- Results and ticks ------------------------------------------------------------------

// Frame thread: detection restarts now when the result asks for it, before
// the next frame reaches the core (the controller lets one frame through at
// a time); then the result joins the queue, and the first one waiting
// schedules a drain on the loop.
void KVeltaEngine::Impl::qpexUpdateWith(const QPEXUpdate& update) {
    {
        // Under the engine mutex: a stop() or a successor cannot slip between
        // the decision and the restart.
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_.load()) return;
        if (restartsDetection(state_, update, frameProcessState_)) QPEXStart();
        frameProcessState_ = update.processState;
    }
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        schedule = pending_.push(update);
    }
    if (!schedule) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    loop_->post([weak] {
        if (std::shared_ptr<Impl> self = weak.lock()) self->drain();
    });
}

// Loop thread: every waiting result, oldest first.
void KVeltaEngine::Impl::drain() {
    const kvelta::platform::CallbackGate::Pass delivering = deliveries_.enter();
    std::vector<QPEXUpdate> results;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        results = pending_.take();
    }
    for (const QPEXUpdate& u : results) {
        if (closed_.load()) return;
        handleResult(u);
    }
}

void KVeltaEngine::Impl::handleResult(const QPEXUpdate& update) {
    DeliveryEffects fx;
    std::function<void(const QPEXUpdate&)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_.load()) return;
        observer = resultObserver_;
        fx = deliverResult(state_, update,
                           [] { return KVPoint_<float>(QPEXgetLeftIrisSize(), QPEXgetRightIrisSize()); });
        applyLinkPause();
    }
    if (observer) {
        try {
            observer(update);
        } catch (const std::exception& e) {
            noteDelegateFailure(std::string("the result observer threw: ") + e.what());
        } catch (...) {
            noteDelegateFailure("the result observer threw an exception");
        }
    }
    send(fx.calls);
}

// Loop thread, after the last frame's result: the controller posts the end
// behind the drain that carries that result.
void KVeltaEngine::Impl::qpexStreamEnded() {
    const std::shared_ptr<Impl> self = shared_from_this();  // the callback may destroy the engine
    const kvelta::platform::CallbackGate::Pass delivering = deliveries_.enter();
    DelegateCall ended;
    ended.kind = DelegateCall::StreamEnded;
    send({ended});
}

void KVeltaEngine::Impl::displayLinkTick() {
    const kvelta::platform::CallbackGate::Pass delivering = deliveries_.enter();
    std::vector<DelegateCall> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_.load()) return;
        calls = DisplayLinkFilter().tick(state_);
    }
    send(calls);
}

// The calls in order, each to the delegate set at that moment; none once the
// engine is closed (a callback may close it). A callback that throws is
// reported once and delivery goes on. Each call is a callback of the library
// wherever it runs: on the loop, or on the host's own thread in a manual
// display link's tick (tickDisplayLink()), where no loop task marks it.
void KVeltaEngine::Impl::send(const std::vector<DelegateCall>& calls) {
    for (const DelegateCall& c : calls) {
        kveltaDelegate* d = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_.load()) return;
            d = delegate_;
        }
        if (d == nullptr) return;
        try {
            const kvelta::platform::CallbackScope scope;
            sendDelegateCall(*d, c);
        } catch (const std::exception& e) {
            noteDelegateFailure(std::string("a delegate callback threw: ") + e.what());
        } catch (...) {
            noteDelegateFailure("a delegate callback threw an exception that is not a std::exception");
        }
    }
}

void KVeltaEngine::Impl::noteDelegateFailure(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (delegateFailed_) return;
    delegateFailed_ = true;
    error_ += (error_.empty() ? "" : "; ") + what + " (reported once; delivery goes on)";
}

// Under the engine mutex.
void KVeltaEngine::Impl::applyLinkPause() {
    if (displayLink_ && !linkGone_) displayLink_->setPaused(state_.linkPaused);
}

void KVeltaEngine::setResultObserver(std::function<void(const QPEXUpdate&)> observer) {
    bool retired = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        {
            // An observer sees every result: nothing coalesces while there is one.
            std::lock_guard<std::mutex> pending(impl_->pendingMutex_);
            impl_->pending_.keepEveryResult(static_cast<bool>(observer));
        }
        impl_->resultObserver_.swap(observer);
        retired = impl_->closed_.load();
    }
    // The previous observer's call in progress on another thread ends first
    // (on a retired engine every callback of it and of its controller); it
    // is released here, outside the lock.
    if (retired) impl_->waitForRetirement();
    else impl_->waitForDelivery();
}

long KVeltaEngine::droppedResults() const {
    std::lock_guard<std::mutex> lock(impl_->pendingMutex_);
    return impl_->pending_.dropped() + impl_->pending_.coalesced();
}

kvelta::platform::EventLoop& KVeltaEngine::loop() { return *impl_->loop_; }

bool KVeltaEngine::tickDisplayLink() {
    if (impl_->closed_.load()) return impl_->refuseRetired();
    // The tick's delegate calls may destroy this engine: nothing of it is
    // touched once the tick has run.
    return impl_->manualLink_ != nullptr && impl_->manualLink_->tick();
}

bool KVeltaEngine::displayLinkPaused() const { return !impl_->displayLink_ || impl_->displayLink_->paused(); }

// --- Lifecycle ---------------------------------------------------------------------------

bool KVeltaEngine::start(bool autoStart) {
    std::shared_ptr<Reciever> reciever;
    bool retired = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        retired = impl_->closed_.load();
        if (!retired) reciever = impl_->reciever_;
    }
    if (retired) return impl_->refuseRetired();
    if (impl_->refuseStartWithoutFrames(reciever)) return false;
    const bool started = impl_->mutate([&] {
        EngineState& s = impl_->state_;
        if (s.paused && s.current.processState == QPEXStateTracking) {
            s.paused = false;
            return;
        }
        QPEXstartFlickeringCheck();
        QPEXStart();
        s.stopPressed = false;
        s.autoStartEnabled = autoStart;
        s.paused = false;
    });
    impl_->beginStream(started);
    return started;
}

PositionsError KVeltaEngine::startWithPositions(KVRect_<float> leftEye, KVRect_<float> rightEye, float variance) {
    std::shared_ptr<Reciever> reciever;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        if (!impl_->closed_.load()) reciever = impl_->reciever_;
    }
    if (impl_->refuseStartWithoutFrames(reciever)) return PositionsError::NoFrames;
    std::unique_lock<std::mutex> lock(impl_->mutex_);
    EngineState& s = impl_->state_;
    PositionsError error = PositionsError::None;
    if (impl_->closed_.load()) {
        error = PositionsError::Stopped;
    } else if (s.paused && s.current.processState == QPEXStateTracking) {
        s.paused = false;
        return PositionsError::None;
    } else {
        // The oriented frame of the last frame (portrait orientations turn
        // it); none yet: the core's largest.
        KVSize_<int> frame;
        if (impl_->reciever_) {
            frame = impl_->reciever_->lastFrameSize();
            const int o = impl_->reciever_->orientation();
            if (o == 1 || o == 3) frame = KVSize_<int>(frame.height, frame.width);
        }
        for (const KVRect_<float>& r : {leftEye, rightEye}) {
            if (error == PositionsError::None) error = checkRect(r, frame);
        }
    }
    if (error != PositionsError::None) {
        impl_->refuse(positionsErrorText(error));
        if (error == PositionsError::Stopped) {
            lock.unlock();
            impl_->waitForRetirement();
        }
        return error;
    }
    StripsData strips;
    strips.leftStrip = truncatedRect(leftEye);
    strips.rightStrip = truncatedRect(rightEye);
    strips.eyes.referenceIrisDiameter = 0.38f * (s.mode == 3 ? rightEye.width : leftEye.width);
    QPEXStartWithStrip(strips, variance);
    s.paused = false;
    lock.unlock();
    impl_->beginStream(true);
    return PositionsError::None;
}

bool KVeltaEngine::pause() {
    return impl_->mutate([&] { impl_->state_.paused = true; });
}

bool KVeltaEngine::stop() {
    return impl_->mutate([&] {
        QPEXStop();
        impl_->state_.linkPaused = true;
        impl_->applyLinkPause();
        impl_->state_.stopPressed = true;
    });
}

bool KVeltaEngine::reset() {
    return impl_->mutate([&] {
        EngineState& s = impl_->state_;
        s.joystickX = s.joystickY = 0;
        s.cursorX = s.cursorY = 0.0f;
        s.directionsX = s.directionsY = 0;
        QPEXResult& f = s.filtered.result;
        f.hostJoystick = KVPoint_<float>();
        f.hostCursor = KVPoint_<float>();
        f.directions[0] = f.directions[1] = 0;
        QPEXresetInterpretation();
    });
}

bool KVeltaEngine::terminate() {
    auto r = impl_->liveController();
    if (r) r->terminate();
    return r != nullptr;
}

bool KVeltaEngine::startSensors() {
    auto r = impl_->liveController();
    if (!r || impl_->refuseStartWithoutFrames(r)) return false;
    r->startSensors();
    return true;
}

bool KVeltaEngine::stopSensors() {
    auto r = impl_->liveController();
    if (r) r->stopSensors();
    return r != nullptr;
}

bool KVeltaEngine::setAutoStart(bool on) {
    return impl_->mutate([&] { impl_->state_.autoStartEnabled = on; });
}

// --- Switches ------------------------------------------------------------------------------

// Records the output; for true makes the core call and starts the motion
// sensors when the feature uses them. false switches nothing on.
bool KVeltaEngine::Impl::setFeature(EngineOutput output, bool on, void (*coreInit)(), bool startsMotion) {
    std::shared_ptr<Reciever> reciever;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_.load()) {
            lock.unlock();
            return refuseRetired();
        }
        state_.typeEnabled[output] = on;
        if (on && coreInit != nullptr) coreInit();
        reciever = reciever_;
    }
    if (on && startsMotion && reciever) reciever->initializer().startSensors();
    return true;
}

bool KVeltaEngine::outputEnabled(EngineOutput output) const {
    if (output < 0 || output >= OutputCount) return false;
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->state_.typeEnabled[output];
}

bool KVeltaEngine::enableJoystick(bool on) {
    return impl_->setFeature(OutputJoystick, on, [] { QPEXInitSDKJoystick(); }, true);
}

bool KVeltaEngine::enableCursor(bool on) {
    return impl_->setFeature(OutputCursor, on, [] { QPEXInitSDKCursor(100.0f, 50.0f, 50.0f); }, true);
}

bool KVeltaEngine::enableGestures(bool on) {
    return impl_->setFeature(
        OutputGestures, on, [] { QPEXInitGestures(KVPoint_<float>(2.1f, 1.5f), 6, 1.0f, false); }, true);
}

bool KVeltaEngine::enableYesNo(bool on) {
    return impl_->setFeature(
        OutputYesNo, on, [] { QPEXInitYesNo(KVPoint_<float>(0.7f, 0.5f), 4, 100.0f, 2); }, true);
}

bool KVeltaEngine::enableDirections(bool on) {
    return impl_->setFeature(OutputDirections, on, [] { QPEXInitDirectionLevels(100.0f, 5, 50); }, true);
}

bool KVeltaEngine::enableLinearSpeed(bool on) {
    return impl_->setFeature(OutputLinearSpeed, on, [] { QPEXInitSpeed(); }, true);
}

bool KVeltaEngine::enableEstimatedIrisPosition(bool on) {
    return impl_->setFeature(OutputIrisPosition, on, [] { QPEXInitIris(); }, false);
}

bool KVeltaEngine::enableAbsolutePosition(bool on) {
    return impl_->setFeature(OutputAbsolutePosition, on, [] { QPEXInitAbsolutePosition(); }, false);
}

bool KVeltaEngine::enableDistanceBetweenEyes(bool on) {
    return impl_->setFeature(OutputEyeDistance, on, [] { QPEXInitEyeDistance(); }, false);
}

bool KVeltaEngine::enableHeadMovement(bool on) {
    return impl_->setFeature(OutputHeadMovement, on, [] { QPEXInitHeadMovement(); }, false);
}

bool KVeltaEngine::enableHeadPosition(bool on) {
    return impl_->setFeature(OutputHeadPosition, on, [] { QPEXInitHeadCenter(); }, false);
}

bool KVeltaEngine::enableBlink(bool on) { return impl_->setFeature(OutputBlink, on, nullptr, false); }

bool KVeltaEngine::enableIrisMovement(bool on) {
    return impl_->setFeature(OutputIrisMovement, on, [] { QPEXInitIris(); }, false);
}

bool KVeltaEngine::enableHeadAngle(bool on) { return impl_->setFeature(OutputHeadAngle, on, nullptr, false); }

bool KVeltaEngine::enableEyeMovementType(bool on) {
    return impl_->setFeature(
        OutputEyeMovementType, on, [] { QPEXInitEyeMovement(false, 0.03f, 0.045f, 0.03f, 0.05f, 0.03f); }, false);
}

bool KVeltaEngine::enablePointOfGaze(bool) {
    return impl_->mutate([] {});
}

// --- Sensitivities ---------------------------------------------------------------------------

bool KVeltaEngine::setCursorSensitivity(float sensitivity, float h, float v) {
    const std::string why = firstOf({positiveFinite(sensitivity, "the cursor sensitivity"),
                                     finiteArgument(h, "the cursor's horizontal start position"),
                                     finiteArgument(v, "the cursor's vertical start position")});
    if (!why.empty()) return impl_->refuse(why);
    return impl_->mutate([&] { QPEXInitSDKCursor(sensitivity, h, v); });
}

bool KVeltaEngine::setGestureSensitivity(float sensitivity, float preferenceRatio, bool allowConsecutive) {
    std::string why = firstOf({positiveFinite(sensitivity, "the gesture sensitivity"),
                               finiteArgument(preferenceRatio, "the preference ratio")});
    KVPoint_<float> range;
    if (why.empty()) {
        range = KVPoint_<float>(scaledRange(sensitivity, 2.0999999999999996), scaledRange(sensitivity, 1.5));
        why = usableRange(range, "the gesture sensitivity");
    }
    if (!why.empty()) return impl_->refuse(why);
    return impl_->mutate([&] { QPEXInitGestures(range, 6, preferenceRatio / 100.0f, allowConsecutive); });
}

bool KVeltaEngine::setYesNoSensitivity(float sensitivity, int amountOfMovements) {
    std::string why = positiveFinite(sensitivity, "the yes/no sensitivity");
    KVPoint_<float> range;
    if (why.empty()) {
        range = KVPoint_<float>(scaledRange(sensitivity, 0.7), 100.0f / sensitivity * 0.5f);
        why = usableRange(range, "the yes/no sensitivity");
    }
    if (!why.empty()) return impl_->refuse(why);
    return impl_->mutate([&] { QPEXInitYesNo(range, 4, 100.0f, amountOfMovements); });
}

bool KVeltaEngine::setDirectionsSensitivity(float sensitivity, float centerZone, int levels) {
    std::string why = firstOf({positiveFinite(sensitivity, "the directions sensitivity"),
                               finiteArgument(centerZone, "the directions centre zone")});
    // The zone is truncated to an int: it must lie inside the int range.
    if (why.empty() && !(std::fabs(centerZone) < 2147483648.0f))
        why = "the directions centre zone must lie inside the int range";
    if (why.empty() && (levels < 0 || levels > kMaxDirectionLevels))
        why = "the directions levels must lie between 0 and " + std::to_string(kMaxDirectionLevels);
    if (!why.empty()) return impl_->refuse(why);
    return impl_->mutate([&] { QPEXInitDirectionLevels(sensitivity, static_cast<int>(centerZone), levels); });
}

// --- Options --------------------------------------------------------------------------------------

bool KVeltaEngine::setStableStart(bool on) {
    return impl_->mutate([on] { QPEXSetStableStart(on); });
}
bool KVeltaEngine::setStrictEyeMovement(bool on) {
    return impl_->mutate([on] { QPEXsetStrictEyeMovement(on); });
}
bool KVeltaEngine::setNonStrictMode(bool on) {
    return impl_->mutate([on] { QPEXSetNonStrictMode(on); });
}

bool KVeltaEngine::setIrisTrackingMode(int mode) {
    return impl_->mutate([&] {
        impl_->state_.mode = mode;
        if (mode >= 0 && mode <= 3) QPEXSetTrackingStatus(static_cast<IrisTrackingMode>(mode));
    });
}

bool KVeltaEngine::setIrisRadius(float cm) {
    return impl_->mutate([cm] { QPEXsetIrisRadiusCm(cm); });
}
bool KVeltaEngine::setEyeBallRadius(float cm) {
    return impl_->mutate([cm] { QPEXsetEyeBallRadiusCm(cm); });
}
bool KVeltaEngine::setDistanceBetweenEyes(float cm) {
    return impl_->mutate([cm] { QPEXsetDistanceBetweenEyesCm(cm); });
}
bool KVeltaEngine::calibratePointOfGaze() {
    return impl_->mutate([] { QPEXCalibrateGaze(KVPoint3D_<float>(0.0f, 0.0f, 0.0f)); });
}

bool KVeltaEngine::setHighResFrame(bool on) {
    auto r = impl_->liveController();
    if (r) r->setHighResFrame(on);
    return r != nullptr;
}

bool KVeltaEngine::setRGBformat(bool on) {
    auto r = impl_->liveController();
    if (r) r->setRGBformat(on);
    return r != nullptr;
}

bool KVeltaEngine::setFrontCamera(bool on) {
    auto r = impl_->liveController();
    if (r) r->setFrontCamera(on);
    return r != nullptr;
}

// --- Getters ------------------------------------------------------------------------------------------

int KVeltaEngine::getState() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->state_.current.processState;
}

bool KVeltaEngine::getStateFlag() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->state_.stateFlag;
}

void KVeltaEngine::resetStateFlag() {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->state_.stateFlag = false;
}

int KVeltaEngine::getAlert() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->state_.alert;
}

void KVeltaEngine::resetAlerts() {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->state_.alert = 0;
}

int KVeltaEngine::getJoystickX() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return static_cast<int>(impl_->state_.filtered.result.hostJoystick.x);
}

int KVeltaEngine::getJoystickY() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return static_cast<int>(impl_->state_.filtered.result.hostJoystick.y);
}

int KVeltaEngine::getCursorX() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return static_cast<int>(impl_->state_.cursorX);
}

int KVeltaEngine::getCursorY() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return static_cast<int>(impl_->state_.cursorY);
}

int KVeltaEngine::getDirectionsX() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->state_.filtered.result.directions[0];
}

int KVeltaEngine::getDirectionsY() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->state_.filtered.result.directions[1];
}

float KVeltaEngine::getYflight() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return yFlightOf(impl_->state_.directionsY);
}

float KVeltaEngine::getAbsolutePositionX() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->state_.current.result.absolutePosition.x;
}

float KVeltaEngine::getAbsolutePositionY() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->state_.current.result.absolutePosition.y;
}

int KVeltaEngine::getHorizontalGesture() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->state_.gestureX;
}

int KVeltaEngine::getVerticalGesture() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->state_.gestureY;
}

float KVeltaEngine::getDistance() const {
    float irisSize = 0.0f;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        irisSize = impl_->state_.current.result.irisSize;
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
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->state_.current;
}

std::string KVeltaEngine::deviceType() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->deviceType_;
}

// A retired engine's frames reach nothing: refused (FrameError::Stopped),
// waiting by the rule of refuseRetired.
FrameError KVeltaEngine::processFrame(const unsigned char* frame, int width, int height) {
    auto r = impl_->liveController();
    return r ? r->processFrame(frame, width, height) : FrameError::Stopped;
}

FrameError KVeltaEngine::processFrame(const kvelta::platform::FrameView& frame) {
    auto r = impl_->liveController();
    return r ? r->processFrame(frame) : FrameError::Stopped;
}
