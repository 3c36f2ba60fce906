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
//   One engine drives the core at a time: creating an engine retires the
//   previous one (its display link and controller stop before the new
//   controller takes the core over). A retired engine answers its getters
//   with its last values; every call that would change something is refused
//   (false, PositionsError::Stopped or FrameError::Stopped, lastError() says
//   why) and changes nothing, in it or in the core; from a thread outside
//   every callback the refusal comes once the retired engine's callbacks
//   have returned (THREAD SAFETY).
//
// END OF THE PROCESS
//   A host may exit (exit(), the end of main) without destroying its
//   engines, also from one of their callbacks: every live engine is then
//   ended as its destructor ends it (camera, motion source, display link and
//   loop threads stopped and joined; the thread that called exit() is left
//   to it) and retired; an engine made from then on is retired from the
//   start. lastError() says "the process is exiting". Every engine's frame
//   work stops before any is ended further; a callback of the host on
//   another thread is waited for a few seconds at most, after which its
//   engine is left as it is. When that happens, what may already be gone by
//   then, and why exit() from a signal handler is no way out, is said in
//   KVeltaInterface.h (END OF THE PROCESS); the engine destroyed later (by a
//   static destructor of the host) does nothing more.
//
// A CHILD OF fork()
//   The engines a child inherited are retired there ("the engine belongs to
//   the process that forked"): their threads stayed with the parent, so
//   they are never ended, joined or locked in the child, and destroying one
//   there returns at once. Every call on one, and on its controller,
//   answers at once there (getFrame() gives no frame, processFrame()
//   FrameError::Stopped). The child's first engine finds no previous one
//   and starts from a clean core.
//
// ERRORS
//   ok() / error(): the session's failures, each reported once: the set-up of
//   the controller (e.g. no camera), camera frames it lost since (refused by
//   the core, pictures of a folder left out or decoded from damaged data,
//   damage found in a video file, a video file whose data ends before its
//   index), and a delegate callback that threw (the
//   exception is caught on the loop, delivery goes on). The engine still
//   answers its operations. lastError(): why the most recent call that this
//   engine refused on the calling thread was refused (an argument out of
//   range, a retired engine); each thread reads its own, whatever other
//   threads are refused meanwhile.
//
// THREAD SAFETY
//   Every operation may be called from any thread, one of the engine's
//   callbacks included. Results and display-link ticks are handled on the
//   loop thread, one at a time and in frame order (a manual display link's
//   ticks run on the thread calling tickDisplayLink() instead, beside the
//   loop's work); the delegate and the result observer are called there,
//   with no lock of the library held (a callback may call getters and
//   switches, and may destroy the engine, also while other threads push
//   frames or read). Pushed frames run on the
//   pushing thread, camera frames on the capture thread; there, under the
//   engine mutex, each result restarts detection when it ends a track or a
//   detection (automatic start), before the next frame reaches the core. No
//   frame reaches the core twice, out of order or beside another.
//
//   Every wait follows one rule (kvelta/platform/CallbackScope.h):
//   - A call made from inside any of the library's callbacks (the delegate,
//     also on the host's thread in a tick of a manual display link, the
//     result observer, any task on the engine's loop, a frame observer, a
//     recording's block) never waits for another callback. It stops at
//     once what it stops (the camera delivers no frame after the one in
//     progress; no result or tick reaches the delegate or the result
//     observer after it returns) and leaves the rest
//     to the callbacks in progress: they finish, and what they use (the
//     engine's state, its controller's, the camera's) is freed by the last
//     of them. Destroyed inside one of its own callbacks, or inside another
//     engine's, the engine returns at once.
//   - A call from a thread outside every callback waits for every callback
//     it stops, whatever those callbacks do meanwhile (close, destroy or
//     replace the engine, or nothing): stopSensors() returns once the frame
//     callback in progress (a frame observer included) has returned; the
//     destructor once the camera and the display link are stopped and their
//     threads joined and no callback of the engine runs on another thread
//     (results still queued are dropped); a new engine once the previous
//     one's camera is stopped and joined and none of its callbacks runs;
//     setDelegate() and setResultObserver() once a call of the one they
//     replace has returned. An engine that was retired (replaced by a newer
//     one, or ending), also while the engine replacing it is still being
//     made on any thread or in any callback, stops everything: each call it
//     refuses (every call above that changes something, processFrame() and
//     tickDisplayLink() included), and setDelegate() and
//     setResultObserver() on it, returns once its controller is stopped for
//     good (camera and motion threads joined) and no callback of the engine
//     or of its controller runs on another thread. So after such a call
//     returns, what those callbacks used may be freed. The getters, and
//     resetStateFlag() and resetAlerts(), wait for nothing.
//   No two calls can wait for each other: only threads outside every
//   callback wait, and only for callbacks. Results made before a pause are
//   still handled on the loop thread after stopSensors() returns: what the
//   delegate and the result observer use must outlive the engine, or be
//   taken from it first (setDelegate(nullptr), setResultObserver({}) from a
//   thread outside every callback). A loop the host gave and runs itself
//   (runPending on a thread of its own, or a thread it started) is waited
//   for as the engine's own is: the destructor returns once a result or tick
//   being handled there has returned. An engine
//   may be made on any thread, a callback of the one it replaces included:
//   the previous engine's frames stop before the core is set up anew.
//
// WHAT THIS HEADER PULLS IN
//   The delegate, the host configuration and the standard library only. The
//   controller, the platform services and the core's records are declared
//   here, not defined: include <kvelta/Reciever.h>, <kvelta/QPEX.h> or
//   <kvelta/platform/...> where their members are used.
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
//   the capture controller                controller(): for movie recording and analytics
//   qpexUpdateWith:                       the controller's result handler (internal)
//   update (display-link tick)            the display link's tick (internal); tickDisplayLink() for
//                                         a manual link
#pragma once

