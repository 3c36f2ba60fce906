// The file and folder camera: frames in the camera's layout and the asked
// format, time stamps at the file's positions, every frame when asked to
// process in full, late frames dropped otherwise; requests a file cannot
// take are refused; bad inputs are reported.
#include "platform/FrameSource.h"
#include "support/HostFixtures.h"
#include "support/TempFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using kvelta::platform::FrameView;
using kvelta::platform::PixelFormat;
using kvelta::platform::VideoCaptureSource;

struct Seen {
    std::mutex mutex;
    std::vector<int64_t> stamps;
    std::vector<int> widths, heights;
    std::vector<PixelFormat> formats;
    std::vector<int> lastPixel;  // plane 0's last pixel, first byte (NV12: luma; BGRA: blue)
    void add(const FrameView& v) {
        std::lock_guard<std::mutex> lock(mutex);
        stamps.push_back(v.timeMs);
        widths.push_back(v.width);
        heights.push_back(v.height);
        formats.push_back(v.format);
        const int bytes = v.format == PixelFormat::BGRA ? 4 : 1;
        lastPixel.push_back(v.plane[0][v.stride[0] * (v.height - 1) + (v.width - 1) * bytes]);
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return stamps.size();
    }
};

bool waitFinished(const VideoCaptureSource& s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!s.finished()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(VideoCaptureSource, AFileProcessedInFullDeliversEveryFrameAtItsPosition) {
    hosttest::TempDir dir;
    const std::string clip = hosttest::writeVideo(dir, 40, {320, 240}, 25.0);
    if (clip.empty()) GTEST_SKIP() << "OpenCV cannot write a motion-JPEG video here";
    VideoCaptureSource source(clip, true);
    std::string error;
    ASSERT_TRUE(source.open(error)) << error;
    EXPECT_FALSE(source.live());
    EXPECT_DOUBLE_EQ(source.frameRate(), 25.0);
    EXPECT_FALSE(source.setFrameRate(30)) << "a file plays at its own rate";
    EXPECT_FALSE(source.setResolution(1280, 720));
    Seen seen;
    source.start([&](const FrameView& v) {
        seen.add(v);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow consumer drops nothing here
    });
    ASSERT_TRUE(waitFinished(source));
    source.stop();
    ASSERT_EQ(seen.count(), 40u);
    EXPECT_EQ(source.framesDropped(), 0);
    for (int n = 0; n < 40; ++n) {
        EXPECT_EQ(seen.stamps[n], n * 40) << n;  // 25 frames a second
        EXPECT_EQ(seen.widths[n], 320);
        EXPECT_EQ(seen.heights[n], 240);
        // Video-range luma of the frame's grey level (the bar is elsewhere).
        const double luma = 16.0 + (n * 8) % 256 * 219.0 / 255.0;
        EXPECT_NEAR(seen.lastPixel[n], luma, 4) << "frame " << n << " in its place";
    }
}

TEST(VideoCaptureSource, APacedFileDropsLateFramesForASlowConsumer) {
    hosttest::TempDir dir;
    const std::string clip = hosttest::writeVideo(dir, 30, {160, 120}, 100.0);
    if (clip.empty()) GTEST_SKIP() << "OpenCV cannot write a motion-JPEG video here";
    VideoCaptureSource source(clip, false);
    std::string error;
    ASSERT_TRUE(source.open(error)) << error;
    Seen seen;
    source.start([&](const FrameView& v) {
        seen.add(v);
        std::this_thread::sleep_for(std::chrono::milliseconds(35));  // a frame every 10 ms comes in
    });
    ASSERT_TRUE(waitFinished(source));
    source.stop();
    EXPECT_GT(source.framesDropped(), 0);
    EXPECT_EQ(seen.count() + static_cast<std::size_t>(source.framesDropped()), 30u);
    for (std::size_t i = 1; i < seen.stamps.size(); ++i) EXPECT_GT(seen.stamps[i], seen.stamps[i - 1]);
}

TEST(VideoCaptureSource, APictureFolderInNameOrderAsBgraAndUprightPicturesTurned) {
    hosttest::TempDir dir;
    const std::string folder = hosttest::writePictures(dir, 5, {121, 161});  // upright, odd sides
    VideoCaptureSource source(folder, true);
    source.setFormat(PixelFormat::BGRA);
    std::string error;
    ASSERT_TRUE(source.open(error)) << error;
    EXPECT_TRUE(source.portrait());
    Seen seen;
    source.start([&](const FrameView& v) { seen.add(v); });
    ASSERT_TRUE(waitFinished(source));
    source.stop();
    ASSERT_EQ(seen.count(), 5u);
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(seen.formats[n], PixelFormat::BGRA);
        EXPECT_EQ(seen.widths[n], 160) << "landscape, even";
        EXPECT_EQ(seen.heights[n], 120);
        EXPECT_NEAR(seen.lastPixel[n], (n * 8) % 256, 1) << n;
    }
}

TEST(VideoCaptureSource, BadInputsAreReported) {
    hosttest::TempDir dir;
    const auto empty = dir.path() / "empty";
    std::filesystem::create_directories(empty);
    const std::string notVideo = dir.write("notes.mp4", "not a video").string();
    const struct {
        std::string input;
        const char* says;
    } cases[] = {
        {"/dev/video99", "no camera"},
        {"99", "no camera"},
        {(dir.path() / "missing.mp4").string(), "no camera, video or picture folder"},
        {empty.string(), "holds no pictures"},
        {notVideo, "is not a video"},
    };
    for (const auto& c : cases) {
        VideoCaptureSource source(c.input);
        std::string error;
        EXPECT_FALSE(source.open(error)) << c.input;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.input << ": " << error;
    }
}

}  // namespace
