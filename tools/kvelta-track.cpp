// kvelta-track: eye tracking on a video file, a picture, a folder of pictures
// or a camera, as a host of the engine (KVeltaEngine): one JSON line per
// frame, an annotated video, a progress bar and a summary.
//
//   kvelta-track INPUT [--json OUT.jsonl | --json -] [--video OUT.mp4] [--orientation O]
//                [--zoom Z] [--non-strict] [--frames N] [--alerts] [--no-restart] [--eye-movement]
//                [--controls]
//   kvelta-track --version
//
// Each frame (its centre 1/Z with --zoom Z, scaled back to the frame size)
// reaches the engine as one NV12 buffer with its time stamp, none dropped;
// the core detects the eyes, tracks them and, after a loss or a failed
// detection, the engine detects again (unless --no-restart). --controls adds
// the engine's joystick, cursor, directions, gesture and absolute position
// to each tracked frame's line. Positions are printed and drawn in pixels of
// the input frame, "left" being the eye with the smaller x. The progress bar
// (when standard error is a terminal) and the summary line go to standard
// error. A bad input or argument prints one line there and exits non-zero.
#include "Annotate.h"
#include "FrameGeometry.h"
#include "FrameSource.h"
#include "KveltaVersion.h"
#include "TrackOptions.h"
#include "TrackRecord.h"
#include "TrackSession.h"
#include "TrackSummary.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kvtrack;

constexpr int kUsageError = 2;
constexpr int kInputError = 1;

std::atomic<bool> stopRequested{false};

void requestStop(int) { stopRequested = true; }

[[noreturn]] void fail(const std::string& message, int code) {
    std::cout.flush();
    std::cerr << "kvelta-track: " << message << std::endl;
    std::exit(code);
}

// Where the JSON lines go: standard output, a file, or nowhere.
class JsonOutput {
public:
    explicit JsonOutput(const std::string& path) {
        if (path.empty()) return;
        if (path == "-") {
            out_ = &std::cout;
            return;
        }
        file_.open(path, std::ios::out | std::ios::trunc);
        if (!file_) fail("cannot write the JSON file '" + path + "'", kInputError);
        out_ = &file_;
    }
    void write(const FrameValues& v, bool alerts, bool flushEachLine) {
        if (out_ == nullptr) return;
        *out_ << frameJson(v, alerts).dump() << '\n';
        if (flushEachLine) out_->flush();
    }
    bool good() const { return out_ == nullptr || out_->good(); }
    void close() {
        if (out_ != nullptr) out_->flush();
        if (file_.is_open()) file_.close();
    }

private:
    std::ofstream file_;
    std::ostream* out_ = nullptr;
};

// The annotated copy of the input, written as an MP4 video.
class VideoOutput {
public:
    VideoOutput(const std::string& path, double fps, cv::Size size) {
        if (path.empty()) return;
        {
            QuietStderr quiet;
            writer_.open(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, size);
        }
        if (!writer_.isOpened()) fail("cannot write the video '" + path + "'", kInputError);
        on_ = true;
    }
    void write(cv::Mat& frame, const FrameValues& v) {
        if (!on_) return;
        annotateFrame(frame, v);
        QuietStderr quiet;
        writer_.write(frame);
    }
    void close() {
        if (!on_) return;
        QuietStderr quiet;
        writer_.release();
    }

private:
    cv::VideoWriter writer_;
    bool on_ = false;
};

// The progress bar, redrawn a few times a second while standard error is a
// terminal.
class Progress {
public:
    explicit Progress(long total) : total_(total), on_(::isatty(STDERR_FILENO) == 1) {}
    void update(const TrackStats& stats) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double fps = seconds > 0 ? stats.frames() / seconds : 0.0;
        std::cerr << progressLine(stats.frames(), total_, fps, stats.trackedShare()) << std::flush;
        drawn_ = true;
    }
    void finish() {
        if (drawn_) std::cerr << "\r\033[K" << std::flush;
        drawn_ = false;
    }

private:
    long total_;
    bool on_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace

int main(int argc, char** argv) {
    const ParsedArguments parsed = parseTrackArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.help) {
        std::cout << trackUsage() << "\n";
        return 0;
    }
    if (parsed.version) {
        std::cout << "kvelta-track " << kveltaVersion() << "\n";
        return 0;
    }
    if (!parsed.error.empty()) fail(parsed.error + " (" + trackUsage() + ")", kUsageError);
    const TrackOptions& options = parsed.options;
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);  // errors are reported here, in one line

    std::string error;
    std::unique_ptr<FrameSource> source = openFrameSource(options.input, error);
    if (!source) fail(error, kInputError);
    const cv::Size size = source->frameSize();
    const FrameMapping mapping(size, options.orientation != 0 ? options.orientation : defaultOrientation(size),
                               options.zoom);
    const cv::Size camera = mapping.layout().cameraSize();
    if (camera.width < 32 || camera.height < 32)
        fail("frames of " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                 " pixels are too small to track (at least 32x32)",
             kInputError);

    JsonOutput json(options.jsonPath);
    VideoOutput video(options.videoPath, source->fps(), size);
    long total = source->frameCount();
    if (options.maxFrames > 0 && (total < 0 || options.maxFrames < total)) total = source->live() ? -1 : options.maxFrames;
    Progress progress(total);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    TrackStats stats;
    std::unique_ptr<TrackSession> session;
    try {
        session = std::make_unique<TrackSession>(mapping, options);
    } catch (const std::exception& e) {
        fail(e.what(), kInputError);
    }
    {
        cv::Mat frame;
        for (long index = 0; !stopRequested && (options.maxFrames < 0 || index < options.maxFrames); ++index) {
            if (!source->next(frame, error)) break;
            const FrameValues values = session->process(frame, index, source->timeStampMs());
            stats.add(values);
            json.write(values, options.alerts, source->live());
            video.write(frame, values);
            progress.update(stats);
        }
    }
    session.reset();
    progress.finish();
    json.close();
    video.close();
    if (!error.empty()) fail(error, kInputError);
    if (!json.good()) fail("writing the JSON lines failed", kInputError);
    std::cerr << "kvelta-track: " << stats.summaryLine() << std::endl;
    return 0;
}
