// Movie recording while the frame thread appends: cancel and save from the
// host's thread mid-stream. Built and run under the thread sanitizer too.
#include "MovieRecording.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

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

template <typename Pred> bool waitUntil(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(RecordingThreads, CancelAndSaveWhileFramesAreAppended) {
    std::string dir = (fs::temp_directory_path() / "kvelta-recording-race-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    fs::create_directories(dir + "/tmp");
    auto loop = std::make_shared<EventLoop>();
    loop->startThread();
    MovieRecordingOptions options;
    options.exportFolder = dir + "/export";
    options.temporaryFolder = dir + "/tmp";
    options.orientationSetting = 4;
    options.loop = loop;

    std::atomic<int> yes{0};
    std::atomic<int> no{0};
    auto saved = [&](bool ok) { ++(ok ? yes : no); };
    constexpr int kRounds = 12;
    {
        MovieRecording rec(options);
        FramePusher pusher(rec);
        for (int round = 0; round < kRounds; ++round) {
            rec.startRecording(nullptr);
            ASSERT_TRUE(waitUntil([&] { return rec.recordingFrameCount() >= 3 + round; }));
            if (round % 2 == 0) {
                const std::string temporary = rec.recordingPath();
                rec.cancelRecording();  // frames keep coming meanwhile
                EXPECT_FALSE(fs::exists(temporary));
            } else {
                rec.saveRecording(saved);
                ASSERT_TRUE(waitUntil([&] { return yes + no >= (round + 1) / 2; }));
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

}  // namespace
