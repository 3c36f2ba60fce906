// MovieRecording: the recording flags of the controller around a
// MovieRecorder. See the header for the threads.
#include "MovieRecording.h"

#include "MovieRecorder.h"
#include "Reciever.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <vector>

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

// Creates `path` exclusively (owner read/write); false when it exists or
// cannot be made.
bool reserve(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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

namespace recording {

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
    // The reserved name is replaced in one step on the same file system.
    if (::rename(from.c_str(), target.c_str()) == 0) return target.string();
    if (errno == EXDEV && copyContents(from, target)) {
        fs::remove(from, ec);  // only once the copy is complete
        return target.string();
    }
    fs::remove(target, ec);
    return {};
}

}  // namespace recording

// ---------------------------------------------------------------------------
// Shared state
// ---------------------------------------------------------------------------

struct MovieRecording::Impl : std::enable_shared_from_this<MovieRecording::Impl> {
    MovieRecordingOptions options;
    std::shared_ptr<kvelta::platform::EventLoop> callbacks;

    mutable std::mutex mutex;
    bool closed{};
    bool shouldInitRecording{};
    bool shouldRecord{};
    bool finishePreparingRecorder{};
    bool formatKnown{};  // a recorder was made for this recording's format
    std::shared_ptr<MovieRecorder> recorder;
    std::string recordingPath;
    std::string localFilePath;
    KVSize_<int> videoDimensions;
    bool quarterTurn{};
    int recordingFrameCount{};
    Block startedRecordingBlock;
    Block saveRecordingBlock;

    void callBlock(Block block, bool value) const {
        if (!block) return;
        if (options.loop) {
            options.loop->post([block = std::move(block), value] { block(value); });
        } else {
            block(value);
        }
    }
    // Forgets the recording; the recorder is handed to the caller, who
    // cancels or drops it outside the lock.
    std::shared_ptr<MovieRecorder> resetLocked();
    void makeRecorderLocked(const FrameView& frame, int fps);
    void recorderReady(const MovieRecorder* source);
    void recorderFailed(const MovieRecorder* source);
    void recorderFinished(const MovieRecorder* source, bool written);
};

std::shared_ptr<MovieRecorder> MovieRecording::Impl::resetLocked() {
    recordingFrameCount = 0;
    finishePreparingRecorder = false;
    shouldRecord = false;
    shouldInitRecording = false;  // a cancelled or saved request does not start again
    formatKnown = false;
    startedRecordingBlock = nullptr;
    saveRecordingBlock = nullptr;
    recordingPath.clear();
    return std::move(recorder);
}

void MovieRecording::Impl::makeRecorderLocked(const FrameView& frame, int fps) {
    const std::string path = recording::makeTemporaryMovie(options.temporaryFolder);
    if (path.empty()) {
        std::cerr << "kvelta recording: no temporary movie file could be made\n";
        callBlock(std::move(startedRecordingBlock), false);
        return;
    }
    const std::weak_ptr<Impl> weak = weak_from_this();
    auto holder = std::make_shared<const MovieRecorder*>(nullptr);
    MovieRecorderDelegate delegate;
    delegate.ready = [weak, holder] {
        if (auto self = weak.lock()) self->recorderReady(*holder);
    };
    delegate.failed = [weak, holder](const std::string& error) {
        std::cerr << "kvelta recording: " << error << "\n";
        if (auto self = weak.lock()) self->recorderFailed(*holder);
    };
    delegate.finished = [weak, holder](bool written) {
        if (auto self = weak.lock()) self->recorderFinished(*holder, written);
    };
    recorder = std::make_shared<MovieRecorder>(path, std::move(delegate), callbacks);
    *holder = recorder.get();
    recordingPath = path;
    videoDimensions = {frame.width, frame.height};
    formatKnown = true;
    const int device = Reciever::deviceOrientationFor(options.orientationSetting, frame.height > frame.width);
    quarterTurn = device == 0 || device == 1;
    recorder->addVideoTrack(MovieTrack{frame.width, frame.height, fps > 0 ? static_cast<double>(fps) : 25.0,
                                       quarterTurn});
    recorder->prepareToRecord();
}

void MovieRecording::Impl::recorderReady(const MovieRecorder* source) {
    std::lock_guard<std::mutex> lock(mutex);
    if (recorder.get() != source) return;
    finishePreparingRecorder = true;
    shouldRecord = true;
}

