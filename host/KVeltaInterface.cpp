// KVeltaInterface: the exported functions over one polling engine.
#include "KVeltaInterface.h"

#include "KVeltaEngine.h"
#include "KVeltaInterfaceSteps.h"
#include "ProcessExit.h"
#include "Reciever.h"
#include "TextureUpload.h"
#include "platform/CallbackScope.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* kNoSession = "no session: call _KVeltaInit first";
constexpr const char* kExiting = "the process is exiting";

// A lock that a thread may take without waiting, or until a deadline: a
// flag under a mutex held only to look at it (the C library's timed lock of
// a mutex is not seen by the thread sanitizer). Meets the standard's timed
// lockable requirements.
class Turnstile {
public:
    Turnstile() = default;
    Turnstile(const Turnstile&) = delete;
    Turnstile& operator=(const Turnstile&) = delete;

    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        free_.wait(guard, [this] { return !held_; });
        held_ = true;
    }
    bool try_lock() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (held_) return false;
        held_ = true;
        return true;
    }
    template <typename Clock, typename Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!free_.wait_until(guard, deadline, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held_ = false;
        }
        free_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
};

struct Interface {
    std::mutex mutex;
    std::shared_ptr<KVeltaEngine> engine;
    // The exported calls under way that hold a session's engine (under
    // `mutex`), and the signal of one letting go: a shutdown waits for them,
    // so that the engine ends on the shutdown's thread, never on theirs.
    int callsHolding = 0;
    std::condition_variable callLetGo;
    std::string camera = "0";
    FlightFilter flight;
    // What the set-up of the session reported ("" when it all worked).
    std::string setupError;
    // Set once by the exit hook (under `mutex`): from then on every function
    // refuses and no session is made again.
    std::atomic<bool> exiting{false};
    // _KVeltaInit and _KVeltaShutdown one at a time, so the session they
    // leave is the one made last; the exit hook waits for a set-up under way
    // (until its deadline). Held while a set-up waits for the previous
    // session's callbacks, so a call from inside a callback never waits for
    // it (CallbackScope.h): it takes it only when it is free.
    Turnstile lifecycle;
    // The shutdowns asked so far (under `mutex`): a set-up under way during
    // which one was asked (from inside a callback, which does not wait for
    // the set-up) leaves no session, as if the shutdown had come after it.
    unsigned long shutdownsAsked = 0;
    // The controllers of the sessions taken out to be ended (by a shutdown,
    // or a set-up replacing the session) and not yet gone (under `mutex`):
    // a call that does something and finds no session waits for them.
    std::vector<std::weak_ptr<Reciever>> ending;
};

Interface& iface() {
    static Interface* i = new Interface();  // outlives every static destructor that might call in
    return *i;
}

// Per thread, trivially destructible (valid while the thread lives, also
// after its thread-local objects were destroyed at exit): whether it holds
// the lifecycle lock (the exit hook does not wait for a set-up of its own
// thread: exit() from a log handler called inside it never returns to it).
thread_local bool tHoldsLifecycle = false;
thread_local bool tErrorGone = false;
// The calling thread's part of Interface::callsHolding (a call made from a
// log handler inside another call of the same thread holds it twice).
thread_local int tCallsHolding = 0;

// The calling thread's last failure (see _KVeltaLastError). Once the
// thread's thread-local objects are gone (the main thread's, when exit()
// has run their destructors) every function refuses with kExiting, a
// constant.
struct ThreadError {
    ThreadError() = default;
    ThreadError(const ThreadError&) = delete;
    ThreadError& operator=(const ThreadError&) = delete;
    ~ThreadError() { tErrorGone = true; }
    std::string text;
};

ThreadError& threadError() {
    thread_local ThreadError error;
    return error;
}

const char* lastErrorText() {
    if (tErrorGone) return kExiting;
    return threadError().text.c_str();
}

bool succeeded() {
    if (!tErrorGone) threadError().text.clear();
    return true;
}

bool failed(const std::string& why) {
    if (!tErrorGone) threadError().text = why.empty() ? std::string("failed") : why;
    return false;
}

