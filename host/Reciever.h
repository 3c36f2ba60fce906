// Reciever: the capture controller. It sets the core up for the device it
// runs on, starts the motion sensors, runs the camera, and hands every frame
// (from the camera or pushed by the host) to the core, posting each result
// to the host's event loop.
//
// WHAT THIS OBJECT REPRESENTS
//   One controller per engine; one controller drives the core at a time.
//   Creating a controller first stops the previous one (its camera, its
//   motion sensors, its pushed frames and its result delivery; from a thread
//   outside every callback it also joins its threads and waits for its
//   callbacks, see THREAD SAFETY), then takes the core over: it picks the device geometry (the
//   model table's row, or the webcam geometry of HostConfig for a device the
//   table does not know), calls QPEXInit with the frame size 1280 x 720, sets
//   the stabilizer up and starts the motion source, and, unless the host
//   pushes frames, opens the camera, asks for 1280 x 720 at 25 frames per
//   second and starts it. The constructor returns when all of that runs.
//   A video file or picture folder standing in for the camera is opened
//   (its failures reported by error()) but waits: its first frame flows
//   after beginStream() (the engine's start) or startSensors(), so that a
//   host that sets up between construction and start loses none of it.
//
//   Frames: each is checked (null data, sizes, overflow) before anything is
//   copied; a refused frame returns its FrameError and reaches nothing. A
//   camera frame is copied row by row (by each plane's stride) into the
//   controller's NV12 buffer, which grows to fit any frame; a BGRA frame
//   becomes a grey luma plane ((B + G + R) / 3) with neutral chroma (128).
//   A pushed packed NV12 frame is handed over as it lies. Pushed frames are
//   borrowed: the controller keeps no pointer to them after the call. The
//   core hears the frame size with the first frame and at every change (a
//   size it refuses drops the frame). The orientation comes from HostConfig,
//   time stamps from the source (camera: monotonic capture time; file: its
//   position) or the monotonic clock (pushed). When a result carries the
//   flicker verdict, the camera switches between 25 and 30 frames a second.
//   A camera frame the controller refuses is reported by error().
//
//   End of stream: a video file or picture folder standing in for the camera
//   ends. After the last frame's result the delegate hears
//   qpexStreamEnded() on the loop, and streamEnded() is true from then on.
//   One that cannot deliver a single frame (an empty folder, a zero-byte or
//   truncated video) has ended from the start: error() says why and
//   streamEnded() is true once the constructor returns; the delegate hears
//   qpexStreamEnded() when the stream is started, as it would after frames.
//
//   Stopped for good: close() (the destructor, the engine's destructor, or a
//   newer controller taking the core over) stops the camera and the motion
//   source and refuses pushed frames (FrameError::Stopped). A host that
//   keeps the controller after that gets answers, not frames: error() says
//   it is stopped, the camera and frame-rate calls do nothing, and no frame
//   reaches the core through it.
//
// STATE
//   The frame buffer, the host's frame copy (under its own mutex), the frame
//   counters and sizes, the frame rate, the Initializer, the frame source,
//   the event loop (shared with the engine) and the delegate.
//
// THREAD SAFETY
//   Every call from any thread, one of the controller's callbacks included,
//   by the library's one rule of waiting (platform/CallbackScope.h): a call
//   made from inside any of the library's callbacks never waits for another
//   callback, and a call from a thread outside every callback waits for
//   every callback it stops. Camera frames run on the source's capture
//   thread, pushed frames on the pushing thread; one mutex lets one frame at
//   a time through, so pushes from several threads are serialised. Results
//   are delivered on the loop, in frame order. The delegate, the frame
//   observer and the recorder run with no lock of the controller held, as
//   callbacks of the library: a callback may pause, close or destroy the
//   controller (through its engine) while other threads push frames.
//   - close() (and the destructor, and a newer controller taking the core
//     over) stops at once what reaches the core: no frame reaches it and no
//     delegate, observer or recorder call starts after it returns, on any
//     thread.
//     From a thread outside every callback it also returns only once the
//     camera and the motion source are stopped and joined and no callback of
//     the controller runs on another thread, also when another close (or a
//     takeover) began first. From inside a callback it waits for none of
//     that: the callbacks in progress finish, the camera's thread ends by
//     itself, and what they use is freed by the last of them.
//   - setDelegate, setFrameObserver and setFrameRecorder: no call of the
//     previous one starts after they return; from a thread outside every
//     callback a call of it running on another thread has also returned.
//   - stopSensors, startSensors, terminate pause and resume the camera from
//     any thread, several at once too: after stopSensors() returns the
//     camera delivers no frame after the one in progress; from a thread
//     outside every callback that frame's callback has also returned. A start made while a stopped capture thread
//     is still in its callback delivers its first frame only after that
//     callback: frames reach the observer and the core once, in order, one
//     at a time.
//   The controller's state is shared with its callbacks: one running keeps
//   what it uses alive, also when the controller has been destroyed
//   meanwhile; a delegate set with an owner (setDelegate) is kept alive by
//   that owner while a call of it runs.
//
//   A child of fork() abandons the controllers it inherited: no new
//   controller stops them, and destroying one there frees nothing of what
//   the parent's threads held (ProcessExit.h of the sources). Every call on
//   an inherited controller answers at once there, locking nothing the
//   parent's threads may have held: as a stopped controller's, but error()
//   and whyNoFrameCanCome() say it belongs to the process that forked,
//   getFrame() gives no bytes, and the camera calls and setters do nothing.
#pragma once

