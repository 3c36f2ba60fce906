// Reciever: the capture controller. It sets the core up for the device it
// runs on, starts the motion sensors, runs the camera, and hands every frame
// (from the camera or pushed by the host) to the core, posting each result
// to the host's event loop.
//
// WHAT THIS OBJECT REPRESENTS
//   One controller per engine; one controller drives the core at a time.
//   Creating a controller first stops the previous one (its camera, its
//   motion sensors, its pushed frames and its result delivery) and joins its
//   threads, then takes the core over: it picks the device geometry (the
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
//   Construction, destruction and the configuration calls on the host's
//   thread. Camera frames run on the source's capture thread, pushed frames
//   on the pushing thread; one mutex lets one frame at a time through, so
//   pushes from several threads are serialised. Results are delivered on the
//   loop (or, with deliverOnFrameThread, on the frame's thread), in frame
//   order. The delegate and the frame observer run with no lock of the
//   controller held, so a callback may close the controller or destroy its
//   engine while other threads push frames (with deliverOnFrameThread the
//   delegate runs inside the frame's turn instead, see RecieverOptions).
//   setDelegate, close() and the destructor guarantee that no call of the
//   delegate set before starts after they return, and that one running on
//   another thread has returned. close() (and so the destructor) stops and
//   joins the camera and the motion source and waits for a frame in
//   progress; no frame is processed after it returns. The destructor then
//   frees the buffers. A callback may destroy its controller (through its
//   engine) also on the capture thread: the frame it was called for goes no
//   further, and the camera's thread ends when the callback returns.
//   close() may be called from any thread, a callback included, several at
//   once: no lock is held while the camera is joined. A close that finds
//   another under way (a host thread's, a newer controller's takeover)
//   waits for it to end, unless it is called from one of this controller's
//   own callbacks, which that close may be waiting for: it then returns at
//   once. A newer controller stops this one's frames and motion before it
//   sets the core up, and its camera with no lock held. From the frame
//   observer, a close (or a destruction, or a takeover) lets go of the
//   stops waiting for the observer on other threads (a delegate's pause, a
//   takeover's join), since the observer may then wait for them: they
//   return without waiting for it, and its frame goes no further.
//   The camera is paused and resumed (stopSensors, startSensors, terminate)
//   from any thread: the host's, the loop's (a delegate) or the capture
//   thread (a frame observer), several at once too. A stop from any other
//   thread returns only once the frame callback it stops has returned. A
//   stop joins the capture thread, holding no lock a callback takes (a
//   pause the observer it waits for makes meanwhile starts nothing); from
//   the capture thread it lets
//   that thread go, which takes no frame after the callback it is in
//   returns. A start made meanwhile delivers its first frame only after that
//   callback: frames reach the observer and the core once, in order, one at
//   a time.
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
    // Results go to the delegate on the frame's thread instead of through the
    // loop (a delegate that queues them for its loop itself, as the engine
    // does to bound its queue). The delegate then runs inside the frame's
    // turn, before the next frame reaches the core: it must neither push a
    // frame into this controller nor close it from there. The end of a file
    // camera still comes through the loop, after the last frame's result
    // reached the delegate.
    bool deliverOnFrameThread = false;
    // The previous controller's camera is stopped and joined by
    // finishTakeOver() instead of by the constructor: for a caller that makes
    // the controller under a lock of its own, which a callback of that camera
    // may be waiting for (the engine). Its frames and motion stop in the
    // constructor all the same.
    bool joinPreviousLater = false;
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
    // pictures of a folder skipped) or the controller is stopped for good
    // (close()); error() says what. The parts that did set up keep running
    // until close(). Any thread.
    bool ok() const { return error().empty(); }
    std::string error() const;

    // Results go to `delegate` on the loop (null: nowhere). A call of the
    // previous delegate running on another thread ends before this returns.
    void setDelegate(TrackingDelegate* delegate);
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
    int frameWidth() const { return frameWidth_.load(); }
    int frameHeight() const { return frameHeight_.load(); }
    KVSize_<int> lastFrameSize() const { return {frameWidth(), frameHeight()}; }
    long frameCount() const { return frameCount_.load(); }

    // The camera: start or stop capturing (the core and the sensors are not
    // touched). terminate() stops the camera. startSensors() also starts a
    // file or folder camera that still waits for its first start. Nothing
    // once the controller is closed. Any thread, a frame observer's or a
    // delegate's included: after stopSensors() returns no frame comes, and
    // called from the frame observer none after the observer returns.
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

    // Stops the controller for good: the camera and the motion source stop
    // (their threads joined), a frame in progress finishes, and from then on
    // no frame reaches the core through it and no result reaches the
    // delegate. Later calls answer from what was (error() says it is
    // stopped). Idempotent; the destructor calls it. From the capture thread
    // (a frame observer) that thread is let go instead of joined: it ends
    // when the observer returns.
    void close();
    // With joinPreviousLater: stops and joins the previous controller's
    // camera; called once, with no lock held that its callbacks may take.
    // Nothing otherwise.
    void finishTakeOver();
    // close() for the end of the process: a delegate or frame observer call
    // running on another thread is waited for until `deadline` only. False
    // when one still runs then: no call starts and no frame reaches the core
    // through the controller any more, but the call's thread (the camera's)
    // is left as it is.
    bool closeBy(std::chrono::steady_clock::time_point deadline);
    bool closed() const { return shutDown_.load(); }
    // From the frame observer, when the controller has been closed (or is
    // taken over) and the observer is about to wait for another thread that
    // may be stopping the camera (an engine made there waits for the
    // previous engine's delegate call): the stops waiting for this frame's
    // callback return without waiting for it, and the camera's thread ends
    // when the observer returns. Nothing on any other thread, nor before
    // the controller is closed.
    void letGoOfCaptureThread();

    // Asks the camera for 1280 x 720 (true) or 640 x 480 (352 x 288 on the
    // oldest models) (false).
    void setHighResFrame(bool high);
    bool highResFrame() const { return highResFrame_.load(); }
    // BGRA frames from now on (camera format and raw pushes).
    void setRGBformat(bool bgra);
    bool rgbFormat() const { return bgraFormat_.load(); }
    // Chooses the front camera (true) or back one; on this platform there is
    // one camera: records the choice and returns whether a camera is open.
    bool setFrontCamera(bool front);
    // Frame rate: asked of the camera and kept by the core (QPEXsetCameraFps).
    void changeFps(int fps);
    int frameRate() const { return frameDuration_.load(); }
    // The rate the frames come at: a video file's own rate (a picture
    // folder's pace), else frameRate(). What a recording's movie takes.
    double sourceFrameRate() const;
    // True for a portrait video file or folder of pictures as the camera:
    // its pictures go on turned into landscape frames, and automatic
    // orientation runs it as a device held portrait.
    bool portraitSource() const;

    // The settings the controller runs with, as given (an orientation it
    // refused reads 0); fixed once constructed.
    const kvelta::platform::HostConfig& config() const { return config_; }
    kvelta::Initializer& initializer() { return *initializer_; }
    int gyroAvailable() const { return initializer_->gyroAvailable(); }
    std::string deviceType() const { return deviceType_; }
    int deviceCode() const { return deviceCode_; }
    kvelta::platform::EventLoop& loop() { return *loop_; }
    bool externalFrames() const { return externalFrames_; }
    // The core orientation of the last frame (1..4; 0 before the first).
    int orientation() const { return orient_.load(); }
    // True once a file or folder camera has ended and the last frame's result
    // has been delivered, or from construction for one that could not be
    // opened (false for a live camera and pushed frames). A restart of the
    // camera (startSensors) clears it.
    bool streamEnded() const;

    // Called on the frame's thread with each frame that passed the checks,
    // before it goes to the core (a recorder hooks in here), with no lock of
    // the controller held: it may push frames, close the controller or
    // destroy its engine. With frames pushed from several threads at once,
    // the observer and the core may take them in different orders. Null
    // removes it; a call of the previous observer running on another thread
    // ends before this returns.
    using FrameObserver = std::function<void(const kvelta::platform::FrameView&)>;
    void setFrameObserver(FrameObserver observer);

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

