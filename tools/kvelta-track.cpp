// kvelta-track: eye tracking on a video file, a picture, a folder of pictures
// or a camera, as a host of the engine (KVeltaEngine): one JSON line per
// frame, an annotated video, a progress bar and a summary.
//
//   kvelta-track INPUT [--json OUT.jsonl | --json -] [--video OUT.mp4] [--orientation O]
//                [--zoom Z] [--non-strict] [--frames N] [--alerts] [--no-restart] [--eye-movement]
//                [--controls] [--no-drift-guard] [--self-check N] [--keep-partial]
//   kvelta-track --version | --help
//
// Options take `--opt value` or `--opt=value`; `--` ends them.
// Each frame (its centre 1/Z with --zoom Z, scaled back to the frame size)
// reaches the engine as one NV12 buffer with its time stamp, none dropped;
// the core detects the eyes, tracks them and, after a loss or a failed
// detection, the engine detects again (unless --no-restart). --controls adds
// the engine's joystick, cursor, directions, gesture and absolute position
// to each tracked frame's line. Positions are printed and drawn in pixels of
// the input frame, "left" being the library's left eye (the person's own left
// eye, whatever the input's shape); an iris the search did not find on the
// frame is marked "found": false (its position is the tracker's estimate).
// A video that changes its frame size part way is tracked at each size, as
// the engine's file camera tracks it: each line gives its frame's size and
// positions in that frame's pixels; the annotated video keeps the first
// frame's size (other frames scaled to it) and the input's time, at one rate
// (frames repeated or dropped as FFmpeg's constant-rate output does).
// Totals (the progress bar's, a stopped run's) are said only where the
// input's frame count is known before reading (FrameSource::frameCount).
// A folder of pictures is read as the engine's folder camera reads it
// (FrameSource.h): pictures left out or decoded from damaged data are said at
// the end. The progress bar (when standard error is a terminal) and the
// summary line go to standard error. A bad input or argument prints one line
// there and exits non-zero; an input found bad after frames were tracked (a
// damaged or cut video, a folder's pictures left out) keeps the summary and
// the self-check's lines, then says what was wrong and exits 1.
// --no-drift-guard switches the core's drift guard off. --self-check N (a
// video file) also runs kvelta-detect on every N-th frame and prints, after
// the summary, how often the tracked irises agree with that fresh detection
// (an option that cannot apply to the input, as --self-check to a picture, is
// refused as a wrong argument).
// Output files are written under temporary names and put in place when the
// run has finished, each once it is known whole (the video is read back: one
// cut short by a full disk fails the run and replaces nothing); an output
// that is the input is refused. Each frame has
// its number in the video as FFmpeg counts it, also after damage. A damaged
// video, or one whose data ends before its container's index, keeps the
// output of the frames done, and the run says the damage found (before
// frame N for --frames N) or where decoding stopped, and exits non-zero. A run
// stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE (the reader of --json - went
// away) is not a finished run: it leaves every output file as it was
// (--keep-partial: puts the frames done in place, where a frame was done),
// says after how many frames it stopped and exits with 128 + the signal
// (130, 143, 129, 141); StopSignal.h.
#include "Annotate.h"
#include "FrameGeometry.h"
#include "FrameSource.h"
#include "OutputTargets.h"
#include "SelfCheck.h"
#include "StopSignal.h"
#include "ToolError.h"
#include "TrackOptions.h"
#include "TrackOutputs.h"
#include "TrackRecord.h"
#include "TrackSession.h"
#include "TrackSummary.h"

#include <kvelta/KveltaVersion.h>
#include <kvelta/QPEX.h>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kvtrack;

constexpr int kUsageError = 2;
constexpr int kInputError = 1;

using kvtool::fail;
using kvtool::ToolError;

int reportFailure(const std::string& message, int code) { return kvtool::reportFailure("kvelta-track", message, code); }

