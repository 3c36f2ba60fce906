// FrameSource: where camera frames come from (the host's camera session).
//
// WHAT THIS MODULE REPRESENTS
//   A source of frames delivered one at a time to a callback on the source's
//   own capture thread. Frames are 4:2:0 bi-planar (NV12: a luma plane, then
//   a plane of interleaved Cb, Cr at half size in both directions) or 32-bit
//   BGRA, each plane with its own stride (bytes per row, padding allowed).
//
//   VideoCaptureSource reads a V4L2 camera ("/dev/videoN" or its index "N"),
//   a video file or a folder of pictures (in a person's order of their
//   names, as kvelta-track reads them: PictureFolder.h) through OpenCV.
//   A camera's frames pass a one-frame mailbox between the reading thread and
//   the delivering thread, so a slow consumer drops late frames instead of
//   queueing them; a file or folder plays at its own frame rate the same way,
//   unless it is to be processed in full (every frame delivered, none
//   dropped, as fast as the consumer takes them). A paced file or folder
//   never drops the first frame after start(): its clock starts when the
//   consumer takes that frame, however late, and later frames are due at
//   their distance in time in the file from it.
//
//   A file or folder ends: after its last frame the source calls its end
//   handler. Pictures of a folder that cannot be used (not decodable, over
//   the core's size limit of kQPEXMaxFrameSide a side, read from the header
//   before decoding where the format allows, too small, or of another size
//   than the folder's first usable picture) are left out, each keeping its
//   number and time (its place in the folder at 30 a second); what was left
//   out, and the pictures decoded from damaged data (a JPEG cut short, which
//   is delivered), is told by error() and through the log (KveltaLog.h), and so
//   is the damage FFmpeg finds in a video (damaged data between frames and
//   the time it took, frames decoded from damaged data, data ending before
//   the container's index: cut short), and a video's frames left out as over
//   the size limit (which cannot be tracked; no damage). A video file is read through
//   VideoFileReader.h: its frames are numbered as FFmpeg decodes them, also
//   after damage, and carry their own times (continuing one frame period on
//   where a file's times break). A file or folder
//   processed in full and paused (stop, then start) resumes where it
//   stopped: the frame it had read and the one in its mailbox come first. A
//   camera paused drops what it had read before the stop (stale frames): the
//   first frame after start() is read after it.
//
//   Each start() begins a run of its own (its reading and delivering
//   threads, and whether they are to stop); a stop() ends the run in
//   progress. A run's threads begin their work only once every run before
//   it has ended, so frames come once, in order, one callback at a time,
//   however close together the stops and starts come and from whichever
//   threads.
//
// THREAD SAFETY
//   open() and the requests are called from the controller's thread (one at
//   a time); start() and stop() from any thread, at the same time too, the
//   capture thread included (a callback that pauses the source); error()
//   and finished() from any thread. The callback and the end handler run on
//   the capture thread, with no lock of the source held, as callbacks of the
//   library (CallbackScope.h). stop() follows the library's one rule of
//   waiting: from a thread outside every callback it joins the run's
//   threads and returns only once the run's callback has returned, whatever
//   that callback does meanwhile (also when another stop() is joining those
//   threads); from inside a callback (the capture thread's own, or any other
//   of the library's) it waits for nothing: the run ends, nothing is
//   delivered after the callback in progress returns, and its threads end
//   by themselves. The run's own threads are told apart by a mark they
//   carry, not by their ids (which outlive them). A FrameView's planes are
//   valid only during the callback.
#pragma once

#include "../KveltaExport.h"
#include "../KveltaTypes.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvelta::platform {

enum class PixelFormat { NV12, BGRA };

// One frame, borrowed. NV12: plane[0] luma (width x height), plane[1]
// interleaved CbCr (width/2 pairs x height/2 rows). BGRA: plane[0] only
// (4 bytes a pixel). stride[i] is the byte distance between rows of plane i.
struct FrameView {
    PixelFormat format = PixelFormat::NV12;
    int width = 0;
    int height = 0;
    const uint8_t* plane[2] = {nullptr, nullptr};
    int stride[2] = {0, 0};
    int64_t timeMs = 0;  // capture time, milliseconds (monotonic clock, or the frame's time in a file)
};

// A packed NV12 view of one contiguous buffer (luma, then chroma).
KVELTA_EXPORT FrameView nv12View(const uint8_t* data, int width, int height, int64_t timeMs = 0);
// A packed BGRA view (stride 4 x width).
KVELTA_EXPORT FrameView bgraView(const uint8_t* data, int width, int height, int64_t timeMs = 0);

class KVELTA_EXPORT FrameSource {
public:
    using FrameCallback = std::function<void(const FrameView&)>;

    virtual ~FrameSource() = default;