#include "EngineOutput.h"
#include "FrameError.h"
#include "KVeltaDelegate.h"
#include "KveltaExport.h"
#include "platform/HostConfig.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct QPEXUpdate;
class Reciever;
namespace kvelta::platform {
class EventLoop;
class FrameSource;
class MotionSource;
struct FrameView;
}  // namespace kvelta::platform

struct KVELTA_EXPORT KVeltaEngineOptions {
    KVeltaEngineOptions();
    ~KVeltaEngineOptions();
    KVeltaEngineOptions(KVeltaEngineOptions&&) noexcept;
    KVeltaEngineOptions& operator=(KVeltaEngineOptions&&) noexcept;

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
    // A display link that ticks only when the host calls tickDisplayLink(),
    // for a host that drives the joystick, cursor and direction outputs from
    // its own render loop (false: the engine's own timer ticks it).
    bool manualDisplayLink = false;
};

namespace kvelta {

// Why startWithPositions refused its rectangles.
enum class PositionsError {
    None,
    NotFinite,   // a coordinate is not a finite number
    Empty,       // a width or height is not positive
    OutOfFrame,  // a rectangle reaches outside the frame
    Stopped,     // the engine was replaced by a newer one
    NoFrames,    // no frame can come: no camera could be opened, or the file or folder has ended
};
KVELTA_EXPORT const char* positionsErrorText(PositionsError error);

}  // namespace kvelta

class KVELTA_EXPORT KVeltaEngine {
public:
    // Camera mode (init).
    KVeltaEngine();
    explicit KVeltaEngine(KVeltaEngineOptions options);
    // Pushed frames (initWithExternalFrames:withGBRAformat:), NV12 or BGRA.
    static std::unique_ptr<KVeltaEngine> withExternalFrames(bool bgraFormat, kvelta::platform::HostConfig config = {},
                                                            std::shared_ptr<kvelta::platform::EventLoop> loop = {});
    // Camera mode with polling (initWithPullingMethod).
    static std::unique_ptr<KVeltaEngine> withPullingMethod(kvelta::platform::HostConfig config = {});
    ~KVeltaEngine();
    KVeltaEngine(const KVeltaEngine&) = delete;
    KVeltaEngine& operator=(const KVeltaEngine&) = delete;

