// KVeltaInterface: the exported functions over one polling engine.
#include "KVeltaInterface.h"

#include "KVeltaEngine.h"
#include "KVeltaInterfaceSteps.h"
#include "TextureUpload.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct Interface {
    std::mutex mutex;
    std::shared_ptr<KVeltaEngine> engine;
    std::string camera = "0";
    FlightFilter flight;
    // _KVeltaInit and _KVeltaShutdown one at a time, so the session they
    // leave is the one made last.
    std::mutex lifecycle;
    bool exitHookRegistered = false;  // under lifecycle
};

Interface& iface() {
    static Interface* i = new Interface();  // outlives every static destructor that might call in
    return *i;
}

constexpr const char* kNoSession = "no session: call _KVeltaInit first";

// The calling thread's last failure (see _KVeltaLastError).
std::string& lastError() {
    thread_local std::string text;
    return text;
}

bool succeeded() {
    lastError().clear();
    return true;
}

bool failed(const std::string& why) {
    lastError() = why.empty() ? std::string("failed") : why;
    return false;
}

std::shared_ptr<KVeltaEngine> engine() {
    Interface& i = iface();
    std::lock_guard<std::mutex> lock(i.mutex);
    return i.engine;
}

// Runs `f` (which returns whether the engine did it) on the engine when
// there is one; the result and its reason.
template <typename F>
bool withEngine(F f) {
    std::shared_ptr<KVeltaEngine> e = engine();
    if (!e) return failed(kNoSession);
    return f(*e) ? succeeded() : failed(e->lastError());
}

// The getter's value, or `none` before _KVeltaInit.
template <typename T, typename F>
T getOr(T none, F f) {
    auto e = engine();
    return e ? f(*e) : none;
}

// Ends the session. Under the lifecycle lock.
void shutdownSession() {
    Interface& i = iface();
    std::shared_ptr<KVeltaEngine> previous;
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        previous = std::move(i.engine);
        i.flight.reset();
    }
    previous.reset();  // stops and joins the engine's threads
}

// At exit: a host that did not shut the session down still gets its threads
// stopped before what they use is torn down. Two hooks, the first to run
// wins (the second finds no session):
// - A thread-local guard of the main thread: exit() runs the destructors of
//   the exiting thread's thread-local objects before any atexit handler or
//   static destructor, so the threads stop while everything they use (the
//   core's and OpenCV's lazily made statics too) still exists.
// - An atexit handler (also run when the library is unloaded): for an exit
//   from another thread, or a session made on another thread.
void shutdownAtExit() {
    Interface& i = iface();
    std::lock_guard<std::mutex> lifecycle(i.lifecycle);
    shutdownSession();
}

struct MainThreadExitGuard {
    MainThreadExitGuard() = default;
    MainThreadExitGuard(const MainThreadExitGuard&) = delete;
    MainThreadExitGuard& operator=(const MainThreadExitGuard&) = delete;
    ~MainThreadExitGuard() { shutdownAtExit(); }
    void arm() {}
};

bool onMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// Under the lifecycle lock.
void armExitHooks(Interface& i) {
    // The main thread's guard ends only when the process exits (or the main
    // thread leaves by pthread_exit): a guard of any other thread would end
    // the session when that thread ends.
    if (onMainThread()) {
        thread_local MainThreadExitGuard guard;
        guard.arm();
    }
    if (!i.exitHookRegistered) i.exitHookRegistered = std::atexit(shutdownAtExit) == 0;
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

const char* _KVeltaLastError(void) { return lastError().c_str(); }

bool _KVeltaSetCamera(const char* camera) {
    Interface& i = iface();
    std::lock_guard<std::mutex> lock(i.mutex);
    i.camera = camera != nullptr && camera[0] != '\0' ? camera : "0";
    return succeeded();
}

bool _KVeltaInit(bool) {
    Interface& i = iface();
    std::lock_guard<std::mutex> lifecycle(i.lifecycle);
    kvelta::platform::HostConfig config;
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        config.camera = i.camera;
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
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        i.engine = std::move(made);
    }
    armExitHooks(i);
    return error.empty() ? succeeded() : failed(error);
}

void _KVeltaShutdown(void) {
    Interface& i = iface();
    std::lock_guard<std::mutex> lifecycle(i.lifecycle);
    shutdownSession();
    lastError().clear();
}

bool _KVeltaStart(bool autoStart) {
    return withEngine([autoStart](KVeltaEngine& e) { return e.start(autoStart); });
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
    Interface& i = iface();
    std::shared_ptr<KVeltaEngine> e;
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        e = i.engine;
        if (e) i.flight.reset();
    }
    if (!e) return failed(kNoSession);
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
    Interface& i = iface();
    std::shared_ptr<KVeltaEngine> e = engine();
    if (!e) return 0.0f;
    const float v = e->getYflight();
    const int dx = e->getDirectionsX();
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
    if (auto e = engine()) e->resetStateFlag();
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
    std::shared_ptr<KVeltaEngine> e = engine();
    if (!e) return failed(kNoSession);
    int w = 0, h = 0;
    const std::vector<unsigned char> frame = e->getFrame(w, h);
    if (!uploadGreyTexture(texture, frame.data(), frame.size(), w, h)) return failed("no frame to upload yet");
    return succeeded();
}

bool _KVeltaBindTextureYCbCr(unsigned int lumaTexture, unsigned int chromaTexture) {
    std::shared_ptr<KVeltaEngine> e = engine();
    if (!e) return failed(kNoSession);
    int w = 0, h = 0;
    const std::vector<unsigned char> frame = e->getFrame(w, h);
    if (!uploadYCbCrTextures(lumaTexture, chromaTexture, frame.data(), frame.size(), w, h))
        return failed("no frame to upload yet");
    return succeeded();
}

void _KveltaGameStarted(void) {}
void _KveltaGameEnded(void) {}

}  // extern "C"
