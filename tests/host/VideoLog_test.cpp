// FFmpeg's messages follow the process's settings, which are the host's: the
// host library neither sets nor replaces FFmpeg's log callback. The callback
// a host set hears what FFmpeg says about the videos the library reads (a
// truncated MP4's "moov atom not found") and the host's own messages, before,
// during and after the library's sessions, and so does one the host sets
// while they run. The library's own words about a bad video come through its
// interface, as they always did.
#include "KVeltaEngine.h"
#include "ThreadSanitizerSuppressions.h"
#include "support/OpenCvOnCallingThread.h"
#include "platform/FrameSource.h"
#include "platform/MovieWriter.h"

#include "support/HostFixtures.h"
#include "support/StderrCapture.h"
#include "support/TempFiles.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using kvelta::platform::FrameView;
using kvelta::platform::VideoCaptureSource;

namespace {

// A host's own FFmpeg callbacks: each keeps the lines it was given.
struct HostLines {
    std::mutex mutex;
    std::vector<std::string> first;
    std::vector<std::string> second;

    // The program's one record, emptied for a test.
    static HostLines& get() {
        static HostLines lines;
        return lines;
    }
    static HostLines& fresh() {
        HostLines& lines = get();
        std::lock_guard<std::mutex> lock(lines.mutex);
        lines.first.clear();
        lines.second.clear();
        return lines;
    }
    static void keep(std::vector<std::string>& into, const char* format, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        std::lock_guard<std::mutex> lock(get().mutex);
        into.emplace_back(text);
    }
    std::size_t count(const std::vector<std::string>& in, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const std::string& line : in) n += line.find(text) != std::string::npos;
        return n;
    }
};

void firstHostCallback(void*, int, const char* format, va_list args) {
    HostLines::keep(HostLines::get().first, format, args);
}
void secondHostCallback(void*, int, const char* format, va_list args) {
    HostLines::keep(HostLines::get().second, format, args);
}

// A message of the host's own, from the calling thread.
void hostSays(const char* text) { av_log(nullptr, AV_LOG_ERROR, "%s\n", text); }

// FFmpeg's default callback back for the rest of the program.
struct DefaultCallbackAfter {
    ~DefaultCallbackAfter() { av_log_set_callback(av_log_default_callback); }
};

// Joins the threads it holds on every way out of a test.
struct Joined {
    std::vector<std::thread> threads;
    ~Joined() {
        for (std::thread& t : threads) {
            if (t.joinable()) t.join();
        }
    }
};

// The host sets its callback before the library opens any video. The library
// then reads damaged and whole videos on two threads at once while an
// engine's session on the damaged one is refused on the host's thread.
// FFmpeg's word about each damaged read reaches the host's callback, as do
// the host's own messages before, during and after; nothing goes to
// standard error, and the library's log carries none of FFmpeg's lines.
TEST(VideoLog, TheHostsCallbackHearsFFmpegDuringAndAfterTheLibrarysSessions) {
    const DefaultCallbackAfter restore;
    HostLines& lines = HostLines::fresh();
    hosttest::TempDir dir;
    const std::string cut = dir.write("cut.mp4", hosttest::truncatedMp4()).string();
    const std::string whole = hosttest::writeVideo(dir, 5, {64, 48}, 25.0);
    ASSERT_FALSE(whole.empty());
    av_log_set_callback(firstHostCallback);
    hosttest::LogCapture log;
    hosttest::StderrCapture standardError;
    hostSays("host: before");

    std::string engineError;
    std::string startError;
    {
        Joined readers;
        for (int t = 0; t < 2; ++t) {
            readers.threads.emplace_back([&] {
                for (int round = 0; round < 3; ++round) {
                    for (const std::string& video : {cut, whole}) {
                        VideoCaptureSource source(video, true);
                        std::string error;
                        source.open(error);
                    }
                }
            });
        }
        hostSays("host: while the library reads");
        KVeltaEngineOptions options;
        options.config.camera = cut;
        KVeltaEngine engine(std::move(options));
        engineError = engine.error();
        EXPECT_FALSE(engine.start(true));
        startError = engine.lastError();
    }
    hostSays("host: after");
    EXPECT_EQ(standardError.finish(), "");

    for (const char* said : {"host: before", "host: while the library reads", "host: after"}) {
        EXPECT_EQ(lines.count(lines.first, said), 1u) << said;
    }
    EXPECT_EQ(lines.count(lines.first, "moov atom not found"), 7u)
        << "FFmpeg's word about the library's reads, in the host's callback";
    EXPECT_EQ(log.count(KVLogWarning, "moov atom not found"), 0u) << "FFmpeg's word taken into the library's log";
    EXPECT_NE(engineError.find("cut.mp4' is a video whose index is missing"), std::string::npos) << engineError;
    EXPECT_NE(startError.find("no frame can come"), std::string::npos) << startError;
}

