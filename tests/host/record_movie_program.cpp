// Records frames through MovieRecording into the folders it is given and
// says what the host's blocks heard, one "name=value" line each; with
// --writer, writes frames through the movie writer alone and says what its
// steps answered. The recording tests run it under a file-size limit: a full
// temporary folder without a small file system of its own.
//
//   kvelta_record_movie TEMPORARY_FOLDER EXPORT_FOLDER FRAMES
//   kvelta_record_movie --writer MOVIE FRAMES
#include "MovieRecording.h"
#include "platform/MovieWriter.h"
#include "../support/progress.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using kvelta::MovieRecording;
using kvelta::MovieRecordingOptions;

namespace {

// A block's answer, waited for by the main thread.
class Answer {
public:
    MovieRecording::Block block() {
        return [this](bool value) {
            std::lock_guard<std::mutex> lock(mutex_);
            value_ = value;
            changed_.notify_all();
        };
    }
    std::optional<bool> waitFor(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return value_.has_value(); });
        return value_;
    }
    std::optional<bool> now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> value_;
};

const char* text(const std::optional<bool>& answer) { return !answer ? "none" : *answer ? "YES" : "NO"; }

// Noise: every frame costs the encoder as much as a frame can.
void fillWithNoise(cv::RNG& rng, cv::Mat& image) {
    rng.fill(image, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
}

// Writes `frames` frames to `path` through OpenCvMovieWriter and says what
// opening, the writes and closing answered ("opened", "written", "closed",
// "error"). The frames are grey with a patch of noise: a few kB each, so a
// disk that fills up takes some of them whole.
int writeMovie(const std::string& path, int frames) {
    kvelta::platform::OpenCvMovieWriter writer;
    std::string error;
    const cv::Size size(320, 240);
    const bool opened = writer.open(path, 25.0, size, error);
    int written = 0;
    cv::Mat picture(size, CV_8UC3, cv::Scalar::all(128));
    cv::Mat patch = picture(cv::Rect(128, 96, 48, 48));
    cv::RNG rng(7);
    for (int i = 0; opened && i < frames; ++i) {
        fillWithNoise(rng, patch);
        if (!writer.write(picture, error)) break;
        ++written;
    }
    const bool closed = opened && writer.close(written, error);
    std::printf("opened=%s\nwritten=%d\nclosed=%s\nerror=%s\n", opened ? "YES" : "NO", written,
                closed ? "YES" : "NO", error.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--writer") return writeMovie(argv[2], std::atoi(argv[3]));
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: kvelta_record_movie TEMPORARY_FOLDER EXPORT_FOLDER FRAMES\n"
                     "       kvelta_record_movie --writer MOVIE FRAMES\n");
        return 2;
    }
    MovieRecordingOptions options;
    options.temporaryFolder = argv[1];
    options.exportFolder = argv[2];
    options.orientationSetting = 4;
    const int frames = std::atoi(argv[3]);

    const int width = 320;
    const int height = 240;
    std::vector<uint8_t> nv12(static_cast<std::size_t>(width) * height * 3 / 2);
    cv::Mat bytes(1, static_cast<int>(nv12.size()), CV_8UC1, nv12.data());
    cv::RNG rng(7);
    const auto frame = kvelta::platform::nv12View(nv12.data(), width, height);

    MovieRecording recording(options);
    Answer started;
    Answer saved;
    recording.startRecording(started.block());
    fillWithNoise(rng, bytes);
    recording.recordVideoIfRequested(frame);
    (void)kvtest::waitForEvent([&] { return recording.recording() || started.now(); });
    for (int i = 0; i < frames && recording.recording(); ++i) {
        fillWithNoise(rng, bytes);
        recording.recordVideoIfRequested(frame);
    }
    recording.saveRecording(saved.block());
    const std::optional<bool> savedAnswer = saved.waitFor(std::chrono::seconds(60));
    std::printf("started=%s\n", text(started.waitFor(std::chrono::seconds(1))));
    std::printf("saved=%s\n", text(savedAnswer));
    std::printf("local=%s\n", recording.localFilePath().c_str());
    return 0;
}
