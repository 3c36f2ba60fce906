// A video damaged in its middle, as a user meets it in every tool: each frame
// keeps its number and time in the video after the frames the damage took
// (checked against the number each frame's own pixels spell), the frames a
// tool chooses by number are the video's, and the frames lost are said in
// one line (how many, the first one) with the exit status of a video cut
// short, the output of the frames read kept.
#include "encodedclip.h"
#include "labelledclip.h"
#include "toolrun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using kvtest::lines;
using kvtest::ToolRun;

constexpr int kFrames = 120;
constexpr double kFps = 30.0;

class DamagedVideo : public ::testing::Test {
protected:
    void SetUp() override {
        // H.264: the decoder finds the damage (frames whose references it
        // took), which FFmpeg says of no intra-only stream whose damaged
        // packets the container drops.
        kvtest::EncodedClip clip;
        clip.codec = "libx264";
        clip.pictures = kFrames;
        clip.size = {320, 240};
        clip.fps = static_cast<int>(kFps);
        clip.gop = 30;
        std::string why;
        ASSERT_TRUE(kvtest::writeEncodedClip(path("clean.mkv"), clip, why)) << why;
        ASSERT_TRUE(kvtest::damageMiddle(path("clean.mkv"), path("damaged.mkv"), 20000, 7));
    }
    std::string path(const std::string& name) const { return scratch_.path(name); }
    ToolRun run(const std::string& binary, const std::vector<std::string>& args) const {
        return kvtest::runTool(binary, args, scratch_, "", scratch_.dir().string());
    }

    kvtest::ScratchFolder scratch_{"kvtool-damaged", ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// The picture each frame the decoder gives shows, in order: the number it
// spells, or -1 for a frame decoded from damaged data that names none (no
// picture, or an earlier one the decoder shows in its place).
std::vector<int> picturesOf(const std::string& clip) {
    std::vector<int> pictures;
    cv::VideoCapture video(clip, cv::CAP_FFMPEG);
    cv::Mat frame;
    int newest = -1;
    while (video.read(frame)) {
        const int label = kvtest::frameLabel(frame);
        pictures.push_back(label > newest ? label : -1);
        newest = std::max(newest, label);
    }
    return pictures;
}

std::vector<long> framesOf(const std::string& jsonLines) {
    std::vector<long> frames;
    for (const std::string& line : lines(jsonLines)) frames.push_back(json::parse(line)["frame"].get<long>());
    return frames;
}

// The frames below kFrames that are not in `frames`.
std::vector<long> missingFrom(const std::vector<long>& frames) {
    std::vector<long> missing;
    std::size_t at = 0;
    for (long n = 0; n < kFrames; ++n) {
        if (at < frames.size() && frames[at] == n) ++at;
        else missing.push_back(n);
    }
    return missing;
}

std::string onlyLine(const ToolRun& r, const std::string& what) {
    EXPECT_FALSE(r.killed) << what << ":\n" << r.err;
    const std::vector<std::string> err = lines(r.err);
    EXPECT_EQ(err.size(), 1u) << what << " printed:\n" << r.err;
    return err.empty() ? "" : err[0];
}

TEST_F(DamagedVideo, EveryToolKeepsTheVideosFrameNumbersAndSaysWhatWasLost) {
    const std::vector<int> pictures = picturesOf(path("damaged.mkv"));
    ASSERT_FALSE(pictures.empty());
    ASSERT_GT(pictures.back(), static_cast<int>(pictures.size()) - 1)
        << "the damage cost no frame, or decoding did not go on after it: the fixture shows nothing";

    // kvelta-track: a line a frame, each with the number its picture spells
    // and that frame's time in the video.
    const ToolRun whole = run(KVELTA_TRACK_BINARY, {"damaged.mkv", "--json", "damaged.jsonl"});
    const std::string line = onlyLine(whole, "kvelta-track on the damaged clip");
    EXPECT_EQ(whole.exitCode, 1) << "the output is not the whole video";
    const std::string tool = "kvelta-track: ";
    const std::string damaged = ": the video is damaged";
    ASSERT_EQ(line.rfind(tool, 0), 0u) << line;
    ASSERT_GT(line.size(), tool.size() + damaged.size()) << line;
    ASSERT_EQ(line.substr(line.size() - damaged.size()), damaged) << line;
    // How many frames were lost, and the first frame the damage touched
    // with its time: the tools say it alike.
    const std::string lost = line.substr(tool.size(), line.size() - tool.size() - damaged.size());
    std::vector<long> tracked;
    std::vector<double> times;
    for (const std::string& l : lines(kvtest::readFile(path("damaged.jsonl")))) {
        const json j = json::parse(l);
        tracked.push_back(j["frame"].get<long>());
        times.push_back(j["time_ms"].get<double>());
    }
    ASSERT_EQ(tracked.size(), pictures.size()) << "a line for every frame decoded";
    const std::vector<long> missing = missingFrom(tracked);
    ASSERT_FALSE(missing.empty());
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(tracked[i], tracked[i - 1]);
        }
        if (pictures[i] >= 0) {
            EXPECT_EQ(tracked[i], pictures[i]) << "line " << i;
        }
        // The frame's own time, which Matroska keeps in whole milliseconds.
        EXPECT_NEAR(times[i], tracked[i] * 1000.0 / kFps, 0.5) << "frame " << tracked[i];
    }
    EXPECT_EQ(lost.rfind(std::to_string(missing.size()) + " frames of 'damaged.mkv' were lost to damage", 0), 0u)
        << lost;
    const std::size_t firstAt = lost.find(", the first frame ");
    ASSERT_NE(firstAt, std::string::npos) << lost;
    EXPECT_LE(std::stol(lost.substr(firstAt + 18)), missing.front()) << lost;
    EXPECT_NE(lost.find(" s", firstAt), std::string::npos) << "the first frame's time: " << lost;

