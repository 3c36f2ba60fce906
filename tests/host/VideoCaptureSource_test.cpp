// The file and folder camera: frames in the camera's layout and the asked
// format, time stamps at the file's positions, every frame when asked to
// process in full, late frames dropped otherwise (never the first after a
// start, and none comes early); requests a file cannot take are refused; bad
// inputs are reported.
#include "ThreadSanitizerSuppressions.h"
#include "support/OpenCvOnCallingThread.h"
#include "platform/CallbackScope.h"
#include "platform/CameraFrame.h"
#include "platform/FrameSource.h"
#include "platform/HostClock.h"
#include "platform/VideoFileReader.h"
#include "encodedclip.h"
#include "fragmentcuts.h"
#include "labelledclip.h"
#include "pngbytes.h"
#include "sizechangeclip.h"
#include "support/HostFixtures.h"
#include "support/HostVideoLog.h"
#include "support/PauseLog.h"
#include "support/Rendezvous.h"
#include "support/StderrCapture.h"
#include "support/TempFiles.h"
#include "support/ThreadEnd.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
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

// Waits while the source reads until it has finished. A source that stopped
// reading is stopped (its thread joined, so nothing the test's callback uses
// is touched any more) and false returned.
// The number a labelled frame's luma spells (labelledclip.h).
int labelOf(const FrameView& v) {
    const cv::Mat luma(v.height, v.width, CV_8UC1, const_cast<uint8_t*>(v.plane[0]),
                       static_cast<std::size_t>(v.stride[0]));
    return kvtest::frameLabel(luma);
}

bool waitFinished(VideoCaptureSource& s) {
    if (hosttest::waitForProgress([&] { return s.framesRead(); }, [&] { return s.finished(); })) return true;
    s.stop();
    return false;
}

TEST(VideoCaptureSource, AFileProcessedInFullDeliversEveryFrameAtItsPosition) {
    hosttest::TempDir dir;
    const std::string clip = hosttest::writeVideo(dir, 40, {320, 240}, 25.0);
    ASSERT_FALSE(clip.empty()) << "OpenCV's own motion-JPEG writer wrote no video";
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

// A labelled video played in full: the time and the label of each frame in
// order, and what error() said once it ended. `finished` is false when it
// did not open, or stopped reading before its end (it is stopped then).
struct Played {
    bool finished = false;
    std::vector<std::pair<int64_t, int>> frames;  // time, the picture it shows
    std::string error;
};

Played playInFull(const std::string& clip) {
    Played played;
    std::mutex mutex;
    VideoCaptureSource source(clip, true);  // stops (joins) before what its callback uses goes
    if (!source.open(played.error)) return played;
    source.start([&](const FrameView& v) {
        const int label = labelOf(v);
        std::lock_guard<std::mutex> lock(mutex);
        played.frames.emplace_back(v.timeMs, label);
    });
    played.finished = waitFinished(source);
    source.stop();
    played.error = source.error();
    return played;
}

// Healthy videos of the kinds users have (B-frames in an AVI file, an MP4 cut
// with an edit list, an MP4 with a gap in its frames' times), processed in
// full: frame K is the picture FFmpeg decodes as its frame K, at its own time,
// every frame comes, and nothing is said to be lost.
TEST(VideoCaptureSource, HealthyVideosGiveEveryFrameAsFFmpegDecodesIt) {
    hosttest::TempDir dir;
    for (const kvtest::NamedClip& c : kvtest::healthyClips()) {
        SCOPED_TRACE(c.file);
        const std::string path = (dir.path() / c.file).string();
        std::string why;
        ASSERT_TRUE(kvtest::writeEncodedClip(path, c.clip, why)) << why;
        const std::vector<int> shown = kvtest::shownPictures(c.clip);
        const Played played = playInFull(path);
        ASSERT_TRUE(played.finished) << played.error;
        EXPECT_EQ(played.error, "");
        const auto& frames = played.frames;
        ASSERT_EQ(frames.size(), shown.size());
        for (std::size_t k = 0; k < shown.size(); ++k) {
            EXPECT_EQ(frames[k].second, shown[k]) << "frame " << k;
            EXPECT_NEAR(static_cast<double>(frames[k].first), (shown[k] - shown[0]) * 1000.0 / c.clip.fps, 1.0)
                << "frame " << k;
        }
    }
}

// A video's frames in full, in each format and in each layout (rows the
// reader pads, a portrait video turned into the camera's landscape), are
// the pixels of the video's frames read on their own and converted afresh:
// the buffers the reading thread decodes and converts into, and hands round
// through the mailbox, carry each frame whole and no frame's pixels into
// another.
TEST(VideoCaptureSource, AVideosFramesArePixelForPixelItsOwnInEachFormatAndLayout) {
    hosttest::TempDir dir;
    for (const cv::Size size : {cv::Size(176, 144), cv::Size(144, 176)}) {
        kvtest::EncodedClip clip;
        clip.codec = "libx264";
        clip.pictures = 20;
        clip.size = size;
        const std::string path =
            (dir.path() / ("clip" + std::to_string(size.width) + "x" + std::to_string(size.height) + ".mkv")).string();
        std::string why;
        ASSERT_TRUE(kvtest::writeEncodedClip(path, clip, why)) << why;
        // Each frame read into a Frame of its own, laid out and converted anew.
        std::vector<cv::Mat> camera;
        {
            kvelta::platform::VideoFileReader reader;
            ASSERT_TRUE(reader.open(path, why)) << why;
            kvelta::platform::VideoFileReader::Frame f;
            while (reader.read(f)) {
                camera.push_back(kvelta::platform::cameraLayoutOf(f.image));
                f = kvelta::platform::VideoFileReader::Frame();
            }
        }
        ASSERT_EQ(camera.size(), 20u);
        for (const PixelFormat format : {PixelFormat::NV12, PixelFormat::BGRA}) {
            SCOPED_TRACE(path + (format == PixelFormat::NV12 ? " as NV12" : " as BGRA"));
            VideoCaptureSource source(path, true);
            source.setFormat(format);
            ASSERT_TRUE(source.open(why)) << why;
            std::vector<cv::Mat> delivered;  // written on the delivery thread, read after stop() joined it
            source.start([&](const FrameView& v) {
                if (v.format == PixelFormat::BGRA) {
                    delivered.push_back(cv::Mat(v.height, v.width, CV_8UC4, const_cast<uint8_t*>(v.plane[0]),
                                                static_cast<std::size_t>(v.stride[0]))
                                            .clone());
                    return;
                }
                cv::Mat nv12(v.height * 3 / 2, v.width, CV_8UC1);
                for (int r = 0; r < v.height; ++r)
                    std::copy_n(v.plane[0] + static_cast<std::ptrdiff_t>(r) * v.stride[0], v.width, nv12.ptr(r));
                for (int r = 0; r < v.height / 2; ++r)
                    std::copy_n(v.plane[1] + static_cast<std::ptrdiff_t>(r) * v.stride[1], v.width,
                                nv12.ptr(v.height + r));
                delivered.push_back(nv12);
            });
            ASSERT_TRUE(waitFinished(source));
            source.stop();
            ASSERT_EQ(delivered.size(), camera.size());
            for (std::size_t k = 0; k < camera.size(); ++k) {
                cv::Mat expected;
                if (format == PixelFormat::BGRA) {
                    cv::cvtColor(camera[k], expected, cv::COLOR_BGR2BGRA);
                } else {
                    std::vector<uint8_t> nv12;
                    ASSERT_TRUE(kvelta::platform::bgrToNv12(camera[k], nv12));
                    expected = cv::Mat(camera[k].rows * 3 / 2, camera[k].cols, CV_8UC1, nv12.data()).clone();
                }
                ASSERT_EQ(delivered[k].size(), expected.size()) << "frame " << k;
                EXPECT_EQ(cv::norm(delivered[k], expected, cv::NORM_INF), 0.0) << "frame " << k;
            }
        }
    }
}

// A limited-range recording joined to a full-range one (MPEG-TS, H.264):
// the file camera delivers each frame converted in its own range, the
// frames of FFmpeg's own tool of each part read alone.
TEST(VideoCaptureSource, ARangeJoinDeliversEachFrameInItsOwnRange) {
    hosttest::TempDir dir;
    const cv::Size size(176, 144);
    std::string why;
    ASSERT_TRUE(kvtest::writeRangeJoin(dir.path().string(), 12, size, why)) << why;
    std::vector<cv::Mat> theirs;
    for (const std::string part : {"limited.ts", "full.ts"}) {
        std::vector<cv::Mat> frames;
        ASSERT_TRUE(kvtest::ffmpegFrames((dir.path() / part).string(), size, frames, why)) << why;
        ASSERT_EQ(frames.size(), 12u) << part;
        theirs.insert(theirs.end(), frames.begin(), frames.end());
    }
    VideoCaptureSource source((dir.path() / "joined.ts").string(), true);
    source.setFormat(PixelFormat::BGRA);
    ASSERT_TRUE(source.open(why)) << why;
    std::vector<cv::Mat> delivered;  // written on the delivery thread, read after stop() joined it
    source.start([&](const FrameView& v) {
        delivered.push_back(cv::Mat(v.height, v.width, CV_8UC4, const_cast<uint8_t*>(v.plane[0]),
                                    static_cast<std::size_t>(v.stride[0]))
                                .clone());
    });
    ASSERT_TRUE(waitFinished(source));
    source.stop();
    EXPECT_EQ(source.error(), "");
    ASSERT_EQ(delivered.size(), theirs.size());
    for (std::size_t k = 0; k < theirs.size(); ++k) {
        cv::Mat expected;
        cv::cvtColor(kvelta::platform::cameraLayoutOf(theirs[k]), expected, cv::COLOR_BGR2BGRA);
        ASSERT_EQ(delivered[k].size(), expected.size()) << "frame " << k;
        EXPECT_EQ(cv::norm(delivered[k], expected, cv::NORM_INF), 0.0) << "frame " << k;
    }
}

// A video over the size limit for two frames, then back under it: the file
// camera delivers every other frame, each at its own time past the two left
// out, and error() says them as frames that cannot be tracked, not damage.
TEST(VideoCaptureSource, FramesOverTheLimitPartWayAreLeftOutAndSaidAsTooLarge) {
    hosttest::TempDir dir;
    const cv::Size small(176, 144);
    std::vector<cv::Mat> pictures;
    for (int n = 0; n < 12; ++n) pictures.push_back(kvtest::labelledFrame(n, small));
    const std::string path = (dir.path() / "over.webm").string();
    std::string why;
    ASSERT_TRUE(kvtest::writeWebmInParts(path, pictures, {{0, small}, {6, {4112, 120}}, {8, small}}, 24, why)) << why;
    const Played played = playInFull(path);
    ASSERT_TRUE(played.finished) << played.error;
    std::vector<int> labels;
    for (const auto& [time, label] : played.frames) {
        labels.push_back(label);
        EXPECT_NEAR(static_cast<double>(time), label * 1000.0 / 24, 1.0) << "frame " << label;
    }
    EXPECT_EQ(labels, (std::vector<int>{0, 1, 2, 3, 4, 5, 8, 9, 10, 11}));
    EXPECT_EQ(played.error, "2 frames of '" + path + "' are over the limit of 4097 pixels a side that the core takes "
                            "(4112x120), the first at frame 6 (0.25 s): they cannot be tracked and were left out");
}

// A video with a thumbnail stream (180x144) before its own (320x240): the
// file camera plays the stream FFmpeg's own tool takes, the larger.
TEST(VideoCaptureSource, OfTwoVideoStreamsTheLargerIsPlayed) {
    hosttest::TempDir dir;
    kvtest::EncodedClip clip;
    clip.codec = "libx264";
    clip.pictures = 24;
    clip.size = {320, 240};
    const std::string path = (dir.path() / "thumbnail.mkv").string();
    std::string why;
    ASSERT_TRUE(kvtest::writeClipWithThumbnailTrack(path, clip, {180, 144}, false, why)) << why;
    VideoCaptureSource source(path, true);
    ASSERT_TRUE(source.open(why)) << why;
    Seen seen;
    source.start([&](const FrameView& v) { seen.add(v); });
    ASSERT_TRUE(waitFinished(source));
    source.stop();
    ASSERT_EQ(seen.count(), 24u);
    EXPECT_EQ(seen.widths, std::vector<int>(24, 320));
    EXPECT_EQ(seen.heights, std::vector<int>(24, 240));
    EXPECT_EQ(source.error(), "");
}

// A file or folder processed in full and paused again and again (stop, then
// start): every frame arrives once, in order, whatever the source had read
// or mailed when it stopped.
TEST(VideoCaptureSource, PausesLoseNoFrameOfAFileOrFolder) {
    hosttest::TempDir dir;
    const std::string clip = hosttest::writeVideo(dir, 90, {160, 120}, 30.0);
    ASSERT_FALSE(clip.empty()) << "OpenCV's own motion-JPEG writer wrote no video";
    const std::string folder = hosttest::writePictures(dir, 60, {64, 48});
    for (const auto& [input, total] : {std::pair<std::string, long>{clip, 90}, {folder, 60}}) {
        SCOPED_TRACE(input);
        VideoCaptureSource source(input, true);
        std::string error;
        ASSERT_TRUE(source.open(error)) << error;
        std::mutex mutex;
        std::vector<int64_t> stamps;
        const auto arrived = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return static_cast<long>(stamps.size());
        };
        int pauses = 0;
        while (!source.finished()) {
            source.start([&](const FrameView& v) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    stamps.push_back(v.timeMs);
                }
                // Slower than the reader: a frame waits in the mailbox and
                // the next one is read when the pause comes.
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            });
            const long before = arrived();
            const bool moved = hosttest::waitForProgress(
                [&] { return arrived(); }, [&] { return source.finished() || arrived() >= before + 7; });
            source.stop();  // joins the capture thread: `stamps` is the test's now
            ASSERT_TRUE(moved) << arrived() << " frames came";
            ++pauses;
        }
        EXPECT_GT(pauses, 5);
        ASSERT_EQ(static_cast<long>(stamps.size()), total) << "frames lost across " << pauses << " pauses";
        for (std::size_t n = 0; n < stamps.size(); ++n)
            EXPECT_EQ(stamps[n], std::llround(static_cast<double>(n) * 1000.0 / 30.0)) << "frame " << n;
        EXPECT_EQ(source.error(), "");
    }
}

