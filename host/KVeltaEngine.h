// KVeltaEngine: the object through which an application uses kvelta.
//
// WHAT THIS OBJECT REPRESENTS
//   One tracking session: it owns the capture controller (Reciever), which
//   sets the core up and runs the camera or takes pushed frames, records which
//   outputs the application wants and switches the matching features on in
//   the core, starts, pauses, stops and resets tracking, turns every frame
//   result into callbacks on the application's kveltaDelegate, smooths the
//   joystick, cursor and directions on its display link, and answers polled
//   getters.
//
//   One engine drives the core at a time: creating an engine stops the
//   previous one's display link and controller first (that engine then does
//   nothing but answer its getters with its last values).
//
// STATE
//   The controller, the event loop (its own on a thread of its own, or one
//   the host runs), the display link (camera mode), and one EngineState (the
//   enabled outputs, run flags, the latest result, the display-link filter
//   and the getter values) under the engine mutex.
//
// THREAD SAFETY
//   Every operation may be called from any thread. Results and display-link
//   ticks are handled on the loop thread, one at a time and in frame order;
//   the delegate is called there, without the engine mutex held (a callback
//   may call getters and switches). Pushed frames run on the pushing thread.
//   The destructor stops the camera and the display link, joins their
//   threads and drops the results still queued: after it returns no callback
//   reaches the delegate. Do not destroy the engine inside a callback, nor,
//   when the host runs the loop itself, while another thread runs it.
//
// Operations of the design and their methods (selector -> method):
//   init                                  KVeltaEngine() / KVeltaEngine(options) with a camera
//   initWithExternalFrames:withGBRAformat: KVeltaEngine::withExternalFrames(bgra)
//   initWithPullingMethod                 KVeltaEngine::withPullingMethod()
//   start:                                start(autoStart): detection on the next frame; while paused
//                                         during tracking it only resumes the display-link outputs
//   startWithPositions:rightEyeRectPosition:variance:
//                                         startWithPositions(left, right, variance): detection in the
//                                         given eye rectangles (oriented-frame pixels); refuses
//                                         non-finite or out-of-frame rectangles (PositionsError)
//   pause / stop / reset / terminate      pause(), stop(), reset(), terminate()
//   startSensors / stopSensors            startSensors(), stopSensors(): the camera on / off
//   setAutoStart:                         setAutoStart(on)
//   subSessionStarted / subSessionEnded   subSessionStarted(), subSessionEnded(): nothing
//   enableJoystick: ... enablePointOfGaze: enableJoystick(on) ... enablePointOfGaze(on)
//   setCursorSensitivity:HorizontalInitialPosition:VerticalInitialPosition:
//                                         setCursorSensitivity(s, h, v)
//   setGestureSensitivity:PreferenceRatio:AllowConsecutiveGestures:
//                                         setGestureSensitivity(s, ratio, allow)
//   setYesNoSensitivity:AmountOfMovements: setYesNoSensitivity(s, n)
//   setDirectionsSensitivity:CenterZone:Levels:
//                                         setDirectionsSensitivity(s, zone, levels)
//   setLossSensitivity:                   setLossSensitivity(n): nothing
//   setStableStart: ... setFrontCamera:   the same names, one argument
//   calibratePointOfGaze                  calibratePointOfGaze()
//   getState ... getFrame                 the same names
//   processFrame:withWidth:withHeight:    processFrame(frame, width, height)
//   kveltaDelegate (property)             setDelegate(delegate), delegate()
//   deviceType (property)                 deviceType()
//   qpexUpdateWith:                       the controller's result handler (internal)
//   update (display-link tick)            the display link's tick (internal); tickDisplayLink() for
//                                         a manual link
#pragma once

#include "EngineState.h"
#include "KVeltaDelegate.h"
#include "KveltaExport.h"
#include "Reciever.h"
#include "platform/DisplayLink.h"
#include "platform/EventLoop.h"
#include "platform/FrameSource.h"
#include "platform/HostConfig.h"
#include "platform/MotionSource.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct KVeltaEngineOptions {
    bool externalFrames = false;  // the host pushes frames (no camera, no display link)
    bool bgraFormat = false;      // pushed frames are BGRA
    bool pullingMethod = false;   // polling: the host reads getters; no display-link, gesture or alert callbacks
    kvelta::platform::HostConfig config;
    // Where results and ticks are handled; null: a loop of the engine's own,
    // running on its own thread.
    std::shared_ptr<kvelta::platform::EventLoop> loop;
    // Null: made from config.camera (camera mode) / config.motion.
    std::unique_ptr<kvelta::platform::FrameSource> source;
    std::unique_ptr<kvelta::platform::MotionSource> motion;
    // Tests: a display link that ticks only through tickDisplayLink().
    bool manualDisplayLink = false;
};

// Why startWithPositions refused its rectangles.
enum class PositionsError {
    None,
    NotFinite,   // a coordinate is not a finite number
    Empty,       // a width or height is not positive
    OutOfFrame,  // a rectangle reaches outside the frame
    Stopped,     // the engine was replaced by a newer one
};
KVELTA_EXPORT const char* positionsErrorText(PositionsError error);

class KVELTA_EXPORT KVeltaEngine : private TrackingDelegate {
public:
    // Camera mode (init).
    KVeltaEngine();
    explicit KVeltaEngine(KVeltaEngineOptions options);
    // Pushed frames (initWithExternalFrames:withGBRAformat:), NV12 or BGRA.
    static std::unique_ptr<KVeltaEngine> withExternalFrames(bool bgraFormat, kvelta::platform::HostConfig config = {},
                                                            std::shared_ptr<kvelta::platform::EventLoop> loop = {});
    // Camera mode with polling (initWithPullingMethod).
    static std::unique_ptr<KVeltaEngine> withPullingMethod(kvelta::platform::HostConfig config = {});
    ~KVeltaEngine() override;
    KVeltaEngine(const KVeltaEngine&) = delete;
    KVeltaEngine& operator=(const KVeltaEngine&) = delete;