    // kvelta-track --frames N stops before frame N of the video, and says
    // what it lost before it.
    const long after = missing.back() + 10;
    const ToolRun part = run(KVELTA_TRACK_BINARY, {"damaged.mkv", "--frames", std::to_string(after), "--json", "-"});
    EXPECT_EQ(onlyLine(part, "kvelta-track --frames"), line);
    EXPECT_EQ(part.exitCode, 1);
    const std::vector<long> partFrames = framesOf(part.out);
    ASSERT_FALSE(partFrames.empty());
    EXPECT_EQ(partFrames.back(), after - 1);

    // kvelta-detect numbers its lines alike and fails alike; --every N
    // takes the video's frames whose number N divides.
    const ToolRun every = run(KVELTA_DETECT_BINARY, {"--every", "3", "damaged.mkv"});
    EXPECT_EQ(onlyLine(every, "kvelta-detect on the damaged clip"), "kvelta-detect: " + lost + ": the video is damaged");
    EXPECT_EQ(every.exitCode, 1);
    std::vector<long> thirds;
    for (const long n : tracked)
        if (n % 3 == 0) thirds.push_back(n);
    EXPECT_EQ(framesOf(every.out), thirds);

    // --frames chooses the video's frame: its drawing shows that frame's
    // picture. A frame the damage took is named as lost.
    std::size_t chosen = 0;
    while (chosen < tracked.size() && (tracked[chosen] <= after || pictures[chosen] < 0)) ++chosen;
    ASSERT_LT(chosen, tracked.size());
    const std::string frame = std::to_string(tracked[chosen]);
    const ToolRun one = run(KVELTA_DETECT_BINARY, {"--frames", frame, "--draw", ".", "damaged.mkv"});
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(framesOf(one.out), std::vector<long>{tracked[chosen]});
    char drawing[64];
    std::snprintf(drawing, sizeof drawing, "damaged.mkv.frame_%06ld.png", tracked[chosen]);
    EXPECT_EQ(kvtest::frameLabel(cv::imread(path(drawing))), pictures[chosen]) << drawing;