// Pauses made from inside the frame callback, or from another thread at the
// moment the callback runs or stops the source, on every tenth frame: a file
// processed in full gives every frame once, in order, and a camera its
// frames in order, none twice; never two calls at once, the frames between
// two pauses on one thread. A start made while the stopped call still runs
// delivers only once that call has returned.
TEST(VideoCaptureSource, PausesFromTheCallbackGiveEveryFrameOnceInOrderOnOneThread) {
    hosttest::TempDir dir;
    constexpr long kFrames = 300;
    const std::string clip = hosttest::writeVideo(dir, kFrames, {160, 120}, 30.0);
    ASSERT_FALSE(clip.empty()) << "OpenCV's own motion-JPEG writer wrote no video";
    using hosttest::PausePlan;
    for (const bool camera : {false, true}) {
        for (const PausePlan plan : hosttest::kPausesAtTheCallback) {
            SCOPED_TRACE(std::string(camera ? "a camera: " : "a file: ") + hosttest::name(plan));
            hosttest::PauseLog log;
            std::function<void(const FrameView&)> callback;
            std::string error;
            // Stopped (joined) before the callback goes.
            const std::unique_ptr<VideoCaptureSource> source =
                camera ? hosttest::standInCamera() : std::make_unique<VideoCaptureSource>(clip, true);
            ASSERT_TRUE(source->open(error)) << error;
            hosttest::Pauser pauser(log, plan, [&] { source->stop(); }, [&] { source->start(callback); });
            callback = [&](const FrameView& v) {
                const hosttest::PauseLog::Call call(log, v);
                pauser.onFrame(call.position());
            };
            source->start(callback);
            // A camera never ends: as many of its frames as the file has.
            const bool done = hosttest::waitForProgress(
                [&] { return log.count(); }, [&] { return camera ? log.count() >= kFrames : source->finished(); });
            hosttest::lastStop(pauser, log, [&] { source->stop(); }, "the source paused from its callback");
            ASSERT_TRUE(done) << log.count() << " frames came";
            if (camera) {
                EXPECT_TRUE(log.inOrderNoneTwice());
            } else {
                EXPECT_TRUE(log.everyFrameOnceInOrder(kFrames, 30.0));
            }
            EXPECT_TRUE(log.oneThreadAtATime());
            EXPECT_GE(log.pauses(), kFrames / hosttest::Pauser::kEvery) << "the fixture paused too seldom";
        }
    }
}

// A stop from another thread waits for the callback in progress; a pause
// that callback makes meanwhile (it stops and starts the source as the host
// stops it) starts nothing: once the stop returns the source is stopped,
// and the next start goes on with the file's next frame.
TEST(VideoCaptureSource, AStopIsTheLaterWordOverAStartFromTheCallbackItWaitsFor) {
    hosttest::TempDir dir;
    const std::string clip = hosttest::writeVideo(dir, 30, {160, 120}, 30.0);
    ASSERT_FALSE(clip.empty()) << "OpenCV's own motion-JPEG writer wrote no video";
    std::mutex mutex;
    std::vector<int64_t> stamps;
    const auto arrived = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return stamps.size();
    };
    std::atomic<bool> pausedInside{false};
    std::function<void(const FrameView&)> callback;
    VideoCaptureSource source(clip, true);  // stopped (joined) before the callback goes
    std::string error;
    ASSERT_TRUE(source.open(error)) << error;
    callback = [&](const FrameView& v) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stamps.push_back(v.timeMs);
            if (stamps.size() != 1) return;
        }
        // The host's stop has ended this run and waits for this callback.
        EXPECT_TRUE(hosttest::waitUntil([&] { return !source.running(); }));
        source.stop();
        source.start(callback);
        pausedInside.store(true);
    };
    source.start(callback);
    ASSERT_TRUE(hosttest::waitForProgress(arrived, [&] { return arrived() >= 1; }));
    source.stop();
    EXPECT_TRUE(pausedInside.load());
    EXPECT_FALSE(source.running()) << "the callback's start outlived the host's stop";
    const std::size_t atStop = arrived();
    source.start(callback);
    const bool next = hosttest::waitForProgress(arrived, [&] { return arrived() > atStop; });
    source.stop();
    ASSERT_TRUE(next);
    EXPECT_EQ(stamps[atStop], std::llround(static_cast<double>(atStop) * 1000.0 / 30.0)) << "the next frame";
}