// From a thread outside every callback: returns once the sessions being
// ended (noteEndingLocked) have their cameras stopped and joined and no
// callback of their controllers runs, closing those controllers (their
// engines' end closes them all the same). No lock is held meanwhile. At
// once from inside a callback, and from inside another exported call of
// this thread or its set-up or shutdown (a log handler's call): the end
// under way may be this thread's own.
void waitForEndingSessions() {
    if (kvelta::platform::insideCallback() || tCallsHolding > 0 || tHoldsLifecycle) return;
    std::vector<std::shared_ptr<Reciever>> controllers;
    {
        Interface& i = iface();
        std::lock_guard<std::mutex> lock(i.mutex);
        for (const std::weak_ptr<Reciever>& c : i.ending) {
            if (std::shared_ptr<Reciever> controller = c.lock()) controllers.push_back(std::move(controller));
        }
    }
    for (const std::shared_ptr<Reciever>& controller : controllers) controller->close();
}

// One exported call's hold on the session: the engine for the length of the
// call (null before _KVeltaInit, after _KVeltaShutdown and once the exit hook
// ended the session), counted so that a shutdown waits for it to let go. A
// call that does something is refused from the moment the process exits; a
// getter answers while the session is there.
class SessionCall {
public:
    SessionCall() {
        Interface& i = iface();
        std::lock_guard<std::mutex> lock(i.mutex);
        exiting_ = i.exiting.load();
        engine_ = i.engine;
        if (!engine_) return;
        ++i.callsHolding;
        ++tCallsHolding;
    }
    // Lets go of the engine before the count says so: while counted, the
    // session (or the shutdown that took it out and waits) holds the engine
    // too, so this is never the last hold. Only when nothing waits (a
    // shutdown from inside this thread's own call, or the process exiting)
    // may it be, and the engine then ends here, outside the lock.
    ~SessionCall() {
        if (!engine_) return;
        engine_.reset();
        Interface& i = iface();
        {
            std::lock_guard<std::mutex> lock(i.mutex);
            --i.callsHolding;
            --tCallsHolding;
        }
        i.callLetGo.notify_all();
    }
    SessionCall(const SessionCall&) = delete;
    SessionCall& operator=(const SessionCall&) = delete;

    KVeltaEngine* engine() const { return engine_.get(); }
    // The engine for a call that does something: null when exiting.
    KVeltaEngine* engineToChange() const { return exiting_ ? nullptr : engine_.get(); }
    // A call that does nothing: false, and why.
    bool refuse() const { return failed(exiting_ ? kExiting : kNoSession); }
    // The same for a call that would have changed the session: one that
    // finds the session being ended on another thread (or from a callback)
    // returns only once that session's camera is stopped and its callbacks
    // have returned, by the rule of waiting (waitForEndingSessions).
    bool refuseOnceEnded() const {
        if (!exiting_) waitForEndingSessions();
        return refuse();
    }

private:
    std::shared_ptr<KVeltaEngine> engine_;
    bool exiting_ = false;
};

// Holds the lifecycle lock and notes it for the exit hook. From inside a
// callback it is taken only when free (and not held by this thread already,
// as by a set-up whose log handler calls in): held() says whether it was.
class LifecycleLock {
public:
    explicit LifecycleLock(Interface& i) : lock_(i.lifecycle, std::defer_lock) {
        if (tHoldsLifecycle) return;
        if (kvelta::platform::insideCallback()) {
            if (!lock_.try_lock()) return;
        } else {
            lock_.lock();
        }
        tHoldsLifecycle = true;
    }
    ~LifecycleLock() {
        if (lock_.owns_lock()) tHoldsLifecycle = false;
    }
    LifecycleLock(const LifecycleLock&) = delete;
    LifecycleLock& operator=(const LifecycleLock&) = delete;
    bool held() const { return lock_.owns_lock(); }

private:
    std::unique_lock<Turnstile> lock_;
};

// Runs `f` (which returns whether the engine did it) on the engine when
// there is one; the result and its reason (the engine keeps the reason of a
// refusal for the thread it refused, and a retired engine's refusal waits
// for its callbacks by the rule of waiting).
template <typename F>
bool withEngine(F f) {
    const SessionCall call;
    KVeltaEngine* e = call.engineToChange();
    if (e == nullptr) return call.refuseOnceEnded();
    return f(*e) ? succeeded() : failed(e->lastError());
}

// The getter's value, or `none` without a session.
template <typename T, typename F>
T getOr(T none, F f) {
    const SessionCall call;
    const KVeltaEngine* e = call.engine();
    return e != nullptr ? f(*e) : none;
}

// Notes the controller of a session taken out to be ended, for the calls
// that find no session meanwhile (waitForEndingSessions); forgets those
// gone. Requires i.mutex held.
void noteEndingLocked(Interface& i, const std::shared_ptr<KVeltaEngine>& engine) {
    std::vector<std::weak_ptr<Reciever>>& ending = i.ending;
    ending.erase(std::remove_if(ending.begin(), ending.end(),
                                [](const std::weak_ptr<Reciever>& c) { return c.expired(); }),
                 ending.end());
    if (!engine) return;
    if (std::shared_ptr<Reciever> controller = engine->controller()) ending.push_back(controller);
}

