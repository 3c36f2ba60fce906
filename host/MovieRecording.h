// MovieRecording: the capture controller's movie recording.
//
// WHAT THIS OBJECT REPRESENTS
//   Records the frames the controller hands to the core into a movie while
//   tracking goes on. The host asks with startRecording; the next frame makes
//   a MovieRecorder for a temporary file in the system's temporary folder
//   (a unique name), and once the recorder is ready every frame is appended
//   and the started block hears YES. saveRecording finishes the movie and
//   moves it to a unique name in the "video" folder of the export folder
//   (created when missing); the temporary file is deleted only after the move
//   succeeded, and the save block hears whether the movie arrived.
//   cancelRecording drops the recording and its temporary file. A recording
//   made while the device is held portrait (the HostConfig orientation, or a
//   portrait frame in automatic mode) is turned a quarter turn clockwise.
//
// WHAT IT KEEPS
//   The request and recording flags, the recorder, the temporary path, the
//   first frame's size, the frames appended, the two blocks, the path of the
//   last saved movie.
//
// THREAD SAFETY
//   startRecording, saveRecording and cancelRecording on any thread (the
//   host's). recordVideoIfRequested runs on the frame thread (through the
//   controller's frame observer, see attachTo). The recorder's callbacks run
//   on a callback thread of this object. One mutex guards the fields; frames
//   are appended outside it, so a cancel never waits for the frame thread and
//   never frees a recorder a frame is being appended to. The blocks are
//   posted to the host's loop (or called on the thread of the event when no
//   loop is given), never under a lock. The destructor cancels a recording in
//   progress and joins its threads; no block is posted after it returns.
#pragma once

#include "KveltaTypes.h"
#include "KveltaExport.h"
#include "platform/EventLoop.h"
#include "platform/FrameSource.h"
#include "platform/HostConfig.h"

#include <functional>
#include <memory>
#include <string>

class Reciever;

struct MovieRecordingOptions {
    // Saved movies go to <exportFolder>/video/.
    std::string exportFolder = kvelta::platform::HostConfig::defaultExportFolder();
    // Temporary movies; empty: the system's temporary folder ($TMPDIR, /tmp).
    std::string temporaryFolder;
    // The HostConfig orientation (0 automatic: by the frame's shape).
    int orientationSetting{};
    // Where the host's blocks run; null: on the thread of the event.
    std::shared_ptr<kvelta::platform::EventLoop> loop;
};

class KVELTA_EXPORT MovieRecording {
public:
    using Block = std::function<void(bool)>;

    explicit MovieRecording(MovieRecordingOptions options);
    ~MovieRecording();
    MovieRecording(const MovieRecording&) = delete;
    MovieRecording& operator=(const MovieRecording&) = delete;

    // Makes this the controller's frame observer (replacing any other). The
    // observer holds this object weakly: destroying it first is safe.
    void attachTo(Reciever& controller);

    // Not recording: asks for a recording with the next frame; `started`
    // hears YES with the first appended frame, NO when the recorder failed
    // (an earlier block not yet called is dropped). Recording: the block kept
    // from the start hears YES again; `started` is not kept.
    void startRecording(Block started);
    // Finishes the movie and saves it; `saved` hears YES once the movie is in
    // the export folder, NO when nothing was recorded or writing or moving
    // failed (the temporary movie is then kept, when it holds frames).
    void saveRecording(Block saved);
    // Stops recording, deletes the temporary movie and forgets the request.
    void cancelRecording();

    // The frame thread's hook: makes the recorder on the first frame after a
    // request and appends frames while recording. `fps` is the controller's
    // frame rate, used for the movie's track.
    void recordVideoIfRequested(const kvelta::platform::FrameView& frame, int fps = 25);

    // Facts, for the host and for tests.
    bool recording() const;
    int recordingFrameCount() const;
    KVSize_<int> videoDimensions() const;   // of the first recorded frame
    bool quarterTurn() const;                // the recording is turned for portrait
    std::string recordingPath() const;       // the temporary movie ("" when none)
    std::string localFilePath() const;       // the last saved movie ("" before one)

    struct Impl;

private:
    static void recordInto(Impl& impl, const kvelta::platform::FrameView& frame, int fps);

    std::shared_ptr<kvelta::platform::EventLoop> callbacks_;  // the recorder's callback thread
    std::shared_ptr<Impl> impl_;
};

namespace recording {
// A new empty file "kvelta-movie-<yyyyMMdd-HHmmss>-XXXXXX.mp4" (unique) in
// `folder`; its path, or "" when it could not be made.
KVELTA_EXPORT std::string makeTemporaryMovie(const std::string& folder);
// Moves `from` to a new unique name in `folder` ("video.mp4", else
// "video-1.mp4", ...), creating the folder when missing; across file systems
// the file is copied and `from` deleted only after the copy is complete.
// The new path, or "" (with `from` untouched) when it failed.
KVELTA_EXPORT std::string moveToUniqueName(const std::string& from, const std::string& folder);
}  // namespace recording