// A stop from a thread other than the run's own returns only once the
// callback at work has returned, whichever thread it comes from: a second
// thread stopping while the first stop joins the run's threads, and a
// thread made once the first stop has joined the reading thread (the C
// library hands a new thread the id of one joined before it, so an id kept
// from the run would take it for the run's own reading thread).
TEST(VideoCaptureSource, AStopFromAnyOtherThreadWaitsForTheCallbackAtWork) {
    enum class Second { AtTheSameTime, MadeOnceTheReaderIsJoined };
    const struct {
        const char* name;
        Second second;
    } cases[] = {
        {"two threads stop at once", Second::AtTheSameTime},
        {"a thread made once the first stop joined the reading thread", Second::MadeOnceTheReaderIsJoined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hosttest::ThreadEnd readerEnd;
        // The first picture is read by open(), on this thread; the rest on
        // the reading thread, which the second marks.
        const std::unique_ptr<VideoCaptureSource> source =
            kvelta::platform::CameraStandIn::make("stand-in camera", [&readerEnd, n = 0](cv::Mat& bgr) mutable {
                if (n == 1) readerEnd.markThisThread();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                bgr = hosttest::numberedFrame(n++, {160, 120});
                return true;
            });
        std::string error;
        ASSERT_TRUE(source->open(error)) << error;
        std::atomic<int> frames{0};
        std::atomic<bool> atWork{false};
        source->start([&](const FrameView&) {
            if (++frames != 3) return;
            atWork.store(true);
            // Long beside a stop's join, far longer than a thread's start.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            atWork.store(false);
        });
        std::atomic<bool> firstAtWorkOnReturn{false}, secondAtWorkOnReturn{false};
        std::vector<std::thread> stoppers;
        const kvtest::JoinGuard joinStoppers(stoppers);
        const auto stopAndLook = [&](std::atomic<bool>& atWorkOnReturn) {
            source->stop();
            atWorkOnReturn.store(atWork.load());
        };
        ASSERT_TRUE(hosttest::waitUntil([&] { return atWork.load(); }));
        if (c.second == Second::AtTheSameTime) {
            hosttest::Rendezvous both(2);
            stoppers.emplace_back([&] {
                both.meet();
                stopAndLook(firstAtWorkOnReturn);
            });
            stoppers.emplace_back([&] {
                both.meet();
                stopAndLook(secondAtWorkOnReturn);
            });
            for (std::thread& t : stoppers) t.join();
        } else {
            stoppers.emplace_back([&] { stopAndLook(firstAtWorkOnReturn); });
            ASSERT_TRUE(readerEnd.waitForEnd());
            // The first stop joins the reading thread as soon as it has
            // ended, and then waits for the callback.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(atWork.load()) << "the callback returned before the second thread was made";
            std::thread second([&] { stopAndLook(secondAtWorkOnReturn); });
            second.join();
            stoppers.front().join();
        }
        EXPECT_FALSE(firstAtWorkOnReturn.load()) << "the first stop returned while the callback ran";
        EXPECT_FALSE(secondAtWorkOnReturn.load()) << "the second stop returned while the callback ran";
    }
}

// The memory mappings of the process (each thread not yet joined keeps its
// stack and guard page mapped, also after it has ended).
std::size_t mappings() {
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);) ++n;
    return n;
}

// A stop made inside a callback on another thread (a delegate that pauses
// the camera) waits for no callback, so it does not join the run's threads.
// Paused and started that way many times, the source still joins the runs
// that have ended: the threads do not pile up (each would keep its stack).
TEST(VideoCaptureSource, PausesFromInsideACallbackLeaveNoThreadsBehind) {
    const std::unique_ptr<VideoCaptureSource> source =
        kvelta::platform::CameraStandIn::make("stand-in camera", [n = 0](cv::Mat& bgr) mutable {
            bgr = hosttest::numberedFrame(n++, {160, 120});
            return true;
        });
    std::string error;
    ASSERT_TRUE(source->open(error)) << error;
    std::atomic<long> frames{0};
    const auto count = [&frames](const FrameView&) { ++frames; };
    source->start(count);
    constexpr int kPauses = 400;  // 800 threads: without the joins, 1600 mappings more
    const std::size_t before = mappings();
    std::atomic<int> paused{0};
    std::atomic<bool> stalled{false};
    std::thread delegate([&] {
        const kvelta::platform::CallbackScope inACallback;
        for (int i = 0; i < kPauses; ++i) {
            const long seen = frames.load();
            if (!hosttest::waitUntil([&] { return frames.load() != seen; })) {
                stalled = true;
                return;
            }
            source->stop();
            source->start(count);
            ++paused;
        }
    });
    delegate.join();
    const std::size_t after = mappings();
    source->stop();
    ASSERT_FALSE(stalled.load()) << "no frame came after " << paused.load() << " pauses";
    EXPECT_LT(after, before + kPauses) << "mappings before " << before << ", after " << kPauses << " pauses " << after;
}

// A paced file started again after a pause plays on at its own pace from
// the frame it stopped at: its clock starts anew with that frame, and the
// frames after it are due their distance in the file from it, not from
// the file's start. Paused once the file has played a second, each frame
// after the restart comes within a bound of its due time: half the file
// time played before the pause, which a clock counting from the file's
// start would add to every frame, and 50 frame periods of this 100 frames
// a second file for a machine busy with other work.
TEST(VideoCaptureSource, APacedFileStartedAgainIsNotLate) {
    hosttest::TempDir dir;
    const std::string clip = hosttest::writeVideo(dir, 200, {64, 48}, 100.0);
    ASSERT_FALSE(clip.empty()) << "OpenCV's own motion-JPEG writer wrote no video";
    VideoCaptureSource source(clip, false);
    std::string error;
    ASSERT_TRUE(source.open(error)) << error;
    constexpr int64_t kPauseAtMs = 1000;
    std::atomic<int64_t> lastStamp{-1};
    source.start([&](const FrameView& v) { lastStamp.store(v.timeMs); });
    const bool played = hosttest::waitForProgress([&] { return lastStamp.load(); },
                                                  [&] { return lastStamp.load() >= kPauseAtMs; });
    source.stop();
    ASSERT_TRUE(played) << "the file played to " << lastStamp.load() << " ms";
    struct Arrival {
        int64_t stamp;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex;
    std::vector<Arrival> arrivals;
    source.start([&](const FrameView& v) {
        std::lock_guard<std::mutex> lock(mutex);
        arrivals.push_back({v.timeMs, std::chrono::steady_clock::now()});
    });
    const auto arrived = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return arrivals.size();
    };
    const bool ten = hosttest::waitForProgress(arrived, [&] { return arrived() >= 10; });
    source.stop();  // joins the capture thread: `arrivals` is the test's now
    ASSERT_TRUE(ten) << arrived() << " frames came after the restart";
    ASSERT_GE(arrivals.front().stamp, kPauseAtMs);
    const double boundMs = static_cast<double>(kPauseAtMs) / 2;
    for (const Arrival& a : arrivals) {
        const double sinceFirst = std::chrono::duration<double, std::milli>(a.at - arrivals.front().at).count();
        EXPECT_LT(sinceFirst - static_cast<double>(a.stamp - arrivals.front().stamp), boundMs)
            << "the frame at " << a.stamp << " ms came late after the restart";
    }
}