    // The session's failures (see ERRORS above); the engine still answers
    // its operations.
    bool ok() const;
    std::string error() const;
    // Why the most recent call this engine refused on the calling thread was
    // refused ("" before any on this thread). Refusals on other threads do
    // not show here: a thread reads the reason of its own call.
    std::string lastError() const;
    // True once a video file or picture folder standing in for the camera has
    // ended and the callbacks of its last frame were sent (KVStreamEnded); a
    // file or folder that cannot give a frame (empty, unreadable, cut short)
    // has ended from construction (error() says why; the delegate hears
    // KVStreamEnded after start()).
    bool streamEnded() const;

    // No callback reaches the previous delegate after this returns; from a
    // thread outside every callback one of its calls running on another
    // thread has returned too (see THREAD SAFETY).
    void setDelegate(kveltaDelegate* delegate);
    kveltaDelegate* delegate() const;

    // The capture controller, for what works on it: movie recording
    // (MovieRecording::attachTo) and analytics (sendAnalyticsData). A retired
    // engine's controller is stopped (it takes no more frames), and so is a
    // destroyed engine's that the host still holds (its error() says so);
    // held, it keeps its memory (frame buffers, a file camera's open reader
    // with its decoder's threads) until the host lets go of it.
    std::shared_ptr<Reciever> controller() const;

    // --- Lifecycle ---
    // Each returns false (nothing done, lastError() says why) on a retired
    // engine. A video file or picture folder standing in for the camera waits
    // for the first start() or startWithPositions() (or startSensors()): its
    // first frame is the first the started core sees, however long the host
    // took to set up. start() or startSensors() after which no frame can
    // come returns false (startWithPositions(): PositionsError::NoFrames;
    // lastError() says why) and leaves the core and the camera as they were:
    // no camera could be opened, or the video file or picture folder has
    // ended (it plays once). A file or folder that could not give a frame has
    // ended all the same: the delegate hears KVStreamEnded after that start.
    bool start(bool autoStart);
    kvelta::PositionsError startWithPositions(KVRect_<float> leftEye, KVRect_<float> rightEye, float variance);
    bool pause();
    bool stop();
    bool reset();
    bool terminate();
    bool startSensors();
    bool stopSensors();
    bool setAutoStart(bool on);
    void subSessionStarted() {}
    void subSessionEnded() {}

    // --- Feature switches ---
    // true: the output is delivered (callbacks, getters, the fields of the
    // data records) and the core's part of it is switched on; those marked
    // (motion) also start the motion sensors.
    // false: the engine no longer delivers the output (no callback; its
    // fields of the data records are 0; the display-link getters keep their
    // last values). Nothing is switched on in the core and no sensor is
    // started. A core part switched on earlier keeps running: the core has
    // no switch to turn one feature off (its cost is a few arithmetic steps
    // a frame). Yes/no and linear speed have no output of their own: false
    // leaves them off entirely.
    // Each returns false (nothing done) on a retired engine.
    bool enableJoystick(bool on);               // joystick callback and getters (motion)
    bool enableCursor(bool on);                 // cursor callback and getters; resets the cursor sensitivity to 100 (motion)
    bool enableGestures(bool on);               // gesture and alert callbacks, gesture getters (motion)
    bool enableYesNo(bool on);                  // the core's yes/no recognition; no output (motion)
    bool enableDirections(bool on);             // directions callback and getters (motion)
    bool enableLinearSpeed(bool on);            // no effect in the core; no output (motion)
    bool enableEstimatedIrisPosition(bool on);  // iris positions and eye-line angle of the data record
    bool enableAbsolutePosition(bool on);       // absolute-position callback and getters
    bool enableDistanceBetweenEyes(bool on);    // the distance callback at detection
    bool enableHeadMovement(bool on);           // head movement of the data record
    bool enableHeadPosition(bool on);           // head position of the data record
    bool enableBlink(bool on);                  // the blink callback
    bool enableIrisMovement(bool on);           // iris movements of the data record
    bool enableHeadAngle(bool on);              // recorded only
    bool enableEyeMovementType(bool on);        // eye-movement type and smooth pursuit of the data record
    bool enablePointOfGaze(bool on);            // nothing
    bool outputEnabled(kvelta::EngineOutput output) const;

