// MovieRecorder: writes camera frames to an MP4 movie file.
//
// WHAT THIS OBJECT REPRESENTS
//   One movie file being written: a video track (size, frame rate, and
//   whether frames are turned a quarter turn clockwise for a portrait
//   recording) is added, the recorder is prepared (the file is opened on the
//   recorder's writer thread), frames are appended, and the recording is
//   either finished (every appended frame is written, the file closed) or
//   cancelled (frames not yet written are dropped, the file closed). The
//   movie is MPEG-4 part 2 video in an MP4 container (cv::VideoWriter), which
//   OpenCV also reads back.
//
// WHAT IT KEEPS
//   The file path, the track, a bounded queue of frame copies (NV12 or BGRA,
//   packed), the writer thread and the cv::VideoWriter it owns.
//
// THREAD SAFETY
//   Every member may be called from any thread. append() copies the frame
//   (outside the lock, into reused storage) and returns; when the queue is full it waits for the writer (no frame is
//   lost), and it returns at once once the recorder is finishing, cancelled
//   or failed. The delegate's callbacks are posted to the callback loop given
//   at construction, one at a time and in order: ready (the file is open),
//   failed (opening or writing failed), finished (after finishRecording: the
//   file is complete, or `false` when writing failed). cancel() and the
//   destructor join the writer thread; no callback is posted after they
//   return. Requires: cancel() and the destructor are not called on the
//   writer thread (callbacks never run there).
#pragma once

#include "platform/EventLoop.h"
#include "platform/FrameSource.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct MovieTrack {
    int width{};        // frame size as delivered
    int height{};
    double fps = 25.0;
    bool rotateQuarterTurn{};  // portrait: frames turned 90 degrees clockwise (the movie is height x width)
};

struct MovieRecorderDelegate {
    std::function<void()> ready;
    std::function<void(const std::string& error)> failed;
    std::function<void(bool written)> finished;
};

class MovieRecorder {
public:
    static constexpr std::size_t kQueueFrames = 64;
    static constexpr std::size_t kSpareFrames = 8;  // written frames' storage kept for reuse

    MovieRecorder(std::string path, MovieRecorderDelegate delegate,
                  std::shared_ptr<kvelta::platform::EventLoop> callbackLoop);
    ~MovieRecorder();
    MovieRecorder(const MovieRecorder&) = delete;
    MovieRecorder& operator=(const MovieRecorder&) = delete;

    const std::string& path() const { return path_; }

    // Before prepareToRecord; a second track is refused (false).
    bool addVideoTrack(const MovieTrack& track);
    // Opens the file on the writer thread; then `ready` or `failed`.
    void prepareToRecord();
    // Copies the frame for the writer. False when the recorder is not
    // recording (not ready yet, finishing, cancelled, failed) or the frame
    // does not match the track (size, missing planes).
    bool append(const kvelta::platform::FrameView& frame);
    // Writes what is queued, closes the file, then `finished`.
    void finishRecording();
    // Drops what is queued, closes the file and joins the writer. The file
    // stays where it is (the owner deletes it).
    void cancel();

    // Frames written to the file so far.
    long framesWritten() const;

private:
    enum class State { Idle, Preparing, Recording, Finishing, Done, Cancelled, Failed };
    struct Frame {
        kvelta::platform::PixelFormat format{};
        std::vector<uint8_t> bytes;  // packed
    };

    void writerMain();
    void post(std::function<void()> task);

    const std::string path_;
    MovieRecorderDelegate delegate_;
    std::shared_ptr<kvelta::platform::EventLoop> callbackLoop_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Idle;
    bool hasTrack_ = false;
    MovieTrack track_;
    std::deque<Frame> queue_;
    std::size_t copying_ = 0;                 // appends copying outside the lock
    std::vector<std::vector<uint8_t>> spare_;  // storage of written frames, reused by append
    long written_ = 0;
    std::thread writer_;
};