// Paused from inside the callback once the source has read two frames more
// (one waits in the mailbox, one is read beside it), and started again from
// another thread: a file's first frame after the start is the one after the
// last delivered (what it had read is kept); a camera's was read after the
// start (what it had read before the stop is stale, and dropped).
TEST(VideoCaptureSource, ACamerasFramesFromBeforeAPauseAreDroppedAFilesKept) {
    hosttest::TempDir dir;
    const std::string clip = hosttest::writeVideo(dir, 60, {160, 120}, 30.0);
    ASSERT_FALSE(clip.empty()) << "OpenCV's own motion-JPEG writer wrote no video";
    for (const bool camera : {true, false}) {
        SCOPED_TRACE(camera ? "a camera" : "a file processed in full");
        std::mutex mutex;
        std::vector<int64_t> stamps;      // of every frame
        std::vector<std::size_t> firsts;  // where each start's frames begin in `stamps`
        std::vector<int64_t> stops;       // when each stop returned (the camera's clock)
        std::atomic<int> runFrames{0};
        std::atomic<int64_t> stoppedAt{-1};
        std::string error;
        const std::unique_ptr<VideoCaptureSource> source =
            camera ? hosttest::standInCamera() : std::make_unique<VideoCaptureSource>(clip, true);
        ASSERT_TRUE(source->open(error)) << error;
        EXPECT_EQ(source->live(), camera);
        const std::function<void(const FrameView&)> callback = [&](const FrameView& v) {
            long delivered = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                stamps.push_back(v.timeMs);
                delivered = static_cast<long>(stamps.size());
            }
            if (runFrames.fetch_add(1) + 1 != 3) return;
            // Two frames read after this one: a file's reader waits with
            // them, a camera's goes on reading.
            const long read = camera ? source->framesRead() : delivered;
            EXPECT_TRUE(hosttest::waitUntil([&] { return source->framesRead() >= read + 2; }));
            source->stop();
            stoppedAt.store(kvelta::platform::monotonicMs());
        };
        for (int pause = 0; pause < 5; ++pause) {
            runFrames.store(0);
            stoppedAt.store(-1);
            {
                std::lock_guard<std::mutex> lock(mutex);
                firsts.push_back(stamps.size());
            }
            source->start(callback);
            const bool paused = hosttest::waitForProgress([&] { return runFrames.load(); },
                                                          [&] { return stoppedAt.load() >= 0; });
            source->stop();
            ASSERT_TRUE(paused) << runFrames.load() << " frames came";
            stops.push_back(stoppedAt.load());
            // The next start comes a tick of the clock later: a frame read
            // before it is stamped earlier.
            while (kvelta::platform::monotonicMs() <= stops.back()) std::this_thread::yield();
        }
        source->stop();
        for (std::size_t r = 1; r < firsts.size(); ++r) {
            const int64_t first = stamps[firsts[r]];
            if (camera) {
                EXPECT_GT(first, stops[r - 1]) << "after pause " << r << " came a frame read before it";
            } else {
                EXPECT_EQ(first, std::llround(static_cast<double>(firsts[r]) * 1000.0 / 30.0))
                    << "after pause " << r << " came another frame than the next";
            }
        }
    }
}

// A paced file drops the frames a slow consumer is too late for: the newest
// waits in the mailbox and the one it replaces is dropped, not queued. The
// consumer holds the first frame until a drop has happened, so the frame it
// sees next cannot be the file's second. The first frame is never dropped.
TEST(VideoCaptureSource, APacedFileDropsLateFramesForASlowConsumer) {
    hosttest::TempDir dir;
    const std::string clip = hosttest::writeVideo(dir, 30, {160, 120}, 100.0);
    ASSERT_FALSE(clip.empty()) << "OpenCV's own motion-JPEG writer wrote no video";
    VideoCaptureSource source(clip, false);
    std::string error;
    ASSERT_TRUE(source.open(error)) << error;
    Seen seen;
    std::atomic<bool> droppedWhileHeld{false};
    source.start([&](const FrameView& v) {
        const bool first = seen.count() == 0;
        seen.add(v);
        // A frame every 10 ms comes in while this one is held.
        if (first) droppedWhileHeld.store(hosttest::waitUntil([&] { return source.framesDropped() > 0; }));
    });
    ASSERT_TRUE(waitFinished(source));
    source.stop();
    EXPECT_TRUE(droppedWhileHeld.load()) << "the frames that came while the consumer was late were all kept";
    ASSERT_GE(seen.count(), 2u) << "the newest frame waits for the late consumer";
    EXPECT_EQ(seen.stamps[0], 0) << "the first frame is never dropped";
    EXPECT_GE(seen.stamps[1], 20) << "the frame due while the consumer was late was dropped";
    EXPECT_EQ(seen.count() + static_cast<std::size_t>(source.framesDropped()), 30u);
    for (std::size_t i = 1; i < seen.stamps.size(); ++i) EXPECT_GT(seen.stamps[i], seen.stamps[i - 1]);
}

// A paced file plays at its own rate from the first frame after each start:
// that frame is the one after the last it delivered before the stop (read
// before the stop or after it; never dropped, however late it is taken),
// and no later frame comes before its distance in the file from it,
// counted from start() (late is allowed: the machine may be busy); so again
// after a stop and a new start, at once or after a pause (a clock kept from
// before the pause would find every frame overdue and hand them out at once).
TEST(VideoCaptureSource, APacedFilePlaysFromItsFirstFrameAfterEachStartNeverEarly) {
    hosttest::TempDir dir;
    const std::string clip = hosttest::writeVideo(dir, 300, {64, 48}, 100.0);
    ASSERT_FALSE(clip.empty()) << "OpenCV's own motion-JPEG writer wrote no video";
    VideoCaptureSource source(clip, false);
    std::string error;
    ASSERT_TRUE(source.open(error)) << error;
    struct Arrival {
        int64_t stamp;
        std::chrono::steady_clock::time_point at;
        long droppedBefore;  // frames the source had dropped when it came
    };
    const struct {
        const char* name;
        std::chrono::milliseconds pauseBefore;
    } rounds[] = {
        {"the first start", std::chrono::milliseconds(0)},
        {"a restart", std::chrono::milliseconds(0)},
        {"a restart after a pause", std::chrono::milliseconds(400)},
    };
    int64_t next = 0;  // the time of the frame after the last delivered
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        std::this_thread::sleep_for(round.pauseBefore);
        std::mutex mutex;
        std::vector<Arrival> arrivals;
        const auto started = std::chrono::steady_clock::now();
        source.start([&](const FrameView& v) {
            std::lock_guard<std::mutex> lock(mutex);
            arrivals.push_back({v.timeMs, std::chrono::steady_clock::now(), source.framesDropped()});
        });
        const auto arrived = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return arrivals.size();
        };
        const bool five = hosttest::waitForProgress(arrived, [&] { return arrived() >= 5; });
        source.stop();  // joins the capture thread: `arrivals` is the test's now
        ASSERT_TRUE(five) << arrived() << " frames came";
        EXPECT_EQ(arrivals.front().stamp, next) << "the first frame after start() is the next of the file";
        // Frames dropped after the last one delivered (a late consumer)
        // are passed over.
        next = arrivals.back().stamp + 10 * (1 + source.framesDropped() - arrivals.back().droppedBefore);
        for (const Arrival& a : arrivals) {
            const double sinceStart = std::chrono::duration<double, std::milli>(a.at - started).count();
            // The clock counts whole milliseconds: a frame may come up to one early.
            EXPECT_GT(sinceStart, static_cast<double>(a.stamp - arrivals.front().stamp) - 1.0)
                << "the frame at " << a.stamp << " ms came before its time";
        }
    }
}

// A stream of JPEG pictures one after another (a motion-JPEG file, which
// the picture decoder also takes, by its first bytes) is a video under a
// video's name: every picture is a frame. Named as a picture, it is one
// frame, then the end.
TEST(VideoCaptureSource, AStreamOfPicturesUnderAVideosNameDeliversEveryFrame) {
    hosttest::TempDir dir;
    std::string stream;
    for (int n = 0; n < 4; ++n) {
        std::vector<uchar> jpeg;
        ASSERT_TRUE(cv::imencode(".jpg", hosttest::numberedFrame(n, {160, 120}), jpeg));
        stream.append(jpeg.begin(), jpeg.end());
    }
    const struct {
        const char* name;
        std::size_t frames;
    } cases[] = {{"clip.mjpeg", 4}, {"clip.jpg", 1}};
    for (const auto& c : cases) {
        VideoCaptureSource source(dir.write(c.name, stream).string(), true);
        std::string error;
        ASSERT_TRUE(source.open(error)) << c.name << ": " << error;
        Seen seen;
        source.start([&](const FrameView& v) { seen.add(v); });
        ASSERT_TRUE(waitFinished(source)) << c.name;
        source.stop();
        ASSERT_EQ(seen.count(), c.frames) << c.name;
        for (std::size_t n = 0; n < c.frames; ++n) {
            const double luma = 16.0 + static_cast<double>(n * 8) * 219.0 / 255.0;
            EXPECT_NEAR(seen.lastPixel[n], luma, 4) << c.name << ": frame " << n << " in its place";
        }
    }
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
    // The picture turned a quarter turn counter-clockwise: the frame's top
    // right pixel is the (even) picture's bottom right one, away from the bar.
    std::vector<int> topRight;  // written on the delivery thread, read after stop() joined it
    source.start([&](const FrameView& v) {
        seen.add(v);
        topRight.push_back(v.plane[0][(v.width - 1) * 4]);
    });
    ASSERT_TRUE(waitFinished(source));
    source.stop();
    ASSERT_EQ(seen.count(), 5u);
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(seen.formats[n], PixelFormat::BGRA);
        EXPECT_EQ(seen.widths[n], 160) << "landscape, even";
        EXPECT_EQ(seen.heights[n], 120);
        EXPECT_NEAR(topRight[static_cast<std::size_t>(n)], (n * 8) % 256, 1) << n;
    }
}

