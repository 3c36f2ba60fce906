// MovieRecording: the recording flags of the controller around a
// MovieRecorder. See the header for the threads.
#include "MovieRecording.h"

#include "MovieRecorder.h"
#include "Reciever.h"
#include "platform/CallbackScope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

using kvelta::MovieRecording;
using kvelta::MovieRecordingOptions;
namespace recording = kvelta::recording;

namespace fs = std::filesystem;
using kvelta::platform::FrameView;

namespace {

std::string stampText() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32]{};
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
    return text;
}

// Creates `path` exclusively with the permissions any new file of the
// process gets (read/write for all, less its umask, which the kernel
// applies); false when it exists or cannot be made.
bool reserve(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Copies `from` over the reserved `to`, flushed to disk.
bool copyContents(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    std::vector<char> buffer(1 << 16);
    while (ok) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ssize_t done = 0;
        while (ok && done < n) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
    }
    ok = ::fsync(out) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    return ok;
}

}  // namespace

namespace kvelta::recording {

std::string makeTemporaryMovie(const std::string& folder) {
    std::error_code ec;
    const fs::path base = folder.empty() ? fs::temp_directory_path(ec) : fs::path(folder);
    if (ec) return {};
    std::string pattern = (base / ("kvelta-movie-" + stampText() + "-XXXXXX.mp4")).string();
    const int fd = mkstemps(pattern.data(), 4);
    if (fd < 0) return {};
    ::close(fd);
    return pattern;
}

std::string moveToUniqueName(const std::string& from, const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) return {};
    fs::path target;
    for (int n = 0; n < 10000 && target.empty(); ++n) {
        const fs::path candidate = fs::path(folder) / (n == 0 ? std::string("video.mp4")
                                                               : "video-" + std::to_string(n) + ".mp4");
        if (reserve(candidate)) {
            target = candidate;
        } else if (errno != EEXIST) {
            return {};  // the folder takes no file (read-only, no permission)
        }
    }
    if (target.empty()) return {};
    // The temporary movie is its owner's alone; the saved one gets the
    // permissions the reserved name got, as any new file of the process.
    struct stat reserved {};
    const bool reservedMode = ::stat(target.c_str(), &reserved) == 0;
    // The reserved name is replaced in one step on the same file system (the
    // temporary movie keeps its mode until then, also when that fails).
    if (::rename(from.c_str(), target.c_str()) == 0) {
        if (reservedMode) ::chmod(target.c_str(), reserved.st_mode & 07777);
        return target.string();
    }
    if (errno == EXDEV && copyContents(from, target)) {
        fs::remove(from, ec);  // only once the copy is complete
        return target.string();
    }
    fs::remove(target, ec);
    return {};
}

}  // namespace kvelta::recording

// ---------------------------------------------------------------------------
// Shared state
// ---------------------------------------------------------------------------

struct KVELTA_LOCAL MovieRecording::Impl : std::enable_shared_from_this<MovieRecording::Impl> {
    MovieRecordingOptions options;
    std::shared_ptr<kvelta::platform::EventLoop> callbacks;

    mutable std::mutex mutex;
    bool closed{};
    bool shouldInitRecording{};  // a recording was asked for; the next frame makes the recorder
    bool shouldRecord{};         // the recorder is ready: frames are appended
    bool finishing{};            // saveRecording asked the recorder to finish
    std::shared_ptr<MovieRecorder> recorder;
    std::uint64_t generation{};  // of `recorder`: callbacks of an earlier one are ignored
    std::string recordingPath;
    // The export folder of the controller attached to (attachTo); used when
    // the options name none.
    std::string controllerExportFolder;
    std::string localFilePath;
    std::string error;
    KVSize_<int> videoDimensions;
    bool quarterTurn{};
    int recordingFrameCount{};
    // Blocks waiting for an answer: the started ones hear YES with the first
    // appended frame (NO when the recording ends before), the save ones the
    // save's outcome. Each is called once.
    std::vector<Block> startedBlocks;
    std::vector<Block> saveBlocks;

    // A recording taken out of the state by endLocked, finished outside the
    // lock.
    struct Ended {
        std::shared_ptr<MovieRecorder> recorder;
        std::string path;
        std::vector<Block> started;
        std::vector<Block> saved;
    };