void MovieRecording::Impl::recorderFailed(const MovieRecorder* source) {
    Block block;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (recorder.get() != source) return;
        block = startedRecordingBlock;
    }
    callBlock(std::move(block), false);
}

void MovieRecording::Impl::recorderFinished(const MovieRecorder* source, bool written) {
    std::string path;
    Block block;
    int frames = 0;
    std::shared_ptr<MovieRecorder> finished;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (recorder.get() != source) return;  // cancelled meanwhile
        path = recordingPath;
        block = saveRecordingBlock;
        frames = recordingFrameCount;
        finished = resetLocked();  // the recording is ours now; a cancel finds none
    }
    bool saved = false;
    std::error_code ec;
    if (frames == 0) {
        fs::remove(path, ec);  // an empty movie is nothing to keep
    } else if (written) {
        const std::string target = recording::moveToUniqueName(path, (fs::path(options.exportFolder) / "video").string());
        saved = !target.empty();
        if (saved) {
            std::lock_guard<std::mutex> lock(mutex);
            localFilePath = target;
        } else {
            std::cerr << "kvelta recording: the movie could not be moved to the export folder; it stays in "
                      << path << "\n";
        }
    }
    callBlock(std::move(block), saved);
    finished.reset();  // joins the recorder's finished writer (on this callback thread)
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
    cancelRecording();
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->closed = true;
    }
    callbacks_->stopThread();
    callbacks_->clear();
    // A recorder made by a frame that raced the cancel above.
    std::shared_ptr<MovieRecorder> late;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        path = impl_->recordingPath;
        late = impl_->resetLocked();
    }
    if (late) {
        late->cancel();
        std::error_code ec;
        fs::remove(path, ec);
    }
}

void MovieRecording::attachTo(Reciever& controller) {
    const std::weak_ptr<Impl> weak = impl_;
    Reciever* owner = &controller;
    controller.setFrameObserver([weak, owner](const FrameView& frame) {
        const std::shared_ptr<Impl> impl = weak.lock();
        if (!impl) return;
        // Through a handle that does not own the callback thread: the state
        // is shared, the work is the same.
        MovieRecording::recordInto(*impl, frame, owner->frameRate());
    });
}

void MovieRecording::startRecording(Block started) {
    Block again;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->closed) return;
        if (!impl_->shouldRecord) {
            impl_->shouldInitRecording = true;
            impl_->startedRecordingBlock = std::move(started);
            return;
        }
        again = impl_->startedRecordingBlock;
    }
    impl_->callBlock(std::move(again), true);
}

void MovieRecording::saveRecording(Block saved) {
    std::shared_ptr<MovieRecorder> recorder;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->closed) recorder = impl_->recorder;
        if (recorder) impl_->saveRecordingBlock = saved;
    }
    if (!recorder) {
        impl_->callBlock(std::move(saved), false);  // nothing recorded
        return;
    }
    recorder->finishRecording();
}

void MovieRecording::cancelRecording() {
    std::shared_ptr<MovieRecorder> recorder;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->shouldRecord = false;
        path = impl_->recordingPath;
        recorder = impl_->resetLocked();
    }
    if (recorder) recorder->cancel();  // joins its writer; a frame being appended returns first
    if (!path.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
    }
}

void MovieRecording::recordVideoIfRequested(const FrameView& frame, int fps) { recordInto(*impl_, frame, fps); }

void MovieRecording::recordInto(Impl& impl, const FrameView& frame, int fps) {
    std::shared_ptr<MovieRecorder> recorder;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        if (impl.closed) return;
        if (!impl.formatKnown && impl.shouldInitRecording) {
            impl.shouldInitRecording = false;
            if (!impl.recorder) impl.makeRecorderLocked(frame, fps);
        }
        if (!impl.shouldRecord) return;
        recorder = impl.recorder;
    }
    // Appended outside the lock: a cancel meanwhile makes the append return
    // false, and the shared handle keeps the recorder alive until it has.
    const bool appended = recorder && recorder->append(frame);
    Block started;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        if (impl.recorder != recorder) return;
        if (appended) ++impl.recordingFrameCount;
        if (impl.finishePreparingRecorder) {
            impl.finishePreparingRecorder = false;
            started = impl.startedRecordingBlock;
        }
    }
    impl.callBlock(std::move(started), true);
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