// A PNG signature and header giving `width` x `height`, and no picture data:
// only a reader of the header sees its size.
std::string pngHeaderOnly(uint32_t width, uint32_t height) {
    std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
    return b + std::string("\x08\x02\0\0\0", 5);
}

// A TIFF whose directory gives `width` x `height` grey pixels, and no data:
// OpenCV's decoder refuses such a size by throwing.
std::string tiffHeaderOnly(uint32_t width, uint32_t height) {
    const uint32_t entries[][4] = {{256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 1, 8},  {259, 3, 1, 1},
                                   {262, 3, 1, 1},     {273, 4, 1, 8},      {277, 3, 1, 1}, {278, 4, 1, height},
                                   {279, 4, 1, 10}};
    std::string b("II*\0\x12\0\0\0", 8);
    b += std::string(10, '\0');  // the strip's bytes
    const auto le = [&b](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    le(9, 2);
    for (const auto& e : entries) {
        le(e[0], 2);
        le(e[1], 2);
        le(e[2], 4);
        le(e[3], 4);
    }
    le(0, 4);
    return b;
}

// Pictures that cannot be used are skipped wherever they lie in the folder,
// the first one too; each is named by error() or the log, and the size a
// header gives is checked before anything is decoded (a PNG's, a TIFF's):
// the reading thread goes on.
TEST(VideoCaptureSource, UnusablePicturesOfAFolderAreSkippedAndReported) {
    hosttest::TempDir dir;
    const std::string folder = hosttest::writePictures(dir, 0, {64, 48});
    const auto picture = [&](const char* name) { return (std::filesystem::path(folder) / name).string(); };
    dir.write("pictures/a0.png", "not a picture at all");  // the first in name order
    cv::imwrite(picture("a1.png"), hosttest::numberedFrame(1, {64, 48}));
    dir.write("pictures/a2.png", pngHeaderOnly(20000, 20000));
    const bool wideWritten = cv::imwrite(picture("a3.tif"), hosttest::numberedFrame(3, {4100, 8}));
    cv::imwrite(picture("a4.png"), hosttest::numberedFrame(4, {64, 48}));
    cv::imwrite(picture("a5.png"), cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(0)));  // no frame in it
    dir.write("pictures/a6.tif", tiffHeaderOnly(100, 100000));
    cv::imwrite(picture("a7.png"), hosttest::numberedFrame(7, {64, 48}));
    // A small picture's header on a file larger than any picture (sparse: it
    // takes no disk space), which is not read into memory.
    dir.write("pictures/a8.png", pngHeaderOnly(64, 48));
    std::filesystem::resize_file(picture("a8.png"), std::uintmax_t{600} * 1024 * 1024);

    hosttest::LogCapture log;
    VideoCaptureSource source(folder, true);
    std::string error;
    ASSERT_TRUE(source.open(error)) << error;
    Seen seen;
    source.start([&](const FrameView& v) { seen.add(v); });
    ASSERT_TRUE(waitFinished(source));
    source.stop();
    ASSERT_EQ(seen.count(), 3u) << "a1, a4 and a7";
    EXPECT_NEAR(seen.lastPixel[0], 16 + 8 * 219.0 / 255.0, 4) << "a1 first";
    EXPECT_NEAR(seen.lastPixel[2], 16 + 56 * 219.0 / 255.0, 4) << "a7 after the TIFF";
    const std::string skipped = source.error();
    EXPECT_NE(skipped.find(std::to_string(wideWritten ? 6 : 5) + " pictures"), std::string::npos) << skipped;
    EXPECT_NE(skipped.find("a0.png' is not a readable picture"), std::string::npos) << skipped;
    EXPECT_EQ(log.count(KVLogWarning, "a0.png"), 1u);
    EXPECT_EQ(log.count(KVLogWarning, "a2.png' is 20000 x 20000 pixels, over the limit of 4097 pixels a side "
                                             "that the core takes: both sides are over it"), 1u);
    if (wideWritten) {
        EXPECT_EQ(log.count(KVLogWarning, "a3.tif' is 4100 x 8 pixels, over the limit of 4097 pixels a side "
                                                 "that the core takes: its width is over it"), 1u);
    }
    EXPECT_EQ(log.count(KVLogWarning, "a5.png' is too small"), 1u);
    EXPECT_EQ(log.count(KVLogWarning, "a6.tif' is 100 x 100000 pixels, over the limit of 4097 pixels a side "
                                             "that the core takes: its height is over it"), 1u);
    EXPECT_EQ(log.count(KVLogWarning, "a8.png' is 629145600 bytes, larger than any picture"), 1u);

    // A folder of nothing but unusable pictures cannot stand in for a camera.
    hosttest::TempDir bad;
    bad.write("a.png", "not a picture");
    bad.write("b.png", pngHeaderOnly(5000, 10));
    VideoCaptureSource none(bad.path().string(), true);
    EXPECT_FALSE(none.open(error));
    EXPECT_NE(error.find("none of the 2 pictures"), std::string::npos) << error;
}

// A video whose frames the core cannot take is refused when it is opened.
TEST(VideoCaptureSource, AVideoOfFramesOverTheCoresLimitIsRefused) {
    hosttest::TempDir dir;
    const std::string clip = hosttest::writeVideo(dir, 2, {4112, 16}, 25.0);
    ASSERT_FALSE(clip.empty()) << "OpenCV's own motion-JPEG writer wrote no video";
    VideoCaptureSource source(clip, true);
    std::string error;
    EXPECT_FALSE(source.open(error));
    EXPECT_NE(error.find("4112 x 16 pixels, over the limit of 4097 pixels a side"), std::string::npos) << error;
}

// A file or folder ends: its end handler runs once, after the last frame's
// callback returned; a source stopped before its end calls none.
TEST(VideoCaptureSource, TheEndHandlerFollowsTheLastFrame) {
    hosttest::TempDir dir;
    const std::string folder = hosttest::writePictures(dir, 4, {64, 48});
    VideoCaptureSource source(folder, true);
    std::string error;
    ASSERT_TRUE(source.open(error)) << error;
    std::atomic<int> frames{0};
    std::vector<int> framesAtEnd;  // written by the capture thread, read after stop() joined it
    source.setEndHandler([&] { framesAtEnd.push_back(frames.load()); });
    source.start([&](const FrameView&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        frames.fetch_add(1);
    });
    ASSERT_TRUE(waitFinished(source));
    source.stop();
    EXPECT_EQ(framesAtEnd, std::vector<int>{4});

    // Stopped after its first frame, seconds before its end (a frame a
    // second, however late the first one was taken).
    const std::string slow = hosttest::writeVideo(dir, 4, {64, 48}, 1.0, "slow.avi");
    ASSERT_FALSE(slow.empty()) << "OpenCV's own motion-JPEG writer wrote no video";
    VideoCaptureSource stopped(slow, false);
    ASSERT_TRUE(stopped.open(error)) << error;
    bool ended = false;  // written by the capture thread, read after stop() joined it
    stopped.setEndHandler([&] { ended = true; });
    std::atomic<int> delivered{0};
    stopped.start([&](const FrameView&) { delivered.fetch_add(1); });
    const bool delivering = hosttest::waitUntil([&] { return delivered.load() > 0; });
    stopped.stop();
    ASSERT_TRUE(delivering);
    EXPECT_FALSE(stopped.finished());
    EXPECT_FALSE(ended);
}

// Requests a file cannot take are said through the log, never on the
// host's standard error.
TEST(VideoCaptureSource, RefusedRequestsGoToTheLogNotToStandardError) {
    hosttest::TempDir dir;
    const std::string folder = hosttest::writePictures(dir, 2, {64, 48});
    VideoCaptureSource source(folder, true);
    std::string error;
    ASSERT_TRUE(source.open(error)) << error;
    hosttest::LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(source.setResolution(1280, 720));
    EXPECT_FALSE(source.setFrameRate(25));
    EXPECT_FALSE(source.setResolution(640, 480));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.count(KVLogInfo, "keeps its own frame size; size requests are ignored"), 1u);
    EXPECT_EQ(log.count(KVLogInfo, "plays at its own frame rate"), 1u);
}

// Without the search permission of the user the tests run as: as root, a
// child process gives it up first.
TEST(VideoCaptureSource, AFolderThatCannotBeReadIsSaidSo) {
    hosttest::TempDir dir;
    const std::string folder = hosttest::writePictures(dir, 2, {64, 48});
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // others may reach the folder
    std::filesystem::permissions(folder, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_exec);  // but not list it
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        VideoCaptureSource source(folder, true);
        std::string error;
        const bool opened = source.open(error);
        const std::string report = (opened ? "opened" : error);
        if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(4);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the child could not give up root";
    ASSERT_FALSE(report.empty()) << "the child reported nothing (status " << status << ")";
    EXPECT_NE(report.find("the folder '" + folder + "' cannot be read: Permission denied"), std::string::npos)
        << report;
}