// Takes the session out, leaving none: its engine, for the caller to let go.
// Requires i.mutex held (or no other thread, in a child of fork()).
std::shared_ptr<KVeltaEngine> takeSessionLocked(Interface& i) {
    i.flight.reset();
    i.setupError.clear();
    return std::move(i.engine);
}

// Ends the session on the calling thread: takes it out (calls from now on
// find none), waits for the calls of other threads that still hold its
// engine, then ends the engine here (its camera closed, its threads joined).
// A call of this thread's own that holds it (a log handler's shutdown inside
// an exported call) is not waited for, nor, from inside a callback
// (CallbackScope.h), any other call: the engine ends when the last call
// holding it returns. Once the process is exiting the wait stops: the exit
// hook ends every engine, this one with them.
void shutdownSession() {
    Interface& i = iface();
    std::shared_ptr<KVeltaEngine> previous;
    {
        std::unique_lock<std::mutex> lock(i.mutex);
        previous = takeSessionLocked(i);
        noteEndingLocked(i, previous);
        if (previous && !kvelta::platform::insideCallback())
            i.callLetGo.wait(lock, [&i] { return i.callsHolding == tCallsHolding || i.exiting.load(); });
    }
    previous.reset();  // stops and joins the engine's threads (by the rule of waiting)
}

}  // namespace

// --- The end of the process ------------------------------------------------------------

// The C session's part of the exit hook (ProcessExit.h): from now on every
// function refuses and no session is made again; a set-up or shutdown under
// way on another thread is waited for (one of this thread's own, from whose
// log handler exit() was called, never returns to be waited for), then the
// session is taken out. Its engine ends with every other (the engines' part
// of the hook). The threads of a session never join themselves: a log
// handler that calls exit() on one of them ends the process with its code.
std::shared_ptr<KVeltaEngine> kvelta::processexit::endSession(std::chrono::steady_clock::time_point deadline) {
    Interface& i = iface();
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        i.exiting.store(true);
    }
    // A shutdown waiting for calls under way stops waiting.
    i.callLetGo.notify_all();
    // A set-up under way that waits for a callback of this thread's (exit()
    // called from it) would hold the lock for good: it is waited for until
    // the hook's deadline only; its engine is then one of the engines,
    // ended with them (or, made after this, retired from the start).
    std::unique_lock<Turnstile> lifecycle(i.lifecycle, std::defer_lock);
    if (!tHoldsLifecycle) (void)lifecycle.try_lock_until(deadline);
    std::lock_guard<std::mutex> lock(i.mutex);
    return takeSessionLocked(i);
}

// A child of fork() has no session: the parent's (its engine, the threads
// it ran and the locks they held) is kept as it is, never ended there.
void kvelta::processexit::sessionAfterFork() {
    Interface& i = iface();
    remakeLock(i.mutex);
    remakeLock(i.lifecycle);
    remakeLock(i.callLetGo);
    // The calls under way were the parent's threads', but for this thread's.
    i.callsHolding = tCallsHolding;
    keepForever(takeSessionLocked(i));
}

namespace {

// Why a started session takes no frames.
std::string noCameraText(const std::string& setupError) {
    std::string text = "the session has no running camera";
    if (!setupError.empty()) text += ": " + setupError;
    return text;
}

}  // namespace

// --- Steps ------------------------------------------------------------------------------

namespace {

int saturatedInt(double v) {
    if (!(v > static_cast<double>(std::numeric_limits<int>::min()))) return std::numeric_limits<int>::min();
    if (!(v < static_cast<double>(std::numeric_limits<int>::max()))) return std::numeric_limits<int>::max();
    return static_cast<int>(v);
}

}  // namespace

int kveltaDirectionsY(int directionsY) {
    // In double precision: -y of the smallest int does not fit an int.
    const double y = -static_cast<double>(directionsY);
    const double scaled = y < 0 ? y * 1.8 : y * 1.4;
    return saturatedInt(scaled);
}

float FlightFilter::step(float yFlight, int directionsX) {
    float v = yFlight;
    const float dx = static_cast<float>(directionsX);
    if (directionsX > 50) {
        v = v / (std::fabs(dx - 50.0f) / 500.0f + 1.0f);
    } else if (directionsX < -50) {
        v = v / (std::fabs(dx + 50.0f) / 500.0f + 1.0f);
    } else {
        v = v / (std::fabs(dx) / 500.0f + 1.0f);
    }
    const float gain = 0.05f;
    filtered_ = filtered_ * (1.0f - gain) + v * gain;
    return filtered_;
}

