// KVeltaInterface: the exported functions over one polling engine.
#include "KVeltaInterface.h"

#include "KVeltaEngine.h"
#include "KVeltaInterfaceSteps.h"
#include "TextureUpload.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct Interface {
    std::mutex mutex;
    std::shared_ptr<KVeltaEngine> engine;
    std::string camera = "0";
    FlightFilter flight;
};

Interface& iface() {
    static Interface* i = new Interface();  // outlives every static destructor that might call in
    return *i;
}

std::shared_ptr<KVeltaEngine> engine() {
    Interface& i = iface();
    std::lock_guard<std::mutex> lock(i.mutex);
    return i.engine;
}

// Runs `f` on the engine when there is one.
template <typename F>
void withEngine(F f) {
    if (auto e = engine()) f(*e);
}

// The getter's value, or `none` before _KVeltaInit.
template <typename T, typename F>
T getOr(T none, F f) {
    auto e = engine();
    return e ? f(*e) : none;
}

}  // namespace

// --- Steps ------------------------------------------------------------------------------

int kveltaDirectionsY(int directionsY) {
    const int y = -directionsY;
    const double scaled = y < 0 ? y * 1.8 : y * 1.4;
    return static_cast<int>(scaled);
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

void _KVeltaSetCamera(const char* camera) {
    Interface& i = iface();
    std::lock_guard<std::mutex> lock(i.mutex);
    i.camera = camera != nullptr && camera[0] != '\0' ? camera : "0";
}

void _KVeltaInit(bool) {
    Interface& i = iface();
    std::shared_ptr<KVeltaEngine> previous;
    kvelta::platform::HostConfig config;
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        previous = std::move(i.engine);
        config.camera = i.camera;
    }
    // The earlier engine is released (its camera and threads stop) before
    // the new one takes the core over.
    previous.reset();
    std::shared_ptr<KVeltaEngine> made = KVeltaEngine::withPullingMethod(config);
    made->setHighResFrame(false);
    made->enableJoystick(true);
    std::lock_guard<std::mutex> lock(i.mutex);
    i.engine = std::move(made);
}

void _KVeltaShutdown(void) {
    Interface& i = iface();
    std::shared_ptr<KVeltaEngine> previous;
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        previous = std::move(i.engine);
        i.flight.reset();
    }
}

void _KVeltaStart(bool autoStart) {
    withEngine([autoStart](KVeltaEngine& e) { e.start(autoStart); });
}
void _KVeltaPause(void) {
    withEngine([](KVeltaEngine& e) { e.pause(); });
}
void _KVeltaStop(void) {
    withEngine([](KVeltaEngine& e) { e.stop(); });
}
void _KVeltaTerminate(void) {
    withEngine([](KVeltaEngine& e) { e.terminate(); });
}

void _KVeltaReset(void) {
    Interface& i = iface();
    std::shared_ptr<KVeltaEngine> e;
    {
        std::lock_guard<std::mutex> lock(i.mutex);
        e = i.engine;
        if (e) i.flight.reset();
    }
    if (e) e->reset();
}

void _KVeltaEnableDirections(bool on) {
    withEngine([on](KVeltaEngine& e) { e.enableDirections(on); });
}
void _KVeltaEnableJoystick(bool on) {
    withEngine([on](KVeltaEngine& e) { e.enableJoystick(on); });
}
void _KVeltaEnableCursor(bool on) {
    withEngine([on](KVeltaEngine& e) { e.enableCursor(on); });
}
void _KVeltaSetDirections(int, bool, float, float) {
    withEngine([](KVeltaEngine& e) { e.setDirectionsSensitivity(90.0f, 0.0f, 500); });
}
void _KVeltaSetCursor(float s, float h, float v) {
    withEngine([s, h, v](KVeltaEngine& e) { e.setCursorSensitivity(s, h, v); });
}
void _kveltaEnableAbsolutePosition(bool, float, float) {
    withEngine([](KVeltaEngine& e) { e.enableAbsolutePosition(true); });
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
    withEngine([](KVeltaEngine& e) { e.resetStateFlag(); });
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

void _KVeltaBindTexture(unsigned int texture) {
    withEngine([texture](KVeltaEngine& e) {
        int w = 0, h = 0;
        const std::vector<unsigned char> frame = e.getFrame(w, h);
        uploadGreyTexture(texture, frame.data(), frame.size(), w, h);
    });
}

void _KVeltaBindTextureYCbCr(unsigned int lumaTexture, unsigned int chromaTexture) {
    withEngine([lumaTexture, chromaTexture](KVeltaEngine& e) {
        int w = 0, h = 0;
        const std::vector<unsigned char> frame = e.getFrame(w, h);
        uploadYCbCrTextures(lumaTexture, chromaTexture, frame.data(), frame.size(), w, h);
    });
}

void _KveltaGameStarted(void) {}
void _KveltaGameEnded(void) {}

}  // extern "C"
