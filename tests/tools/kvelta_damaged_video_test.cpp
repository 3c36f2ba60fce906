// A video damaged in its middle, as a user meets it in every tool: frames
// are numbered as FFmpeg counts them, also after the damage (checked against
// the picture FFmpeg's own tool decodes as each frame), the frames a tool
// chooses by number are FFmpeg's, and the damage FFmpeg finds is said in one
// line (what it touched, where the first piece is) with the exit status of a
// damaged video, the output of the frames read kept, on every road: a whole
// run, and runs that stop at a frame past the damage.
#include "encodedclip.h"
#include "fragmentcuts.h"
#include "labelledclip.h"
#include "sizechangeclip.h"
#include "toolrun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using kvtest::lines;
using kvtest::ToolRun;

constexpr int kFrames = 120;
constexpr double kFps = 30.0;
const cv::Size kSize{320, 240};

class DamagedVideo : public ::testing::Test {
protected:
    void SetUp() override {
        // H.264: the decoder finds the damage (frames whose references it
        // took), which FFmpeg says of no intra-only stream whose damaged
        // packets the container drops.
        kvtest::EncodedClip clip;
        clip.codec = "libx264";
        clip.pictures = kFrames;
        clip.size = kSize;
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

// The picture each frame FFmpeg's own tool decodes shows, in order: the
// number it spells, or -1 for a frame decoded from damaged data that spells
// none.
std::vector<int> picturesOf(const std::string& clip, cv::Size size) {
    std::vector<cv::Mat> frames;
    std::string why;
    EXPECT_TRUE(kvtest::ffmpegFrames(clip, size, frames, why)) << why;
    std::vector<int> pictures;
    for (const cv::Mat& f : frames) pictures.push_back(kvtest::frameLabel(f));
    return pictures;
}

std::vector<long> framesOf(const std::string& jsonLines) {
    std::vector<long> frames;
    for (const std::string& line : lines(jsonLines)) frames.push_back(json::parse(line)["frame"].get<long>());
    return frames;
}

std::vector<long> upTo(long n) {
    std::vector<long> numbers;
    for (long k = 0; k < n; ++k) numbers.push_back(k);
    return numbers;
}

std::string onlyLine(const ToolRun& r, const std::string& what) {
    EXPECT_FALSE(r.killed) << what << ":\n" << r.err;
    const std::vector<std::string> err = lines(r.err);
    EXPECT_EQ(err.size(), 1u) << what << " printed:\n" << r.err;
    return err.empty() ? "" : err[0];
}

// The line of a kvelta-track run that tracked frames and then found the
// video bad: it comes after the run's summary.
std::string lineAfterSummary(const ToolRun& r, const std::string& what) {
    EXPECT_FALSE(r.killed) << what << ":\n" << r.err;
    const std::string line = kvtest::lineAfterSummary(r);
    EXPECT_EQ(line.rfind("unexpected lines", 0), std::string::npos) << what << " printed:\n" << r.err;
    return line;
}

TEST_F(DamagedVideo, EveryToolCountsOnAsFFmpegAndSaysTheDamageBeforeTheLastFrameAskedFor) {
    const std::vector<int> pictures = picturesOf(path("damaged.mkv"), kSize);
    const long frames = static_cast<long>(pictures.size());
    ASSERT_GT(frames, 100);
    ASSERT_LT(frames, kFrames) << "the damage cost no frame: the fixture shows nothing";
    ASSERT_EQ(pictures.back(), kFrames - 1) << "decoding did not go on after the damage: the fixture shows nothing";

    // kvelta-track: a line for every frame FFmpeg decodes, numbered 0..N-1,
    // each at that frame's own time.
    const ToolRun whole = run(KVELTA_TRACK_BINARY, {"damaged.mkv", "--json", "damaged.jsonl"});
    const std::string line = lineAfterSummary(whole, "kvelta-track on the damaged clip");
    EXPECT_EQ(whole.exitCode, 1) << "the output is not the whole video";
    const std::string tool = "kvelta-track: ";
    const std::string damaged = ": the video is damaged";
    ASSERT_EQ(line.rfind(tool, 0), 0u) << line;
    ASSERT_GT(line.size(), tool.size() + damaged.size()) << line;
    ASSERT_EQ(line.substr(line.size() - damaged.size()), damaged) << line;
    const std::string said = line.substr(tool.size());
    std::vector<long> tracked;
    std::vector<double> times;
    for (const std::string& l : lines(kvtest::readFile(path("damaged.jsonl")))) {
        const json j = json::parse(l);
        tracked.push_back(j["frame"].get<long>());
        times.push_back(j["time_ms"].get<double>());
    }
    ASSERT_EQ(tracked, upTo(frames)) << "a line for every frame FFmpeg decodes";
    for (long k = 0; k < frames; ++k) {
        // The frame's own time, which Matroska keeps in whole milliseconds.
        if (pictures[static_cast<std::size_t>(k)] >= 0) {
            EXPECT_NEAR(times[static_cast<std::size_t>(k)], pictures[static_cast<std::size_t>(k)] * 1000.0 / kFps, 0.5)
                << "frame " << k;
        }
    }
    // Where the first damage is: a frame, and its time.
    const std::string firstAt = ", the first at frame ";
    const std::size_t at = said.find(firstAt);
    ASSERT_NE(at, std::string::npos) << said;
    const long first = std::stol(said.substr(at + firstAt.size()));
    EXPECT_NE(said.find(" s)", at), std::string::npos) << "the first piece's time: " << said;
    ASSERT_GT(first, 10);
    ASSERT_LT(first + 10, frames);

    // kvelta-track --frames N past the damage stops before frame N and says
    // the damage before it.
    const long after = first + 10;
    const ToolRun part = run(KVELTA_TRACK_BINARY, {"damaged.mkv", "--frames", std::to_string(after), "--json", "-"});
    EXPECT_EQ(lineAfterSummary(part, "kvelta-track --frames"), line);
    EXPECT_EQ(part.exitCode, 1);
    EXPECT_EQ(framesOf(part.out), upTo(after));
    // ...and up to the damage, nothing.
    const ToolRun before = run(KVELTA_TRACK_BINARY, {"damaged.mkv", "--frames", std::to_string(first), "--json", "-"});
    EXPECT_EQ(before.exitCode, 0) << before.err;
    EXPECT_EQ(framesOf(before.out), upTo(first));

    // kvelta-detect numbers its lines alike and fails alike; --every N
    // takes the frames whose number N divides.
    const ToolRun every = run(KVELTA_DETECT_BINARY, {"--every", "3", "damaged.mkv"});
    EXPECT_EQ(onlyLine(every, "kvelta-detect on the damaged clip"), "kvelta-detect: " + said);
    EXPECT_EQ(every.exitCode, 1);
    std::vector<long> thirds;
    for (long n = 0; n < frames; n += 3) thirds.push_back(n);
    EXPECT_EQ(framesOf(every.out), thirds);

    // --frames: the frame asked for is FFmpeg's (its drawing shows that
    // frame's picture); damage below the last frame asked for is said, with
    // the lines of the frames read kept.
    long chosen = after;
    while (chosen < frames && pictures[static_cast<std::size_t>(chosen)] < 0) ++chosen;
    ASSERT_LT(chosen, frames);
    const std::string frame = std::to_string(chosen);
    const ToolRun one = run(KVELTA_DETECT_BINARY, {"--frames", frame, "--draw", ".", "damaged.mkv"});
    EXPECT_EQ(onlyLine(one, "kvelta-detect --frames " + frame), "kvelta-detect: " + said);
    EXPECT_EQ(one.exitCode, 1);
    EXPECT_EQ(framesOf(one.out), std::vector<long>{chosen});
    char drawing[64];
    std::snprintf(drawing, sizeof drawing, "damaged.mkv.frame_%06ld.png", chosen);
    EXPECT_EQ(kvtest::frameLabel(cv::imread(path(drawing))), pictures[static_cast<std::size_t>(chosen)]) << drawing;
    const std::string firstFrame = std::to_string(first);
    const ToolRun atDamage = run(KVELTA_DETECT_BINARY, {"--frames", "10," + firstFrame, "damaged.mkv"});
    // (The damage found up to that frame: the first piece, which may be
    // less than the whole run says.)
    const std::string atLine = onlyLine(atDamage, "kvelta-detect --frames 10," + firstFrame);
    EXPECT_EQ(atLine.rfind("kvelta-detect: ", 0), 0u) << atLine;
    EXPECT_NE(atLine.find("the first at frame " + firstFrame + " ("), std::string::npos) << atLine;
    EXPECT_EQ(atLine.substr(atLine.size() - damaged.size()), damaged) << atLine;
    EXPECT_EQ(atDamage.exitCode, 1);
    EXPECT_EQ(framesOf(atDamage.out), (std::vector<long>{10, first}));
    const ToolRun clear = run(KVELTA_DETECT_BINARY, {"--frames", "10," + std::to_string(first - 1), "damaged.mkv"});
    EXPECT_EQ(clear.exitCode, 0) << clear.err;
    EXPECT_EQ(clear.err, "");
    // kvelta-iris gives its result for the frame, then says the damage.
    const ToolRun iris =
        run(KVELTA_IRIS_BINARY, {"--frame", frame, "--region", "0", "0", "10", "10", "--diameter", "5", "damaged.mkv"});
    EXPECT_EQ(onlyLine(iris, "kvelta-iris --frame " + frame), "kvelta-iris: " + said);
    EXPECT_EQ(iris.exitCode, 1);
    EXPECT_EQ(lines(iris.out).size(), 1u) << "the result of the frame read";

    // A frame past the video's end is no frame of it: the video gives that
    // many frames (it held more, which the damage line counts).
    const std::string past = std::to_string(frames);
    const ToolRun beyond = run(KVELTA_DETECT_BINARY, {"--frames", "10," + past, "damaged.mkv"});
    EXPECT_EQ(onlyLine(beyond, "kvelta-detect --frames " + past),
              "kvelta-detect: frame " + past + " was asked for, but 'damaged.mkv' gives " + past + " frames; " + said);
    EXPECT_EQ(beyond.exitCode, 1);
    const ToolRun irisBeyond = run(KVELTA_IRIS_BINARY,
                                   {"--frame", past, "--region", "0", "0", "10", "10", "--diameter", "5", "damaged.mkv"});
    EXPECT_EQ(onlyLine(irisBeyond, "kvelta-iris --frame " + past),
              "kvelta-iris: 'damaged.mkv' gives no frame " + past + ": it gives " + past + " frames; " + said);
    EXPECT_EQ(irisBeyond.exitCode, 1);
}

// AV1 in MP4 of 240 frames (one key frame) with a bad 4 KiB sector in its
// media data, where the decoder refuses every packet from some point on:
// every tool counts the frames lost after the last frame given with those
// lost before it, as many as FFmpeg does not give, and a frame asked for
// past the last one given is said to be past what the video gives of the
// 240 frames its index lists, not past a video of that many frames.
TEST_F(DamagedVideo, FramesLostAfterTheLastFrameGivenAreCountedInEveryTool) {
    kvtest::EncodedClip av1;
    av1.codec = "libaom-av1";
    av1.pictures = 240;
    av1.gop = 240;
    av1.size = kSize;
    av1.fps = static_cast<int>(kFps);
    std::string why;
    if (!kvtest::writeEncodedClip(path("whole.mp4"), av1, why)) GTEST_SKIP() << why;
    const std::string bytes = kvtest::readFile(path("whole.mp4"));
    const std::size_t data = bytes.find("mdat");
    ASSERT_NE(data, std::string::npos);
    const std::vector<double> whole = kvtest::ffprobeFrameTimes(path("whole.mp4"));
    ASSERT_EQ(whole.size(), 240u);
    // The first of the sectors at each tenth of the media data whose loss
    // takes the video's end (10 frames or more after the last one given).
    long given = 0;
    for (std::size_t tenth = 2; tenth <= 8 && given == 0; ++tenth) {
        const std::size_t sector = (data + (bytes.size() - data) * tenth / 10) / 4096 * 4096;
        std::string damaged = bytes;
        damaged.replace(sector, 4096, std::string(4096, '\0'));
        std::ofstream(path("damaged.mp4"), std::ios::binary) << damaged;
        const std::vector<double> theirs = kvtest::ffprobeFrameTimes(path("damaged.mp4"));
        if (!theirs.empty() &&
            std::count_if(whole.begin(), whole.end(), [&](double t) { return t > theirs.back() + 0.0005; }) >= 10)
            given = static_cast<long>(theirs.size());
    }
    ASSERT_GT(given, 0) << "no sector took the video's end: the fixture shows nothing";

    const ToolRun track = run(KVELTA_TRACK_BINARY, {"damaged.mp4", "--json", "-"});
    EXPECT_EQ(track.exitCode, 1);
    EXPECT_EQ(framesOf(track.out), upTo(given));
    const std::string line = lineAfterSummary(track, "kvelta-track");
    const std::string about = "kvelta-track: about " + std::to_string(240 - given) + " frames of 'damaged.mp4' were "
                              "lost to damage (";
    EXPECT_EQ(line.rfind(about, 0), 0u) << line;
    const std::string said = line.substr(std::string("kvelta-track: ").size());

    const std::string past = std::to_string(given);
    const std::string gives = "gives " + past + " of the 240 frames its index lists; " + said;
    const ToolRun detect = run(KVELTA_DETECT_BINARY, {"--frames", "0," + past, "damaged.mp4"});
    EXPECT_EQ(onlyLine(detect, "kvelta-detect --frames 0," + past),
              "kvelta-detect: frame " + past + " was asked for, but 'damaged.mp4' " + gives);
    EXPECT_EQ(detect.exitCode, 1);
    EXPECT_EQ(framesOf(detect.out), std::vector<long>{0});
    const ToolRun iris = run(KVELTA_IRIS_BINARY,
                             {"--frame", past, "--region", "0", "0", "10", "10", "--diameter", "5", "damaged.mp4"});
    EXPECT_EQ(onlyLine(iris, "kvelta-iris --frame " + past),
              "kvelta-iris: 'damaged.mp4' gives no frame " + past + ": it " + gives);
    EXPECT_EQ(iris.exitCode, 1);
}

// Recordings whose demuxer leaves out what it cannot read (an MPEG-TS that
// lost transport packets, an MPEG-PS with noise in it): kvelta-track says
// about how many frames the loss held, as many as FFmpeg does not give,
// with the line of every frame FFmpeg decodes, and exits 1.
TEST_F(DamagedVideo, FramesLostWithAStreamsPacketsAreSaid) {
    kvtest::EncodedClip clip;
    clip.codec = "libx264";
    clip.pictures = kFrames;
    clip.fps = static_cast<int>(kFps);
    clip.bFrames = 3;
    clip.gop = 48;
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(path("clean.ts"), clip, why)) << why;
    ASSERT_TRUE(kvtest::dropTransportPackets(path("clean.ts"), path("lost.ts"), 0.5, 140, why)) << why;
    clip.codec = "mpeg2video";
    clip.bFrames = 2;
    clip.gop = 12;
    ASSERT_TRUE(kvtest::writeEncodedClip(path("clean.mpg"), clip, why)) << why;
    ASSERT_TRUE(kvtest::damageMiddle(path("clean.mpg"), path("noise.mpg"), 16 * 1024, 7));
    for (const std::string name : {"lost.ts", "noise.mpg"}) {
        SCOPED_TRACE(name);
        const long frames = static_cast<long>(picturesOf(path(name), clip.size).size());
        ASSERT_LT(frames, kFrames) << "the damage cost no frame: the fixture shows nothing";
        const ToolRun track = run(KVELTA_TRACK_BINARY, {name, "--json", "-"});
        EXPECT_EQ(framesOf(track.out), upTo(frames));
        EXPECT_EQ(track.exitCode, 1);
        const std::string line = lineAfterSummary(track, "kvelta-track");
        const std::string about = "kvelta-track: about ";
        ASSERT_EQ(line.rfind(about, 0), 0u) << line;
        EXPECT_EQ(std::stol(line.substr(about.size())), kFrames - frames) << line;
        EXPECT_NE(line.find(" of '" + name + "' were lost to damage ("), std::string::npos) << line;
    }
}

// An MP4 recording that stopped before its index was written: every tool
// says it is a video whose index is missing, in one line, and exits 1.
TEST_F(DamagedVideo, AnMp4WhoseIndexWasNeverWrittenIsSaidSo) {
    kvtest::EncodedClip clip;
    clip.codec = "libx264";
    clip.pictures = 48;
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(path("whole.mp4"), clip, why)) << why;
    const std::string bytes = kvtest::readFile(path("whole.mp4"));
    {
        std::ofstream out(path("no-index.mp4"), std::ios::binary);
        out << bytes.substr(0, bytes.size() / 2);
    }
    const std::string says = "'no-index.mp4' is a video whose index is missing: it was cut short while it was recorded";
    const ToolRun track = run(KVELTA_TRACK_BINARY, {"no-index.mp4", "--json", "-"});
    EXPECT_EQ(onlyLine(track, "kvelta-track"), "kvelta-track: " + says);
    EXPECT_EQ(track.exitCode, 1);
    const ToolRun detect = run(KVELTA_DETECT_BINARY, {"no-index.mp4"});
    EXPECT_EQ(onlyLine(detect, "kvelta-detect"), "kvelta-detect: " + says);
    EXPECT_EQ(detect.exitCode, 1);
    const ToolRun iris =
        run(KVELTA_IRIS_BINARY, {"--frame", "0", "--region", "0", "0", "10", "10", "--diameter", "5", "no-index.mp4"});
    EXPECT_EQ(onlyLine(iris, "kvelta-iris"), "kvelta-iris: " + says);
    EXPECT_EQ(iris.exitCode, 1);
}