// The host sets another callback while a file camera of the library plays: the
// new one hears FFmpeg about the library's next read and the host's messages
// from then on; the one it replaced hears none of them.
TEST(VideoLog, ACallbackTheHostSetsWhileTheLibraryPlaysIsTheOneThatHears) {
    const DefaultCallbackAfter restore;
    HostLines& lines = HostLines::fresh();
    hosttest::TempDir dir;
    const std::string cut = dir.write("cut.mp4", hosttest::truncatedMp4()).string();
    const std::string whole = hosttest::writeVideo(dir, 5, {64, 48}, 25.0);
    ASSERT_FALSE(whole.empty());
    av_log_set_callback(firstHostCallback);
    hosttest::StderrCapture standardError;

    VideoCaptureSource playing(whole, true);
    std::string error;
    ASSERT_TRUE(playing.open(error)) << error;
    std::atomic<bool> plays{false};
    std::atomic<bool> hostSetItsCallback{false};
    int frames = 0;
    playing.start([&](const FrameView&) {
        if (frames++ > 0) return;
        plays = true;
        (void)hosttest::waitUntil([&] { return hostSetItsCallback.load(); });
    });
    ASSERT_TRUE(hosttest::waitUntil([&] { return plays.load(); })) << "the file never played";
    av_log_set_callback(secondHostCallback);
    hostSetItsCallback = true;
    hostSays("host: while the library plays");
    {
        VideoCaptureSource damaged(cut, true);
        EXPECT_FALSE(damaged.open(error));
    }
    playing.stop();
    hostSays("host: after");
    EXPECT_EQ(standardError.finish(), "");

    EXPECT_EQ(lines.count(lines.second, "host: while the library plays"), 1u);
    EXPECT_EQ(lines.count(lines.second, "host: after"), 1u);
    EXPECT_EQ(lines.count(lines.second, "moov atom not found"), 1u);
    EXPECT_EQ(lines.count(lines.first, "host:"), 0u);
    EXPECT_EQ(lines.count(lines.first, "moov atom not found"), 0u);
}

}  // namespace

// FFmpeg's log level is the host's: reading videos (whole, cut short,
// damaged) through the engine's file camera and its sessions, and writing a
// movie, leave it where the host set it, at any level.
TEST(VideoLog, TheHostsLogLevelStaysAsTheHostSetIt) {
    hosttest::TempDir dir;
    const std::string cut = dir.write("cut.mp4", hosttest::truncatedMp4()).string();
    const std::string whole = hosttest::writeVideo(dir, 5, {64, 48}, 25.0);
    ASSERT_FALSE(whole.empty());
    const int before = av_log_get_level();
    struct LevelBack {
        int level;
        ~LevelBack() { av_log_set_level(level); }
    } back{before};
    for (const int level : {AV_LOG_DEBUG, AV_LOG_QUIET, AV_LOG_WARNING}) {
        SCOPED_TRACE(level);
        av_log_set_level(level);
        hosttest::LogCapture log;
        hosttest::StderrCapture standardError;
        for (const std::string& video : {whole, cut}) {
            VideoCaptureSource source(video, true);
            std::string error;
            if (source.open(error)) {
                std::atomic<int> frames{0};
                source.start([&](const FrameView&) { frames.fetch_add(1); });
                hosttest::waitForProgress([&] { return source.framesRead(); }, [&] { return source.finished(); });
                source.stop();
            }
            EXPECT_EQ(av_log_get_level(), level) << video;
        }
        KVeltaEngineOptions options;
        options.config.camera = whole;
        KVeltaEngine engine(std::move(options));
        engine.start(true);
        engine.stop();
        EXPECT_EQ(av_log_get_level(), level) << "an engine's session";
        kvelta::platform::OpenCvMovieWriter movie;
        std::string error;
        ASSERT_TRUE(movie.open((dir.path() / ("m" + std::to_string(level) + ".mp4")).string(), 25.0, {64, 48}, error))
            << error;
        EXPECT_TRUE(movie.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(90)), error)) << error;
        EXPECT_TRUE(movie.close(1, error)) << error;
        EXPECT_EQ(av_log_get_level(), level) << "a movie written";
        standardError.finish();
    }
}