#include "FrameError.h"
#include "Initializer.h"
#include "KveltaExport.h"
#include "QPEX.h"
#include "platform/EventLoop.h"
#include "platform/FrameSource.h"
#include "platform/HostConfig.h"
#include "platform/MotionSource.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The engine: receives every frame's result on the event loop.
class KVELTA_EXPORT TrackingDelegate {
public:
    virtual ~TrackingDelegate() = default;
    virtual void qpexUpdateWith(const QPEXUpdate& update) = 0;
    // A file or folder camera delivered its last frame; sent on the loop
    // after that frame's result. Optional.
    virtual void qpexStreamEnded() {}
};

struct RecieverOptions {
    bool externalFrames = false;  // the host pushes frames; no camera
    bool bgraFormat = false;      // frames are BGRA (camera format; raw pushes)
    kvelta::platform::HostConfig config;
    // Where results are posted; null: a loop of the controller's own,
    // running on its own thread.
    std::shared_ptr<kvelta::platform::EventLoop> loop;
    // Null: made from config.camera (camera mode only).
    std::unique_ptr<kvelta::platform::FrameSource> source;
    // Null: made from config.motion.
    std::unique_ptr<kvelta::platform::MotionSource> motion;
};

class KVELTA_EXPORT Reciever {
public:
    explicit Reciever(RecieverOptions options);
    ~Reciever();
    Reciever(const Reciever&) = delete;
    Reciever& operator=(const Reciever&) = delete;

    // False when part of the set-up failed (the core refused the geometry,
    // no camera, an unusable motion setting, a configuration value out of its
    // range), camera frames were lost since (frames the core cannot take,
    // pictures of a folder left out or damaged) or the controller is stopped
    // for good (close()); error() says what. The parts that did set up keep running
    // until close(). Any thread.
    bool ok() const { return error().empty(); }
    std::string error() const;

    // Results go to `delegate` on the loop (null: nowhere). No call of the
    // previous delegate starts after this returns; from a thread outside
    // every callback one running on another thread has returned too. With
    // `owner`, the delegate is held by it while a call of it runs (the
    // delegate may then go as its host lets go of it, also from a callback,
    // while a call runs on another thread).
    void setDelegate(TrackingDelegate* delegate);
    void setDelegate(TrackingDelegate* delegate, std::shared_ptr<void> owner);
    TrackingDelegate* delegate() const;

    // A frame pushed by the host, on the caller's thread: packed NV12
    // (width x height x 3/2 bytes), or packed BGRA (width x height x 4) when
    // the format is BGRA. Borrowed: read during the call only.
    kvelta::FrameError processFrame(const unsigned char* frame, int width, int height);
    // The same for a frame with its own format and strides.
    kvelta::FrameError processFrame(const kvelta::platform::FrameView& frame);

    // A copy of the latest frame handed to the core (NV12, width x height x
    // 3/2 bytes). The first call enables the copy, so it has content from the
    // next frame on (zeros until then).
    std::vector<unsigned char> getFrame();
    int frameWidth() const;
    int frameHeight() const;
    KVSize_<int> lastFrameSize() const { return {frameWidth(), frameHeight()}; }
    long frameCount() const;

    // The camera: start or stop capturing (the core and the sensors are not
    // touched). terminate() stops the camera. startSensors() also starts a
    // file or folder camera that still waits for its first start. Nothing
    // once the controller is closed. Any thread, a frame observer's or a
    // delegate's included: after stopSensors() returns the camera delivers
    // no frame after the one in progress. From a thread outside every
    // callback that one's callback has returned too; from the frame observer
    // none comes after the observer returns; from another callback (a
    // delegate on the loop) the frame in progress may still reach the
    // observer and the core.
    void startSensors();
    void stopSensors();
    void terminate() { stopSensors(); }
    bool cameraRunning() const;
    // True while camera frames come without another startSensors(): the
    // camera runs, or a video file or picture folder waits for its first
    // start (beginStream). False for pushed frames, no camera, a camera the
    // host stopped, a closed controller.
    bool cameraDelivers() const;
    // Why no frame can come through this controller any more; "" while one
    // can (the host pushes frames, the camera runs, was stopped by the host
    // or waits for its first start). Otherwise: no camera could be opened
    // (with error()'s reason), the video file or picture folder has ended
    // (it plays once: no frame comes again), or the controller is closed.
    std::string whyNoFrameCanCome() const;
    // Starts a video file or picture folder camera that waits for its first
    // start (the engine's start() calls it); nothing for a live camera, pushed
    // frames, a camera started before (a camera the host stopped stays
    // stopped) or a closed controller.
    void beginStream();