// A fragmented MP4 as a screen recorder writes it (H.264, with and without
// AAC audio), cut at each place of the table (fragmentcuts.h): every tool
// gives the frames of what is whole (as many as ffprobe gives of the
// fragments before a cut in a fragment's header, or of the cut file where
// the cut lands in media data, the audio's included), then says in one line
// where decoding stopped and that the video is cut short (kvelta-iris, asked
// for the frame after them, that it cannot be read), and exits 1; cut
// before any frame, it says it cannot read a frame, and why. Whole, it exits
// 0 with every frame.
TEST_F(DamagedVideo, AFragmentedMp4CutAnywhereIsSaidToBeCutInEveryTool) {
    for (const bool audio : {false, true}) {
        const kvtest::EncodedClip clip = kvtest::fragmentedClip(audio);
        const std::string whole = audio ? "audio.mp4" : "video.mp4";
        SCOPED_TRACE(whole);
        std::string why;
        ASSERT_TRUE(kvtest::writeEncodedClip(path(whole), clip, why)) << why;
        const ToolRun healthy = run(KVELTA_TRACK_BINARY, {whole, "--json", "-"});
        EXPECT_EQ(healthy.exitCode, 0) << healthy.err;
        EXPECT_EQ(framesOf(healthy.out), upTo(72));
        const std::vector<kvtest::FragmentCut> cuts = kvtest::fragmentCuts(path(whole), why);
        ASSERT_FALSE(cuts.empty()) << why;
        for (const kvtest::FragmentCut& c : cuts) {
            SCOPED_TRACE(c.place);
            ASSERT_TRUE(kvtest::writeHead(path(whole), path("cut.mp4"), c.at));
            ASSERT_TRUE(kvtest::writeHead(path(whole), path("before.mp4"), c.wholeBefore));
            const long frames =
                std::max(0L, kvtest::ffprobeFrameCount(path(c.inMediaData || c.inIndex ? "cut.mp4" : "before.mp4")));
            const std::string ends = "in 'cut.mp4', whose data ends before the end of " +
                                     std::string(c.inIndex ? "a box" : "the fragment") + " it began: the video is cut short";
            const ToolRun track = run(KVELTA_TRACK_BINARY, {"cut.mp4", "--json", "-"});
            EXPECT_EQ(track.exitCode, 1);
            EXPECT_EQ(framesOf(track.out), upTo(frames));
            const ToolRun detect = run(KVELTA_DETECT_BINARY, {"cut.mp4"});
            EXPECT_EQ(detect.exitCode, 1);
            EXPECT_EQ(framesOf(detect.out), upTo(frames));
            // kvelta-iris asks for the frame after the last that came.
            const ToolRun iris = run(KVELTA_IRIS_BINARY, {"--frame", std::to_string(frames), "--region", "0", "0",
                                                          "10", "10", "--diameter", "5", "cut.mp4"});
            EXPECT_EQ(iris.exitCode, 1);
            if (frames == 0) {
                const std::string says = "cannot read a frame of the video 'cut.mp4': decoding stopped at frame 0 "
                                         "(0.00 s) " + ends;
                EXPECT_EQ(onlyLine(track, "kvelta-track"), "kvelta-track: " + says);
                EXPECT_EQ(onlyLine(detect, "kvelta-detect"), "kvelta-detect: " + says);
                EXPECT_EQ(onlyLine(iris, "kvelta-iris"), "kvelta-iris: " + says);
                continue;
            }
            const std::string line = lineAfterSummary(track, "kvelta-track");
            const std::string stopped = "kvelta-track: decoding stopped at frame " + std::to_string(frames) + " (";
            EXPECT_EQ(line.rfind(stopped, 0), 0u) << line;
            EXPECT_EQ(line.substr(line.size() - std::min(line.size(), ends.size())), ends) << line;
            const std::string said = line.substr(std::string("kvelta-track: ").size());
            EXPECT_EQ(onlyLine(detect, "kvelta-detect"), "kvelta-detect: " + said);
            EXPECT_EQ(onlyLine(iris, "kvelta-iris"),
                      "kvelta-iris: frame " + std::to_string(frames) + " cannot be read: " + said);
        }
    }
}