    const std::string first = std::to_string(missing.front());
    const ToolRun gone = run(KVELTA_DETECT_BINARY, {"--frames", first + "," + frame, "damaged.mkv"});
    EXPECT_EQ(onlyLine(gone, "kvelta-detect --frames " + first),
              "kvelta-detect: frame " + first + " cannot be read: " + lost + ": the video is damaged");
    EXPECT_EQ(gone.exitCode, 1);
    const ToolRun iris = run(KVELTA_IRIS_BINARY,
                             {"--frame", first, "--region", "0", "0", "10", "10", "--diameter", "5", "damaged.mkv"});
    EXPECT_EQ(onlyLine(iris, "kvelta-iris --frame " + first),
              "kvelta-iris: frame " + first + " cannot be read: " + lost + ": the video is damaged");
    EXPECT_EQ(iris.exitCode, 1);

    // A frame past the video's end is no frame of it: not one the damage took.
    const std::string past = std::to_string(kFrames);
    const ToolRun beyond = run(KVELTA_DETECT_BINARY, {"--frames", past, "damaged.mkv"});
    EXPECT_EQ(onlyLine(beyond, "kvelta-detect --frames " + past),
              "kvelta-detect: frame " + past + " was asked for, but 'damaged.mkv' has " + past + " frames; " + lost +
                  ": the video is damaged");
    EXPECT_EQ(beyond.exitCode, 1);
    const ToolRun irisBeyond = run(KVELTA_IRIS_BINARY,
                                   {"--frame", past, "--region", "0", "0", "10", "10", "--diameter", "5", "damaged.mkv"});
    EXPECT_EQ(onlyLine(irisBeyond, "kvelta-iris --frame " + past),
              "kvelta-iris: 'damaged.mkv' has no frame " + past + "; " + lost + ": the video is damaged");
    EXPECT_EQ(irisBeyond.exitCode, 1);
}

// Healthy videos of the kinds users have: kvelta-track gives frames 0..N-1,
// each the picture FFmpeg decodes as that frame, at its own time, and exits
// 0 with nothing said; kvelta-detect reads the frame asked for.
TEST_F(DamagedVideo, HealthyVideosAreNumberedAsFFmpegDecodesThemInEveryTool) {
    for (const kvtest::NamedClip& c : kvtest::healthyClips()) {
        SCOPED_TRACE(c.file);
        std::string why;
        ASSERT_TRUE(kvtest::writeEncodedClip(path(c.file), c.clip, why)) << why;
        const std::vector<int> shown = kvtest::shownPictures(c.clip);
        const ToolRun track = run(KVELTA_TRACK_BINARY, {c.file, "--json", "-"});
        EXPECT_EQ(track.exitCode, 0) << track.err;
        const std::vector<std::string> out = lines(track.out);
        ASSERT_EQ(out.size(), shown.size()) << track.err;
        for (std::size_t k = 0; k < out.size(); ++k) {
            const json j = json::parse(out[k]);
            EXPECT_EQ(j["frame"].get<long>(), static_cast<long>(k));
            EXPECT_NEAR(j["time_ms"].get<double>(), (shown[k] - shown[0]) * 1000.0 / c.clip.fps, 1.0) << k;
        }
        const std::string last = std::to_string(shown.size() - 1);
        const ToolRun detect = run(KVELTA_DETECT_BINARY, {"--frames", "0," + last, "--draw", ".", c.file});
        EXPECT_EQ(detect.exitCode, 0) << detect.err;
        EXPECT_EQ(framesOf(detect.out), (std::vector<long>{0, static_cast<long>(shown.size()) - 1}));
        char drawing[64];
        std::snprintf(drawing, sizeof drawing, "%s.frame_%06zu.png", c.file.c_str(), shown.size() - 1);
        EXPECT_EQ(kvtest::frameLabel(cv::imread(path(drawing))), shown.back()) << drawing;
    }
}

// The undamaged clip: every frame at its number and time, nothing to say.
TEST_F(DamagedVideo, TheUndamagedClipGivesEveryFrameAtItsNumber) {
    const std::vector<int> pictures = picturesOf(path("clean.mkv"));
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kFrames));
    const ToolRun r = run(KVELTA_TRACK_BINARY, {"clean.mkv", "--json", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<long> expected;
    for (long n = 0; n < kFrames; ++n) expected.push_back(n);
    EXPECT_EQ(framesOf(r.out), expected);
    for (int n = 0; n < kFrames; ++n) EXPECT_EQ(pictures[static_cast<std::size_t>(n)], n);
}

}  // namespace