    // --- Sensitivities ---
    // Every argument must be a finite number and every sensitivity positive;
    // otherwise the call is refused (false, lastError() says which) and the
    // settings in force stay. Also false on a retired engine.
    // Cursor: sensitivity in percent (100: a head move of 4 x 6 cm crosses the
    // display), start position in percent of the display (the core clamps it
    // to 0..100).
    bool setCursorSensitivity(float sensitivity, float horizontalInitialPercent, float verticalInitialPercent);
    // Gestures: range (100 / sensitivity) x (2.1, 1.5) cm, axis preference
    // ratio in percent.
    bool setGestureSensitivity(float sensitivity, float preferenceRatio, bool allowConsecutive);
    // Yes/no: range (100 / sensitivity) x (0.7, 0.5) cm.
    bool setYesNoSensitivity(float sensitivity, int amountOfMovements);
    // Directions: sensitivity in percent of the joystick, centre zone in
    // joystick units (truncated; within the int range), levels from 0 to
    // kMaxDirectionLevels (the level at full joystick).
    static constexpr int kMaxDirectionLevels = 1000000;
    bool setDirectionsSensitivity(float sensitivity, float centerZone, int levels);
    void setLossSensitivity(int) {}

    // --- Options and body measures ---
    // Each returns false (nothing done) on a retired engine.
    bool setStableStart(bool on);
    bool setStrictEyeMovement(bool on);
    bool setNonStrictMode(bool on);
    bool setIrisTrackingMode(int mode);
    bool setIrisRadius(float cm);
    bool setEyeBallRadius(float cm);
    bool setDistanceBetweenEyes(float cm);
    bool calibratePointOfGaze();
    bool setHighResFrame(bool on);
    bool setRGBformat(bool on);
    bool setFrontCamera(bool on);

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
    // "v" and the library's version ("v0.1.0"): KveltaVersionString
    // (KveltaVersion.h) after a "v", as the analytics record spells it.
    static std::string getVersion();
    int getFrameWidth() const;
    int getFrameHeight() const;
    // A copy of the latest frame (NV12, width x height x 3/2 bytes; the first
    // call enables the copy). Width, height and bytes belong to one frame.
    std::vector<unsigned char> getFrame();
    std::vector<unsigned char> getFrame(int& width, int& height);
    // The latest result as delivered (the getters' source; include
    // <kvelta/QPEX.h> to read it).
    QPEXUpdate currentUpdate() const;
    std::string deviceType() const;
    // Results the host never saw: the loop never handled them (neither the
    // result observer nor the delegate heard of them), because per-frame data
    // coalesced to a newer frame's while the loop was behind (without a
    // result observer), or because more waited than the queue holds (see
    // KVeltaDelegate.h, DELIVERY). Every result of the running engine is
    // either handled on the loop or counted here.
    long droppedResults() const;

    // --- Frames ---
    // A pushed frame on the caller's thread (NV12 or BGRA as created).
    kvelta::FrameError processFrame(const unsigned char* frame, int width, int height);
    kvelta::FrameError processFrame(const kvelta::platform::FrameView& frame);

    // Called on the loop with every result, in frame order, before the
    // delegate hears of it (for a host that keeps whole records). While one
    // is set, no result coalesces with a newer one: only a loop more than the
    // queue holds behind loses results, counted by droppedResults(). An
    // empty function removes it. No call of the previous observer starts
    // after this returns; from a thread outside every callback one running
    // on another thread has returned too.
    void setResultObserver(std::function<void(const QPEXUpdate&)> observer);

    // --- The loop and the display link ---
    kvelta::platform::EventLoop& loop();
    // Manual display link: one tick now, on the calling thread; false when
    // there is none or it is paused. The delegate calls the tick makes are
    // callbacks of the library (THREAD SAFETY): a call made from one of them
    // waits for no other callback, and the engine destroyed in one returns
    // at once (this call then returns touching nothing of it); a host
    // thread's destructor or setDelegate() waits for one running on another
    // thread.
    bool tickDisplayLink();
    bool displayLinkPaused() const;

    // The engine's state; the library's own (hidden, as is every
    // instantiation of a standard template over it).
    struct KVELTA_LOCAL Impl;

private:
    std::shared_ptr<Impl> impl_;
};
