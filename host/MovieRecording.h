// MovieRecording: the capture controller's movie recording.
//
// WHAT THIS OBJECT REPRESENTS
//   Records the frames the controller hands to the core into a movie while
//   tracking goes on. The host asks with startRecording; the next frame makes
//   a MovieRecorder for a temporary file in the system's temporary folder
//   (a unique name), and once the recorder is ready every frame is appended
//   (a frame of another size than the first is scaled to the first's size)
//   and the started block hears YES. saveRecording finishes the movie, checks
//   that the finished file holds every frame appended, and moves it to a
//   unique name in the "video" folder of the export folder (created when
//   missing: the folder the options name, else the HostConfig::exportFolder
//   of the controller it is attached to); the temporary file is deleted only after the move succeeded,
//   and the save block hears whether the movie arrived. cancelRecording drops
//   the recording and its temporary file. A recording made while the device
//   is held portrait (the HostConfig orientation, or in automatic mode a
//   portrait frame or a portrait file or folder camera of the controller it
//   is attached to, whose pictures come turned into landscape frames) is
//   turned a quarter turn clockwise: such a file's movie shows its pictures
//   upright.
//
//   A movie is saved whole or reported as not saved: when the recorder
//   cannot be made, a write fails or the finished file is not whole (a full
//   temporary folder), the recording ends, its temporary file is deleted,
//   the waiting blocks hear NO and `error()` says why; the next request
//   starts afresh. Every start and save block is called exactly once, YES or
//   NO.
//
// WHAT IT KEEPS
//   The request and recording flags, the recorder, the temporary path, the
//   first frame's size, the frames appended, the blocks waiting for an
//   answer, the path of the last saved movie, the last failure's text.
//
// THREAD SAFETY
//   startRecording, saveRecording and cancelRecording on any thread (the
//   host's). recordVideoIfRequested runs on the frame thread (through the
//   controller's recorder, see attachTo). The recorder's callbacks run
//   on a callback thread of this object. One mutex guards the fields; frames
//   are appended outside it, so a cancel never waits for the frame thread and
//   never frees a recorder a frame is being appended to. The blocks are
//   posted to the host's loop (or called on the thread of the event when no
//   loop is given), never under a lock, as callbacks of the library. Every
//   call follows the library's one rule of waiting (platform/CallbackScope.h):
//   from inside a callback (a block, a frame observer, a delegate call) no
//   call waits for another callback. The destructor cancels a recording in
//   progress (its waiting blocks hear NO) and joins its threads (from inside
//   a callback, a callback thread busy with a block is let go, to end when
//   that block returns); no block is posted after it returns. attachTo sets
//   the controller's recorder (Reciever::setFrameRecorder), which waits as
//   setFrameObserver does.
//
// RECORDING AND THE FRAME OBSERVER
//   A recording takes the controller's recorder, a place of its own beside
//   the frame observer: a host's frame observer and a recording attached to
//   the same controller both get every frame, whichever was set first (the
//   recording each frame right after the observer). One recording per
//   controller: attaching another to it takes the frames from then on.
#pragma once

#include "KveltaTypes.h"
#include "KveltaExport.h"
#include "platform/EventLoop.h"
#include "platform/FrameSource.h"
#include "platform/HostConfig.h"
#include "platform/MovieWriter.h"

#include <functional>
#include <memory>
#include <string>

class Reciever;

namespace kvelta {

struct MovieRecordingOptions {
    // Saved movies go to <exportFolder>/video/. Empty: the export folder of
    // the controller the recording is attached to (its HostConfig's
    // exportFolder, see attachTo), or HostConfig::defaultExportFolder() while
    // it is attached to none.
    std::string exportFolder;
    // Temporary movies; empty: the system's temporary folder ($TMPDIR, /tmp).
    std::string temporaryFolder;
    // The HostConfig orientation (0 automatic: by the frame's shape).
    int orientationSetting{};
    // Where the host's blocks run; null: on the thread of the event.
    std::shared_ptr<kvelta::platform::EventLoop> loop;
    // Makes the movie writer of each recording; empty: the OpenCV writer
    // (platform/MovieWriter.h).
    kvelta::platform::MovieWriterFactory writerFactory;
};

class KVELTA_EXPORT MovieRecording {
public:
    using Block = std::function<void(bool)>;

    explicit MovieRecording(MovieRecordingOptions options);
    ~MovieRecording();
    MovieRecording(const MovieRecording&) = delete;
    MovieRecording& operator=(const MovieRecording&) = delete;

    // Makes this the controller's recorder (Reciever::setFrameRecorder,
    // replacing a recording attached before); the controller's frame
    // observer is left as it is, and both get every frame. The recorder
    // holds this object weakly: destroying it first is safe. A recording
    // whose options name no export folder saves under the controller's
    // HostConfig::exportFolder from now on.
    void attachTo(Reciever& controller);

    // Not recording yet: asks for a recording with the next frame; `started`
    // hears YES with the first appended frame, NO when the recording ends
    // before (the recorder failed, a cancel, a save before any frame). Starts
    // made before the first frame all hear the same answer. Recording
    // already: `started` hears YES at once. While a recording is being saved:
    // NO at once (start again after the save block).
    void startRecording(Block started);
    // Finishes the movie and saves it; `saved` hears YES once the whole movie
    // is in the export folder, NO when nothing was recorded, writing failed
    // (nothing is kept) or moving failed (the whole temporary movie is then
    // kept; `error()` names it). A second save while saving hears the same
    // answer.
    void saveRecording(Block saved);
    // Stops recording, deletes the temporary movie and forgets the request;
    // blocks still waiting hear NO.
    void cancelRecording();

    // The frame thread's hook: makes the recorder on the first frame after a
    // request and appends frames while recording. `fps` is the rate of the
    // frames, used for the movie's track (attached, the recording takes the
    // controller's sourceFrameRate(): a video file's own rate, else the
    // camera's). A frame that cannot be recorded at all (no planes, odd NV12
    // sides, sides over 8192, short rows) is left out and said by `error()`.
    void recordVideoIfRequested(const kvelta::platform::FrameView& frame, double fps = 25.0);

    // Facts, for the host and for tests.
    bool recording() const;
    int recordingFrameCount() const;
    KVSize_<int> videoDimensions() const;   // of the first recorded frame
    bool quarterTurn() const;                // the recording is turned for portrait
    std::string recordingPath() const;       // the temporary movie ("" when none)
    std::string localFilePath() const;       // the last saved movie ("" before one)
    // Why the last recording was not saved or a frame was left out ("" when
    // nothing failed since the last recording started).
    std::string error() const;

    // The recording's state; the library's own (hidden, as is every
    // instantiation of a standard template over it).
    struct KVELTA_LOCAL Impl;

private:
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
// The moved file gets the permissions any new file of the process gets
// (read/write for all, less the process's umask). The new path, or "" (with
// `from` untouched) when it failed.
KVELTA_EXPORT std::string moveToUniqueName(const std::string& from, const std::string& folder);
}  // namespace recording

}  // namespace kvelta
