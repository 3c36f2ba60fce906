// VideoCaptureSource: a camera, a video file or a folder of pictures as the
// controller's frame source. A reading thread reads and converts frames; a
// delivering thread (the capture thread the controller's work runs on) takes
// them from a one-frame mailbox.
#include "FrameSource.h"

#include "CameraFrame.h"
#include "HostClock.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>

namespace kvelta::platform {

namespace fs = std::filesystem;

namespace {

// A camera named by /dev/videoN or by N alone; -1 for any other input.
int cameraIndex(const std::string& input) {
    static const std::regex device("^/dev/video([0-9]{1,4})$");
    static const std::regex index("^[0-9]{1,4}$");
    std::smatch m;
    if (std::regex_match(input, m, device)) return std::stoi(m[1].str());
    if (std::regex_match(input, index)) return std::stoi(input);
    return -1;
}

bool isPictureName(const fs::path& path) {
    static const char* const kExtensions[] = {".bmp", ".jpeg", ".jpg", ".jpe", ".jp2", ".png", ".webp", ".pbm",
                                              ".pgm", ".ppm",  ".pnm", ".tiff", ".tif", ".ras"};
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) { return ext == e; });
}

// One converted frame, owned.
struct OwnedFrame {
    std::vector<uint8_t> data;
    PixelFormat format = PixelFormat::NV12;
    int width = 0;
    int height = 0;
    int64_t timeMs = 0;

    FrameView view() const {
        return format == PixelFormat::NV12 ? nv12View(data.data(), width, height, timeMs)
                                           : bgraView(data.data(), width, height, timeMs);
    }
};

void convert(const cv::Mat& camera, PixelFormat format, OwnedFrame& out) {
    out.format = format;
    out.width = camera.cols;
    out.height = camera.rows;
    if (format == PixelFormat::BGRA) {
        cv::Mat bgra(camera.rows, camera.cols, CV_8UC4);
        cv::cvtColor(camera, bgra, cv::COLOR_BGR2BGRA);
        out.data.assign(bgra.datastart, bgra.dataend);
        return;
    }
    bgrToNv12(camera, out.data);
}

}  // namespace

struct VideoCaptureSource::Impl {
    // The input (the reading thread, and requests from the controller).
    std::mutex inputMutex;
    cv::VideoCapture capture;
    std::vector<std::string> pictures;  // a folder's files, in name order
    std::size_t nextPicture = 0;
    cv::Mat held;                       // the frame read while opening
    long index = -1;                    // frames read so far - 1
    int64_t startMs = 0;                // wall start of a paced file
    long startIndex = 0;

    // The mailbox between the reading and the delivering thread.
    std::mutex mailMutex;
    std::condition_variable mailChanged;
    bool full = false;
    bool stopping = false;
    bool ended = false;
    OwnedFrame mail;

    bool saidFps = false;
    bool saidSize = false;

    // The next picture of the input as BGR; false at its end.
    bool read(cv::Mat& frame) {
        std::lock_guard<std::mutex> lock(inputMutex);
        if (!held.empty()) {
            frame = held;
            held.release();
            return true;
        }
        if (!pictures.empty() || nextPicture > 0) {
            while (nextPicture < pictures.size()) {
                frame = cv::imread(pictures[nextPicture++], cv::IMREAD_COLOR);
                if (!frame.empty()) return true;
            }
            return false;
        }
        return capture.read(frame) && !frame.empty();
    }
};

VideoCaptureSource::VideoCaptureSource(std::string input, bool processEveryFrame)
    : input_(std::move(input)), processEveryFrame_(processEveryFrame), impl_(std::make_unique<Impl>()) {}

VideoCaptureSource::~VideoCaptureSource() { stop(); }

bool VideoCaptureSource::open(std::string& error) {
    Impl& in = *impl_;
    std::lock_guard<std::mutex> lock(in.inputMutex);
    std::error_code ec;
    const int camera = cameraIndex(input_);
    if (camera >= 0 && !(input_.find('/') == std::string::npos && fs::exists(input_, ec))) {
        if (!fs::exists("/dev/video" + std::to_string(camera), ec)) {
            error = "no camera /dev/video" + std::to_string(camera);
            return false;
        }
        if (!in.capture.open(camera, cv::CAP_V4L2) || !in.capture.read(in.held) || in.held.empty()) {
            error = "the camera /dev/video" + std::to_string(camera) + " gives no frames";
            return false;
        }
        live_ = true;
    } else if (fs::is_directory(input_, ec)) {
        for (fs::directory_iterator it(input_, ec), end; !ec && it != end; it.increment(ec))
            if (isPictureName(it->path()) && it->is_regular_file(ec)) in.pictures.push_back(it->path().string());
        std::sort(in.pictures.begin(), in.pictures.end());
        if (in.pictures.empty()) {
            error = "the folder '" + input_ + "' holds no pictures";
            return false;
        }
        fps_ = 30.0;
        in.held = cv::imread(in.pictures.front(), cv::IMREAD_COLOR);
        in.nextPicture = 1;
        if (in.held.empty()) {
            error = "'" + in.pictures.front() + "' is not a readable picture";
            return false;
        }
    } else if (fs::is_regular_file(input_, ec)) {
        if (!in.capture.open(input_, cv::CAP_FFMPEG) || !in.capture.read(in.held) || in.held.empty()) {
            error = "'" + input_ + "' is not a video";
            return false;
        }
        const double fps = in.capture.get(cv::CAP_PROP_FPS);
        if (std::isfinite(fps) && fps > 0.5 && fps < 1000) fps_ = fps;
    } else {
        error = "no camera, video or picture folder '" + input_ + "'";
        return false;
    }
    if (cameraSizeOf(in.held.size()).empty()) {
        error = "the frames of '" + input_ + "' are too small";
        return false;
    }
    portrait_ = isPortrait(in.held.size());
    return true;
}