// --- Exported functions ----------------------------------------------------------------

extern "C" {

const char* _KVeltaLastError(void) { return lastErrorText(); }

bool _KVeltaSetCamera(const char* camera) {
    Interface& i = iface();
    kvelta::processexit::arm();
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        if (i.exiting.load()) return failed(kExiting);
        i.camera = camera != nullptr && camera[0] != '\0' ? camera : "0";
    }
    return succeeded();
}

bool _KVeltaInit(bool) {
    Interface& i = iface();
    kvelta::processexit::arm();
    if (i.exiting.load()) return failed(kExiting);
    const LifecycleLock lifecycle(i);
    if (!lifecycle.held())
        return failed("a session is being made or shut down on another thread, and a call from inside a "
                      "callback does not wait for it");
    // The exit hook may have run while this waited.
    if (i.exiting.load()) return failed(kExiting);
    kvelta::platform::HostConfig config;
    unsigned long shutdownsBefore = 0;
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        config.camera = i.camera;
        shutdownsBefore = i.shutdownsAsked;
    }
    // The earlier engine is released (its camera and threads stop) before
    // the new one takes the core over.
    shutdownSession();
    std::shared_ptr<KVeltaEngine> made;
    try {
        made = KVeltaEngine::withPullingMethod(config);
    } catch (const std::exception& e) {
        return failed(std::string("the session could not be made: ") + e.what());
    }
    made->setHighResFrame(false);
    made->enableJoystick(true);
    const std::string error = made->error();
    std::shared_ptr<KVeltaEngine> shutDown;
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        // A shutdown asked meanwhile (from inside a callback) came after
        // this set-up: it leaves no session.
        if (i.shutdownsAsked != shutdownsBefore) {
            shutDown = std::move(made);
        } else {
            i.engine = std::move(made);
            i.setupError = error;
        }
    }
    shutDown.reset();  // ended here, outside the lock
    // Once exiting, the hook that waits for this set-up ends the session.
    return error.empty() ? succeeded() : failed(error);
}

void _KVeltaShutdown(void) {
    Interface& i = iface();
    if (i.exiting.load()) return;
    // From inside a callback, a set-up under way is not waited for: it sees
    // this shutdown and leaves no session.
    const LifecycleLock lifecycle(i);
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        ++i.shutdownsAsked;
    }
    shutdownSession();
    succeeded();
}

bool _KVeltaStart(bool autoStart) {
    const SessionCall call;
    KVeltaEngine* e = call.engineToChange();
    if (e == nullptr) return call.refuseOnceEnded();
    // A session whose camera could not be opened (or was stopped: these
    // functions cannot start it again) would never see a frame: the start
    // says so rather than leave the host waiting for a state or an end that
    // cannot come, and leaves the core as it was. The engine refuses a
    // start after the end of a file or folder itself.
    const std::shared_ptr<Reciever> r = e->controller();
    if (!r || !r->cameraDelivers()) {
        // A controller stopped for good (its engine replaced by a newer one)
        // has its close finished here: from a thread outside every callback
        // this returns once its callbacks have.
        if (r && r->closed()) r->close();
        Interface& i = iface();
        std::lock_guard<std::mutex> lock(i.mutex);
        return failed(noCameraText(i.setupError));
    }
    return e->start(autoStart) ? succeeded() : failed(e->lastError());
}
bool _KVeltaPause(void) {
    return withEngine([](KVeltaEngine& e) { return e.pause(); });
}
bool _KVeltaStop(void) {
    return withEngine([](KVeltaEngine& e) { return e.stop(); });
}
bool _KVeltaTerminate(void) {
    return withEngine([](KVeltaEngine& e) { return e.terminate(); });
}

bool _KVeltaReset(void) {
    const SessionCall call;
    KVeltaEngine* e = call.engineToChange();
    if (e == nullptr) return call.refuseOnceEnded();
    {
        Interface& i = iface();
        std::lock_guard<std::mutex> lock(i.mutex);
        i.flight.reset();
    }
    return e->reset() ? succeeded() : failed(e->lastError());
}