    void callBlock(Block block, bool value) const {
        if (!block) return;
        if (options.loop) {
            options.loop->post([block = std::move(block), value] { block(value); });
        } else {
            const kvelta::platform::CallbackScope scope;
            block(value);
        }
    }
    void answer(std::vector<Block> blocks, bool value) const {
        for (Block& block : blocks) callBlock(std::move(block), value);
    }
    // Forgets the recording: the request, the recorder, the temporary path and
    // the waiting blocks, handed to the caller.
    Ended endLocked();
    // Stops the recorder, deletes the temporary movie and answers the blocks
    // NO. Not under the lock.
    void dropEnded(Ended ended) const;
    bool makeRecorderLocked(const FrameView& frame, double fps, bool portraitSource);
    bool currentLocked(std::uint64_t id) const { return recorder != nullptr && generation == id; }
    // Where saved movies go: <export folder>/video.
    std::string videoFolderLocked() const {
        const std::string& named = options.exportFolder;
        const std::string exportFolder = !named.empty() ? named
                                         : !controllerExportFolder.empty()
                                             ? controllerExportFolder
                                             : kvelta::platform::HostConfig::defaultExportFolder();
        return (fs::path(exportFolder) / "video").string();
    }
    void recorderReady(std::uint64_t id);
    void recorderFailed(std::uint64_t id, const std::string& why);
    void recorderFinished(std::uint64_t id, bool written);
    // The frame thread's work (recordVideoIfRequested, the controller's
    // recorder): makes the recorder on the first frame after a request and
    // appends frames while recording.
    void recordFrame(const FrameView& frame, double fps, bool portraitSource);
};

MovieRecording::Impl::Ended MovieRecording::Impl::endLocked() {
    Ended ended;
    ended.recorder = std::move(recorder);
    recorder.reset();
    ended.path = std::move(recordingPath);
    recordingPath.clear();
    ended.started.swap(startedBlocks);
    ended.saved.swap(saveBlocks);
    recordingFrameCount = 0;
    shouldRecord = false;
    shouldInitRecording = false;  // an ended request does not start again
    finishing = false;
    return ended;
}

void MovieRecording::Impl::dropEnded(Ended ended) const {
    // Joins the recorder's writer; a frame being appended returns first.
    if (ended.recorder) ended.recorder->cancel();
    if (!ended.path.empty()) {
        std::error_code ec;
        fs::remove(ended.path, ec);
    }
    answer(std::move(ended.started), false);
    answer(std::move(ended.saved), false);
}

bool MovieRecording::Impl::makeRecorderLocked(const FrameView& frame, double fps, bool portraitSource) {
    const std::string path = recording::makeTemporaryMovie(options.temporaryFolder);
    if (path.empty()) {
        error = "no temporary movie file could be made";
        return false;
    }
    const std::weak_ptr<Impl> weak = weak_from_this();
    const std::uint64_t id = ++generation;
    MovieRecorderDelegate delegate;
    delegate.ready = [weak, id] {
        if (auto self = weak.lock()) self->recorderReady(id);
    };
    delegate.failed = [weak, id](const std::string& why) {
        if (auto self = weak.lock()) self->recorderFailed(id, why);
    };
    delegate.finished = [weak, id](bool written) {
        if (auto self = weak.lock()) self->recorderFinished(id, written);
    };
    recorder = std::make_shared<MovieRecorder>(path, std::move(delegate), callbacks, options.writerFactory);
    recordingPath = path;
    videoDimensions = {frame.width, frame.height};
    error.clear();
    const int device =
        Reciever::deviceOrientationFor(options.orientationSetting, frame.height > frame.width || portraitSource);
    quarterTurn = device == 0 || device == 1;
    recorder->addVideoTrack(MovieTrack{frame.width, frame.height, fps > 0 ? fps : 25.0,
                                       quarterTurn});
    recorder->prepareToRecord();  // then ready or failed, on the callback thread
    return true;
}

void MovieRecording::Impl::recorderReady(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!currentLocked(id)) return;
    shouldRecord = true;
}

void MovieRecording::Impl::recorderFailed(std::uint64_t id, const std::string& why) {
    Ended ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!currentLocked(id)) return;  // cancelled or replaced meanwhile
        error = why;
        ended = endLocked();
    }
    dropEnded(std::move(ended));  // nothing half-written is kept
}

void MovieRecording::Impl::recorderFinished(std::uint64_t id, bool written) {
    Ended ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!currentLocked(id)) return;  // cancelled meanwhile
        ended = endLocked();  // the recording is ours now; a cancel finds none
    }
    const long frames = ended.recorder->framesWritten();
    std::string videoFolder;
    {
        std::lock_guard<std::mutex> lock(mutex);
        videoFolder = videoFolderLocked();
    }
    std::string target;
    std::string why;
    std::error_code ec;
    if (!written) {
        why = "the movie could not be written whole";
        fs::remove(ended.path, ec);
    } else if (frames == 0) {
        why = "nothing was recorded";
        fs::remove(ended.path, ec);  // an empty movie is nothing to keep
    } else {
        target = recording::moveToUniqueName(ended.path, videoFolder);
        // The movie is whole: when it cannot be moved it stays where it is.
        if (target.empty()) why = "the movie could not be moved to the export folder; it stays in " + ended.path;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (target.empty()) {
            error = why;
        } else {
            localFilePath = target;
        }
    }
    answer(std::move(ended.started), false);
    answer(std::move(ended.saved), !target.empty());
    ended.recorder.reset();  // joins the recorder's finished writer (on this callback thread)
}

