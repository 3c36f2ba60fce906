// MovieRecorder: writes camera frames to an MP4 movie file.
//
// WHAT THIS OBJECT REPRESENTS
//   One movie file being written: a video track (size, frame rate, and
//   whether frames are turned a quarter turn clockwise for a portrait
//   recording) is added, the recorder is prepared (the file is opened on the
//   recorder's writer thread), frames are appended, and the recording is
//   either finished (every appended frame is written, the file closed) or
//   cancelled (frames not yet written are dropped, the file closed). Frames
//   of another size than the track's are scaled to it. The movie is written
//   through a platform MovieWriter (by default MPEG-4 part 2 video in an MP4
//   container, read back once finished); every write and the finished file
//   are checked, so `finished(true)` means the file holds every frame
//   appended.
//
// WHAT IT KEEPS
//   The file path, the track, a bounded queue of frame copies (NV12 or BGRA,
//   packed, each with its size), the writer thread and the MovieWriter it
//   owns.
//
// THREAD SAFETY
//   Every member may be called from any thread. append() copies the frame
//   (outside the lock, into reused storage) and returns; when the queue is full it waits for the writer (no frame is
//   lost), and it returns at once once the recorder is finishing, cancelled
//   or failed. The delegate's callbacks are posted to the callback loop given
//   at construction, one at a time and in order: ready (the file is open),
//   failed (opening, a write or the finished file failed; with the reason),
//   finished (after finishRecording: the file is complete, or `false` when it
//   is not). cancel() and the
//   destructor join the writer thread; no callback is posted after they
//   return. Requires: cancel() and the destructor are not called on the
//   writer thread (callbacks never run there).
#pragma once

#include "platform/EventLoop.h"
#include "platform/FrameSource.h"
#include "platform/MovieWriter.h"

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

    // `writerFactory` makes the movie writer (empty: an OpenCvMovieWriter).
    MovieRecorder(std::string path, MovieRecorderDelegate delegate,
                  std::shared_ptr<kvelta::platform::EventLoop> callbackLoop,
                  kvelta::platform::MovieWriterFactory writerFactory = {});
    ~MovieRecorder();
    MovieRecorder(const MovieRecorder&) = delete;
    MovieRecorder& operator=(const MovieRecorder&) = delete;

    const std::string& path() const { return path_; }

    // Before prepareToRecord; a second track, odd sides or sides over 8192,
    // or more than 1000 frames a second are refused (false; prepareToRecord
    // then reports why through `failed`). A frame rate that is not positive
    // becomes 25.
    bool addVideoTrack(const MovieTrack& track);
    // Opens the file on the writer thread; then `ready` or `failed`.
    void prepareToRecord();
    // Whether a frame can be recorded at all: its planes are there, its
    // sides positive (and even for NV12), its strides cover a row.
    static bool canRecord(const kvelta::platform::FrameView& frame);
    // Copies the frame for the writer (a frame of another size than the
    // track's is scaled to it). False when the recorder is not recording (not
    // ready yet, finishing, cancelled, failed) or the frame cannot be
    // recorded (canRecord).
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
        int width{};
        int height{};
        std::vector<uint8_t> bytes;  // packed
    };

    void writerMain();
    bool writeQueued(kvelta::platform::MovieWriter& writer, std::string& error);
    void post(std::function<void()> task);
    void failLocked(const std::string& error);

    const std::string path_;
    MovieRecorderDelegate delegate_;
    std::shared_ptr<kvelta::platform::EventLoop> callbackLoop_;
    kvelta::platform::MovieWriterFactory writerFactory_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Idle;
    bool hasTrack_ = false;
    std::string trackError_;  // why addVideoTrack refused the track
    MovieTrack track_;
    std::deque<Frame> queue_;
    std::size_t copying_ = 0;                 // appends copying outside the lock
    std::vector<std::vector<uint8_t>> spare_;  // storage of written frames, reused by append
    long written_ = 0;
    std::thread writer_;
};