bool _KVeltaEnableDirections(bool on) {
    return withEngine([on](KVeltaEngine& e) { return e.enableDirections(on); });
}
bool _KVeltaEnableJoystick(bool on) {
    return withEngine([on](KVeltaEngine& e) { return e.enableJoystick(on); });
}
bool _KVeltaEnableCursor(bool on) {
    return withEngine([on](KVeltaEngine& e) { return e.enableCursor(on); });
}
bool _KVeltaSetDirections(int, bool, float, float) {
    return withEngine([](KVeltaEngine& e) { return e.setDirectionsSensitivity(90.0f, 0.0f, 500); });
}
bool _KVeltaSetCursor(float s, float h, float v) {
    return withEngine([s, h, v](KVeltaEngine& e) { return e.setCursorSensitivity(s, h, v); });
}
bool _kveltaEnableAbsolutePosition(bool, float, float) {
    return withEngine([](KVeltaEngine& e) { return e.enableAbsolutePosition(true); });
}

int _GetKVDirectionsUpdateX(void) {
    return getOr(0, [](const KVeltaEngine& e) { return e.getDirectionsX(); });
}
int _GetKVDirectionsUpdateY(void) {
    return getOr(0, [](const KVeltaEngine& e) { return kveltaDirectionsY(e.getDirectionsY()); });
}

float _GetFlightY(void) {
    const SessionCall call;
    const KVeltaEngine* e = call.engine();
    if (e == nullptr) return 0.0f;
    const float v = e->getYflight();
    const int dx = e->getDirectionsX();
    Interface& i = iface();
    std::lock_guard<std::mutex> lock(i.mutex);
    return i.flight.step(v, dx);
}

int _GetKVJoystickUpdateX(void) {
    return getOr(0, [](const KVeltaEngine& e) { return e.getJoystickX(); });
}
int _GetKVJoystickUpdateY(void) {
    return getOr(0, [](const KVeltaEngine& e) { return e.getJoystickY(); });
}
int _GetKVCursorUpdateX(void) {
    return getOr(0, [](const KVeltaEngine& e) { return e.getCursorX(); });
}
int _GetKVCursorUpdateY(void) {
    return getOr(0, [](const KVeltaEngine& e) { return e.getCursorY(); });
}
bool _GetKVStateFlag(void) {
    return getOr(false, [](const KVeltaEngine& e) { return e.getStateFlag(); });
}
void _ResetKVStateFlag(void) {
    const SessionCall call;
    if (KVeltaEngine* e = call.engineToChange()) e->resetStateFlag();
}
int _GetKVStateUpdate(void) {
    return getOr(0, [](const KVeltaEngine& e) { return e.getState(); });
}
bool _GetKVStreamEnded(void) {
    return getOr(false, [](const KVeltaEngine& e) { return e.streamEnded(); });
}
float _kveltaGetAbsolutePositionUpdateX(void) {
    return getOr(0.0f, [](const KVeltaEngine& e) { return e.getAbsolutePositionX(); });
}
float _kveltaGetAbsolutePositionUpdateY(void) {
    return getOr(0.0f, [](const KVeltaEngine& e) { return -e.getAbsolutePositionY(); });
}
float _kveltaGetAbsolutePositionZvalue(void) {
    return getOr(0.0f, [](const KVeltaEngine&) { return 8.0f; });
}
int _KveltaFrameWidth(void) {
    return getOr(0, [](const KVeltaEngine& e) { return e.getFrameWidth(); });
}
int _KveltaFrameHeight(void) {
    return getOr(0, [](const KVeltaEngine& e) { return e.getFrameHeight(); });
}

bool _KVeltaBindTexture(unsigned int texture) {
    const SessionCall call;
    KVeltaEngine* e = call.engineToChange();
    if (e == nullptr) return call.refuse();
    int w = 0, h = 0;
    const std::vector<unsigned char> frame = e->getFrame(w, h);
    const TextureUploadResult result = uploadGreyTexture(texture, frame.data(), frame.size(), w, h);
    if (result != TextureUploadResult::Uploaded) return failed(textureUploadText(result));
    return succeeded();
}

bool _KVeltaBindTextureYCbCr(unsigned int lumaTexture, unsigned int chromaTexture) {
    const SessionCall call;
    KVeltaEngine* e = call.engineToChange();
    if (e == nullptr) return call.refuse();
    int w = 0, h = 0;
    const std::vector<unsigned char> frame = e->getFrame(w, h);
    const TextureUploadResult result =
        uploadYCbCrTextures(lumaTexture, chromaTexture, frame.data(), frame.size(), w, h);
    if (result != TextureUploadResult::Uploaded) return failed(textureUploadText(result));
    return succeeded();
}

void _KveltaGameStarted(void) {}
void _KveltaGameEnded(void) {}

}  // extern "C"