    // Stops the controller for good: the camera and the motion source stop,
    // a frame in progress finishes, and from then on no frame reaches the
    // core through it and no result reaches the delegate. Later calls answer
    // from what was (error() says it is stopped). Idempotent; the destructor
    // calls it. Waits as THREAD SAFETY says: from a thread outside every
    // callback it returns once the camera's and the motion source's threads
    // are joined and no callback of the controller runs on another thread.
    void close();
    // close() for the end of the process: a delegate or frame observer call
    // running on another thread is waited for until `deadline` only. False
    // when one still runs then: no call starts and no frame reaches the core
    // through the controller any more, but the call's thread (the camera's)
    // is left as it is.
    bool closeBy(std::chrono::steady_clock::time_point deadline);
    bool closed() const;

    // Asks the camera for 1280 x 720 (true) or 640 x 480 (352 x 288 on the
    // oldest models) (false).
    void setHighResFrame(bool high);
    bool highResFrame() const;
    // BGRA frames from now on (camera format and raw pushes).
    void setRGBformat(bool bgra);
    bool rgbFormat() const;
    // Chooses the front camera (true) or back one; on this platform there is
    // one camera: records the choice and returns whether a camera is open.
    bool setFrontCamera(bool front);
    // Frame rate: asked of the camera and kept by the core (QPEXsetCameraFps).
    void changeFps(int fps);
    int frameRate() const;
    // The rate the frames come at: a video file's own rate (a picture
    // folder's pace), else frameRate(). What a recording's movie takes.
    double sourceFrameRate() const;
    // True for a portrait video file or folder of pictures as the camera:
    // its pictures go on turned into landscape frames, and automatic
    // orientation runs it as a device held portrait.
    bool portraitSource() const;

    // The settings the controller runs with, as given (an orientation it
    // refused reads 0); fixed once constructed.
    const kvelta::platform::HostConfig& config() const;
    kvelta::Initializer& initializer();
    int gyroAvailable() const;
    std::string deviceType() const;
    int deviceCode() const;
    kvelta::platform::EventLoop& loop();
    bool externalFrames() const;
    // The core orientation of the last frame (1..4; 0 before the first).
    int orientation() const;
    // True once a file or folder camera has ended and the last frame's result
    // has been delivered, or from construction for one that could not be
    // opened (false for a live camera and pushed frames). A restart of the
    // camera (startSensors) clears it.
    bool streamEnded() const;

    // Called on the frame's thread with each frame that passed the checks,
    // before it goes to the core, with no lock of the controller held, as a
    // callback of the library: it may push frames, close the controller or
    // destroy its engine. With frames pushed from several threads at once,
    // the observer and the core may take them in different orders. Null
    // removes it; no call of the previous observer starts after this
    // returns, and from a thread outside every callback one running on
    // another thread has returned too. A movie recording does not take this
    // place (setFrameRecorder): the host's observer and a recording attached
    // to the controller both get every frame, whichever was set first.
    using FrameObserver = std::function<void(const kvelta::platform::FrameView&)>;
    void setFrameObserver(FrameObserver observer);

    // What a recording reads of the source with each frame: the rate its
    // frames come at (sourceFrameRate()) and whether it is portrait
    // (portraitSource()), as they are when the frame is handed on.
    struct SourceFacts {
        double frameRate = 25.0;
        bool portrait = false;
    };
    // The movie recording's place (MovieRecording::attachTo sets it): a
    // consumer of the frames of its own, beside the frame observer. Each
    // frame the observer gets goes to it right after the observer's call, on
    // the same thread, with the source's facts, as a callback of the library
    // (what the frame observer may do, it may do); none goes once the
    // observer's call has closed the controller. Setting the frame observer
    // leaves it as it is, and setting it leaves the frame observer as it is.
    // One at a time: a later call replaces it (a recording attached later
    // takes the frames from then on). Null removes it; it waits as
    // setFrameObserver does.
    using FrameRecorder = std::function<void(const kvelta::platform::FrameView&, const SourceFacts&)>;
    void setFrameRecorder(FrameRecorder recorder);

    // The core orientation of a device orientation (the platform's
    // numbering: 1 portrait, 2 upside down, 3 landscape left, 4 landscape
    // right, 5 face up, 6 face down): 1 -> 1, 2 -> 3, 3 -> 2, 4 -> 4, others 1.
    static int coreOrientation(int deviceOrientation);
    // The device orientation a HostConfig setting gives for a frame: the
    // setting, or for 0 by the frame's shape (4 landscape, 1 portrait).
    static int deviceOrientationFor(int setting, bool portraitFrame);
    // The grey value of one BGRA pixel: (b + g + r) / 3, integer division.
    static uint8_t greyOf(uint8_t b, uint8_t g, uint8_t r) {
        return static_cast<uint8_t>((static_cast<int>(b) + g + r) / 3);
    }
    // Checks a frame before anything reads it.
    static kvelta::FrameError validateFrame(const kvelta::platform::FrameView& frame);

    // The controller's state, shared with its callbacks and the threads
    // that run them.
    struct KVELTA_LOCAL Impl;

private:
    std::shared_ptr<Impl> impl_;
};
