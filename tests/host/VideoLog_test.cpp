// FFmpeg's one log callback for the process, shared by the host and the
// library: what FFmpeg says during the library's own video calls goes to the
// library's log; everything else goes to the callback the host set, during
// the library's calls and after them, however many of them overlap and
// whenever the host sets it.
#include "platform/FrameSource.h"
#include "platform/VideoLog.h"

#include "support/HostFixtures.h"
#include "support/Rendezvous.h"
#include "support/StderrCapture.h"
#include "support/TempFiles.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using kvelta::platform::VideoCaptureSource;
using kvelta::platform::VideoLogScope;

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

// The host sets its callback before the library opens any video; the library
// then reads damaged and whole videos on two threads at once. FFmpeg's words
// about the damaged ones go to the library's log; the host's own messages,
// from its thread while the library reads and after it, go to the host's
// callback, and none to standard error.
TEST(VideoLog, TheHostsCallbackSetBeforeTheFirstVideoHearsTheHostAfterIt) {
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

    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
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
    for (std::thread& t : readers) t.join();
    hostSays("host: after");
    EXPECT_EQ(standardError.finish(), "");

    for (const char* said : {"host: before", "host: while the library reads", "host: after"}) {
        EXPECT_EQ(lines.count(lines.first, said), 1u) << said;
    }
    EXPECT_EQ(lines.count(lines.first, "moov atom not found"), 0u) << "the library's own reads went to the host";
    EXPECT_EQ(log.count(KVLogWarning, "moov atom not found"), 6u) << "FFmpeg's word, in the library's log";
}

// The host sets another callback while the library's calls run: the new one
// hears the host from then on, during the calls and after the last of two
// overlapping calls has ended (the routing hands it back, not the one it
// found); what FFmpeg says inside a call still goes to the library's log.
TEST(VideoLog, ACallbackTheHostSetsDuringTheLibrarysCallsIsTheOneHandedBack) {
    const DefaultCallbackAfter restore;
    HostLines& lines = HostLines::fresh();
    av_log_set_callback(firstHostCallback);
    hosttest::LogCapture log;
    hosttest::StderrCapture standardError;
    hosttest::Rendezvous meet(2);
    std::thread other([&] {
        const VideoLogScope call;
        meet.meet();  // 1: both calls run
        meet.meet();  // 2: the host has set its new callback
        av_log(nullptr, AV_LOG_ERROR, "library: inside the other call\n");
    });
    {
        const VideoLogScope call;
        meet.meet();  // 1
        av_log_set_callback(secondHostCallback);
        meet.meet();  // 2
        std::thread host([] { hostSays("host: during the calls"); });
        host.join();
        av_log(nullptr, AV_LOG_ERROR, "library: inside this call\n");
    }
    other.join();
    hostSays("host: after the calls");
    EXPECT_EQ(standardError.finish(), "");

    EXPECT_EQ(lines.count(lines.second, "host: during the calls"), 1u);
    EXPECT_EQ(lines.count(lines.second, "host: after the calls"), 1u);
    EXPECT_EQ(lines.count(lines.first, "host: during the calls"), 0u);
    EXPECT_EQ(lines.count(lines.first, "host: after the calls"), 0u);
    EXPECT_EQ(log.count(KVLogWarning, "video library: library: inside this call"), 1u);
    EXPECT_EQ(log.count(KVLogWarning, "video library: library: inside the other call"), 1u);
    EXPECT_EQ(lines.count(lines.second, "library: inside"), 0u);
}

}  // namespace