TEST(VideoCaptureSource, BadInputsAreReported) {
    hosttest::TempDir dir;
    const auto empty = dir.path() / "empty";
    std::filesystem::create_directories(empty);
    const std::string notVideo = dir.write("notes.mp4", "not a video").string();
    // Lists of other inputs FFmpeg would play are no videos.
    kvtest::EncodedClip clip;
    clip.codec = "libx264";
    const std::string real = (dir.path() / "real.ts").string();
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(real, clip, why)) << why;
    const std::string concat = dir.write("concat.mp4", "ffconcat version 1.0\nfile '" + real + "'\n").string();
    const std::string playlist =
        dir.write("playlist.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + real + "\n#EXT-X-ENDLIST\n")
            .string();
    const std::string manifest = dir.write("manifest.mp4", kvtest::dashManifest(real)).string();
    // An MP4 recording that stopped before its index was written.
    const std::string whole = (dir.path() / "whole.mp4").string();
    ASSERT_TRUE(kvtest::writeEncodedClip(whole, clip, why)) << why;
    std::ifstream wholeIn(whole, std::ios::binary);
    const std::string wholeBytes((std::istreambuf_iterator<char>(wholeIn)), std::istreambuf_iterator<char>());
    const std::string noIndex = dir.write("no-index.mp4", wholeBytes.substr(0, wholeBytes.size() / 2)).string();
    const struct {
        std::string input;
        const char* says;
    } cases[] = {
        {"/dev/video99", "no camera"},
        {"99", "no camera"},
        {(dir.path() / "missing.mp4").string(), "no camera, video or picture folder"},
        {empty.string(), "holds no pictures"},
        {notVideo, "is not a video"},
        {concat, "is not a video"},
        {playlist, "is not a video"},
        {manifest, "is not a video"},
        {noIndex, "is a video whose index is missing: it was cut short while it was recorded"},
    };
    for (const auto& c : cases) {
        VideoCaptureSource source(c.input);
        std::string error;
        EXPECT_FALSE(source.open(error)) << c.input;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.input << ": " << error;
    }
}

// A PNG of `picture` with a colour profile libpng finds wrong (it says so on
// standard error when it decodes the picture).
std::string pngWithABadProfile(const cv::Mat& picture) {
    std::vector<uchar> encoded;
    cv::imencode(".png", picture, encoded);
    const std::string png(encoded.begin(), encoded.end());
    return kvtest::withChunkAfterHeader(png, kvtest::pngChunk("iCCP", std::string("bogus\0\0", 7) + "garbage"));
}

// A video or picture the libraries under OpenCV find damaged, or a picture
// gone before it is read: the source reports it through its interface, and
// nothing reaches the host's standard error (FFmpeg's complaint goes to the
// FFmpeg callback the host set, not to the library's log). Where OpenCV
// decodes a picture, its pixels are those of the file.
TEST(VideoCaptureSource, DamagedInputsLeaveStandardErrorAlone) {
    hosttest::TempDir dir;
    const std::string cut = dir.write("cut.mp4", hosttest::truncatedMp4()).string();
    const std::string empty = dir.write("empty.mp4", "").string();
    const std::string folder = hosttest::writePictures(dir, 0, {64, 48});
    dir.write("pictures/a.png", pngWithABadProfile(hosttest::numberedFrame(5, {64, 48})));
    cv::imwrite((std::filesystem::path(folder) / "b.png").string(), hosttest::numberedFrame(9, {64, 48}));
    const std::string gone = (std::filesystem::path(folder) / "c.png").string();
    cv::imwrite(gone, hosttest::numberedFrame(11, {64, 48}));

    hosttest::LogCapture log;
    const hosttest::HostVideoLog hostVideoLog;
    hosttest::StderrCapture stderrText;
    for (const std::string& video : {cut, empty}) {
        VideoCaptureSource source(video, true);
        std::string error;
        EXPECT_FALSE(source.open(error)) << video;
        // (The cut MP4's index, at its end, was never written.)
        EXPECT_NE(error.find(video == cut ? "is a video whose index is missing" : "is not a video"), std::string::npos)
            << error;
    }
    VideoCaptureSource pictures(folder, true);
    std::string error;
    ASSERT_TRUE(pictures.open(error)) << error;
    std::filesystem::remove(gone);  // listed when the folder was opened; read after the start
    Seen seen;
    pictures.start([&](const FrameView& v) { seen.add(v); });
    ASSERT_TRUE(waitFinished(pictures));
    pictures.stop();
    EXPECT_EQ(stderrText.finish(), "");

    EXPECT_NE(pictures.error().find("c.png' cannot be read: No such file or directory"), std::string::npos)
        << pictures.error();
    ASSERT_EQ(seen.count(), 2u);
    EXPECT_NEAR(seen.lastPixel[0], 16 + 40 * 219.0 / 255.0, 4) << "the picture with the profile, as drawn";
    EXPECT_NEAR(seen.lastPixel[1], 16 + 72 * 219.0 / 255.0, 4);
    EXPECT_EQ(hostVideoLog.count("moov atom not found"), 2u) << "FFmpeg's word, in the host's FFmpeg callback";
    EXPECT_EQ(log.count(KVLogWarning, "moov atom not found"), 0u) << "FFmpeg's word, taken into the library's log";
}

// Pictures of a folder with malformed PNG chunks. Each file is read into a
// buffer of exactly its size, so a read past a chunk that runs past the end
// is a read past a heap block (the address sanitizer build catches it). A
// PNG cut short (a chunk header or a chunk's data past the end of the file,
// no end chunk) is refused before decoding; a file too short for a PNG's
// signature goes to the decoder, which refuses it; the others decode as
// drawn, whatever their side chunks (an empty one too, a bad colour
// profile), the bytes after the end chunk left alone. Nothing reaches standard error (libpng would say
// there that a buffer is incomplete, or that a profile is wrong).
TEST(VideoCaptureSource, MalformedPngChunksAreRefusedOrLeftToTheDecoder) {
    hosttest::TempDir dir;
    const std::string folder = hosttest::writePictures(dir, 0, {64, 48});
    const auto encoded = [](int n) {
        std::vector<uchar> bytes;
        cv::imencode(".png", hosttest::numberedFrame(n, {64, 48}), bytes);
        return std::string(bytes.begin(), bytes.end());
    };
    const std::size_t afterHeader = 8 + 12 + 13;  // the signature, then IHDR with its data
    const std::string whole = encoded(3);
    ASSERT_EQ(whole.compare(afterHeader + 4, 4, "IDAT"), 0) << "the encoder's image data right after IHDR";
    const std::string badProfile = kvtest::pngChunk("iCCP", std::string("bogus\0\0", 7) + "garbage");
    const std::string cutShort = "' is not a readable picture (cut short)";
    const std::string unreadable = "' is not a readable picture";
    const struct {
        const char* name;
        std::string bytes;
        std::string refusal;  // empty: decodes
    } cases[] = {
        {"a0.png", kvtest::withChunkAfterHeader(encoded(1), kvtest::pngChunk("tEXt", "")), ""},
        {"a1.png", kvtest::withChunkAfterHeader(encoded(2), badProfile) + "after", ""},
        {"a2.png", whole.substr(0, 5), unreadable},
        {"a3.png", whole.substr(0, afterHeader + 5), cutShort},
        {"a4.png", whole.substr(0, afterHeader + 20), cutShort},
        {"a5.png", kvtest::withChunkAfterHeader(whole, badProfile).substr(0, afterHeader + 20), cutShort},
        {"a6.png", whole.substr(0, whole.size() - 12), cutShort},
    };
    ASSERT_EQ(whole.compare(whole.size() - 8, 4, "IEND"), 0) << "the end chunk last";
    for (const auto& c : cases) dir.write(std::string("pictures/") + c.name, c.bytes);

    hosttest::LogCapture log;
    hosttest::StderrCapture stderrText;
    VideoCaptureSource source(folder, true);
    std::string error;
    ASSERT_TRUE(source.open(error)) << error;
    Seen seen;
    source.start([&](const FrameView& v) { seen.add(v); });
    ASSERT_TRUE(waitFinished(source));
    source.stop();
    EXPECT_EQ(stderrText.finish(), "");
    ASSERT_EQ(seen.count(), 2u) << source.error();
    EXPECT_NEAR(seen.lastPixel[0], 16 + 8 * 219.0 / 255.0, 4) << "a0";
    EXPECT_NEAR(seen.lastPixel[1], 16 + 16 * 219.0 / 255.0, 4) << "a1";
    for (const auto& c : cases) {
        EXPECT_EQ(log.count(KVLogWarning, c.name + unreadable), c.refusal.empty() ? 0u : 1u) << c.name;
        if (!c.refusal.empty()) {
            EXPECT_EQ(log.count(KVLogWarning, c.name + c.refusal), 1u) << c.name;
        }
    }
}