// ---------------------------------------------------------------------------
// MovieRecording
// ---------------------------------------------------------------------------

MovieRecording::MovieRecording(MovieRecordingOptions options)
    : callbacks_(std::make_shared<kvelta::platform::EventLoop>()), impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->callbacks = callbacks_;
    callbacks_->startThread();
}

MovieRecording::~MovieRecording() {
    Impl::Ended ended;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->closed = true;  // no frame makes a recorder from now on
        ended = impl_->endLocked();
    }
    impl_->dropEnded(std::move(ended));
    callbacks_->stopThread();
    callbacks_->clear();
}

void MovieRecording::attachTo(Reciever& controller) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->controllerExportFolder = controller.config().exportFolder;
    }
    const std::weak_ptr<Impl> weak = impl_;
    // The controller's recorder, beside its frame observer: the controller
    // reads its source's facts with each frame (through the state the frame
    // holds, so also while another callback destroys the controller).
    controller.setFrameRecorder([weak](const FrameView& frame, const Reciever::SourceFacts& source) {
        // Through the shared state, not a handle that owns the callback
        // thread: the work is the same.
        if (const std::shared_ptr<Impl> impl = weak.lock()) impl->recordFrame(frame, source.frameRate, source.portrait);
    });
}

void MovieRecording::startRecording(Block started) {
    bool answerNow = false;
    bool value = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->closed) {
            answerNow = true;
        } else if (impl_->finishing) {
            answerNow = true;
            impl_->error = "a recording is being saved; a new one starts after its save block";
        } else if (impl_->shouldRecord && impl_->recordingFrameCount > 0) {
            answerNow = true;  // recording already
            value = true;
        } else {
            if (!impl_->recorder) impl_->shouldInitRecording = true;
            impl_->startedBlocks.push_back(std::move(started));
        }
    }
    if (answerNow) impl_->callBlock(std::move(started), value);
}

void MovieRecording::saveRecording(Block saved) {
    std::shared_ptr<MovieRecorder> toFinish;
    Impl::Ended request;
    bool answerNow = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->closed) {
            answerNow = true;
        } else if (impl_->finishing) {
            impl_->saveBlocks.push_back(std::move(saved));  // hears the same outcome
        } else if (impl_->recorder) {
            impl_->finishing = true;
            impl_->saveBlocks.push_back(std::move(saved));
            toFinish = impl_->recorder;
        } else {
            // Nothing recorded: a request waiting for its first frame ends here.
            answerNow = true;
            if (impl_->error.empty()) impl_->error = "nothing was recorded";  // an earlier failure says more
            request = impl_->endLocked();
        }
    }
    // Finishing a recorder that failed or was cancelled meanwhile does
    // nothing: that path has answered the block.
    if (toFinish) toFinish->finishRecording();
    impl_->dropEnded(std::move(request));
    if (answerNow) impl_->callBlock(std::move(saved), false);
}

void MovieRecording::cancelRecording() {
    Impl::Ended ended;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        ended = impl_->endLocked();
    }
    impl_->dropEnded(std::move(ended));
}

void MovieRecording::recordVideoIfRequested(const FrameView& frame, double fps) {
    impl_->recordFrame(frame, fps, false);
}

void MovieRecording::Impl::recordFrame(const FrameView& frame, double fps, bool portraitSource) {
    if (!MovieRecorder::canRecord(frame)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (shouldInitRecording || shouldRecord) {
            error = "a frame that cannot be recorded (no planes, odd or too large sides, short rows) was left out";
        }
        return;
    }
    std::shared_ptr<MovieRecorder> appending;
    std::uint64_t id = 0;
    Ended failed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        if (!recorder && shouldInitRecording) {
            shouldInitRecording = false;
            if (!makeRecorderLocked(frame, fps, portraitSource)) failed = endLocked();
        }
        if (shouldRecord && !finishing) {
            appending = recorder;
            id = generation;
        }
    }
    dropEnded(std::move(failed));
    if (!appending) return;
    // Appended outside the lock: a cancel meanwhile makes the append return
    // false, and the shared handle keeps the recorder alive until it has.
    const bool appended = appending->append(frame);
    std::vector<Block> started;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Not appended: the recorder is finishing, cancelled or failed, and
        // that path answers the blocks.
        if (!appended || !currentLocked(id)) return;
        ++recordingFrameCount;
        started.swap(startedBlocks);
    }
    answer(std::move(started), true);
}

bool MovieRecording::recording() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->shouldRecord;
}

int MovieRecording::recordingFrameCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->recordingFrameCount;
}

KVSize_<int> MovieRecording::videoDimensions() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->videoDimensions;
}

bool MovieRecording::quarterTurn() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->quarterTurn;
}

std::string MovieRecording::recordingPath() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->recordingPath;
}

std::string MovieRecording::localFilePath() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->localFilePath;
}

std::string MovieRecording::error() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->error;
}