    // Set-up failures of the controller (e.g. no camera) and camera frames it
    // lost since (refused by the core, pictures skipped); the engine still
    // answers its operations.
    bool ok() const;
    std::string error() const;
    // True once a video file or picture folder standing in for the camera has
    // ended and the callbacks of its last frame were sent (KVStreamEnded).
    bool streamEnded() const;

    void setDelegate(kveltaDelegate* delegate);
    kveltaDelegate* delegate() const;

    // --- Lifecycle ---
    void start(bool autoStart);
    PositionsError startWithPositions(KVRect_<float> leftEye, KVRect_<float> rightEye, float variance);
    void pause();
    void stop();
    void reset();
    void terminate();
    void startSensors();
    void stopSensors();
    void setAutoStart(bool on);
    void subSessionStarted() {}
    void subSessionEnded() {}

    // --- Feature switches ---
    void enableJoystick(bool on);
    void enableCursor(bool on);
    void enableGestures(bool on);
    void enableYesNo(bool on);
    void enableDirections(bool on);
    void enableLinearSpeed(bool on);
    void enableEstimatedIrisPosition(bool on);
    void enableAbsolutePosition(bool on);
    void enableDistanceBetweenEyes(bool on);
    void enableHeadMovement(bool on);
    void enableHeadPosition(bool on);
    void enableBlink(bool on);
    void enableIrisMovement(bool on);
    void enableHeadAngle(bool on);
    void enableEyeMovementType(bool on);
    void enablePointOfGaze(bool) {}
    bool outputEnabled(EngineOutput output) const;

    // --- Sensitivities ---
    void setCursorSensitivity(float sensitivity, float horizontalInitialPercent, float verticalInitialPercent);
    void setGestureSensitivity(float sensitivity, float preferenceRatio, bool allowConsecutive);
    void setYesNoSensitivity(float sensitivity, int amountOfMovements);
    void setDirectionsSensitivity(float sensitivity, float centerZone, int levels);
    void setLossSensitivity(int) {}

    // --- Options and body measures ---
    void setStableStart(bool on);
    void setStrictEyeMovement(bool on);
    void setNonStrictMode(bool on);
    void setIrisTrackingMode(int mode);
    void setIrisRadius(float cm);
    void setEyeBallRadius(float cm);
    void setDistanceBetweenEyes(float cm);
    void calibratePointOfGaze();
    void setHighResFrame(bool on);
    void setRGBformat(bool on);
    void setFrontCamera(bool on);

    // --- Getters ---
    int getState() const;
    bool getStateFlag() const;
    void resetStateFlag();
    int getAlert() const;
    void resetAlerts();
    int getJoystickX() const;
    int getJoystickY() const;
    int getCursorX() const;
    int getCursorY() const;
    int getDirectionsX() const;
    int getDirectionsY() const;
    float getYflight() const;  // filtered directions y / 500
    static float yFlightOf(int filteredDirectionsY) { return static_cast<float>(filteredDirectionsY) / 500.0f; }
    float getAbsolutePositionX() const;
    float getAbsolutePositionY() const;
    int getHorizontalGesture() const;
    int getVerticalGesture() const;
    // Distance of the face from the camera: f x 1.2 / iris size, f the focal
    // length in pixels; 0 while no iris size is known.
    float getDistance() const;
    static std::string getVersion();
    int getFrameWidth() const;
    int getFrameHeight() const;
    // A copy of the latest frame (NV12, width x height x 3/2 bytes; the first
    // call enables the copy). Width, height and bytes belong to one frame.
    std::vector<unsigned char> getFrame();
    std::vector<unsigned char> getFrame(int& width, int& height);
    // The latest result as delivered (the getters' source).
    QPEXUpdate currentUpdate() const;
    std::string deviceType() const;

    // --- Frames ---
    // A pushed frame on the caller's thread (NV12 or BGRA as created).
    FrameError processFrame(const unsigned char* frame, int width, int height);
    FrameError processFrame(const kvelta::platform::FrameView& frame);

    // Called on the loop with every result, before the delegate hears of it
    // (for a host that keeps whole records). An empty function removes it.
    void setResultObserver(std::function<void(const QPEXUpdate&)> observer);

    // --- The loop and the display link ---
    kvelta::platform::EventLoop& loop() { return *loop_; }
    // Manual display link: one tick now; false when there is none or it is paused.
    bool tickDisplayLink();
    bool displayLinkPaused() const;

private:
    void qpexUpdateWith(const QPEXUpdate& update) override;
    void qpexStreamEnded() override;
    void displayLinkTick();
    void send(const std::vector<DelegateCall>& calls);
    void applyLinkPause();
    void retire();
    std::shared_ptr<Reciever> controller() const;
    void setOutput(EngineOutput output, bool on);

    mutable std::mutex mutex_;  // state_, delegate_, reciever_, closed_
    EngineState state_;
    kveltaDelegate* delegate_ = nullptr;
    std::function<void(const QPEXUpdate&)> resultObserver_;
    bool closed_ = false;
    // Held while results or ticks are handled and sent: closing waits for it.
    std::recursive_mutex deliveryMutex_;

    std::shared_ptr<kvelta::platform::EventLoop> loop_;
    bool ownLoop_ = false;
    std::shared_ptr<Reciever> reciever_;
    std::unique_ptr<kvelta::platform::DisplayLinkBase> displayLink_;
    kvelta::platform::ManualDisplayLink* manualLink_ = nullptr;
    std::string error_;
    std::string deviceType_;
};