// A video that opens but stops giving frames before the number its container
// lists (cut short after its first frames, or damaged): the frames up to
// there are delivered and the stream ends, and error() says how many frames
// are missing, as kvelta-track does; the whole video says nothing.
TEST(VideoCaptureSource, AVideoCutShortAfterItOpenedSaysSoWhenItEnds) {
    hosttest::TempDir dir;
    const std::string whole = hosttest::writeVideo(dir, 40, {64, 48}, 25.0);
    ASSERT_FALSE(whole.empty());
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string cut = dir.write("cut.avi", bytes.substr(0, bytes.size() / 2)).string();

    hosttest::LogCapture log;
    for (const std::string& clip : {whole, cut}) {
        VideoCaptureSource source(clip, true);
        std::string error;
        ASSERT_TRUE(source.open(error)) << clip << ": " << error;
        std::atomic<int> frames{0};
        source.start([&](const FrameView&) { frames.fetch_add(1); });
        ASSERT_TRUE(waitFinished(source)) << clip;
        source.stop();
        if (clip == whole) {
            EXPECT_EQ(frames.load(), 40);
            EXPECT_EQ(source.error(), "");
        } else {
            EXPECT_GT(frames.load(), 0);
            EXPECT_LT(frames.load(), 40);
            // Where decoding stopped, and that the data ends before what
            // the container lists. No count of frames: an AVI header's is
            // not always what the file holds (a stream copied into AVI is
            // counted twice), and the index was built as the file was read.
            EXPECT_NE(source.error().find("decoding stopped at frame " + std::to_string(frames.load()) + " ("),
                      std::string::npos)
                << source.error();
            EXPECT_NE(source.error().find("the video is cut short"), std::string::npos) << source.error();
        }
    }
    EXPECT_EQ(log.count(KVLogWarning, "the video is cut short"), 1u);
}

// A fragmented MP4 (H.264, with and without AAC audio) through the engine's
// file camera, whole and cut at each place of the table (fragmentcuts.h):
// whole, every frame comes with nothing to tell; cut, the frames of what is
// whole come (as many as ffprobe gives of the fragments before a cut in a
// fragment's header, or of the cut file where the cut lands in media data),
// and error() says where decoding stopped and that the video is cut short,
// as the tools say it; cut before any frame, opening says so.
TEST(VideoCaptureSource, AFragmentedMp4CutAnywhereSaysItIsCutAfterTheFramesThatCame) {
    hosttest::TempDir dir;
    for (const bool audio : {false, true}) {
        const kvtest::EncodedClip clip = kvtest::fragmentedClip(audio);
        const std::string whole = (dir.path() / (audio ? "audio.mp4" : "video.mp4")).string();
        SCOPED_TRACE(whole);
        std::string why;
        ASSERT_TRUE(kvtest::writeEncodedClip(whole, clip, why)) << why;
        const Played healthy = playInFull(whole);
        ASSERT_TRUE(healthy.finished) << healthy.error;
        EXPECT_EQ(healthy.frames.size(), 72u);
        EXPECT_EQ(healthy.error, "");
        const std::vector<kvtest::FragmentCut> cuts = kvtest::fragmentCuts(whole, why);
        ASSERT_FALSE(cuts.empty()) << why;
        for (const kvtest::FragmentCut& c : cuts) {
            SCOPED_TRACE(c.place);
            const std::string path = (dir.path() / "cut.mp4").string();
            const std::string before = (dir.path() / "before.mp4").string();
            ASSERT_TRUE(kvtest::writeHead(whole, path, c.at));
            ASSERT_TRUE(kvtest::writeHead(whole, before, c.wholeBefore));
            const long frames = std::max(0L, kvtest::ffprobeFrameCount(c.inMediaData || c.inIndex ? path : before));
            const std::string ends = "in '" + path + "', whose data ends before the end of " +
                                     (c.inIndex ? "a box" : "the fragment") + " it began: the video is cut short";
            const Played played = playInFull(path);
            if (frames == 0) {
                EXPECT_FALSE(played.finished);
                EXPECT_EQ(played.error, "cannot read a frame of the video '" + path + "': decoding stopped at frame 0 "
                                        "(0.00 s) " + ends);
                continue;
            }
            ASSERT_TRUE(played.finished) << played.error;
            EXPECT_EQ(static_cast<long>(played.frames.size()), frames);
            EXPECT_EQ(played.error.rfind("decoding stopped at frame " + std::to_string(frames) + " (", 0), 0u)
                << played.error;
            EXPECT_NE(played.error.find(ends), std::string::npos) << played.error;
        }
    }
}

// Matroska judged by what its structure shows, through the engine's file
// camera: an MKV that FFmpeg wrote whole to a pipe with a limit past its end
// (-t 100, the limit written as its Duration) plays whole with nothing to
// tell; one whose first Cluster is damaged (a key frame every 5 s) tells the
// frames lost before frame 0 with the time they took.
TEST(VideoCaptureSource, MatroskaIsJudgedByWhatItsStructureShows) {
    hosttest::TempDir dir;
    const std::string clean = (dir.path() / "clean.mkv").string();
    const std::string piped = (dir.path() / "piped.mkv").string();
    const std::string first = (dir.path() / "first.mkv").string();
    kvtest::EncodedClip encoded;
    encoded.codec = "libx264";
    encoded.pictures = 240;
    encoded.size = {160, 120};
    encoded.fps = 24;
    encoded.gop = 120;
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(clean, encoded, why)) << why;
    ASSERT_TRUE(kvtest::copyThroughPipe(clean, piped, "matroska", 100, why)) << why;
    ASSERT_TRUE(kvtest::damageFirstCluster(clean, first, 8000, 5));

    const Played whole = playInFull(piped);
    ASSERT_TRUE(whole.finished) << whole.error;
    EXPECT_EQ(whole.frames.size(), 240u);
    EXPECT_EQ(whole.error, "");

    std::vector<cv::Mat> theirs;
    ASSERT_TRUE(kvtest::ffmpegFrames(first, encoded.size, theirs, why)) << why;
    ASSERT_FALSE(theirs.empty());
    const int lost = kvtest::frameLabel(theirs.front());
    ASSERT_GT(lost, 100) << "FFmpeg's frames start before the second Cluster: the fixture shows nothing";
    const Played damaged = playInFull(first);
    ASSERT_TRUE(damaged.finished) << damaged.error;
    ASSERT_EQ(damaged.frames.size(), theirs.size());
    EXPECT_EQ(damaged.frames.front().second, lost);
    char seconds[32] = {};
    std::snprintf(seconds, sizeof seconds, "%.2f s", lost / 24.0);
    EXPECT_NE(damaged.error.find("about " + std::to_string(lost) + " frames of '" + first + "' were lost to damage (" +
                                 seconds + "), the first before frame 0"),
              std::string::npos)
        << damaged.error;
}

// A video damaged in its middle (H.264 in Matroska): every frame FFmpeg
// decodes is delivered in its order, the frames after the damage with them
// (each the picture FFmpeg gives as that frame, at its own time), the damage
// is told by error() and through the log as it is found, and the undamaged
// clip gives every frame with nothing to tell.
TEST(VideoCaptureSource, AVideoDamagedInItsMiddleDeliversEveryFrameFFmpegDecodesAndSaysTheDamage) {
    hosttest::TempDir dir;
    const std::string clean = (dir.path() / "clean.mkv").string();
    const std::string damaged = (dir.path() / "damaged.mkv").string();
    constexpr int kFrames = 120;
    kvtest::EncodedClip encoded;  // H.264: its decoder finds the damage
    encoded.codec = "libx264";
    encoded.pictures = kFrames;
    encoded.size = {320, 240};
    encoded.fps = 30;
    encoded.gop = 30;
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(clean, encoded, why)) << why;
    ASSERT_TRUE(kvtest::damageMiddle(clean, damaged, 20000, 7));
    hosttest::LogCapture log;
    for (const std::string& clip : {clean, damaged}) {
        SCOPED_TRACE(clip);
        std::vector<cv::Mat> theirs;
        ASSERT_TRUE(kvtest::ffmpegFrames(clip, encoded.size, theirs, why)) << why;
        const Played played = playInFull(clip);
        ASSERT_TRUE(played.finished) << played.error;
        ASSERT_EQ(played.frames.size(), theirs.size()) << "every frame FFmpeg decodes";
        for (std::size_t k = 0; k < theirs.size(); ++k) {
            const auto& [stamp, label] = played.frames[k];
            EXPECT_EQ(label, kvtest::frameLabel(theirs[k])) << "frame " << k;
            if (label >= 0) {
                EXPECT_EQ(stamp, std::llround(label * 1000.0 / 30)) << "frame " << k << " at its own time";
            }
        }
        if (clip == clean) {
            EXPECT_EQ(theirs.size(), static_cast<std::size_t>(kFrames));
            EXPECT_EQ(played.error, "");
            continue;
        }
        ASSERT_LT(theirs.size(), static_cast<std::size_t>(kFrames)) << "the damage cost no frame: the fixture shows nothing";
        EXPECT_EQ(played.frames.back().second, kFrames - 1) << "decoding went on to the end";
        // The frames lost where the noise took the blocks, and the frames of
        // the Cluster the noise lies in (its CRC-32 fails), from its first,
        // decoded from damaged data.
        EXPECT_NE(played.error.find("frames of '" + clip + "' were lost to damage ("), std::string::npos)
            << played.error;
        EXPECT_NE(played.error.find(" frames decoded from damaged data, the first at frame "), std::string::npos)
            << played.error;
        EXPECT_NE(played.error.find(": the video is damaged"), std::string::npos) << played.error;
    }
    // Said as found: the run of frames decoded from damaged data, the frames
    // lost.
    EXPECT_EQ(log.count(KVLogWarning, "were decoded from damaged data"), 1u);
    EXPECT_EQ(log.count(KVLogWarning, "were lost to damage between frame "), 1u);
}