private:
    struct Delivery;

    // True in a child of fork(): the controller is the parent's.
    bool inheritedByFork() const;
    // A close in two steps. Under the registry: the first close stops what
    // reaches the core (frames, motion) and every call out, and gives the
    // camera to stop; a later one gives what to wait for. Then with no lock
    // held: the camera stopped and joined (endClose), through shared
    // records only, as the controller may go meanwhile (from its own
    // capture thread).
    struct Closing;
    struct CloseWork {
        std::shared_ptr<kvelta::platform::FrameSource> source;
        std::shared_ptr<Closing> closing;
        bool began = false;
    };
    CloseWork beginClose();
    static void finishClose(const CloseWork& work);
    bool endClose(const CloseWork& work);
    void checkConfig();
    void initQPEX();
    // Makes and opens the camera; false when there is none to start.
    bool openCamera();
    void initCapture();
    void beginStreamLocked();
    void startSourceLocked();
    void addSetupError(const std::string& error);
    void noteRefusedCameraFrame(kvelta::FrameError error, int width, int height);
    void endOfStream();
    // False when the observer destroyed this controller: nothing of it may
    // be touched after.
    bool observeFrame(const kvelta::platform::FrameView& frame);
    kvelta::FrameError handleFrame(const kvelta::platform::FrameView& frame, bool pushed);
    const uint8_t* toNv12(const kvelta::platform::FrameView& frame, bool pushed);
    bool noteFrameSize(int width, int height);
    void keepHostCopy(const uint8_t* nv12, int width, int height);
    void sendFrameToQpex(const uint8_t* nv12, int width, int height, int64_t stampMs);

    kvelta::platform::HostConfig config_;
    bool externalFrames_;
    bool deliverOnFrameThread_;
    std::string deviceType_;
    int deviceCode_ = 0;
    std::shared_ptr<kvelta::platform::EventLoop> loop_;
    std::shared_ptr<Delivery> delivery_;
    std::shared_ptr<kvelta::platform::FrameSource> source_;
    // Where the source goes when the controller is closed and destroyed
    // from its own capture thread: that thread still returns through the
    // source, so the source goes with the frame callback it holds (which
    // shares this record).
    struct SourceKeeper;
    std::shared_ptr<SourceKeeper> sourceKeeper_;
    std::atomic<bool> captureLetGo_{false};
    // The capture thread whose frame callback closed the controller (none
    // until then).
    std::atomic<std::thread::id> letGoThread_{std::thread::id()};
    struct ObserverSlot;
    std::shared_ptr<ObserverSlot> observer_;
    std::shared_ptr<Closing> closing_;
    // The previous controller's close, ended by finishTakeOver().
    CloseWork takenOver_;
    std::unique_ptr<kvelta::Initializer> initializer_;

    // Starting the source and closing (any thread, or a new controller
    // taking over); never held while the source stops, which waits for the
    // capture thread's callback.
    std::mutex controlMutex_;
    // A file or folder camera waiting for its first start (written under
    // controlMutex_; read without it by cameraDelivers).
    std::atomic<bool> streamWaiting_{false};

    // Frame state (frame thread, under frameMutex_).
    std::mutex frameMutex_;
    bool stopped_ = false;
    std::vector<uint8_t> yData_;
    int previousWidth_ = 0;
    int previousHeight_ = 0;
    int64_t lastStampMs_ = -1;

    // What error() reports: set-up failures (host's thread) and camera frames
    // the core refused (capture thread).
    mutable std::mutex errorMutex_;
    std::string setupError_;
    long refusedFrames_ = 0;
    std::string firstRefusal_;

    // Host copy.
    std::mutex copyMutex_;
    std::atomic<bool> getFrameEnabled_{false};
    std::vector<uint8_t> globalFrame_;
    int copyWidth_ = 0;
    int copyHeight_ = 0;

    std::atomic<int> frameWidth_{0};
    std::atomic<int> frameHeight_{0};
    std::atomic<long> frameCount_{0};
    std::atomic<int> orient_{0};
    std::atomic<int> frameDuration_{25};
    std::atomic<bool> highResFrame_{false};
    std::atomic<bool> bgraFormat_{false};
    std::atomic<bool> frontCamera_{true};
    std::atomic<bool> shutDown_{false};
    // The process the controller was made in: in a child of fork() it is
    // the parent's, whose threads are not there.
    const int process_;
};