// An MPEG-TS whose one frame is stamped late (its PES packet's times moved
// by 3 s): kvelta-track gives every frame at its own time and says nothing.
TEST_F(DamagedVideo, OneLateStampMovesNoFrameAfterIt) {
    kvtest::EncodedClip clip;
    clip.codec = "libx264";
    clip.pictures = 72;
    clip.fps = static_cast<int>(kFps);
    clip.bFrames = 3;
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(path("clean.ts"), clip, why)) << why;
    ASSERT_TRUE(kvtest::shiftTransportStamp(path("clean.ts"), path("late.ts"), 30, 3.0, why)) << why;
    const ToolRun track = run(KVELTA_TRACK_BINARY, {"late.ts", "--json", "-"});
    EXPECT_EQ(track.exitCode, 0) << track.err;
    const std::vector<std::string> out = lines(track.out);
    ASSERT_EQ(out.size(), 72u) << track.err;
    for (std::size_t k = 0; k < out.size(); ++k) {
        const json j = json::parse(out[k]);
        EXPECT_EQ(j["frame"].get<long>(), static_cast<long>(k));
        EXPECT_NEAR(j["time_ms"].get<double>(), k * 1000.0 / kFps, 0.5) << "frame " << k;
    }
}

// Videos FFmpeg decodes to their end that the tools once numbered by time
// after damage, passed frames over in, or timed an hour or 30 years on:
// kvelta-track gives a line for every frame FFmpeg decodes, numbered 0..N-1,
// at rising times that end where FFmpeg's tools end the video, and exits 1
// with one line where FFmpeg finds damage, 0 with nothing said otherwise.
TEST_F(DamagedVideo, EveryFrameFFmpegDecodesIsTrackedInItsOrder) {
    std::string why;
    const std::vector<kvtest::HardVideo> videos = kvtest::writeHardVideos(scratch_.dir().string(), why);
    ASSERT_FALSE(videos.empty()) << why;
    for (const kvtest::HardVideo& v : videos) {
        SCOPED_TRACE(v.file);
        const long frames = static_cast<long>(picturesOf(path(v.file), v.size).size());
        const ToolRun track = run(KVELTA_TRACK_BINARY, {v.file, "--json", "-"});
        EXPECT_FALSE(track.killed) << track.err;
        EXPECT_EQ(track.exitCode, v.damaged ? 1 : 0) << track.err;
        const std::vector<std::string> out = lines(track.out);
        ASSERT_EQ(static_cast<long>(out.size()), frames) << track.err;
        double previous = -1;
        for (long k = 0; k < frames; ++k) {
            const json j = json::parse(out[static_cast<std::size_t>(k)]);
            EXPECT_EQ(j["frame"].get<long>(), k);
            const double time = j["time_ms"].get<double>();
            EXPECT_GT(time, previous) << "frame " << k;
            previous = time;
        }
        EXPECT_NEAR(previous, v.lengthMs, 0.01);
        if (v.damaged) {
            EXPECT_NE(lineAfterSummary(track, "kvelta-track").find(": the video is damaged"), std::string::npos)
                << track.err;
        } else {
            EXPECT_EQ(track.err.find("damage"), std::string::npos) << track.err;  // the summary alone
        }
    }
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
    const std::vector<int> pictures = picturesOf(path("clean.mkv"), kSize);
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kFrames));
    const ToolRun r = run(KVELTA_TRACK_BINARY, {"clean.mkv", "--json", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<long> expected;
    for (long n = 0; n < kFrames; ++n) expected.push_back(n);
    EXPECT_EQ(framesOf(r.out), expected);
    for (int n = 0; n < kFrames; ++n) EXPECT_EQ(pictures[static_cast<std::size_t>(n)], n);
}

// A video whose frames go over the size limit for two frames and come back
// under it: every tool numbers the frames after them on past those left out
// (the number FFmpeg counts), and says the frames left out as frames that
// cannot be tracked (too large), not as damage.
TEST(FramesOverTheLimit, AreNumberedOnAndSaidAsTooLargeNotDamage) {
    const kvtest::ScratchFolder scratch("kvtool-over", "over-and-back");
    const auto run = [&](const std::string& binary, const std::vector<std::string>& args) {
        return kvtest::runTool(binary, args, scratch, "", scratch.dir().string());
    };
    const cv::Size small(176, 144);
    std::vector<cv::Mat> pictures;
    for (int n = 0; n < 12; ++n) pictures.push_back(kvtest::labelledFrame(n, small));
    std::string why;
    ASSERT_TRUE(kvtest::writeWebmInParts(scratch.path("over.webm"), pictures, {{0, small}, {6, {4112, 120}}, {8, small}},
                                         24, why))
        << why;
    const std::string said = "2 frames of 'over.webm' are over the limit of 4097 pixels a side that the core takes "
                             "(4112x120), the first at frame 6 (0.25 s): they cannot be tracked and were left out";
    const ToolRun track = run(KVELTA_TRACK_BINARY, {"over.webm", "--json", "-"});
    EXPECT_EQ(lineAfterSummary(track, "kvelta-track"), "kvelta-track: " + said);
    EXPECT_EQ(track.exitCode, 1) << "not every frame was tracked";
    EXPECT_EQ(framesOf(track.out), (std::vector<long>{0, 1, 2, 3, 4, 5, 8, 9, 10, 11}));
    const ToolRun detect = run(KVELTA_DETECT_BINARY, {"--frames", "9", "over.webm"});
    EXPECT_EQ(onlyLine(detect, "kvelta-detect --frames 9"), "kvelta-detect: " + said);
    EXPECT_EQ(detect.exitCode, 1);
    EXPECT_EQ(framesOf(detect.out), std::vector<long>{9});
    const ToolRun left = run(KVELTA_DETECT_BINARY, {"--frames", "7", "over.webm"});
    EXPECT_EQ(onlyLine(left, "kvelta-detect --frames 7"), "kvelta-detect: frame 7 was left out: " + said);
    EXPECT_EQ(left.exitCode, 1);
    const ToolRun iris =
        run(KVELTA_IRIS_BINARY, {"--frame", "6", "--region", "0", "0", "10", "10", "--diameter", "5", "over.webm"});
    EXPECT_EQ(onlyLine(iris, "kvelta-iris --frame 6"), "kvelta-iris: frame 6 was left out: " + said);
    EXPECT_EQ(iris.exitCode, 1);
}

// Matroska judged by what its structure shows, through kvelta-track: an
// MKV and a WebM that FFmpeg wrote whole to a pipe with a limit past their
// end (-t 100, the limit written as their Duration) read whole (exit 0);
// an MKV whose first Cluster is damaged (a key frame every 5 s, so FFmpeg's
// frames start at the second Cluster) says the frames lost before frame 0
// with the time they took (exit 1).
TEST_F(DamagedVideo, MatroskaIsJudgedByWhatItsStructureShows) {
    kvtest::EncodedClip vp9;
    vp9.codec = "libvpx-vp9";
    vp9.pictures = kFrames;
    vp9.size = kSize;
    vp9.fps = static_cast<int>(kFps);
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(path("clean.webm"), vp9, why)) << why;
    const std::vector<std::vector<std::string>> piped = {{"clean.mkv", "piped.mkv", "matroska"},
                                                          {"clean.webm", "piped.webm", "webm"}};
    for (const std::vector<std::string>& p : piped) {
        SCOPED_TRACE(p[1]);
        ASSERT_TRUE(kvtest::copyThroughPipe(path(p[0]), path(p[1]), p[2], 100, why)) << why;
        const ToolRun r = run(KVELTA_TRACK_BINARY, {p[1], "--json", "-"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(framesOf(r.out), upTo(kFrames));
        EXPECT_EQ(r.err.find("cut short"), std::string::npos) << r.err;
    }

    kvtest::EncodedClip late;
    late.codec = "libx264";
    late.pictures = 240;
    late.size = {160, 120};
    late.fps = 24;
    late.gop = 120;
    ASSERT_TRUE(kvtest::writeEncodedClip(path("late.mkv"), late, why)) << why;
    ASSERT_TRUE(kvtest::damageFirstCluster(path("late.mkv"), path("first.mkv"), 8000, 5));
    const std::vector<int> pictures = picturesOf(path("first.mkv"), late.size);
    ASSERT_FALSE(pictures.empty());
    const int lost = pictures.front();
    ASSERT_GT(lost, 100) << "FFmpeg's frames start before the second Cluster: the fixture shows nothing";
    const ToolRun r = run(KVELTA_TRACK_BINARY, {"first.mkv", "--json", "-"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(framesOf(r.out), upTo(static_cast<long>(pictures.size())));
    char seconds[32] = {};
    std::snprintf(seconds, sizeof seconds, "%.2f s", lost / 24.0);
    EXPECT_EQ(lineAfterSummary(r, "kvelta-track on the first Cluster damaged"),
              "kvelta-track: about " + std::to_string(lost) + " frames of 'first.mkv' were lost to damage (" + seconds +
                  "), the first before frame 0 (0.00 s): the video is damaged");
}

// An MKV whose first Cluster's CRC-32 fails (64 bytes zeroed in its
// middle; FFmpeg still decodes every frame): the frames of that Cluster are
// decoded from damaged data, known before the first is handed on, so a run
// that stops inside the Cluster says so and exits 1.
TEST_F(DamagedVideo, ARunThatStopsInsideAClusterWhoseCrc32FailsSaysTheDamage) {
    kvtest::EncodedClip clip;
    clip.codec = "libx264";
    clip.pictures = 240;
    clip.size = {160, 120};
    clip.fps = 24;
    clip.gop = 48;
    clip.muxerOptions = {{"cluster_time_limit", "2000"}};
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(path("clusters.mkv"), clip, why)) << why;
    std::string bytes = kvtest::readFile(path("clusters.mkv"));
    const std::string clusterId = "\x1F\x43\xB6\x75";
    const std::size_t first = bytes.find(clusterId);
    const std::size_t second = bytes.find(clusterId, first + 4);
    ASSERT_NE(second, std::string::npos);
    ASSERT_GT(second - first, 2000u);
    bytes.replace((first + second) / 2, 64, std::string(64, '\0'));
    std::ofstream(path("crc.mkv"), std::ios::binary) << bytes;
    const std::string said = "decoded from damaged data, the first at frame 0 (0.00 s)";
    const ToolRun detect = run(KVELTA_DETECT_BINARY, {"crc.mkv", "--frames", "10"});
    EXPECT_EQ(detect.exitCode, 1) << detect.err;
    EXPECT_NE(detect.err.find(said), std::string::npos) << detect.err;
    const ToolRun track = run(KVELTA_TRACK_BINARY, {"crc.mkv", "--frames", "40", "--json", "-"});
    EXPECT_EQ(track.exitCode, 1) << track.err;
    EXPECT_EQ(framesOf(track.out), upTo(40));
    EXPECT_NE(track.err.find(said), std::string::npos) << track.err;
}

// An MKV (H.264, with audio) and a WebM (VP9, with audio) of Clusters of a
// second: whole, every tool reads all the frames ffprobe counts and exits
// 0; with one bit of a middle Cluster's ID flipped (1F43B675 to 1F43B674,
// an ID that parses, which FFmpeg's demuxer skips with that Cluster's
// frames without a word), every tool says about how many frames were lost,
// as many as FFmpeg does not give, and exits 1.
TEST_F(DamagedVideo, AClusterWhoseIdIsDamagedIsSaidInEveryTool) {
    for (const std::string container : {"mkv", "webm"}) {
        SCOPED_TRACE(container);
        kvtest::EncodedClip clip;
        clip.codec = container == "mkv" ? "libx264" : "libvpx-vp9";
        clip.audioCodec = container == "mkv" ? "mp2" : "libopus";
        clip.pictures = kFrames;
        clip.size = kSize;
        clip.fps = static_cast<int>(kFps);
        clip.gop = 30;
        clip.muxerOptions = {{"cluster_time_limit", "1000"}};
        const std::string whole = "whole." + container;
        std::string why;
        ASSERT_TRUE(kvtest::writeEncodedClip(path(whole), clip, why)) << why;
        ASSERT_EQ(kvtest::ffprobeFrameTimes(path(whole)).size(), static_cast<std::size_t>(kFrames));
        const ToolRun healthy = run(KVELTA_TRACK_BINARY, {whole, "--json", "-"});
        EXPECT_EQ(healthy.exitCode, 0) << healthy.err;
        EXPECT_EQ(framesOf(healthy.out), upTo(kFrames));
        EXPECT_EQ(healthy.err.find("damage"), std::string::npos) << healthy.err;

        std::string bytes = kvtest::readFile(path(whole));
        const std::string clusterId = "\x1F\x43\xB6\x75";
        std::size_t at = bytes.find(clusterId);
        for (int n = 0; n < 2 && at != std::string::npos; ++n) at = bytes.find(clusterId, at + 4);
        ASSERT_NE(at, std::string::npos);
        bytes[at + 3] = static_cast<char>(0x74);
        const std::string name = "flipped." + container;
        std::ofstream(path(name), std::ios::binary) << bytes;
        const long given = static_cast<long>(kvtest::ffprobeFrameTimes(path(name)).size());
        ASSERT_LT(given, kFrames) << "FFmpeg lost no Cluster: the fixture shows nothing";

        const ToolRun track = run(KVELTA_TRACK_BINARY, {name, "--json", "-"});
        EXPECT_EQ(track.exitCode, 1) << track.err;
        EXPECT_EQ(framesOf(track.out), upTo(given));
        const std::string line = lineAfterSummary(track, "kvelta-track");
        const std::string about = "kvelta-track: about " + std::to_string(kFrames - given) + " frames of '" + name +
                                  "' were lost to damage (";
        EXPECT_EQ(line.rfind(about, 0), 0u) << line;
        EXPECT_NE(line.find(", the first between frame "), std::string::npos) << line;
        const std::string said = line.substr(std::string("kvelta-track: ").size());
        const ToolRun detect = run(KVELTA_DETECT_BINARY, {name});
        EXPECT_EQ(onlyLine(detect, "kvelta-detect"), "kvelta-detect: " + said);
        EXPECT_EQ(detect.exitCode, 1);
    }
}

}  // namespace