void VideoCaptureSource::start(FrameCallback onFrame) {
    if (running_.load() || !onFrame) return;
    {
        std::lock_guard<std::mutex> lock(impl_->mailMutex);
        impl_->stopping = false;
        impl_->ended = false;
        impl_->full = false;
    }
    {
        std::lock_guard<std::mutex> lock(impl_->inputMutex);
        impl_->startMs = monotonicMs();
        impl_->startIndex = impl_->index + 1;
    }
    running_.store(true);
    reader_ = std::thread(&VideoCaptureSource::readerMain, this);
    delivery_ = std::thread(&VideoCaptureSource::deliveryMain, this, std::move(onFrame));
}

void VideoCaptureSource::stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->mailMutex);
        impl_->stopping = true;
    }
    impl_->mailChanged.notify_all();
    if (reader_.joinable()) reader_.join();
    if (delivery_.joinable()) delivery_.join();
    running_.store(false);
}

void VideoCaptureSource::readerMain() {
    Impl& in = *impl_;
    OwnedFrame frame;
    cv::Mat bgr;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(in.mailMutex);
            if (in.stopping) return;
        }
        if (!in.read(bgr)) break;
        const int64_t now = monotonicMs();
        long index = 0;
        int64_t startMs = 0;
        long startIndex = 0;
        {
            std::lock_guard<std::mutex> lock(in.inputMutex);
            index = ++in.index;
            startMs = in.startMs;
            startIndex = in.startIndex;
        }
        read_.fetch_add(1);
        const cv::Mat camera = cameraLayoutOf(bgr);
        if (camera.empty()) continue;
        convert(camera, format_.load(), frame);
        // A camera's frames carry their capture time; a file's its position.
        frame.timeMs = live_ ? now : std::llround(static_cast<double>(index) * 1000.0 / fps_);

        std::unique_lock<std::mutex> lock(in.mailMutex);
        if (!live_ && !processEveryFrame_) {
            // Played at its own frame rate: wait until the frame is due.
            const auto due = std::chrono::steady_clock::time_point(std::chrono::milliseconds(
                startMs + std::llround(static_cast<double>(index - startIndex) * 1000.0 / fps_)));
            if (in.mailChanged.wait_until(lock, due, [&] { return in.stopping; })) return;
        }
        if (!live_ && processEveryFrame_) {
            in.mailChanged.wait(lock, [&] { return in.stopping || !in.full; });
            if (in.stopping) return;
        }
        if (in.full) dropped_.fetch_add(1);  // the consumer is late: the older frame goes
        std::swap(in.mail, frame);
        in.full = true;
        lock.unlock();
        in.mailChanged.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(in.mailMutex);
        in.ended = true;
    }
    in.mailChanged.notify_all();
}

void VideoCaptureSource::deliveryMain(FrameCallback onFrame) {
    Impl& in = *impl_;
    OwnedFrame frame;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(in.mailMutex);
            in.mailChanged.wait(lock, [&] { return in.stopping || in.full || in.ended; });
            if (in.stopping) return;
            if (!in.full) {  // ended, mailbox empty
                finished_.store(true);
                return;
            }
            std::swap(frame, in.mail);
            in.full = false;
        }
        in.mailChanged.notify_all();
        onFrame(frame.view());
    }
}

bool VideoCaptureSource::setFrameRate(int fps) {
    std::lock_guard<std::mutex> lock(impl_->inputMutex);
    bool taken = false;
    if (live_ && fps > 0) {
        impl_->capture.set(cv::CAP_PROP_FPS, fps);
        taken = std::lround(impl_->capture.get(cv::CAP_PROP_FPS)) == fps;
    }
    if (!taken && !impl_->saidFps) {
        impl_->saidFps = true;
        if (live_) std::fprintf(stderr, "kvelta: the camera %s does not take %d frames a second\n", input_.c_str(), fps);
        else std::fprintf(stderr, "kvelta: '%s' plays at its own frame rate (%.2f); frame-rate requests are ignored\n",
                          input_.c_str(), fps_);
    }
    return taken;
}

bool VideoCaptureSource::setResolution(int width, int height) {
    std::lock_guard<std::mutex> lock(impl_->inputMutex);
    bool taken = false;
    if (live_ && width > 0 && height > 0) {
        impl_->capture.set(cv::CAP_PROP_FRAME_WIDTH, width);
        impl_->capture.set(cv::CAP_PROP_FRAME_HEIGHT, height);
        taken = std::lround(impl_->capture.get(cv::CAP_PROP_FRAME_WIDTH)) == width &&
                std::lround(impl_->capture.get(cv::CAP_PROP_FRAME_HEIGHT)) == height;
    }
    if (!taken && !impl_->saidSize) {
        impl_->saidSize = true;
        if (live_) std::fprintf(stderr, "kvelta: the camera %s does not take %dx%d frames\n", input_.c_str(), width, height);
        else std::fprintf(stderr, "kvelta: '%s' keeps its own frame size; size requests are ignored\n", input_.c_str());
    }
    return taken;
}

}  // namespace kvelta::platform
