// Movie recording while the frame thread appends: cancel and save from the
// host's thread mid-stream; start, save and cancel from several host threads
// at once, every block called exactly once. Built and run under the thread
// sanitizer too.
#include "MovieRecording.h"

// A finished movie is read back through FFmpeg, whose decoding threads the
// sanitizer cannot follow.
#include "ThreadSanitizerSuppressions.h"
#include "support/OpenCvOnCallingThread.h"

#include "progress.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using kvelta::MovieRecording;
using kvelta::MovieRecordingOptions;

namespace fs = std::filesystem;
using kvelta::platform::EventLoop;

namespace {

class FramePusher {
public:
    explicit FramePusher(MovieRecording& rec) : frame_(160 * 120 * 3 / 2) {
        for (std::size_t i = 0; i < frame_.size(); ++i) frame_[i] = static_cast<uint8_t>(i * 7);
        thread_ = std::thread([this, &rec] {
            while (!stop_) {
                rec.recordVideoIfRequested(kvelta::platform::nv12View(frame_.data(), 160, 120));
                ++pushed_;
            }
        });
    }
    ~FramePusher() {
        stop_ = true;
        thread_.join();
    }
    long pushed() const { return pushed_; }

private:
    std::vector<uint8_t> frame_;
    std::atomic<bool> stop_{false};
    std::atomic<long> pushed_{0};
    std::thread thread_;
};

// A scratch folder with its temporary and export folders, and a running
// event loop, for one recording test.
struct RaceSetUp {
    std::string dir;
    std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
    MovieRecordingOptions options;

    explicit RaceSetUp(const char* name) : dir((fs::temp_directory_path() / name).string()) {
        if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("no scratch folder " + dir);
        fs::create_directories(dir + "/tmp");
        loop->startThread();
        options.exportFolder = dir + "/export";
        options.temporaryFolder = dir + "/tmp";
        options.orientationSetting = 4;
        options.loop = loop;
    }
};

TEST(RecordingThreads, CancelAndSaveWhileFramesAreAppended) {
    // What the blocks use outlives the loop that calls them.
    std::atomic<int> yes{0};
    std::atomic<int> no{0};
    auto saved = [&](bool ok) { ++(ok ? yes : no); };
    RaceSetUp setUp("kvelta-recording-race-XXXXXX");
    const std::string& dir = setUp.dir;
    const std::shared_ptr<EventLoop>& loop = setUp.loop;
    const MovieRecordingOptions& options = setUp.options;
    constexpr int kRounds = 12;
    {
        MovieRecording rec(options);
        FramePusher pusher(rec);
        for (int round = 0; round < kRounds; ++round) {
            rec.startRecording(nullptr);
            ASSERT_TRUE(kvtest::waitForProgress([&] { return rec.recordingFrameCount(); },
                                                [&] { return rec.recordingFrameCount() >= 3 + round; }))
                << "round " << round << ": " << rec.recordingFrameCount() << " frames recorded";
            if (round % 2 == 0) {
                const std::string temporary = rec.recordingPath();
                rec.cancelRecording();  // frames keep coming meanwhile
                EXPECT_FALSE(fs::exists(temporary));
            } else {
                rec.saveRecording(saved);
                ASSERT_TRUE(kvtest::waitForEvent([&] { return yes + no >= (round + 1) / 2; })) << "round " << round;
            }
        }
        // Destroyed while the frame thread still pushes: the pusher is
        // stopped first (it holds a reference), then the recording.
    }
    loop->stopThread();
    loop->runPending();
    EXPECT_EQ(yes.load(), kRounds / 2);
    EXPECT_EQ(no.load(), 0);
    std::size_t movies = 0;
    for (const auto& entry : fs::directory_iterator(dir + "/export/video")) movies += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(movies, static_cast<std::size_t>(kRounds / 2));
    EXPECT_TRUE(fs::is_empty(dir + "/tmp")) << "cancelled movies deleted, saved ones moved";
    fs::remove_all(dir);
}

// Host threads start, save and cancel at random while frames arrive: every
// start and save block is called exactly once, YES or NO.
TEST(RecordingThreads, EveryBlockIsCalledOnceUnderARace) {
    constexpr int kHosts = 3;
    constexpr int kCallsPerHost = 400;
    // calls[i]: how often the block of host call i was called (cancel takes
    // none); it outlives the loop that calls the blocks.
    std::vector<std::atomic<int>> calls(static_cast<std::size_t>(kHosts * kCallsPerHost));
    std::vector<char> hasBlock(calls.size(), 0);  // one byte each: written by several threads
    RaceSetUp setUp("kvelta-recording-blocks-XXXXXX");
    const std::string& dir = setUp.dir;
    const std::shared_ptr<EventLoop>& loop = setUp.loop;
    const MovieRecordingOptions& options = setUp.options;
    {
        MovieRecording rec(options);
        FramePusher pusher(rec);
        std::vector<std::thread> hosts;
        for (int h = 0; h < kHosts; ++h) {
            hosts.emplace_back([&, h] {
                std::mt19937 random(static_cast<unsigned>(h + 1));
                for (int k = 0; k < kCallsPerHost; ++k) {
                    const std::size_t id = static_cast<std::size_t>(h * kCallsPerHost + k);
                    auto block = [&calls, id](bool) { ++calls[id]; };
                    switch (random() % 3) {
                    case 0: hasBlock[id] = 1; rec.startRecording(block); break;
                    case 1: hasBlock[id] = 1; rec.saveRecording(block); break;
                    default: rec.cancelRecording(); break;
                    }
                    if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
                }
            });
        }
        for (auto& host : hosts) host.join();
    }
    // Blocks are posted to the loop in order: once this task has run, every
    // block posted before it has been called.
    const auto drained = std::make_shared<std::promise<void>>();
    std::future<void> drainedFuture = drained->get_future();
    loop->post([drained] { drained->set_value(); });
    ASSERT_EQ(drainedFuture.wait_for(kvtest::kStallLimit), std::future_status::ready) << "the loop never caught up";
    loop->stopThread();
    int missing = 0;
    int repeated = 0;
    for (std::size_t id = 0; id < calls.size(); ++id) {
        const int n = calls[id].load();
        if (!hasBlock[id]) {
            EXPECT_EQ(n, 0);
        } else if (n == 0) {
            ++missing;
        } else if (n > 1) {
            ++repeated;
        }
    }
    EXPECT_EQ(missing, 0) << "blocks never called";
    EXPECT_EQ(repeated, 0) << "blocks called more than once";
    fs::remove_all(dir);
}

}  // namespace