// The frames said lost, summed over the warnings that say a loss between
// two frames ("about N frames of ... were lost to damage between ...").
long framesSaidLost(const hosttest::LogCapture& log) {
    long said = 0;
    for (const auto& [level, message] : log.messages()) {
        const std::size_t about = message.find("about ");
        if (level != KVLogWarning || about == std::string::npos ||
            message.find(" lost to damage between frame ") == std::string::npos)
            continue;
        said += std::stol(message.substr(about + 6));
    }
    return said;
}

// An MPEG-TS recording that lost transport packets in its middle (their
// frames never reach the decoder): the frames after the loss keep their own
// times, and error() and the log say about how many frames the
// loss held, as for an MP4.
TEST(VideoCaptureSource, AStreamThatLostPacketsSaysTheFramesLost) {
    hosttest::TempDir dir;
    const std::string clean = (dir.path() / "clean.ts").string();
    const std::string damaged = (dir.path() / "lost.ts").string();
    constexpr int kFrames = 120;
    kvtest::EncodedClip encoded;
    encoded.codec = "libx264";
    encoded.pictures = kFrames;
    encoded.bFrames = 3;
    encoded.gop = 48;
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(clean, encoded, why)) << why;
    ASSERT_TRUE(kvtest::dropTransportPackets(clean, damaged, 0.5, 140, why)) << why;
    hosttest::LogCapture log;
    const Played played = playInFull(damaged);
    ASSERT_TRUE(played.finished) << played.error;
    const long lost = kFrames - static_cast<long>(played.frames.size());
    ASSERT_GT(lost, 0) << "the loss cost no frame: the fixture shows nothing";
    EXPECT_EQ(played.frames.back().second, kFrames - 1) << "decoding went on to the end";
    // (A frame decoded from damaged data may show a picture it refers to.)
    EXPECT_EQ(played.frames.front().first, 0);
    EXPECT_EQ(played.frames.back().first, std::llround((kFrames - 1) * 1000.0 / encoded.fps)) << "the last at its own time";
    const std::string about = "about ";
    ASSERT_EQ(played.error.rfind(about, 0), 0u) << played.error;
    EXPECT_EQ(std::stol(played.error.substr(about.size())), lost) << played.error;
    EXPECT_NE(played.error.find(" of '" + damaged + "' were lost to damage ("), std::string::npos) << played.error;
    EXPECT_NE(played.error.find(": the video is damaged"), std::string::npos) << played.error;
    // Said as found, as many in the warnings (a piece for each place frames
    // are missing from).
    EXPECT_EQ(framesSaidLost(log), lost);
}

// An MPEG-TS whose one frame is stamped 3 s late (its PES packet's times
// moved): every frame comes at its own time, the late one a frame period
// after the frame before it, so a paced camera never waits the 3 s.
TEST(VideoCaptureSource, OneLateStampMovesNoFrameAfterIt) {
    hosttest::TempDir dir;
    const std::string clean = (dir.path() / "clean.ts").string();
    const std::string late = (dir.path() / "late.ts").string();
    kvtest::EncodedClip encoded;
    encoded.codec = "libx264";
    encoded.pictures = 72;
    encoded.bFrames = 3;
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(clean, encoded, why)) << why;
    ASSERT_TRUE(kvtest::shiftTransportStamp(clean, late, 30, 3.0, why)) << why;
    const Played played = playInFull(late);
    ASSERT_TRUE(played.finished) << played.error;
    ASSERT_EQ(played.frames.size(), 72u);
    for (std::size_t k = 0; k < played.frames.size(); ++k) {
        EXPECT_EQ(played.frames[k].second, static_cast<int>(k));
        EXPECT_EQ(played.frames[k].first, std::llround(k * 1000.0 / encoded.fps)) << "frame " << k;
    }
    EXPECT_EQ(played.error, "");
}

// Videos FFmpeg decodes to their end that the camera once stopped short in,
// numbered wrong or waited an hour or for good on (damaged data in a clip of
// two rates, MPEG-TS recordings joined, absurd times): processed in full,
// every frame FFmpeg decodes comes, in its order, at rising times; paced,
// every frame comes or is dropped for a late consumer, none before its time
// from the first, and the file ends.
TEST(VideoCaptureSource, EveryFrameFFmpegDecodesComesAndAPacedFileEnds) {
    hosttest::TempDir dir;
    std::string why;
    const std::vector<kvtest::HardVideo> videos = kvtest::writeHardVideos(dir.path().string(), why);
    ASSERT_FALSE(videos.empty()) << why;
    for (const kvtest::HardVideo& v : videos) {
        SCOPED_TRACE(v.file);
        const std::string path = (dir.path() / v.file).string();
        std::vector<cv::Mat> theirs;
        ASSERT_TRUE(kvtest::ffmpegFrames(path, v.size, theirs, why)) << why;
        const Played played = playInFull(path);
        ASSERT_TRUE(played.finished) << played.error;
        ASSERT_EQ(played.frames.size(), theirs.size()) << played.error;
        for (std::size_t k = 0; k < theirs.size(); ++k) {
            EXPECT_EQ(played.frames[k].second, kvtest::frameLabel(theirs[k])) << "frame " << k;
            if (k > 0) {
                EXPECT_GT(played.frames[k].first, played.frames[k - 1].first) << "frame " << k;
            }
        }
        EXPECT_NEAR(static_cast<double>(played.frames.back().first), v.lengthMs, 1.0);
        EXPECT_EQ(played.error.empty(), !v.damaged) << played.error;

        // Paced: each frame no earlier than its time after the first.
        struct Arrival {
            int64_t stamp;
            std::chrono::steady_clock::time_point at;
        };
        std::mutex mutex;
        std::vector<Arrival> arrivals;
        VideoCaptureSource paced(path, false);
        std::string error;
        ASSERT_TRUE(paced.open(error)) << error;
        const auto started = std::chrono::steady_clock::now();
        paced.start([&](const FrameView& f) {
            std::lock_guard<std::mutex> lock(mutex);
            arrivals.push_back({f.timeMs, std::chrono::steady_clock::now()});
        });
        const bool ended = hosttest::waitForProgress([&] { return paced.framesRead(); }, [&] { return paced.finished(); });
        paced.stop();  // joins the capture thread: `arrivals` is the test's now
        ASSERT_TRUE(ended) << "the paced file stopped after " << paced.framesRead() << " of " << theirs.size()
                           << " frames";
        EXPECT_EQ(arrivals.size() + static_cast<std::size_t>(paced.framesDropped()), theirs.size());
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            const double since = std::chrono::duration<double, std::milli>(arrivals[i].at - started).count();
            // The clock counts whole milliseconds: a frame may come up to one early.
            EXPECT_GT(since, static_cast<double>(arrivals[i].stamp) - 1.0) << "the frame at " << arrivals[i].stamp;
            if (i > 0) {
                EXPECT_GT(arrivals[i].stamp, arrivals[i - 1].stamp);
            }
        }
    }
}

// A video's rate is its own; a folder plays at 30 frames a second.
TEST(VideoCaptureSource, AFilesRateIsItsOwnAndAFoldersThirty) {
    hosttest::TempDir dir;
    const std::string clip = hosttest::writeVideo(dir, 3, {64, 48}, 24.0);
    ASSERT_FALSE(clip.empty()) << "OpenCV's own motion-JPEG writer wrote no video";
    const std::string folder = hosttest::writePictures(dir, 2, {64, 48});
    std::string error;
    VideoCaptureSource video(clip, true);
    ASSERT_TRUE(video.open(error)) << error;
    EXPECT_DOUBLE_EQ(video.frameRate(), 24.0);
    VideoCaptureSource pictures(folder, true);
    ASSERT_TRUE(pictures.open(error)) << error;
    EXPECT_DOUBLE_EQ(pictures.frameRate(), 30.0);
}

}  // namespace