    // Opens the device or file; false with a one-line reason in `error`.
    virtual bool open(std::string& error) = 0;
    // Starts delivering frames to `onFrame` on the capture thread (a second
    // start while running does nothing). Any thread; from a callback too,
    // after it stopped the source: the first frame then comes once that
    // callback has returned. Nothing from a callback that a stop() on a
    // thread outside every callback waits for: that stop is the later word.
    virtual void start(FrameCallback onFrame) = 0;
    // Stops the capture. Any thread, several at once. From a thread outside
    // every callback of the library (CallbackScope.h) it joins the capture
    // thread: no callback runs after it returns, and one running is waited
    // for. From inside a callback (the capture thread's own: a callback that
    // pauses, closes or destroys the controller; or another thread's, such
    // as a delegate call) it must not wait for the source's callback:
    // nothing is delivered after the callback in progress returns, and the
    // capture thread ends by itself. The controller keeps the source alive
    // until the source has let go of the callback it was given.
    virtual void stop() = 0;
    virtual bool running() const = 0;
    // Requests passed to the device where it takes them. False when not taken
    // (said once through the log, KveltaLog.h).
    virtual bool setFrameRate(int fps) = 0;
    virtual bool setResolution(int width, int height) = 0;
    // The pixel format of the frames delivered from now on.
    virtual void setFormat(PixelFormat format) = 0;
    // True for a live camera (late frames drop; also once one failed to
    // open), false for files and folders.
    virtual bool live() const { return false; }
    // True once a file or folder has delivered its last frame.
    virtual bool finished() const { return false; }
    // Called on the capture thread once a file or folder has delivered its
    // last frame (after the last frame callback returned); never for a live
    // camera, nor after stop(). Set before start(); the handler must not stop
    // the source.
    virtual void setEndHandler(std::function<void()> /*onEnd*/) {}
    // What the source lost since it opened (pictures it left out or took
    // from damaged data, the damage found in a video, a video's frames over
    // the size limit, or the end of a video whose data ends before its
    // container's index), one line; empty when nothing was lost.
    virtual std::string error() const { return {}; }
    // True when the input is upright (taller than wide) and its frames are
    // delivered turned into the camera's landscape layout (a quarter turn,
    // platform/CameraFrame.h).
    virtual bool portrait() const { return false; }
    // The rate of the input's own frames, frames a second (a video file's
    // rate, the pace of a picture folder); 0 for an input that runs at the
    // rate it is asked for (a camera, a fake).
    virtual double frameRate() const { return 0.0; }
    // The size of the frames it delivers (the camera's landscape layout, as
    // portrait() says), known once opened; 0 x 0 where the frames decide
    // (a camera whose resolution is still to be set, a fake).
    virtual KVSize_<int> frameSize() const { return {}; }
};

// A camera, a video file or a folder of pictures through cv::VideoCapture.
class KVELTA_EXPORT VideoCaptureSource : public FrameSource {
public:
    // `input`: "/dev/videoN", "N", a video file or a folder of pictures.
    // `processEveryFrame`: for a file or folder, deliver every frame (no
    // pacing, no drops); ignored for a camera. Without it the first frame
    // after each start() is still delivered (the pace counts from its take).
    explicit VideoCaptureSource(std::string input, bool processEveryFrame = false);
    ~VideoCaptureSource() override;

    bool open(std::string& error) override;
    void start(FrameCallback onFrame) override;
    void stop() override;
    bool running() const override { return running_.load(); }
    bool setFrameRate(int fps) override;
    bool setResolution(int width, int height) override;
    void setFormat(PixelFormat format) override;
    bool live() const override { return live_; }
    bool finished() const override;
    bool portrait() const override { return portrait_; }
    void setEndHandler(std::function<void()> onEnd) override;
    std::string error() const override;

    // Frames read from the input and frames dropped in the mailbox.
    long framesRead() const;
    long framesDropped() const;
    // A file's rate (30 when it states none, and for a folder) once opened;
    // 0 for a camera.
    double frameRate() const override { return live_ ? 0.0 : fps_; }
    // A file's or folder's frames once opened; 0 x 0 for a camera.
    KVSize_<int> frameSize() const override { return live_ ? KVSize_<int>() : frameSize_; }

private:
    // The implementation's records (and the library's code made for them)
    // stay out of the library's exported symbols. The record is shared with
    // the runs' threads, which may end after the source has gone.
    struct KVELTA_LOCAL Impl;
    struct KVELTA_LOCAL Run;

    std::string input_;
    bool processEveryFrame_;
    bool live_ = false;
    bool portrait_ = false;
    double fps_ = 30.0;
    KVSize_<int> frameSize_;
    std::shared_ptr<Impl> impl_;
    std::atomic<bool> running_{false};
};

}  // namespace kvelta::platform