// The progress bar, redrawn a few times a second while standard error is a
// terminal: frames done of the total where the input's frame count is known
// before reading, otherwise frames and the input's time done.
class Progress {
public:
    explicit Progress(long total) : total_(total), on_(::isatty(STDERR_FILENO) == 1) {}
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void update(const TrackStats& stats, double doneMs) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double fps = seconds > 0 ? stats.frames() / seconds : 0.0;
        std::cerr << progressLine(stats.frames(), total_, fps, stats.trackedShare(), 30, doneMs) << std::flush;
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

namespace {

// What the input is, as a message names it.
std::string inputKindText(const FrameSource& source) {
    if (source.kind() == "picture") return "a picture";
    if (source.kind() == "pictures") return "a folder of pictures";
    if (source.kind() == "camera") return "a camera";
    return "a " + source.kind();
}

// What an input is where its name alone says it is no video file: "a folder
// of pictures" for a folder, "a picture" for a file named as one; empty
// otherwise (and for a name that leads to nothing).
std::string kindByName(const std::string& input) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(input, ec);
    if (ec) return "";
    if (std::filesystem::is_directory(status)) return "a folder of pictures";
    if (std::filesystem::is_regular_file(status) && !kvelta::platform::pictureFormatOfName(input).empty())
        return "a picture";
    return "";
}

// True when the frames a mapping lays out are too small to track: a camera
// frame under 32 pixels a side.
bool tooSmallToTrack(const FrameMapping& mapping) {
    const cv::Size camera = mapping.layout().cameraSize();
    return camera.width < 32 || camera.height < 32;
}

std::string sizeText(cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

}  // namespace

int main(int argc, char** argv) try {
    const ParsedArguments parsed = parseTrackArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.help) {
        std::cout << trackHelp();
        return 0;
    }
    if (parsed.version) {
        std::cout << "kvelta-track " << kveltaVersion() << "\n";
        return 0;
    }
    if (!parsed.error.empty()) fail(parsed.error + " (" + trackUsage() + ")", kUsageError);
    const TrackOptions& options = parsed.options;
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);  // errors are reported here, in one line
    kvtool::catchStopSignals();

    // Two outputs that are one file are wrong arguments, refused before the
    // input is opened.
    kvtool::refuseOutputsInOneFile({{options.jsonPath, "--json"}, {options.videoPath, "--video"}});

    // --self-check given an input that is no video file is a wrong argument,
    // whatever is wrong with the input: a folder, or a file named as a
    // picture (never read as a video), is refused before it is read.
    const std::string selfCheckRefusal = "--self-check compares frames of a video file, and '" + options.input + "' is ";
    if (options.selfCheckEvery > 0) {
        const std::string kind = kindByName(options.input);
        if (!kind.empty()) fail(selfCheckRefusal + kind, kUsageError);
    }
    std::string error;
    std::unique_ptr<FrameSource> source = openFrameSource(options.input, error);
    if (!source) fail(error, kInputError);
    if (options.selfCheckEvery > 0 && source->kind() != "video")
        fail(selfCheckRefusal + inputKindText(*source), kUsageError);
    const cv::Size size = source->frameSize();
    const FrameMapping mapping(size, options.orientation != 0 ? options.orientation : defaultOrientation(size),
                               options.zoom);
    if (tooSmallToTrack(mapping))
        fail("frames of " + sizeText(size) + " pixels are too small to track (at least 32x32)", kInputError);

    kvtool::refuseOutputsOverInputs(source->files(), {{options.jsonPath, "--json"}, {options.videoPath, "--video"}});
    JsonOutput json(options.jsonPath);
    VideoOutput video(options.videoPath, source->fps(), size);
    // The frames the run will do, where they are known before reading (not
    // for a video whose container does not list its frames reliably): the
    // input's count, or --frames N below it.
    long total = source->frameCount();
    if (options.maxFrames > 0 && total >= 0 && options.maxFrames < total) total = options.maxFrames;
    Progress progress(total);

    TrackStats stats;
    std::unique_ptr<TrackSession> session;
    std::unique_ptr<SelfCheck> selfCheck;
    try {
        session = std::make_unique<TrackSession>(mapping, options);
        // kvelta-detect is told the frames to detect on when --frames ends
        // the run before the video's end, where the video is known to hold
        // them (it refuses frames the video lacks); where its count is not
        // known, it reads on until frame N.
        const long count = source->frameCount();
        const bool cut = options.maxFrames > 0 && count > 0 && options.maxFrames < count;
        if (options.selfCheckEvery > 0)
            selfCheck = std::make_unique<SelfCheck>(options, mapping.layout().orientation(),
                                                    cut ? options.maxFrames : -1,
                                                    count < 0 ? options.maxFrames : -1);
    } catch (const std::exception& e) {
        fail(e.what(), kInputError);
    }
    {
        // Frames go by the input's own numbers: --frames N ends the run before
        // frame N. A video may change its frame size part way: each frame is
        // tracked at its own size, as the engine's file camera tracks it,
        // unless too small.
        cv::Mat frame;
        cv::Size frameSize = size;
        bool limitReached = false;
        while (!kvtool::stopRequested()) {
            if (options.maxFrames >= 0 && source->frameNumber() + 1 >= options.maxFrames) {
                limitReached = true;
                break;
            }
            if (!source->next(frame, error)) break;
            if (options.maxFrames >= 0 && source->frameNumber() >= options.maxFrames) {
                limitReached = true;
                break;
            }
            if (frame.size() != frameSize) {
                if (tooSmallToTrack(FrameMapping(frame.size(), mapping.layout().orientation(), options.zoom))) {
                    error = "frame " + std::to_string(source->frameNumber()) + " of '" + options.input + "' is " +
                            sizeText(frame.size()) + " pixels, too small to track (at least 32x32)";
                    break;
                }
                frameSize = frame.size();
            }
            const FrameValues values = session->process(frame, source->frameNumber(), source->timeStampMs());
            stats.add(values);
            if (selfCheck) selfCheck->add(values);
            json.write(values, options.alerts, source->live());
            video.write(frame, values);
            progress.update(stats, source->timeStampMs());
        }
        // The damage found before frame N of a run that --frames N ended.
        if (limitReached && error.empty()) error = source->lostText(options.maxFrames);
    }
    stats.setGuardEndings(options.driftGuard ? QPEXgetDriftGuardCounts().ended : -1);
    session.reset();
    progress.finish();
    // The self-check's detection is part of the run: the outputs are put in
    // place once it is done. On an input the run found bad (damaged, cut
    // short), kvelta-detect finds it bad too and says so after its lines.
    std::optional<SelfCheckFigures> selfCheckFigures;
    std::string selfCheckError;
    if (selfCheck && !kvtool::stopRequested()) {
        try {
            selfCheckFigures = selfCheck->finish(!error.empty());
        } catch (const std::exception& e) {
            selfCheckError = e.what();
        }
    }
    // The last lines out before the outputs are put in place: a reader of
    // standard output gone by now stops the run too.
    if (!kvtool::stopRequested()) json.flush();
    if (kvtool::stopRequested()) {
        // A stopped run is not a finished one: the targets stay as they were
        // (the outputs, destroyed unclosed, remove their temporary files),
        // unless the user asked to keep what was done and a frame was done.
        std::string line = kvtool::stoppedLine(stats.frames(), total);
        const bool files = (!options.jsonPath.empty() && options.jsonPath != "-") || !options.videoPath.empty();
        if (options.keepPartial && stats.frames() == 0) {
            if (files) line += "; no frame was done: the output files were left as they were";
        } else if (options.keepPartial) {
            json.finish();
            video.finish();
            json.close();
            video.close();
            if (files) line += "; the outputs keep the frames done";
        } else if (files) {
            line += "; the output files were left as they were";
        }
        return reportFailure(line, kvtool::stoppedExitStatus());
    }
    // Every output is known whole before any is put in place.
    json.finish();
    video.finish();
    json.close();
    video.close();
    if (!json.good()) fail("writing the JSON lines failed", kInputError);
    // The frames done are summed up (and checked) also where the input
    // turned out bad; what was wrong with it comes last.
    std::cerr << "kvelta-track: " << stats.summaryLine() << std::endl;
    if (!selfCheckError.empty()) {
        std::cerr << "kvelta-track: " << selfCheckError << std::endl;
    } else if (selfCheckFigures) {
        std::cerr << "kvelta-track: " << selfCheckSummary(*selfCheckFigures, options.selfCheckEvery) << std::endl;
    }
    if (!error.empty()) fail(error, kInputError);
    return selfCheckError.empty() ? 0 : kInputError;
} catch (const ToolError& e) {
    return reportFailure(e.what(), e.code);
} catch (const std::exception& e) {
    return reportFailure(e.what(), kInputError);
}
